/*
 * Reads, checks and writes the JSON of the YouTube set-up with json-c. Stored files are mapped
 * read-only and parsed whole by parse_exact, which also serves response_accumulate: a reply that
 * libcurl splits into several chunks is buffered until it parses, and rejected once it passes
 * RESPONSE_TEXT_MAX. The kivo_json_* helpers copy typed members into the fixed buffers of
 * oauth_credentials and broadcast_info, and refuse values that do not fit. load_broadcast_template
 * writes a default livestream_config.json when none can be opened. AtomicFile replaces a stored
 * file whole: open, write through file(), then commit or discard.
 */
#include "youtube_json.h"

#include "durable_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

struct TokenerFree {
    void operator()(json_tokener* t) const { json_tokener_free(t); }
};
using TokenerPtr = std::unique_ptr<json_tokener, TokenerFree>;

// A read-only private mapping of a whole file.
class MappedFile {
public:
    // A failed map() leaves data_ at MAP_FAILED and an unused object leaves it null, so both must
    // be skipped before munmap.
    ~MappedFile() {
        if (data_ != MAP_FAILED && data_ != nullptr) munmap(data_, size_);
    }
    bool map(int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            perror("fstat");
            return false;
        }
        size_ = static_cast<size_t>(st.st_size);
        // A zero-length file makes mmap fail, so an empty stored file is reported and read as no
        // document.
        data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data_ == MAP_FAILED) {
            perror("mmap");
            return false;
        }
        return true;
    }
    const char* data() const { return static_cast<const char*>(data_); }
    size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

// Parses exactly `len` bytes; prints the tokener messages on failure.
JsonPtr parse_exact(const char* text, size_t len, enum json_tokener_error* error = nullptr) {
    TokenerPtr tok(json_tokener_new());
    if (!tok) return nullptr;
    // The tokener is fresh for each call, so no state from an earlier parse carries over; len is
    // cast to int, which holds for the replies because they are capped at RESPONSE_TEXT_MAX.
    JsonPtr doc(json_tokener_parse_ex(tok.get(), text, static_cast<int>(len)));
    enum json_tokener_error err = json_tokener_get_error(tok.get());
    if (error) *error = err;
    if (!doc || err != json_tokener_success) {
        // Callers read json_tokener_continue as "send more bytes", so a text that produced no
        // value is folded into that case; response_accumulate depends on this to wait for the rest
        // of a reply.
        if (err == json_tokener_success) err = json_tokener_continue;  // nothing came out: text ended early
        if (error) *error = err;
        printf("tokener error number = %d\n", static_cast<int>(err));
        printf("error parsing json: %s\n", json_tokener_error_desc(err));
        return nullptr;
    }
    return doc;
}

// Reads a whole stored file through a mapping and parses it.
JsonPtr read_stored_json(int fd) {
    // The mapping is released when this function returns, after parse_exact has finished with the
    // bytes.
    MappedFile map;
    if (!map.map(fd)) return nullptr;
    return parse_exact(map.data(), map.size());
}

// livestream_config.json is parsed as text up to its end.
JsonPtr read_config_json(int fd, bool report) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        if (report) perror("fstat");
        return nullptr;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        if (report) perror("mmap");
        return nullptr;
    }
    // The copy adds the terminator that json_tokener_parse needs, which a mapping of exactly the
    // file size does not have; the mapping is freed at once.
    std::string text(static_cast<const char*>(data), size);
    munmap(data, size);
    return JsonPtr(json_tokener_parse(text.c_str()));
}

// First top-level member whose value is an object and whose name starts with `prefix`.
json_object* find_object_member(json_object* doc, const char* prefix) {
    // A null doc, as left by a failed parse, gives null here, so callers only need to check the
    // result.
    if (!doc || !json_object_is_type(doc, json_type_object)) return nullptr;
    size_t n = strlen(prefix);
    // Prefix match: "audio" also matches a member named "audio_settings", and the first such
    // object member the iteration reaches wins.
    json_object_object_foreach(doc, name, value) {
        if (strncmp(name, prefix, n) == 0 && json_object_is_type(value, json_type_object)) return value;
    }
    return nullptr;
}

