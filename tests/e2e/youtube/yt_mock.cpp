#include "yt_mock.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>

#include "test_certs.h"

namespace yt {

const char* const kClientId = "cid-123.apps.example";
// '&', '=', '/' and '+' must survive the form body whole.
const char* const kClientSecret = "CS-s3cr3t&x=1/+";
const char* const kRefreshToken = "1//RT-refresh-secret";
const char* const kAccessToken = "ya29.AT-initial-secret";

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
    // Returning the full size*n tells curl every byte was taken; returning less would make curl
    // abort the transfer.
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A plain HTTP request to the control port; returns the status.
long http(const std::string& url, const std::string* body, std::string* reply) {
    // The deleter runs curl_easy_cleanup on every return, including the early failure return.
    std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
    std::string sink;
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    // Keeps any proxy set in the environment from intercepting the loopback control port.
    curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, reply ? reply : &sink);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 10L);
    // With a body curl sends a POST; without one the request stays a GET.
    if (body) curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body->c_str());
    // A transport failure returns 0, which no HTTP status can equal, so ctl then reports false.
    if (curl_easy_perform(c.get()) != CURLE_OK) return 0;
    long code = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
}

}  // namespace

Mock::~Mock() { stop(); }

bool Mock::start(const std::string& dir, const std::string& ingest, const std::string& rtmps_ingest) {
    dir_ = dir;
    if (!kt::make_test_ca(dir, "ca") || !kt::make_server_cert(dir, "ca", "server", "IP:127.0.0.1")) return false;
    std::vector<std::string> argv = {"/usr/bin/python3", kt::source_path("tests/e2e/youtube/youtube_mock.py"), "--cert",
                                     dir + "/server.pem", "--key", dir + "/server.key", "--state-dir", dir, "--ingest",
                                     ingest, "--client-id", kClientId, "--client-secret", kClientSecret,
                                     "--refresh-token", kRefreshToken, "--access-token", kAccessToken};
    if (!rtmps_ingest.empty()) argv.insert(argv.end(), {"--rtmps-ingest", rtmps_ingest});
    proc_ = kt::spawn(argv, dir, "youtube_mock");
    const std::string ports = dir + "/ports.json";
    // The mock signals readiness only by writing ports.json into the state directory.
    if (!kt::wait_until([&] { return kt::file_exists(ports); }, 10000)) {
        fprintf(stderr, "mock did not start: %s\n", proc_.err().c_str());
        return false;
    }
    std::string text = kt::read_file(ports);
    https_ = static_cast<int>(kt::json_int(text, "https"));
    http_ = static_cast<int>(kt::json_int(text, "http"));
    return https_ > 0 && http_ > 0;
}

void Mock::stop() {
    if (proc_.pid > 0 && !proc_.exited) proc_.stop(1000);
}

std::string Mock::base() const { return "https://127.0.0.1:" + std::to_string(https_); }
std::string Mock::control_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_) + path;
}

bool Mock::ctl(const std::string& path, const std::string& json) { return http(control_url(path), &json, nullptr) == 200; }

std::string Mock::state_text() const {
    std::string reply;
    // The status is ignored: on failure the reply can be empty, and requests then yields no
    // records.
    http(control_url("/ctl/state"), nullptr, &reply);
    return reply;
}

std::vector<std::string> Mock::env() const {
    // The API and OAuth bases share the one HTTPS port, and the CA bundle lets clients trust the
    // mock's certificate.
    return {"LIVE_STREAMER_YOUTUBE_API_BASE=" + base(), "LIVE_STREAMER_OAUTH_BASE=" + base(),
            "LIVE_STREAMER_WATCH_PAGE_BASE=https://watch.invalid", "LIVE_STREAMER_CA_BUNDLE=" + ca()};
}

std::vector<Request> requests(const std::string& state_text) {
    std::vector<Request> out;
    json_object* doc = json_tokener_parse(state_text.c_str());
    json_object* list = nullptr;
    // A text that does not parse, or has no "requests" key, yields an empty list; a missing field
    // becomes an empty string.
    if (doc && json_object_object_get_ex(doc, "requests", &list)) {
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object* r = json_object_array_get_idx(list, i);
            auto get = [&](const char* k) {
                json_object* v = nullptr;
                return json_object_object_get_ex(r, k, &v) ? std::string(json_object_get_string(v)) : std::string();
            };
            out.push_back({get("method"), get("path"), get("body"), get("auth"), get("content_type")});
        }
    }
    json_object_put(doc);
    return out;
}

void write_credentials() {
    // mkdir is not recursive, so /tmp/SD0 must already exist; an existing MISC directory is
    // accepted.
    mkdir("/tmp/SD0/MISC", 0755);
    kt::write_file("/tmp/SD0/MISC/client_secret.json",
                   std::string(R"({"installed":{"client_id":")") + kClientId + R"(","client_secret":"CS-s3cr3t&x=1/+",)" +
                       R"("redirect_uris":["urn:ietf:wg:oauth:2.0:oob"]}})");
    kt::write_file("/tmp/SD0/MISC/access_token.json",
                   std::string(R"({"access_token":")") + kAccessToken + R"(","refresh_token":")" + kRefreshToken +
                       R"(","token_type":"Bearer","expires_in":3600})");
}

std::string token_file_text() { return kt::read_file("/tmp/SD0/MISC/access_token.json"); }

bool free_of_secrets(const std::string& text, const std::vector<std::string>& extra) {
    // The bare cores still match after escaping: with '&' written as %26 the full kClientSecret is
    // not found, but "CS-s3cr3t" is.
    std::vector<std::string> secrets = {kClientSecret, "CS-s3cr3t", kRefreshToken, "RT-refresh-secret",
                                        kAccessToken, "AT-initial-secret", "ya29.mock-", "ytkey-"};
    secrets.insert(secrets.end(), extra.begin(), extra.end());
    // An empty string in extra matches at position 0, so any text then counts as leaking.
    for (const auto& s : secrets)
        if (text.find(s) != std::string::npos) return false;
    return true;
}

}  // namespace yt
