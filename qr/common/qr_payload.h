// Signed provisioning payloads of the preview scanner: the field reader, the
// sorted string, the key table and the HMAC-SHA1 signature check.
#pragma once

#include <cstddef>
#include <string>

#define QR_FIELD_MAX 128   // longest value of every field but url
#define QR_URL_MAX 4096    // longest url
#define QR_SORTED_MAX 1023 // longest sorted string (a 1024-byte buffer)
#define QR_KEY_NUMS 1024   // keys in the table
#define QR_KEY_LEN 20      // bytes per key
#define QR_SIGN_LEN 28     // base64 of a 20-byte HMAC-SHA1

// Where the key table comes from when env QR_KEY_TABLE is not set.
#define QR_KEY_TABLE_DEFAULT "/usr/local/share/kivo/qr_key_table.bin"

// One code's fields, each buffer holding its longest value and a zero byte,
// with a presence flag per field.
struct qr_fields {
    char ssid[QR_FIELD_MAX + 1];
    char pwd[QR_FIELD_MAX + 1];
    char res[QR_FIELD_MAX + 1];
    char rate[QR_FIELD_MAX + 1];
    char dur[QR_FIELD_MAX + 1];
    char url[QR_URL_MAX + 1];
    char ak[QR_FIELD_MAX + 1];
    char sign[QR_FIELD_MAX + 1];
    int has_ssid, has_pwd, has_res, has_rate, has_dur, has_url, has_ak, has_sign;
};

// Reads the value of `key` (with its quotes, as "\"ssid\"") into `buffer`,
// which holds QR_URL_MAX + 1 bytes for "\"url\"" and QR_FIELD_MAX + 1 for
// every other key. Returns the value's length, or -1.
int qr_get_field(const char* text, char* buffer, const char* key);

// Decodes the escapes of one value in place (\\, \", and a backslash before
// a backspace, tab, line feed, form feed or carriage return). Returns 0.
int qr_unescape(char* buffer);

// Builds the sorted string of the accepted fields into `out` (QR_SORTED_MAX
// + 1 bytes). `pwd_at` and `url_at` (optional) get the offsets of the pwd and
// url values inside it (npos for a part left out), so a log copy can leave
// the password out and mask the stream key. Returns the length.
int qr_build_sorted(const qr_fields* f, char* out, size_t* pwd_at, size_t* url_at = nullptr);

// 0 when the code is accepted and `f` holds its fields; -1 otherwise, with
// `*msg` set to the line the caller writes to standard error. A code whose
// ssid, pwd, res, rate or url could not go into the provisioning file as it
// is (provision_value_ok) is refused with "@Value of FIELD refused: control
// byte or tag!\n", before its key is looked at.
int qr_check_code(const char* text, qr_fields* f, const char** msg);

// 0 when `sign` is the base64 HMAC-SHA1 of `sorted` under the 20-byte `key`.
int qr_check_sign(const char* sorted, const unsigned char* key, const char* sign);

// Key table: env QR_KEY_TABLE or QR_KEY_TABLE_DEFAULT. Loads the 1024 keys;
// -1 with a reason in `err` when the file is missing or too short.
const char* qr_key_table_path();
int qr_key_table_load(const char* path, std::string* err);
// Forgets the loaded keys (wiped).
void qr_key_table_clear();

// Where a value lies in a payload text: [start, end) offsets.
struct qr_span {
    bool found;
    size_t start, end;
};

// A payload text as it may be logged: the password value left out (the copy
// shows its key with an empty value) and the url value with its stream key
// masked as every program masks it (url_mask_key). Spans that overlap are
// left out together.
std::string qr_text_for_log(const char* text, qr_span pwd, qr_span url);

// qr_text_for_log with the values qr_get_field would read for "\"pwd\"" and
// "\"url\"".
std::string qr_shown_payload(const char* text);