JsonPtr default_template() {
    // Start is two minutes (120 s) ahead and end 21600 s (six hours) after that: called at time T,
    // the template runs from T+120 to T+21720 seconds.
    std::string start = local_time_text(120);
    std::string end = local_time_text(120 + 21600);
    json_object* snippet = json_object_new_object();
    json_object_object_add(snippet, "scheduledEndTime", json_object_new_string(end.c_str()));
    json_object_object_add(snippet, "scheduledStartTime", json_object_new_string(start.c_str()));
    json_object_object_add(snippet, "title", json_object_new_string("Hello YouTube streaming"));
    json_object* status = json_object_new_object();
    json_object_object_add(status, "privacyStatus", json_object_new_string("private"));
    JsonPtr tmpl(json_object_new_object());
    json_object_object_add(tmpl.get(), "snippet", snippet);
    json_object_object_add(tmpl.get(), "status", status);
    return tmpl;
}

void add_broadcast_id(json_object* tmpl, const broadcast_info* info) {
    // An empty broadcast_id leaves the template without "id", as when no broadcast is known yet.
    if (info->broadcast_id[0] != '\0') json_object_object_add(tmpl, "id", json_object_new_string(info->broadcast_id));
}

}  // namespace

json_object* kivo_json_get_object_by_key(json_object* object, const char* key) {
    json_object* value = nullptr;
    // A member whose JSON value is null is also returned as null, so callers treat it as absent.
    if (!object || !json_object_object_get_ex(object, key, &value)) return nullptr;
    return value;
}

int kivo_json_get_int_by_key(json_object* object, const char* key, int32_t* out) {
    json_object* value = nullptr;
    if (!object || !json_object_object_get_ex(object, key, &value)) {
        printf("[%s]: Warning, no %s is specified in command.\n", __func__, key);
        return -1;
    }
    // Only json_type_int passes: 30.0 or "30" is refused; json-c's getter clamps values outside
    // the int32 range.
    if (!json_object_is_type(value, json_type_int)) {
        printf("[%s]: %s must be integer, JSON Error.\n", __func__, key);
        return -1;
    }
    *out = json_object_get_int(value);
    return 0;
}

int kivo_json_get_string_by_key(json_object* object, const char* key, char* destination, size_t capacity) {
    json_object* value = nullptr;
    if (!object || !json_object_object_get_ex(object, key, &value)) {
        printf("[%s]: Warning, no %s is specified in command.\n", __func__, key);
        return -1;
    }
    if (!json_object_is_type(value, json_type_string)) {
        printf("[%s]: %s must be string, JSON Error.\n", __func__, key);
        return -1;
    }
    size_t len = static_cast<size_t>(json_object_get_string_len(value));
    // The terminator needs a byte: with capacity 64 at most 63 characters fit. On every failure
    // the destination is left as it was.
    if (len >= capacity) {
        printf("[%s]: val too long for key(%s), JSON Error.\n", __func__, key);
        return -1;
    }
    memcpy(destination, json_object_get_string(value), len + 1);
    return 0;
}

int kivo_json_get_optional_string(json_object* object, const char* key, char* destination, size_t capacity) {
    // Absent and JSON null both count as missing and return 0 without touching destination;
    // anything else must pass the full string check.
    if (!kivo_json_get_object_by_key(object, key)) return 0;
    return kivo_json_get_string_by_key(object, key, destination, capacity);
}

