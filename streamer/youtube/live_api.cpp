/*
 * Sends the YouTube live API requests and parses their JSON replies into broadcast_info. Each
 * public request fills an api_request (URL, a header list with an Authorization slot, an optional
 * POST or upload body, and a reply writer) and hands it to perform_request. perform_request runs
 * it through libcurl and resends once after an OAuth refresh on a listed status. The writers
 * gather reply bytes in the shared accumulator through reply_document and copy fields out only
 * once a whole document has arrived. Requests must therefore run one at a time. The ids stored by
 * the insert writers feed the later bind, list and transition requests.
 */
#include "live_api.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "oauth_refresh.h"
#include "publisher/kivo_rtmp.h"
#include "youtube_settings.h"

namespace {

// Shared by the writers that parse replies; requests run one at a time.
struct live_api_state {
    // Holds the bytes of a reply until they form a complete document; perform_request clears its
    // pending count before each transfer.
    response_accumulator acc;
} g_api;

// A writer returns this to make libcurl stop the transfer, since any value other than the chunk
// length ends it with a write error. perform_request then prints the error, and fields stored
// before the abort stay set.
const size_t kAbort = static_cast<size_t>(-1);
const char kAuthSlot[] = "";  // where the Authorization header goes in a header list

using writer_fn = size_t (*)(char*, size_t, size_t, void*);

// post_body and upload_body point at the caller's strings, which must stay alive until
// perform_request returns, because libcurl reads POSTFIELDS and the cursor data during
// curl_easy_perform. reauth_status lists the HTTP codes that trigger the one refresh; by default
// only 401 does.
struct api_request {
    std::string url;
    std::vector<std::string> headers;  // kAuthSlot marks the Authorization header
    const std::string* post_body = nullptr;
    const std::string* upload_body = nullptr;
    writer_fn writer = nullptr;
    std::vector<long> reauth_status = {401};
};

std::string api_url(const std::string& path) { return std::string(youtube_api_base()) + path; }

// One request under the resend rule: at most one refresh and one resend.
void perform_request(const api_request& req, broadcast_info* info, oauth_credentials* creds) {
    // refresh_count marks that this request has already refreshed the token. Zeroing it on entry
    // and on exit keeps one request's refresh from blocking the next request's.
    creds->refresh_count = 0;
    for (;;) {
        // Rebuilt on every pass, so a resend after refresh_oauth_token carries the new access
        // token.
        const std::string auth = std::string("Authorization: Bearer ") + creds->access_token;
        CurlPtr curl = youtube_curl_new();
        // Without a handle the request is given up with no reply, so no writer runs and the info
        // fields keep their old values.
        if (!curl) break;
        curl_slist* list = nullptr;
        // Each empty entry of the header list stands for the Authorization slot and receives the
        // bearer line built from the current token.
        for (const std::string& h : req.headers) list = curl_slist_append(list, h.empty() ? auth.c_str() : h.c_str());
        CurlSlistPtr headers(list);
        // Remade on every pass, so a resent upload starts again from the first byte of the body.
        upload_cursor cursor{nullptr, 0};
        curl_easy_setopt(curl.get(), CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_VERBOSE, 0L);
        if (req.post_body) {
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, req.post_body->c_str());
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(req.post_body->size()));
        }
        if (req.upload_body) {
            cursor.data = req.upload_body->c_str();
            cursor.remaining = static_cast<int32_t>(req.upload_body->size());
            curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, broadcastUpdate_readback);
            curl_easy_setopt(curl.get(), CURLOPT_READDATA, &cursor);
            curl_easy_setopt(curl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.upload_body->size()));
            curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
        }
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, req.writer);
        // Every writer receives the broadcast_info, never the request or the cursor.
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, info);
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        g_api.acc.pending = 0;  // a reply cut off earlier must not prefix this one
        CURLcode rc = curl_easy_perform(curl.get());
        if (rc != CURLE_OK) fprintf(stderr, "%d '%s'\n", static_cast<int>(rc), curl_easy_strerror(rc));
        long status = 0;
        // status stays 0 when no reply arrived. No reauth list holds 0, so a failed transfer is
        // not resent.
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        bool reauth = std::find(req.reauth_status.begin(), req.reauth_status.end(), status) != req.reauth_status.end();
        // Example: on a first 401, refresh_count is 0, so the token is refreshed and the loop
        // resends. A second 401 sees refresh_count 1 and stops. Any status not in the list stops
        // at once.
        if (!reauth || creds->refresh_count != 0) break;
        refresh_oauth_token(creds);
        creds->refresh_count = 1;
    }
    creds->refresh_count = 0;
}

