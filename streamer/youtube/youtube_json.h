// YouTube mode: the two records of the set-up, the JSON member helpers, the
// response accumulator and the four stored files under /tmp/SD0/MISC.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#define YT_MISC_DIR "/tmp/SD0/MISC/"
#define YT_CLIENT_SECRET_PATH YT_MISC_DIR "client_secret.json"
#define YT_ACCESS_TOKEN_PATH YT_MISC_DIR "access_token.json"
#define YT_CONFIG_PATH YT_MISC_DIR "livestream_config.json"
#define YT_BROADCAST_PATH YT_MISC_DIR "broadcast.json"

// What the set-up learns about its broadcast and stream. Fields keep the last
// value any reply or "broadcast.json" stored in them.
struct broadcast_info {
    char broadcast_id[64];
    char stream_id[64];
    char streamStatus[64];
    char lifeCycleStatus[64];
    char format[8];
    char ingestionType[8];
    char streamName[64];  // the stream key: never printed
    char ingestionAddress[64];
    char backupIngestionAddress[64];
    // cdn.ingestionInfo.rtmpsIngestionAddress, "" when the service gave none;
    // when set it is the one published to (the key then travels encrypted).
    char rtmpsIngestionAddress[64];
    int status_reply_seen;
};

// The OAuth client and its tokens. Secrets here are never printed.
struct oauth_credentials {
    char client_id[256];
    char client_secret[256];
    int32_t expires_in;
    int32_t refresh_count;
    char access_token[256];
    char refresh_token[256];
    char token_type[64];
    FILE* token_file;  // the replacement file, open only during a refresh
};

// Owning pointer to a json-c document.
struct JsonPut {
    void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

json_object* kivo_json_get_object_by_key(json_object* object, const char* key);
int kivo_json_get_int_by_key(json_object* object, const char* key, int32_t* out);
int kivo_json_get_string_by_key(json_object* object, const char* key, char* destination, size_t capacity);

// The part of an HTTP response body that does not yet form a whole document.
enum { RESPONSE_TEXT_MAX = 10240 };
struct response_accumulator {
    int32_t pending;
    char text[RESPONSE_TEXT_MAX];
};
enum accumulate_result { ACCUMULATE_DOCUMENT, ACCUMULATE_INCOMPLETE, ACCUMULATE_FAILED };
// Feeds one chunk; on ACCUMULATE_DOCUMENT `doc` holds the parsed reply.
accumulate_result response_accumulate(response_accumulator* acc, const char* chunk, size_t len, JsonPtr* doc);

int read_client_secret(oauth_credentials* creds, int fd);
int read_oauth_token(oauth_credentials* creds, int fd);
int get_config_setting(void);
// The "LiveBroadcasts" template (caller owns it), or null.
json_object* load_broadcast_template(broadcast_info* info);
// "broadcast.json": seven members, then "rtmpsIngestionAddress" when the
// record has one. A file without it (as written before RTMPS) still loads.
void save_broadcast_info(broadcast_info* info, FILE* file);
int load_broadcast_info(broadcast_info* info, int fd);
// Reads the optional string member `key` of `object`: absent leaves
// `destination` as it is (0); present it must be a string that fits (else -1,
// with the string helper's message).
int kivo_json_get_optional_string(json_object* object, const char* key, char* destination, size_t capacity);

// Local time `offset` seconds from now as "%FT%T%z".
std::string local_time_text(long offset);
// A file that holds secrets, replaced as a whole: written to a 0600 temporary
// file in the same folder and renamed into place by commit(), so a failure or
// a crash never leaves a partial file; the folder is synced after the
// rename, so a power cut does not undo it. Without commit() the old file
// stays. youtube_live_run removes copies an interrupted write left.
class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile() { discard(); }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    bool open(const std::string& path);  // errno set on failure
    FILE* file() const { return file_; }
    int commit();  // flush, sync, rename; 0 or -1
    void discard();

private:
    std::string path_, tmp_;
    FILE* file_ = nullptr;
};
// JSON text of the broadcast record with the stream key masked, for printing.
std::string broadcast_json_masked(json_object* record);