accumulate_result response_accumulate(response_accumulator* acc, const char* chunk, size_t len, JsonPtr* doc) {
    const bool was_empty = acc->pending == 0;
    const char* text = chunk;
    size_t text_len = len;
    // One limit for the whole reply, however the network cut it into chunks.
    if (was_empty ? len > RESPONSE_TEXT_MAX : static_cast<size_t>(acc->pending) + len > RESPONSE_TEXT_MAX) {
        fputs("Json response is too long\n", stderr);
        acc->pending = 0;
        return ACCUMULATE_FAILED;
    }
    // Only a reply already started is copied before parsing; a first chunk is parsed in place and
    // copied only if it turns out incomplete.
    if (!was_empty) {
        memcpy(acc->text + acc->pending, chunk, len);
        acc->pending += static_cast<int32_t>(len);
        text = acc->text;
        text_len = static_cast<size_t>(acc->pending);
    }
    enum json_tokener_error err = json_tokener_success;
    JsonPtr parsed = parse_exact(text, text_len, &err);
    if (!parsed) {
        // Incomplete text keeps its bytes for the next chunk; any other tokener error drops them
        // so the next reply starts clean.
        if (err == json_tokener_continue) {
            if (was_empty) {
                memcpy(acc->text, chunk, len);
                acc->pending = static_cast<int32_t>(len);
            }
            return ACCUMULATE_INCOMPLETE;
        }
        acc->pending = 0;
        return ACCUMULATE_FAILED;
    }
    acc->pending = 0;
    *doc = std::move(parsed);
    return ACCUMULATE_DOCUMENT;
}

int read_client_secret(oauth_credentials* creds, int fd) {
    JsonPtr doc = read_stored_json(fd);
    if (!doc) return -1;
    json_object* installed = kivo_json_get_object_by_key(doc.get(), "installed");
    if (!installed) {
        puts("Cannot find 'installed' in json file");
        return -1;
    }
    // On a later failure client_id may already be overwritten; the client secret is never printed.
    if (kivo_json_get_string_by_key(installed, "client_id", creds->client_id, sizeof creds->client_id) != 0) return -1;
    if (kivo_json_get_string_by_key(installed, "client_secret", creds->client_secret, sizeof creds->client_secret) != 0)
        return -1;
    printf("client_id=%s\n", creds->client_id);
    return 0;
}

int read_oauth_token(oauth_credentials* creds, int fd) {
    JsonPtr doc = read_stored_json(fd);
    if (!doc) return -1;
    // All four members are required and read in this order; a failure returns -1 with earlier
    // fields already replaced.
    if (kivo_json_get_string_by_key(doc.get(), "access_token", creds->access_token, sizeof creds->access_token) != 0)
        return -1;
    if (kivo_json_get_string_by_key(doc.get(), "refresh_token", creds->refresh_token, sizeof creds->refresh_token) != 0)
        return -1;
    if (kivo_json_get_string_by_key(doc.get(), "token_type", creds->token_type, sizeof creds->token_type) != 0) return -1;
    printf("token_type: %s\n", creds->token_type);
    if (kivo_json_get_int_by_key(doc.get(), "expires_in", &creds->expires_in) != 0) return -1;
    printf("expires_in: %d\n", creds->expires_in);
    return 0;
}

int get_config_setting(void) {
    int fd = open(YT_CONFIG_PATH, O_RDONLY | O_CLOEXEC);
    // 1 is the default: no file, an unparsable file, no "audio" object or a missing or false
    // "silence" all give it; only a true "silence" gives 2.
    if (fd < 0) return 1;
    JsonPtr doc = read_config_json(fd, false);
    close(fd);
    json_object* audio = find_object_member(doc.get(), "audio");
    if (!audio) return 1;
    // json-c reads a missing member, null here, as false.
    bool silence = json_object_get_boolean(kivo_json_get_object_by_key(audio, "silence"));
    printf("[%s]: Set audio track to %s !\n", "get_config_setting", silence ? "Silence" : "Active");
    return silence ? 2 : 1;
}

