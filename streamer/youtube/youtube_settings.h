// YouTube mode settings: service hosts, NTP servers and the TLS trust store.
// Compiled-in defaults; the environment overrides them (for tests and bench):
//   LIVE_STREAMER_YOUTUBE_API_BASE, LIVE_STREAMER_OAUTH_BASE,
//   LIVE_STREAMER_WATCH_PAGE_BASE, LIVE_STREAMER_NTP_SERVERS (eight names,
//   comma-separated), LIVE_STREAMER_CA_BUNDLE (a CA file for TLS, see
//   tls_trust.h), LIVE_STREAMER_HTTP_CONNECT_TIMEOUT (seconds to connect,
//   default 15) and LIVE_STREAMER_HTTP_STALL_TIMEOUT (a request below 1
//   byte/s for this many seconds is given up, default 30). TLS peer and host
//   verification stay on whatever is configured, and the two service bases
//   must be https://; requests speak HTTPS only, redirects included.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

enum { NTP_SERVER_COUNT = 8 };

const char* youtube_api_base(void);
const char* oauth_base(void);
const char* watch_page_base(void);
const char* ntp_server(int index);  // 0..7
// False, after one line per offending setting on stderr, when the API or the
// token endpoint base is not an https:// URL: nothing may be sent to it.
bool service_bases_are_https(void);

// Percent-encodes everything but the unreserved characters (RFC 3986), for
// values put into a URL query or a form body.
std::string url_encode(const std::string& value);

struct CurlEasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlEasyFree>;
struct CurlSlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;

// A new easy handle with the TLS settings, the time limits and the HTTPS-only
// protocol set applied, or null.
CurlPtr youtube_curl_new(void);
