// Pictures for the QR tests, made with Debian's qrencode and ImageMagick.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace qrt {

constexpr const char* kQrencode = "/usr/bin/qrencode";
constexpr const char* kConvert = "/usr/bin/convert";

// A PNG of one QR code holding `text`; `module` pixels per module.
inline bool make_code_png(const std::string& path, const std::string& text, int module = 4,
                          const std::string& fg = "000000", const std::string& bg = "FFFFFF") {
    std::string out;
    int r = kt::run({kQrencode, "-s", std::to_string(module), "-m", "4", "--foreground=" + fg,
                     "--background=" + bg, "-o", path, text},
                    &out);
    return r == 0;
}

// Runs convert with `args` (inputs, operations, output).
inline bool convert(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kConvert};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    return kt::run(argv, &out) == 0;
}

}  // namespace qrt