// Common first step of every parsing writer: the reply document, or null when
// the writer should just go on (incomplete, unparsable, or an API error).
JsonPtr reply_document(char* chunk, size_t len) {
    JsonPtr doc;
    // Only a complete document comes out. For a partial one the writer returns len, so libcurl
    // keeps feeding chunks into the accumulator.
    if (response_accumulate(&g_api.acc, chunk, len, &doc) != ACCUMULATE_DOCUMENT) return nullptr;
    // An API error reply is printed and then treated as no document. The writer accepts it and
    // leaves the info fields unchanged, and the caller's status checks see those unchanged fields.
    if (kivo_json_get_object_by_key(doc.get(), "error")) {
        printf("error: %s\n", json_object_to_json_string(doc.get()));
        return nullptr;
    }
    return doc;
}

// Returns null when the key is missing or holds a non-object, so callers test a single pointer.
json_object* object_member(json_object* o, const char* key) {
    json_object* v = kivo_json_get_object_by_key(o, key);
    return v && json_object_is_type(v, json_type_object) ? v : nullptr;
}

// Shared by bind and transition, whose replies are read only for the broadcast status; `name`
// labels the log line. A missing status object or lifeCycleStatus string aborts the transfer.
size_t lifecycle_writeback(const char* name, char* chunk, size_t len, broadcast_info* info) {
    JsonPtr doc = reply_document(chunk, len);
    if (!doc) return len;
    json_object* status = object_member(doc.get(), "status");
    if (!status) {
        fprintf(stderr, "[%s] can't find status in response\n", name);
        return kAbort;
    }
    if (kivo_json_get_string_by_key(status, "lifeCycleStatus", info->lifeCycleStatus, sizeof info->lifeCycleStatus))
        return kAbort;
    printf("Broadcast status : %s\n", info->lifeCycleStatus);
    return len;
}

// The template with its start moved to two minutes from now and no end.
void adjust_insert_times(json_object* tmpl) {
    // A template without a snippet object is sent unchanged.
    json_object* snippet = object_member(tmpl, "snippet");
    if (!snippet) return;
    json_object* end = kivo_json_get_object_by_key(snippet, "scheduledEndTime");
    // Only a string end time is removed. The start time is replaced only when the template already
    // holds one as a string.
    if (end && json_object_is_type(end, json_type_string)) json_object_object_del(snippet, "scheduledEndTime");
    json_object* start = kivo_json_get_object_by_key(snippet, "scheduledStartTime");
    if (start && json_object_is_type(start, json_type_string))
        json_object_object_add(snippet, "scheduledStartTime", json_object_new_string(local_time_text(120).c_str()));
}

}  // namespace

// Stores the new broadcast's id and lifeCycleStatus. A reply without an id is accepted without an
// abort and leaves lifeCycleStatus as it was, so the set-up's check for "created" decides whether
// to try again.
size_t broadcastInsert_writeback(char* chunk, size_t size, size_t nmemb, void* user) {
    auto* info = static_cast<broadcast_info*>(user);
    const size_t len = size * nmemb;
    JsonPtr doc = reply_document(chunk, len);
    if (!doc) return len;
    if (kivo_json_get_string_by_key(doc.get(), "id", info->broadcast_id, sizeof info->broadcast_id) != 0) return len;
    json_object* status = object_member(doc.get(), "status");
    if (!status) {
        fprintf(stderr, "[%s] can't find status in response\n", __func__);
        return kAbort;
    }
    if (kivo_json_get_string_by_key(status, "lifeCycleStatus", info->lifeCycleStatus, sizeof info->lifeCycleStatus))
        return kAbort;
    printf("Broadcast ID: %s\n", info->broadcast_id);
    printf("Broadcast status: %s\n", info->lifeCycleStatus);
    return len;
}

