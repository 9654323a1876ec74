// QR payload of the preview scanner: the field reader on every key, the
// unescaping, the log copy without the password and the stream key, and the
// whole signed-code check against a key table made here, including the
// refusal of values that could add lines to the provisioning file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "provision_file.h"
#include "qr_payload.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char path[] = "/tmp/kivo_fuzz_keys.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    std::vector<unsigned char> keys(QR_KEY_NUMS * QR_KEY_LEN);
    for (size_t i = 0; i < keys.size(); i++) keys[i] = static_cast<unsigned char>(i * 7 + 3);
    if (write(fd, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) std::abort();
    close(fd);
    std::string err;
    if (qr_key_table_load(path, &err) != 0) std::abort();
    unlink(path);
    kfz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A decoded symbol is a zero-terminated text, so is the input here.
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();

    static const char* const keys[] = {"\"ssid\"", "\"pwd\"", "\"res\"", "\"rate\"",
                                       "\"dur\"",  "\"url\"", "\"ak\"",  "\"sign\""};
    for (const char* key : keys) {
        // Exactly the room the reader is promised, on the heap so an overrun shows.
        size_t room = std::strcmp(key, "\"url\"") == 0 ? QR_URL_MAX + 1 : QR_FIELD_MAX + 1;
        std::vector<char> buf(room, 'X');
        int n = qr_get_field(t, buf.data(), key);
        if (n >= 0) {
            if (static_cast<size_t>(n) >= room || std::strlen(buf.data()) > static_cast<size_t>(n)) std::abort();
            size_t before = std::strlen(buf.data());
            qr_unescape(buf.data());
            if (std::strlen(buf.data()) > before) std::abort();  // unescaping never grows a value
        }
    }

    // The logged copy: each mask ("****", of the URL's user part and of its
    // key) replaces at least one character.
    if (qr_shown_payload(t).size() > std::strlen(t) + 6) std::abort();

    qr_fields* f = new qr_fields;
    const char* msg = nullptr;
    int r = qr_check_code(t, f, &msg);
    if (r != 0 && msg == nullptr) std::abort();  // every refusal names its line
    // What reaches the provisioning file can never open or close an element
    // there: such a code is refused once its fields are read, before its key.
    if (f->has_ssid && f->has_pwd && f->has_res && f->has_url) {
        bool safe = true;
        for (const char* v : {f->ssid, f->pwd, f->res, f->rate, f->url}) safe = safe && provision_value_ok(v);
        bool refused_for_value = r != 0 && std::strncmp(msg, "@Value of ", 10) == 0;
        if (safe == refused_for_value) std::abort();
    }
    char sorted[QR_SORTED_MAX + 1];
    size_t pwd_at = 0;
    if (r == 0 || (f->has_ssid && f->has_pwd && f->has_res && f->has_url)) {
        int len = qr_build_sorted(f, sorted, &pwd_at);
        if (len < 0 || len > QR_SORTED_MAX || std::strlen(sorted) != static_cast<size_t>(len)) std::abort();
    }
    delete f;
    return 0;
}
