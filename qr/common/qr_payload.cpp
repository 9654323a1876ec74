/*
 * Parses the quoted key-value text of a scanned code, screens its values and checks its HMAC-SHA1
 * signature against a key table. qr_check_code drives the path: qr_get_field pulls each value,
 * qr_unescape resolves backslashes in ssid and pwd, and provision_value_ok screens the values that
 * will be written. qr_build_sorted then joins the values in key order, and qr_check_sign compares
 * the encoded HMAC with the sign value. qr_key_table_load must fill g_keys before any check can
 * pass. Buffers holding keys, digests or the password are zeroed after use.
 */
#include "qr_payload.h"

#include <mhash.h>
extern "C" {
#include <b64/cencode.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "provision_file.h"
#include "url_mask.h"

namespace {

// One key of QR_KEY_LEN bytes per ak index. loaded stays false until a complete table has been
// read.
struct key_table_state {
    unsigned char keys[QR_KEY_NUMS][QR_KEY_LEN];
    bool loaded = false;
};
key_table_state g_keys;

const char kSep[] = "\":\"";  // quote, colon, quote: where a value starts

// Zeroes memory the compiler may not drop as a dead store (keys, digests).
void wipe(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

// Locates the value of `key`: [start, end) offsets in `text`, backslash
// taking the next character into the value. false when key or separator
// is missing (`why` says which).
bool locate_value(const char* text, const char* key, size_t* start, size_t* end, int* why) {
    // The first occurrence of the quoted key anywhere in the text is used, and the value starts
    // after the first quote-colon-quote found from there on.
    const char* k = std::strstr(text, key);
    if (!k) {
        *why = 1;
        return false;
    }
    const char* s = std::strstr(k, kSep);
    if (!s) {
        *why = 2;
        return false;
    }
    const char* b = s + 3;
    const char* p = b;
    // The value ends at the first unescaped quote, or at the end of the text if none follows.
    // Escapes stay in the value for qr_unescape, so the text "ssid":"a\"b" gives a\"b, 4 bytes.
    while (*p && *p != '"') {
        if (*p == '\\') {
            if (!p[1]) break;  // a trailing backslash ends the text
            p += 2;
        } else {
            p++;
        }
    }
    *start = static_cast<size_t>(b - text);
    *end = static_cast<size_t>(p - text);
    return true;
}

bool is_unescaped_control(char c) {
    return c == '"' || c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D;
}

// Appends `part` when the string with the whole part still fits.
void append_part(std::string& s, const std::string& part) {
    // A part that would pass QR_SORTED_MAX is dropped whole, never cut, and a later, smaller part
    // may still fit.
    if (s.size() + part.size() <= QR_SORTED_MAX) s += part;
}

// Equal length and equal bytes, looking at every byte whatever differs.
bool same_secret(const char* a, size_t alen, const char* b, size_t blen) {
    // Differing lengths return at once; for equal lengths the time does not depend on where the
    // bytes differ.
    if (alen != blen) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < alen; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

int qr_get_field(const char* text, char* buffer, const char* key) {
    size_t start = 0, end = 0;
    int why = 0;
    if (!locate_value(text, key, &start, &end, &why)) {
        if (why == 1)
            std::printf("can't find %s in source data!\n", key);
        else
            std::puts("get data1 error!");
        return -1;
    }
    // len is the raw, still escaped length. buffer needs one byte more than the limit for its key,
    // for the terminating zero.
    size_t len = end - start;
    if (std::strcmp(key, "\"url\"") == 0) {
        if (len > QR_URL_MAX) {
            std::printf("get url len error:%d!\n", static_cast<int>(len));
            return -1;
        }
    } else if (len > QR_FIELD_MAX) {
        std::printf("key=%s : pC idx = %d, pB idx = %d\r\n", key, static_cast<int>(end),
                    static_cast<int>(start));
        std::printf("get data len error:%d!\n", static_cast<int>(len));
        return -1;
    }
    std::memcpy(buffer, text + start, len);
    buffer[len] = '\0';
    // An empty value returns 0, so callers test >= 1 for values that must not be empty.
    return static_cast<int>(len);
}

int qr_unescape(char* buffer) {
    size_t len = std::strlen(buffer);
    for (size_t i = 0; i < len; i++) {
        if (buffer[i] != '\\') continue;
        // At the last character, next is the terminating zero, which matches neither case, so a
        // trailing backslash stays.
        char next = buffer[i + 1];
        if (next == '\\') {
            // Two backslashes become one, and the loop then steps past the kept one so it cannot
            // start a new escape. A backslash before any other character, such as n, stays. Both
            // moves carry the terminating zero along.
            std::memmove(buffer + i + 1, buffer + i + 2, len - i - 1);  // drop the second
            len--;
        } else if (is_unescaped_control(next)) {
            std::memmove(buffer + i, buffer + i + 1, len - i);  // drop the backslash
            len--;
        }
    }
    return 0;
}

int qr_build_sorted(const qr_fields* f, char* out, size_t* pwd_at, size_t* url_at) {
    std::string s;
    // Parts follow ascending key order, each ending in '&' except url, which comes last. dur and
    // rate go in only when they were found.
    if (f->has_dur) append_part(s, std::string("dur=") + f->dur + "&");
    size_t before = s.size();
    append_part(s, std::string("pwd=") + f->pwd + "&");
    // The offset just past 'pwd=', or npos when the part did not fit. With dur 10 the text starts
    // dur=10& (7 bytes), so pwd_at is 11.
    if (pwd_at) *pwd_at = s.size() > before ? before + 4 : std::string::npos;
    if (f->has_rate) append_part(s, std::string("rate=") + f->rate + "&");
    append_part(s, std::string("res=") + f->res + "&");
    append_part(s, std::string("ssid=") + f->ssid + "&");
    before = s.size();
    append_part(s, std::string("url=") + f->url);
    if (url_at) *url_at = s.size() > before ? before + 4 : std::string::npos;
    // out must hold QR_SORTED_MAX + 1 bytes. The string's own copy of the password is then zeroed.
    std::memcpy(out, s.c_str(), s.size() + 1);
    wipe(&s[0], s.size());
    return static_cast<int>(s.size());
}

int qr_check_sign(const char* sorted, const unsigned char* key, const char* sign) {
    MHASH td = mhash_hmac_init(MHASH_SHA1, const_cast<unsigned char*>(key), QR_KEY_LEN,
                               mhash_get_hash_pblock(MHASH_SHA1));
    if (td == MHASH_FAILED) {
        std::fputs("hmac-sha1 fail\r\n", stderr);
        return -1;
    }
    mhash(td, sorted, static_cast<mutils_word32>(std::strlen(sorted)));
    unsigned char* mac = static_cast<unsigned char*>(mhash_hmac_end(td));
    if (!mac) {
        std::fputs("hmac-sha1 fail\r\n", stderr);
        return -1;
    }
    // A SHA-1 digest is 20 bytes, so its base64 form has 28 characters and fits in coded.
    size_t mac_len = mhash_get_block_size(MHASH_SHA1);
    char coded[64];
    base64_encodestate st;
    base64_init_encodestate(&st);
    int n = base64_encode_block(reinterpret_cast<const char*>(mac), static_cast<int>(mac_len),
                                coded, &st);
    n += base64_encode_blockend(coded + n, &st);
    while (n > 0 && (coded[n - 1] == '\n' || coded[n - 1] == '\r')) n--;  // libb64 ends lines
    wipe(mac, mac_len);
    std::free(mac);
    if (n != QR_SIGN_LEN) {
        wipe(coded, sizeof(coded));
        std::fputs("base64 encode fail\r\n", stderr);
        return -1;
    }
    std::fprintf(stderr, "sign str=%s\r\n", sign);
    bool same = same_secret(sign, std::strlen(sign), coded, static_cast<size_t>(n));
    wipe(coded, sizeof(coded));
    // 0 when the signature matches, 1 when it does not, -1 when the HMAC or its encoding failed.
    return same ? 0 : 1;
}

int qr_check_code(const char* text, qr_fields* f, const char** msg) {
    static const char kParse[] = "@Prase data Failed!\n";
    static const char kKey[] = "@Key get Failed!\n";
    static const char kCheck[] = "@QR check Failed!\n";
    f->has_ssid = f->has_pwd = f->has_res = f->has_rate = 0;
    f->has_dur = f->has_url = f->has_ak = f->has_sign = 0;

    std::memset(f->ssid, 0, sizeof(f->ssid));
    f->has_ssid = qr_get_field(text, f->ssid, "\"ssid\"") >= 1;
    // Only ssid and pwd are unescaped, so the signature covers their unescaped form and the raw
    // form of every other value.
    qr_unescape(f->ssid);
    if (!f->has_ssid) {
        std::puts("Get SSID Failed!");
        *msg = kParse;
        return -1;
    }
    std::memset(f->pwd, 0, sizeof(f->pwd));
    // pwd must be present but may be empty, since a length of 0 passes >= 0.
    f->has_pwd = qr_get_field(text, f->pwd, "\"pwd\"") >= 0;
    qr_unescape(f->pwd);
    if (!f->has_pwd) {
        std::puts("Get pwd Failed!");
        *msg = kParse;
        return -1;
    }
    std::memset(f->res, 0, sizeof(f->res));
    f->has_res = qr_get_field(text, f->res, "\"res\"") >= 1;
    if (!f->has_res) {
        std::puts("Get resolution Failed!");
        *msg = kParse;
        return -1;
    }
    std::memset(f->rate, 0, sizeof(f->rate));
    // rate and dur may be missing; they then stay out of the signed text.
    f->has_rate = qr_get_field(text, f->rate, "\"rate\"") >= 1;
    if (!f->has_rate) std::puts("Get rate Failed!");
    std::memset(f->dur, 0, sizeof(f->dur));
    f->has_dur = qr_get_field(text, f->dur, "\"dur\"") >= 1;
    if (!f->has_dur) std::puts("Get duration Failed!");
    std::memset(f->url, 0, sizeof(f->url));
    f->has_url = qr_get_field(text, f->url, "\"url\"") >= 1;
    if (!f->has_url) {
        std::puts("Get url Failed!");
        *msg = kParse;
        return -1;
    }
    // Whatever the signature says, a value that could open or close an
    // element of the provisioning file never reaches it.
    const struct {
        const char* value;
        const char* refusal;
    } written[] = {
        {f->ssid, "@Value of ssid refused: control byte or tag!\n"},
        {f->pwd, "@Value of pwd refused: control byte or tag!\n"},
        {f->res, "@Value of res refused: control byte or tag!\n"},
        {f->rate, "@Value of rate refused: control byte or tag!\n"},
        {f->url, "@Value of url refused: control byte or tag!\n"},
    };
    for (const auto& w : written) {
        if (!provision_value_ok(w.value)) {
            *msg = w.refusal;
            return -1;
        }
    }
    std::memset(f->ak, 0, sizeof(f->ak));
    f->has_ak = qr_get_field(text, f->ak, "\"ak\"") >= 1;
    std::memset(f->sign, 0, sizeof(f->sign));
    f->has_sign = qr_get_field(text, f->sign, "\"sign\"") >= 1;
    if (!f->has_ak || !f->has_sign) {
        *msg = kKey;
        return -1;
    }

    char sorted[QR_SORTED_MAX + 1];
    size_t pwd_at = std::string::npos;
    size_t url_at = std::string::npos;
    qr_build_sorted(f, sorted, &pwd_at, &url_at);
    const size_t len = std::strlen(sorted);
    // The password span ends after the unescaped length that qr_build_sorted wrote. The url runs
    // to the end of the sorted text, since it is the last part.
    std::string shown =
        qr_text_for_log(sorted, {pwd_at != std::string::npos, pwd_at, pwd_at + std::strlen(f->pwd)},
                        {url_at != std::string::npos, url_at, len});
    // The length is the shown string's: the real one would give away the
    // password's length.
    std::fprintf(stderr, "zbar sorted str = %s, length = %d\r\n", shown.c_str(),
                 static_cast<int>(shown.size()));
    wipe(&shown[0], shown.size());

    // atoi gives 0 for text that is not a number, so such an ak selects key 0.
    int key_id = std::atoi(f->ak);
    std::fprintf(stderr, "key_id=%d, key_nums=%d\r\n", key_id, QR_KEY_NUMS);
    if (key_id < 0 || key_id >= QR_KEY_NUMS) {
        std::fputs("key beyond bound\r\n", stderr);
        wipe(sorted, sizeof(sorted));
        *msg = kKey;
        return -1;
    }
    if (!g_keys.loaded) {  // the programs load the table at start-up; never check against zeros
        wipe(sorted, sizeof(sorted));
        *msg = kKey;
        return -1;
    }
    unsigned char key[QR_KEY_LEN];
    // The key is copied to a local so that the copy can be zeroed right after the check.
    std::memcpy(key, g_keys.keys[key_id], QR_KEY_LEN);
    int r = qr_check_sign(sorted, key, f->sign);
    wipe(key, sizeof(key));
    wipe(sorted, sizeof(sorted));
    if (r != 0) {
        *msg = kCheck;
        return -1;
    }
    return 0;
}

const char* qr_key_table_path() {
    const char* p = std::getenv("QR_KEY_TABLE");
    return (p && *p) ? p : QR_KEY_TABLE_DEFAULT;
}

int qr_key_table_load(const char* path, std::string* err) {
    std::FILE* f = std::fopen(path, "rbe");
    if (!f) {
        if (err) *err = std::string("cannot open key table ") + path + ": " + std::strerror(errno);
        return -1;
    }
    // Exactly the table's size is read, and bytes past it in a longer file are ignored. A short
    // file also zeroes the part that was read.
    size_t got = std::fread(g_keys.keys, 1, sizeof(g_keys.keys), f);
    std::fclose(f);
    if (got != sizeof(g_keys.keys)) {
        qr_key_table_clear();
        if (err)
            *err = std::string("key table ") + path + " is too short: " + std::to_string(got) +
                   " bytes, need " + std::to_string(sizeof(g_keys.keys)) + " (1024 keys of 20 bytes)";
        return -1;
    }
    g_keys.loaded = true;
    return 0;
}

void qr_key_table_clear() {
    wipe(g_keys.keys, sizeof(g_keys.keys));
    g_keys.loaded = false;
}

std::string qr_text_for_log(const char* text, qr_span pwd, qr_span url) {
    std::string s = text;
    // Overlapping spans go as one stretch, from the earlier start to the later end, because
    // changing one span would shift the other.
    if (pwd.found && url.found && pwd.start < url.end && url.start < pwd.end) {
        size_t from = std::min(pwd.start, url.start);
        s.erase(from, std::max(pwd.end, url.end) - from);
        return s;
    }
    // The later value first, so the earlier one's offsets still hold.
    auto mask_url = [&] {
        if (!url.found) return;
        std::string value = s.substr(url.start, url.end - url.start);
        // The text from url_mask_key may differ in length from the value it replaces.
        s.replace(url.start, value.size(), url_mask_key(value.c_str()));
    };
    auto blank_pwd = [&] {
        // The password is removed whole, so 'pwd=' is followed directly by what came after the
        // value.
        if (pwd.found) s.erase(pwd.start, pwd.end - pwd.start);
    };
    // With the url at 20 and the pwd at 40, the pwd is erased first, so offset 20 still points at
    // the url.
    if (url.found && pwd.found && url.start < pwd.start) {
        blank_pwd();
        mask_url();
    } else {
        mask_url();
        blank_pwd();
    }
    return s;
}

std::string qr_shown_payload(const char* text) {
    qr_span pwd{}, url{};
    int why = 0;
    // The spans refer to the raw payload, escapes included. A missing key leaves its span not
    // found, and nothing is hidden for it.
    pwd.found = locate_value(text, "\"pwd\"", &pwd.start, &pwd.end, &why);
    url.found = locate_value(text, "\"url\"", &url.start, &url.end, &why);
    return qr_text_for_log(text, pwd, url);
}