// Stores the stream's id, cdn format, ingestion type, stream key, main and backup addresses,
// optional RTMPS address and streamStatus. Every field but the RTMPS address is required. A
// missing one aborts the transfer and keeps the fields stored up to that point.
size_t streamInsert_writeback(char* chunk, size_t size, size_t nmemb, void* user) {
    auto* info = static_cast<broadcast_info*>(user);
    const size_t len = size * nmemb;
    JsonPtr doc = reply_document(chunk, len);
    if (!doc) return len;
    if (kivo_json_get_string_by_key(doc.get(), "id", info->stream_id, sizeof info->stream_id) != 0) return kAbort;
    printf("Stream ID: %s\n", info->stream_id);
    json_object* cdn = object_member(doc.get(), "cdn");
    if (!cdn) {
        fprintf(stderr, "[%s] can't find cdn in response\n", __func__);
        return kAbort;
    }
    if (kivo_json_get_string_by_key(cdn, "format", info->format, sizeof info->format) != 0) return kAbort;
    if (kivo_json_get_string_by_key(cdn, "ingestionType", info->ingestionType, sizeof info->ingestionType) != 0)
        return kAbort;
    json_object* ingestion = object_member(cdn, "ingestionInfo");
    if (!ingestion) {
        fprintf(stderr, "[%s] can't find ingestionInfo in cdn json\n", __func__);
        return kAbort;
    }
    if (kivo_json_get_string_by_key(ingestion, "streamName", info->streamName, sizeof info->streamName) != 0 ||
        kivo_json_get_string_by_key(ingestion, "ingestionAddress", info->ingestionAddress,
                                    sizeof info->ingestionAddress) != 0 ||
        kivo_json_get_string_by_key(ingestion, "backupIngestionAddress", info->backupIngestionAddress,
                                    sizeof info->backupIngestionAddress) != 0)
        return kAbort;
    // A new stream: an RTMPS address of an earlier one must not stay behind.
    info->rtmpsIngestionAddress[0] = '\0';
    if (kivo_json_get_optional_string(ingestion, "rtmpsIngestionAddress", info->rtmpsIngestionAddress,
                                      sizeof info->rtmpsIngestionAddress) != 0)
        return kAbort;
    json_object* status = object_member(doc.get(), "status");
    if (!status) {
        fprintf(stderr, "[%s] can't find status in response\n", __func__);
        return kAbort;
    }
    if (kivo_json_get_string_by_key(status, "streamStatus", info->streamStatus, sizeof info->streamStatus) != 0)
        return kAbort;
    printf("streamStatus: %s\n", info->streamStatus);
    printf("format : %s\n", info->format);
    printf("ingestionType: %s\n", info->ingestionType);
    puts("ingestionInfo:");
    printf("\tstreamName: %s\n", "****");  // the stream key
    printf("\tingestionAddress: %s\n", info->ingestionAddress);
    printf("\tbackupIngestionAddress: %s\n", info->backupIngestionAddress);
    if (info->rtmpsIngestionAddress[0]) printf("\trtmpsIngestionAddress: %s\n", info->rtmpsIngestionAddress);
    return len;
}

size_t broadcastBind_writeback(char* chunk, size_t size, size_t nmemb, void* user) {
    return lifecycle_writeback(__func__, chunk, size * nmemb, static_cast<broadcast_info*>(user));
}

size_t broadcastTransit_writeback(char* chunk, size_t size, size_t nmemb, void* user) {
    return lifecycle_writeback(__func__, chunk, size * nmemb, static_cast<broadcast_info*>(user));
}