json_object* load_broadcast_template(broadcast_info* info) {
    // Pass 1 that finds no file writes the defaults and pass 2 reads them back; if writing keeps
    // failing, pass 3 returns the defaults from memory instead.
    for (int pass = 1;; ++pass) {
        int fd = open(YT_CONFIG_PATH, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            // A file that exists but cannot be read (fstat, parse, or no "LiveBroadcasts" object)
            // gives null at once, without retrying or overwriting it.
            if (fstat(fd, &st) != 0) {
                perror("fstat");
                close(fd);
                return nullptr;
            }
            JsonPtr doc = read_config_json(fd, true);
            close(fd);
            json_object* tmpl = find_object_member(doc.get(), "LiveBroadcasts");
            if (!tmpl) return nullptr;
            // The extra reference keeps the template alive after doc is released at the end of
            // this block; the caller owns that reference.
            json_object_get(tmpl);
            add_broadcast_id(tmpl, info);
            return tmpl;
        }
        JsonPtr tmpl = default_template();
        // The times in a written default file are fixed when it is written; later runs read them
        // as stored.
        if (pass >= 3) {
            add_broadcast_id(tmpl.get(), info);
            return tmpl.release();
        }
        JsonPtr doc(json_object_new_object());
        json_object_object_add(doc.get(), "LiveBroadcasts", tmpl.release());
        json_object* audio = json_object_new_object();
        json_object_object_add(audio, "silence", json_object_new_boolean(0));
        json_object_object_add(doc.get(), "audio", audio);
        json_object* video = json_object_new_object();
        json_object_object_add(video, "bitrate", json_object_new_int(0));
        json_object_object_add(doc.get(), "video", video);
        // Whole or not at all: a file cut short by a power cut would exist,
        // never be replaced by the defaults and fail every later run.
        AtomicFile f;
        if (f.open(YT_CONFIG_PATH)) {
            const char* text = json_object_to_json_string(doc.get());
            fputs(text, f.file());
            if (f.commit() == 0) printf("Save livestream_config.json: %s\n", text);
        }
    }
}

namespace {

JsonPtr broadcast_record(const broadcast_info* info) {
    JsonPtr o(json_object_new_object());
    // The same member names that load_broadcast_info reads back; rtmpsIngestionAddress is written
    // only when set, matching its optional read.
    json_object_object_add(o.get(), "format", json_object_new_string(info->format));
    json_object_object_add(o.get(), "ingestionType", json_object_new_string(info->ingestionType));
    json_object_object_add(o.get(), "streamName", json_object_new_string(info->streamName));
    json_object_object_add(o.get(), "ingestionAddress", json_object_new_string(info->ingestionAddress));
    json_object_object_add(o.get(), "backupIngestionAddress", json_object_new_string(info->backupIngestionAddress));
    json_object_object_add(o.get(), "broadcast_id", json_object_new_string(info->broadcast_id));
    json_object_object_add(o.get(), "stream_id", json_object_new_string(info->stream_id));
    if (info->rtmpsIngestionAddress[0])
        json_object_object_add(o.get(), "rtmpsIngestionAddress", json_object_new_string(info->rtmpsIngestionAddress));
    return o;
}

}  // namespace

std::string broadcast_json_masked(json_object* record) {
    JsonPtr copy;
    json_object* dup = nullptr;
    // The mask goes on a deep copy so the caller's record keeps the real stream key; a failed copy
    // gives an empty string.
    if (json_object_deep_copy(record, &dup, nullptr) != 0) return "";
    copy.reset(dup);
    // Only a present streamName is replaced, so the masked text never gains a member the record
    // did not have.
    if (kivo_json_get_object_by_key(copy.get(), "streamName"))
        json_object_object_add(copy.get(), "streamName", json_object_new_string("****"));
    return json_object_to_json_string(copy.get());
}

void save_broadcast_info(broadcast_info* info, FILE* file) {
    JsonPtr record = broadcast_record(info);
    const char* text = json_object_to_json_string(record.get());
    // The unmasked text is what reaches the file; the masked copy is only printed. The file stays
    // open and unflushed for the caller.
    printf("The json: %s\n", broadcast_json_masked(record.get()).c_str());
    size_t len = strlen(text);
    if (fwrite(text, 1, len, file) < len) fputs("fwrite error in writing broadcast info\n", stderr);
}

