#include "oauth_refresh.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "youtube_settings.h"

namespace {

struct oauth_state {
    response_accumulator acc;
    AtomicFile file;       // replacement of access_token.json, open during a refresh
    bool accepted = false; // a reply was written to it whole
} g_oauth;

}  // namespace

size_t tokenRefresh_writeback(char* chunk, size_t size, size_t nmemb, void* user) {
    auto* creds = static_cast<oauth_credentials*>(user);
    const size_t len = size * nmemb;
    JsonPtr doc;
    if (response_accumulate(&g_oauth.acc, chunk, len, &doc) != ACCUMULATE_DOCUMENT) return len;

    char error[256];
    if (kivo_json_get_string_by_key(doc.get(), "error", error, sizeof error) == 0) {
        printf("error: %s\n", error);
        return len;
    }
    if (kivo_json_get_string_by_key(doc.get(), "access_token", creds->access_token, sizeof creds->access_token) != 0)
        return static_cast<size_t>(-1);
    if (kivo_json_get_string_by_key(doc.get(), "token_type", creds->token_type, sizeof creds->token_type) != 0)
        return static_cast<size_t>(-1);
    printf("token_type: %s\n", creds->token_type);
    if (kivo_json_get_int_by_key(doc.get(), "expires_in", &creds->expires_in) != 0) return static_cast<size_t>(-1);
    printf("expires_in: %d\n", creds->expires_in);

    // A server that rotates refresh tokens sends the new one here, and the old
    // one stops working (RFC 6749, section 6): it replaces the one held. A
    // reply without one (or with an empty one) leaves the held token in force,
    // and in the file.
    char rotated[sizeof creds->refresh_token] = "";
    if (kivo_json_get_optional_string(doc.get(), "refresh_token", rotated, sizeof rotated) != 0)
        return static_cast<size_t>(-1);
    if (rotated[0]) memcpy(creds->refresh_token, rotated, sizeof rotated);
    json_object_object_add(doc.get(), "refresh_token", json_object_new_string(creds->refresh_token));
    const char* text = json_object_to_json_string(doc.get());
    size_t text_len = strlen(text);
    FILE* f = creds->token_file;
    if (!f) return len;
    rewind(f);
    bool ok = ftruncate(fileno(f), 0) == 0 && fwrite(text, 1, text_len, f) == text_len && fflush(f) == 0;
    if (!ok) fputs("fwrite error in writing token\n", stderr);
    g_oauth.accepted = ok;
    return len;
}

int refresh_oauth_token(oauth_credentials* creds) {
    puts("Token expired, refreshing...");
    g_oauth.acc.pending = 0;  // a reply cut off earlier must not prefix this one
    g_oauth.accepted = false;
    if (!g_oauth.file.open(YT_ACCESS_TOKEN_PATH)) {
        fprintf(stderr, "Cannot open %s file\n", YT_ACCESS_TOKEN_PATH);
        perror("Open file");
        return -1;
    }
    creds->token_file = g_oauth.file.file();

    CurlPtr curl = youtube_curl_new();
    if (curl) {
        const std::string url = std::string(oauth_base()) + "/o/oauth2/token";
        // Holds the client secret and the refresh token: never printed.
        const std::string body = "client_id=" + url_encode(creds->client_id) +
                                 "&client_secret=" + url_encode(creds->client_secret) +
                                 "&refresh_token=" + url_encode(creds->refresh_token) +
                                 "&grant_type=" + url_encode("refresh_token");
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, tokenRefresh_writeback);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, creds);
        CURLcode rc = curl_easy_perform(curl.get());
        if (rc != CURLE_OK) fprintf(stderr, "%d '%s'\n", static_cast<int>(rc), curl_easy_strerror(rc));
    }
    creds->token_file = nullptr;
    if (g_oauth.accepted) {
        if (g_oauth.file.commit() != 0) fputs("fwrite error in writing token\n", stderr);
    } else {
        g_oauth.file.discard();
    }
    g_oauth.accepted = false;
    return 0;
}