// Reads the first listed stream. Its cdn part is optional: when present it overwrites the stream
// key and addresses, and when absent they keep their earlier values. The status object with
// streamStatus is required, and that is the value the set-up polls until it reads "active".
size_t streamList_writeback(char* chunk, size_t size, size_t nmemb, void* user) {
    auto* info = static_cast<broadcast_info*>(user);
    const size_t len = size * nmemb;
    JsonPtr doc = reply_document(chunk, len);
    if (!doc) return len;
    json_object* items = kivo_json_get_object_by_key(doc.get(), "items");
    if (!items || !json_object_is_type(items, json_type_array)) {
        fprintf(stderr, "[%s] can't find items in response\n", __func__);
        return kAbort;
    }
    // An empty items array gives a null item.
    json_object* item = json_object_array_length(items) > 0 ? json_object_array_get_idx(items, 0) : nullptr;
    json_object* cdn = object_member(item, "cdn");
    if (cdn) {
        json_object* ingestion = object_member(cdn, "ingestionInfo");
        if (kivo_json_get_string_by_key(ingestion, "streamName", info->streamName, sizeof info->streamName) != 0 ||
            kivo_json_get_string_by_key(ingestion, "ingestionAddress", info->ingestionAddress,
                                        sizeof info->ingestionAddress) != 0 ||
            kivo_json_get_optional_string(ingestion, "rtmpsIngestionAddress", info->rtmpsIngestionAddress,
                                          sizeof info->rtmpsIngestionAddress) != 0)
            return kAbort;
        printf("url : %s/%s\n", info->ingestionAddress, "****");  // the stream key
    }
    json_object* status = object_member(item, "status");
    if (!status) {
        fprintf(stderr, "[%s] can't find status in items\n", __func__);
        return kAbort;
    }
    if (kivo_json_get_string_by_key(status, "streamStatus", info->streamStatus, sizeof info->streamStatus) != 0)
        return kAbort;
    printf("Stream status : %s\n", info->streamStatus);
    return len;
}

// Never aborts: a missing items array or status is only left unrecorded. status_reply_seen is set
// on every call, even for a partial document or an error reply, because the resume loop only waits
// for some reply to arrive. When no reply comes, the writer is not called and the flag stays 0.
size_t broadcastList_writeback(char* chunk, size_t size, size_t nmemb, void* user) {
    auto* info = static_cast<broadcast_info*>(user);
    const size_t len = size * nmemb;
    JsonPtr doc = reply_document(chunk, len);
    if (doc) {
        json_object* items = kivo_json_get_object_by_key(doc.get(), "items");
        if (!items || !json_object_is_type(items, json_type_array)) {
            fprintf(stderr, "[%s] can't find status in response\n", __func__);
        } else {
            json_object* item = json_object_array_length(items) > 0 ? json_object_array_get_idx(items, 0) : nullptr;
            json_object* status = object_member(item, "status");
            if (kivo_json_get_string_by_key(status, "lifeCycleStatus", info->lifeCycleStatus,
                                            sizeof info->lifeCycleStatus) == 0)
                printf("Broadcast status : %s\n", info->lifeCycleStatus);
        }
    }
    info->status_reply_seen = 1;
    return len;
}