int load_broadcast_info(broadcast_info* info, int fd) {
    JsonPtr doc = read_stored_json(fd);
    if (!doc) return -1;
    struct Member {
        const char* key;
        char* field;
        size_t capacity;
        bool secret;
    };
    // The seven required members are read in this order; the first one missing, mistyped or too
    // long returns -1 with earlier fields already overwritten.
    const Member members[] = {
        {"format", info->format, sizeof info->format, false},
        {"ingestionType", info->ingestionType, sizeof info->ingestionType, false},
        {"streamName", info->streamName, sizeof info->streamName, true},
        {"ingestionAddress", info->ingestionAddress, sizeof info->ingestionAddress, false},
        {"backupIngestionAddress", info->backupIngestionAddress, sizeof info->backupIngestionAddress, false},
        {"broadcast_id", info->broadcast_id, sizeof info->broadcast_id, false},
        {"stream_id", info->stream_id, sizeof info->stream_id, false},
    };
    for (const Member& m : members) {
        if (kivo_json_get_string_by_key(doc.get(), m.key, m.field, m.capacity) != 0) return -1;
        printf("%s: %s\n", m.key, m.secret ? "****" : m.field);
    }
    // Written only since RTMPS publishing: an older record has none.
    info->rtmpsIngestionAddress[0] = '\0';
    // Absent, the optional read leaves the field untouched; the emptying above keeps an address
    // from an earlier load from surviving into this record.
    if (kivo_json_get_optional_string(doc.get(), "rtmpsIngestionAddress", info->rtmpsIngestionAddress,
                                      sizeof info->rtmpsIngestionAddress) != 0)
        return -1;
    if (info->rtmpsIngestionAddress[0]) printf("rtmpsIngestionAddress: %s\n", info->rtmpsIngestionAddress);
    return 0;
}

std::string local_time_text(long offset) {
    time_t t = time(nullptr) + offset;
    struct tm tm;
    // localtime_r fills the caller's tm, so concurrent calls do not share a static buffer.
    localtime_r(&t, &tm);
    char buf[64];
    // %F and %T give ISO date and time, %z the numeric offset such as +0100; the result always
    // fits in 64 bytes.
    size_t n = strftime(buf, sizeof buf, "%FT%T%z", &tm);
    return std::string(buf, n);
}

bool AtomicFile::open(const std::string& path) {
    // Reopening first drops any temporary file still open from an earlier open.
    discard();
    path_ = path;
    std::vector<char> tmpl(path.begin(), path.end());
    const char suffix[] = ".XXXXXX";
    // The temporary file sits in the target's own folder, so the later rename stays on one
    // filesystem; mkostemp replaces the six X characters in place.
    tmpl.insert(tmpl.end(), suffix, suffix + sizeof suffix);  // with the terminator
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return false;
    tmp_ = tmpl.data();
    file_ = fdopen(fd, "w");
    if (!file_) {
        // errno is saved across close and unlink so the caller sees the fdopen failure.
        int e = errno;
        close(fd);
        unlink(tmp_.c_str());
        tmp_.clear();
        errno = e;
        return false;
    }
    return true;
}

int AtomicFile::commit() {
    if (!file_) return -1;
    // The data must reach the disk before the rename: otherwise a power cut could leave the new
    // name pointing at empty or partial contents.
    bool ok = fflush(file_) == 0 && fsync(fileno(file_)) == 0;
    // fclose runs even when the flush failed, so the descriptor is always released; file_ is
    // cleared so discard does not close it again.
    ok = (fclose(file_) == 0) && ok;
    file_ = nullptr;
    if (ok && durable_rename(tmp_.c_str(), path_.c_str()) == 0) {
        tmp_.clear();
        return 0;
    }
    // On any failure the temporary file is removed and the target file keeps its old contents.
    unlink(tmp_.c_str());
    tmp_.clear();
    return -1;
}

// Calling it a second time does nothing; the destructor relies on this after a commit or a failed
// open.
void AtomicFile::discard() {
    if (file_) {
        fclose(file_);
        file_ = nullptr;
    }
    if (!tmp_.empty()) {
        unlink(tmp_.c_str());
        tmp_.clear();
    }
}
