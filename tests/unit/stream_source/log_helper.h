// The run log as tests see it: every numbered file under /tmp/SD0, in order.
#pragma once

#include <string>

#include "test_support.h"

inline std::string run_log_text() {
    std::string all;
    for (int n = 0; n < 64; n++) {
        std::string path = "/tmp/SD0/rtmp_live_" + std::to_string(n) + ".log";
        if (!kt::file_exists(path)) continue;
        all += kt::read_file(path);
    }
    return all;
}

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}
