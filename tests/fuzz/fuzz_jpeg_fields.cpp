// Field reader of the JPEG tool: the decoded code text read into the seven
// fields (a code whose values could add lines to the provisioning file is
// refused), and the printed copy without the password and the stream key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "jpeg_qr.h"
#include "provision_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kfz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();

    static const char* const keys[] = {"SSID", "pwd", "name", "resolution", "rate", "retry", "rtmpurl"};
    for (const char* key : keys) {
        size_t room = std::strcmp(key, "rtmpurl") == 0 ? JPEG_QR_URL_MAX + 1 : JPEG_QR_FIELD_MAX + 1;
        std::vector<char> buf(room, 'X');
        int n = qr_extract_value(t, buf.data(), key);
        if (n >= 0 && (static_cast<size_t>(n) >= room || std::strlen(buf.data()) != static_cast<size_t>(n)))
            std::abort();
    }

    int r = qr_parse_fields(t);
    const jpeg_qr_fields& f = g_jpeg_qr_fields;
    if (r == 0 && (f.ssid[0] == '\0' || f.pwd[0] == '\0' || f.rtmpurl[0] == '\0')) std::abort();
    // An accepted code never carries a control byte or a tag into the file.
    if (r == 0)
        for (const char* v : {f.ssid, f.pwd, f.name, f.resolution, f.rate, f.retry, f.rtmpurl})
            if (!provision_value_ok(v)) std::abort();

    // The printed copy: each mask ("****", of the URL's user part and of its
    // key) replaces at least one character.
    if (jpeg_qr_shown_text(t).size() > std::strlen(t) + 6) std::abort();
    return 0;
}