// Takes every byte, so the update's reply is consumed without being parsed or printed.
size_t discard_writeback(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Gives libcurl up to size*nmemb bytes of the body per call and advances the cursor. Returning 0
// once remaining reaches 0 ends the upload. Example: a 20000-byte body read into a 16384-byte
// buffer goes as 16384 bytes, then 3616, then 0.
size_t broadcastUpdate_readback(char* buffer, size_t size, size_t nmemb, void* user) {
    auto* cursor = static_cast<upload_cursor*>(user);
    if (cursor->remaining <= 0) return 0;
    size_t n = std::min(size * nmemb, static_cast<size_t>(cursor->remaining));
    memcpy(buffer, cursor->data, n);
    cursor->data += n;
    cursor->remaining -= static_cast<int32_t>(n);
    return n;
}

// Creates the broadcast from the stored template and sends no request when there is none. The
// printed body is the template after adjust_insert_times.
void broadcastInsert(broadcast_info* info, oauth_credentials* creds) {
    JsonPtr tmpl(load_broadcast_template(info));
    if (!tmpl) return;
    adjust_insert_times(tmpl.get());
    const std::string body = json_object_to_json_string(tmpl.get());
    printf("The json: %s\n", body.c_str());
    api_request req;
    req.url = api_url("/youtube/v3/liveBroadcasts?part=id%2C+snippet%2C+status");
    req.headers = {"Content-Type: Application/json", kAuthSlot};
    req.post_body = &body;
    req.writer = broadcastInsert_writeback;
    perform_request(req, info, creds);
}

// Creates the ingest stream with the publisher's format label and RTMP ingestion, giving a body
// like {"cdn":{"format":<label>,"ingestionType":"rtmp"},"snippet":{"title":...}}. Once added, cdn
// and snippet belong to doc, so freeing doc frees them too.
void streamInsert(broadcast_info* info, oauth_credentials* creds) {
    char format[64];
    rtmp_format_label(format, sizeof format);
    JsonPtr doc(json_object_new_object());
    json_object* cdn = json_object_new_object();
    json_object_object_add(cdn, "format", json_object_new_string(format));
    json_object_object_add(cdn, "ingestionType", json_object_new_string("rtmp"));
    json_object_object_add(doc.get(), "cdn", cdn);
    json_object* snippet = json_object_new_object();
    json_object_object_add(snippet, "title", json_object_new_string("I'm test stream"));
    json_object_object_add(doc.get(), "snippet", snippet);
    const std::string body = json_object_to_json_string(doc.get());
    printf("The json: %s\n", body.c_str());
    api_request req;
    req.url = api_url("/youtube/v3/liveStreams?part=cdn%2C+snippet%2C+status");
    req.headers = {kAuthSlot, "Content-Type: Application/json"};
    req.post_body = &body;
    req.writer = streamInsert_writeback;
    perform_request(req, info, creds);
}

// Binds the stream to the broadcast by the two ids the insert writers stored. The body is
// form-encoded and no Content-Type is given, so libcurl sends its default form type for
// POSTFIELDS. Example: ids B and S give "id=B&part=status%2C+id&streamId=S".
void broadcastBind(broadcast_info* info, oauth_credentials* creds) {
    const std::string body =
        "id=" + url_encode(info->broadcast_id) + "&part=status%2C+id&streamId=" + url_encode(info->stream_id);
    printf("buf=%s\n", body.c_str());
    api_request req;
    req.url = api_url("/youtube/v3/liveBroadcasts/bind");
    req.headers = {kAuthSlot};
    req.post_body = &body;
    req.writer = broadcastBind_writeback;
    perform_request(req, info, creds);
}

// Sent as a GET, since no body is set; it asks for the one stream by its stored id.
void streamList(broadcast_info* info, oauth_credentials* creds) {
    api_request req;
    req.url = api_url("/youtube/v3/liveStreams?part=cdn%2C+status&id=" + url_encode(info->stream_id));
    req.headers = {kAuthSlot};
    req.writer = streamList_writeback;
    perform_request(req, info, creds);
}

// `status` is the target broadcastStatus, such as "testing" or "live". The writer stores the
// lifeCycleStatus the reply reports.
void broadcastTransit(broadcast_info* info, oauth_credentials* creds, const char* status) {
    const std::string body =
        "broadcastStatus=" + url_encode(status) + "&id=" + url_encode(info->broadcast_id) + "&part=status";
    api_request req;
    req.url = api_url("/youtube/v3/liveBroadcasts/transition");
    req.headers = {kAuthSlot};
    req.post_body = &body;
    req.writer = broadcastTransit_writeback;
    perform_request(req, info, creds);
}

// Looks up the stored broadcast's status. The writer sets status_reply_seen, which tells a caller
// whether any reply came at all.
void broadcastList(broadcast_info* info, oauth_credentials* creds) {
    api_request req;
    req.url = api_url("/youtube/v3/liveBroadcasts?part=status&id=" + url_encode(info->broadcast_id));
    req.headers = {kAuthSlot};
    req.writer = broadcastList_writeback;
    perform_request(req, info, creds);
}

// Sends the template again with CURLOPT_UPLOAD, which over HTTP makes libcurl send a PUT whose
// body comes through broadcastUpdate_readback. Its reply is discarded.
void broadcastUpdate(broadcast_info* info, oauth_credentials* creds) {
    JsonPtr tmpl(load_broadcast_template(info));
    if (!tmpl) return;
    const std::string body = json_object_to_json_string(tmpl.get());
    api_request req;
    req.url = api_url("/youtube/v3/liveBroadcasts?part=id%2C+snippet%2C+status");
    req.headers = {"Accept: application/json", "Content-Type: application/json", "charsets: utf-8", kAuthSlot};
    req.upload_body = &body;
    req.writer = discard_writeback;
    // Here 400, 403 and 404 each take the one refresh and resend, and 401 does not.
    req.reauth_status = {400, 403, 404};
    perform_request(req, info, creds);
}
