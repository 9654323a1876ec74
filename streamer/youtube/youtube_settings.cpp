/*
 * Holds the process-wide settings of the YouTube mode and builds the libcurl handles that use
 * them. The service base URLs, eight NTP server names and two HTTP time limits start from built-in
 * values and may be replaced by environment variables, read once, on the first call of any getter.
 * That first read also runs curl_global_init, so youtube_curl_new always finds libcurl
 * initialised. Each handle it returns verifies the peer against the CA bundle, allows HTTPS only
 * and gives up on slow or silent servers.
 */
#include "youtube_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <strings.h>
#include <sys/socket.h>

#include "tls_trust.h"

namespace {

const char* const kDefaultNtpServers[NTP_SERVER_COUNT] = {
    "time-a-g.nist.gov", "time-b-g.nist.gov", "time-c-g.nist.gov", "time-d-g.nist.gov",
    "time-e-g.nist.gov", "0.pool.ntp.org",    "1.pool.ntp.org",    "2.pool.ntp.org",
};

struct settings_state {
    std::once_flag once;
    std::string api_base = "https://www.googleapis.com";
    std::string oauth_base = "https://accounts.google.com";
    std::string watch_base = "https://www.youtube.com";
    std::string ntp[NTP_SERVER_COUNT];
    // Every request: seconds to connect (TLS handshake included), and seconds
    // below 1 byte/s after which it is given up.
    long connect_timeout = 15;
    long stall_time = 30;
} g_settings;

// A time limit from the environment, read only when set: whole seconds, 1 to 3600.
void load_seconds(const char* name, long* value) {
    const char* env = getenv(name);
    if (!env || !*env) return;
    char* end = nullptr;
    long v = strtol(env, &end, 10);
    // A whole number only: "30s", "0" and "5000" are refused and the current value is kept and
    // reported.
    if (*end != '\0' || v < 1 || v > 3600) {
        fprintf(stderr, "%s must be 1 to 3600 seconds; using %ld\n", name, *value);
        return;
    }
    *value = v;
}

// NTP names go into a shell command: only host-name characters pass.
bool plausible_host(const std::string& name) {
    // A leading '-' is refused so a name cannot be taken for a command option; colons and brackets
    // let a bracketed address through.
    if (name.empty() || name.size() >= 64 || name[0] == '-') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

void load_ntp_servers() {
    // Defaults are filled in first, so a rejected variable leaves the full built-in list.
    for (int i = 0; i < NTP_SERVER_COUNT; ++i) g_settings.ntp[i] = kDefaultNtpServers[i];
    const char* env = getenv("LIVE_STREAMER_NTP_SERVERS");
    if (!env || !*env) return;
    std::vector<std::string> names;
    std::string cur;
    for (const char* p = env;; ++p) {
        // Empty fields are kept: "a,,b" or a trailing comma gives an empty name, which
        // plausible_host then refuses.
        if (*p == ',' || *p == '\0') {
            names.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    // All or nothing: exactly eight names, each plausible, or none is used.
    bool ok = names.size() == NTP_SERVER_COUNT;
    for (const std::string& n : names) ok = ok && plausible_host(n);
    if (!ok) {
        fputs("LIVE_STREAMER_NTP_SERVERS needs eight host names; using the built-in servers\n", stderr);
        return;
    }
    for (int i = 0; i < NTP_SERVER_COUNT; ++i) g_settings.ntp[i] = names[i];
}

void load_settings() {
    // call_once makes threads that call first wait until every setting is loaded, and keeps
    // curl_global_init from running twice.
    std::call_once(g_settings.once, [] {
        if (const char* v = getenv("LIVE_STREAMER_YOUTUBE_API_BASE"); v && *v) g_settings.api_base = v;
        if (const char* v = getenv("LIVE_STREAMER_OAUTH_BASE"); v && *v) g_settings.oauth_base = v;
        if (const char* v = getenv("LIVE_STREAMER_WATCH_PAGE_BASE"); v && *v) g_settings.watch_base = v;
        load_ntp_servers();
        load_seconds("LIVE_STREAMER_HTTP_CONNECT_TIMEOUT", &g_settings.connect_timeout);
        load_seconds("LIVE_STREAMER_HTTP_STALL_TIMEOUT", &g_settings.stall_time);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// libcurl of this generation opens its connections without close-on-exec.
curl_socket_t open_socket_cloexec(void*, curlsocktype, curl_sockaddr* address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

const char* youtube_api_base(void) {
    load_settings();
    return g_settings.api_base.c_str();
}
const char* oauth_base(void) {
    load_settings();
    return g_settings.oauth_base.c_str();
}
const char* watch_page_base(void) {
    load_settings();
    return g_settings.watch_base.c_str();
}
bool service_bases_are_https(void) {
    load_settings();
    const struct {
        const char* setting;
        const std::string& value;
    } bases[] = {
        {"LIVE_STREAMER_YOUTUBE_API_BASE", g_settings.api_base},
        {"LIVE_STREAMER_OAUTH_BASE", g_settings.oauth_base},
    };
    bool ok = true;
    for (const auto& b : bases) {
        // The value is not echoed: a base may carry credentials of its own.
        if (strncasecmp(b.value.c_str(), "https://", 8) != 0) {
            fprintf(stderr, "%s must be an https:// URL: requests carry the client secret and tokens\n", b.setting);
            ok = false;
        }
    }
    return ok;
}

const char* ntp_server(int index) {
    load_settings();
    // The mask keeps any index inside the eight entries: 9 picks entry 1.
    return g_settings.ntp[index & 7].c_str();
}

std::string url_encode(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Unsigned, so bytes of 0x80 and above give two hex digits from 0 to 15 as well.
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

CurlPtr youtube_curl_new(void) {
    load_settings();
    CurlPtr curl(curl_easy_init());
    // A failed curl_easy_init gives a null handle, which callers must check.
    if (!curl) return curl;
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, tls_ca_bundle());
    // With NOSIGNAL, libcurl does not use signals for its time limits, which matters when requests
    // run outside the main thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_OPENSOCKETFUNCTION, open_socket_cloexec);
    // A server that accepts and then never answers must not hold the run:
    // the request fails and its step takes its own failure path.
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, g_settings.connect_timeout);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, g_settings.stall_time);
    // The requests carry the client secret and the tokens: HTTPS only, also
    // for any redirect.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    return curl;
}
