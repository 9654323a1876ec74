// Test side of the live API / token endpoint mock (youtube_mock.py): a test CA
// and server certificate made with openssl, the mock process, its control port.
#pragma once

#include <json-c/json.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace yt {

// The secrets every test plants; none may ever show in any output.
extern const char* const kClientId;
extern const char* const kClientSecret;
extern const char* const kRefreshToken;
extern const char* const kAccessToken;

class Mock {
public:
    ~Mock();
    // `ingest`: the ingestion address handed out for new streams; with
    // `rtmps_ingest` the replies also carry it as the RTMPS address. The CA
    // <dir>/ca.pem (key ca.key) may sign further certificates for the test.
    bool start(const std::string& dir, const std::string& ingest = "rtmp://127.0.0.1:1/live",
               const std::string& rtmps_ingest = "");
    void stop();
    std::string base() const;  // https://127.0.0.1:PORT
    std::string ca() const { return dir_ + "/ca.pem"; }
    std::string control_url(const std::string& path) const;
    // POST a JSON body to the control port; true on 200.
    bool ctl(const std::string& path, const std::string& json = "{}");
    std::string state_text() const;
    // The environment for live_streamer or the in-process library.
    std::vector<std::string> env() const;

private:
    kt::Proc proc_;
    std::string dir_;
    int https_ = 0, http_ = 0;
};

// Requests of a state text, as (method, path, body, auth) records.
struct Request {
    std::string method, path, body, auth, content_type;
};
std::vector<Request> requests(const std::string& state_text);
// Writes client_secret.json and access_token.json under /tmp/SD0/MISC.
void write_credentials();
std::string token_file_text();
// True when none of the planted secrets (nor `extra`) occurs in `text`.
bool free_of_secrets(const std::string& text, const std::vector<std::string>& extra = {});

}  // namespace yt
