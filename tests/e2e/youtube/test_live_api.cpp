// The live API requests and the token refresh in process, over real HTTPS
// against the mock (127.0.0.1 only), with the CA made for this run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "live_api.h"
#include "oauth_refresh.h"
#include "youtube_settings.h"
#include "yt_mock.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The encoder's picture height stands in for the publisher's label here.
int rtmp_format_label(char* buf, size_t size) { return snprintf(buf, size, "%dp", 720); }

namespace {

yt::Mock* g_mock = nullptr;
std::string g_dir;

class LiveApi : public ::testing::Test {
protected:
    // Runs once for the whole suite: starts one mock in a fresh temporary folder and exports each
    // of its NAME=value entries into this process, so the API code, which runs in process, sends
    // its requests to the mock; an entry "A=b=c" is split at its first '=' into name A and value
    // "b=c".
    static void SetUpTestSuite() {
        // Without the SD0 folder nothing starts and g_mock stays null, which TearDown checks
        // before touching the capture.
        if (!kt::sd0_ready()) return;
        g_dir = kt::make_temp_dir("yt_api");
        g_mock = new yt::Mock;
        ASSERT_TRUE(g_mock->start(g_dir));
        for (const std::string& kv : g_mock->env()) {
            size_t eq = kv.find('=');
            setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        }
    }
    static void TearDownTestSuite() {
        delete g_mock;
        g_mock = nullptr;
    }
    // Each test starts from a reset mock, so request logs begin empty, and from freshly written
    // credential files; the structs are zeroed so every string field is terminated, then filled
    // with the fixture credentials.
    void SetUp() override {
        KT_REQUIRE_SD0();
        ASSERT_TRUE(g_mock);
        ASSERT_TRUE(g_mock->ctl("/ctl/reset"));
        yt::write_credentials();
        memset(&info_, 0, sizeof info_);
        memset(&creds_, 0, sizeof creds_);
        strcpy(creds_.client_id, yt::kClientId);
        strcpy(creds_.client_secret, yt::kClientSecret);
        strcpy(creds_.refresh_token, yt::kRefreshToken);
        strcpy(creds_.access_token, yt::kAccessToken);
        strcpy(creds_.token_type, "Bearer");
        // Capture starts last, so everything the test itself prints is gathered and checked for
        // secrets in TearDown.
        CaptureStdout();
        CaptureStderr();
    }
    void TearDown() override {
        if (!g_mock) return;
        out_ += GetCapturedStdout();
        err_ += GetCapturedStderr();
        // The check covers the whole test's output, including what output() already moved into
        // out_ and err_.
        EXPECT_TRUE(yt::free_of_secrets(out_ + err_)) << out_ << err_;
    }
    // Output so far (stops and restarts the capture).
    std::string output() {
        // A capture can be read only once, so each read is appended to out_ and err_ and a new
        // capture is started; the returned text is cumulative, so a find() also sees messages
        // printed before earlier calls.
        out_ += GetCapturedStdout();
        err_ += GetCapturedStderr();
        CaptureStdout();
        CaptureStderr();
        return out_ + err_;
    }
    // Sends {"match":M,"kind":K,"count":N} to the mock; for example fault("PUT
    // /youtube/v3/liveBroadcasts", "status:404") arms one 404 reply for that request. The strings
    // are pasted in unescaped, so they must not contain quotes.
    void fault(const std::string& match, const std::string& kind, int count = 1) {
        ASSERT_TRUE(g_mock->ctl("/ctl/fault", R"({"match":")" + match + R"(","kind":")" + kind +
                                                   R"(","count":)" + std::to_string(count) + "}"));
    }
    // Requests in the order the mock received them, parsed from its state text.
    std::vector<yt::Request> requests() { return yt::requests(g_mock->state_text()); }
    // Creates a bound broadcast and stream through the API.
    void create_bound() {
        // Order matters: the bind needs the broadcast and stream ids that the two inserts store in
        // info_.
        broadcastInsert(&info_, &creds_);
        streamInsert(&info_, &creds_);
        broadcastBind(&info_, &creds_);
        ASSERT_STREQ(info_.lifeCycleStatus, "ready") << output();
    }

    broadcast_info info_;
    oauth_credentials creds_;
    std::string out_, err_;
};

TEST_F(LiveApi, ExpiredTokenIsRefreshedOnceAndTheRequestResent) {
    // The mock rejects the current access token, so the insert must refresh once and resend.
    ASSERT_TRUE(g_mock->ctl("/ctl/expire"));
    broadcastInsert(&info_, &creds_);
    EXPECT_STREQ(info_.lifeCycleStatus, "created");
    EXPECT_STREQ(info_.broadcast_id, "bc-1");
    EXPECT_EQ(creds_.refresh_count, 0);

    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Request 0 carries the old token, request 1 is the refresh, and request 2 is the resend.
    EXPECT_EQ(reqs[0].auth, std::string("Bearer ") + yt::kAccessToken);
    EXPECT_EQ(reqs[1].path, "/o/oauth2/token");
    // Every value percent-encoded; the rest byte for byte.
    EXPECT_EQ(reqs[1].body,
              "client_id=cid-123.apps.example&client_secret=CS-s3cr3t%26x%3D1%2F%2B"
              "&refresh_token=1%2F%2FRT-refresh-secret&grant_type=refresh_token");
    // After the refresh creds_.access_token holds the new token, so the resend must carry it.
    EXPECT_EQ(reqs[2].auth, std::string("Bearer ") + creds_.access_token);
    EXPECT_EQ(reqs[2].body, reqs[0].body);  // the same body again

    // The new token file: the whole reply, with the refresh token we hold.
    JsonPtr file(json_tokener_parse(yt::token_file_text().c_str()));
    ASSERT_TRUE(file);
    EXPECT_STREQ(json_object_get_string(kivo_json_get_object_by_key(file.get(), "refresh_token")), yt::kRefreshToken);
    EXPECT_STREQ(json_object_get_string(kivo_json_get_object_by_key(file.get(), "access_token")), creds_.access_token);
    EXPECT_TRUE(kivo_json_get_object_by_key(file.get(), "scope"));
    struct stat st;
    // The token file must be readable by its owner only, mode 0600.
    ASSERT_EQ(stat(YT_ACCESS_TOKEN_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string out = output();
    EXPECT_NE(out.find("Token expired, refreshing...\n"), std::string::npos);
    EXPECT_NE(out.find("token_type: Bearer\nexpires_in: 3599\n"), std::string::npos);
}

// A token endpoint that rotates refresh tokens accepts only the newest one:
// each reply's refresh token replaces the held one, in memory and in the
// file, so the second refresh still succeeds. Rotated tokens are secrets too.
TEST_F(LiveApi, RotatedRefreshTokenReplacesTheHeldOne) {
    // In rotate mode each refresh reply carries a new refresh token, and the mock then accepts
    // only that one.
    ASSERT_TRUE(g_mock->ctl("/ctl/oauth", R"({"rotate":true})"));
    std::vector<std::string> rotated;
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(g_mock->ctl("/ctl/expire"));
        // Cleared each round so the second insert starts like the first.
        memset(info_.broadcast_id, 0, sizeof info_.broadcast_id);
        broadcastInsert(&info_, &creds_);
        EXPECT_STREQ(info_.lifeCycleStatus, "created") << output();
        JsonPtr state(json_tokener_parse(g_mock->state_text().c_str()));
        ASSERT_TRUE(state);
        // The mock's state holds the refresh token it currently accepts.
        const std::string newest = json_object_get_string(kivo_json_get_object_by_key(state.get(), "refresh_token"));
        ASSERT_NE(newest, yt::kRefreshToken);
        rotated.push_back(newest);
        EXPECT_EQ(std::string(creds_.refresh_token), newest);
        JsonPtr file(json_tokener_parse(yt::token_file_text().c_str()));
        ASSERT_TRUE(file);
        EXPECT_EQ(json_object_get_string(kivo_json_get_object_by_key(file.get(), "refresh_token")), newest);
    }
    EXPECT_NE(rotated[0], rotated[1]);
    auto reqs = requests();
    // Requests 0 to 2 are round one and 3 to 5 round two, so request 4 is the second refresh.
    ASSERT_EQ(reqs.size(), 6u);  // insert, refresh, insert; twice
    // The token is percent-encoded as in the body, and the trailing "&" makes the match cover the
    // whole value, not just a prefix of it.
    EXPECT_NE(reqs[4].body.find("refresh_token=" + url_encode(rotated[0]) + "&"), std::string::npos)
        << "the second refresh did not send the rotated token";
    EXPECT_EQ(output().find("error: invalid_grant"), std::string::npos);
    // The rotated tokens are passed as extra secrets, because the fixture list knows only the
    // original ones.
    EXPECT_TRUE(yt::free_of_secrets(output(), rotated)) << output();
}

TEST_F(LiveApi, FailedRefreshKeepsTheTokenFileAndResendsOnlyOnce) {
    // Saved before the refresh fails, so the file can be compared byte for byte afterwards.
    const std::string before = yt::token_file_text();
    ASSERT_TRUE(g_mock->ctl("/ctl/expire"));
    ASSERT_TRUE(g_mock->ctl("/ctl/oauth", R"({"fail":true})"));
    broadcastInsert(&info_, &creds_);
    EXPECT_STREQ(info_.broadcast_id, "");
    EXPECT_EQ(yt::token_file_text(), before);
    // A failed refresh leaves the held access token unchanged, and the single resend uses it.
    EXPECT_STREQ(creds_.access_token, yt::kAccessToken);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);  // insert, refresh, insert: no second refresh
    EXPECT_EQ(reqs[2].path, reqs[0].path);
    EXPECT_NE(output().find("error: invalid_grant\n"), std::string::npos);
    std::string listing;
    // The listing would show any temporary copy of the token file left behind by the refresh.
    kt::run({"/bin/ls", "-A", YT_MISC_DIR}, &listing);
    EXPECT_EQ(listing, "access_token.json\nclient_secret.json\nlivestream_config.json\n");  // no temporary left
}

TEST_F(LiveApi, UnwritableTokenFolderSkipsTheRefreshButStillResends) {
    ASSERT_TRUE(g_mock->ctl("/ctl/expire"));
    // With MISC gone, the token file cannot be opened, so no refresh is sent, but the request is
    // still resent once: two requests in all.
    kt::run({"/bin/rm", "-rf", "/tmp/SD0/MISC"});
    broadcastInsert(&info_, &creds_);  // template from the built-in default
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, reqs[1].path);
    EXPECT_NE(output().find("Cannot open /tmp/SD0/MISC/access_token.json file\nOpen file: "), std::string::npos);
}

TEST_F(LiveApi, BroadcastUpdateRefreshesOnNotFoundButNotOnUnauthorised) {
    create_bound();
    struct Case {
        const char* kind;
        size_t sent;  // updates sent
        size_t refreshes;
    } cases[] = {{"status:404", 2, 1}, {"status:403", 2, 1}, {"status:400", 2, 1}, {"status:401", 1, 0}, {"", 1, 0}};
    for (const Case& c : cases) {
        ASSERT_TRUE(g_mock->ctl("/ctl/reset"));
        // An earlier case's refresh replaced the token, so each case restores the fixture one.
        strcpy(creds_.access_token, yt::kAccessToken);
        // The reset clears the mock's broadcasts, so the broadcast is seeded again under the
        // current id with status live.
        ASSERT_TRUE(g_mock->ctl("/ctl/broadcast", std::string(R"({"id":")") + info_.broadcast_id +
                                                      R"(","status":"live"})"));
        if (*c.kind) fault("PUT /youtube/v3/liveBroadcasts", c.kind);
        broadcastUpdate(&info_, &creds_);
        size_t puts = 0, refreshes = 0;
        for (const auto& r : requests()) {
            if (r.method == "PUT") {
                ++puts;
                EXPECT_EQ(r.content_type, "application/json");
                JsonPtr body(json_tokener_parse(r.body.c_str()));
                EXPECT_STREQ(json_object_get_string(kivo_json_get_object_by_key(body.get(), "id")), info_.broadcast_id);
            }
            // The bool adds 0 or 1.
            refreshes += r.path == "/o/oauth2/token";
        }
        EXPECT_EQ(puts, c.sent) << c.kind;
        EXPECT_EQ(refreshes, c.refreshes) << c.kind;
    }
}

TEST_F(LiveApi, RepliesInPiecesParseAndBadRepliesStoreNothing) {
    struct Case {
        const char* kind;
        bool stored;
        const char* message;
    } cases[] = {
        {"chunked", true, "tokener error number = 1\n"},  // it did arrive in pieces
        {"delay:0.3", true, "Stream ID: st-"},
        {"oversize", false, "Json response is too long\n"},
        {"malformed", false, "error parsing json: "},
        {"status:500", false, "error: {"},
    };
    for (const Case& c : cases) {
        // Zeroed so an id stored by an earlier case cannot count as stored for this one.
        memset(&info_, 0, sizeof info_);
        fault("POST /youtube/v3/liveStreams", c.kind);
        streamInsert(&info_, &creds_);
        // "Stored" is judged by both fields: a stream id is present and the status is "ready".
        EXPECT_EQ(info_.stream_id[0] != '\0', c.stored) << c.kind;
        EXPECT_EQ(strcmp(info_.streamStatus, "ready") == 0, c.stored) << c.kind;
        EXPECT_NE(output().find(c.message), std::string::npos) << c.kind;
    }
    // The stream body asks for the encoder's format over RTMP.
    auto reqs = requests();
    // Every case sends the same stream body, so the last request stands for all of them.
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().body, R"({ "cdn": { "format": "720p", "ingestionType": "rtmp" }, "snippet": { "title": "I'm test stream" } })");
    EXPECT_EQ(reqs.back().path, "/youtube/v3/liveStreams?part=cdn%2C+snippet%2C+status");
}

TEST_F(LiveApi, LifecycleFollowsTheRepliesAndErrorsLeaveItAlone) {
    broadcastInsert(&info_, &creds_);
    streamInsert(&info_, &creds_);
    fault("POST /youtube/v3/liveBroadcasts/bind", "status:500");
    // The first bind gets a 500 and the second succeeds, which shows an error reply leaves the
    // lifecycle unchanged.
    broadcastBind(&info_, &creds_);
    EXPECT_STREQ(info_.lifeCycleStatus, "created");  // error reply: nothing stored
    broadcastBind(&info_, &creds_);
    EXPECT_STREQ(info_.lifeCycleStatus, "ready");
    auto reqs = requests();
    // The form fields of the bind body go in alphabetical order, with the part value
    // percent-encoded.
    EXPECT_EQ(reqs.back().body, std::string("id=") + info_.broadcast_id + "&part=status%2C+id&streamId=" + info_.stream_id);

    // Not active before anything publishes; the transition is refused.
    streamList(&info_, &creds_);
    EXPECT_STREQ(info_.streamStatus, "ready");
    broadcastTransit(&info_, &creds_, "testing");
    // While the stream is only ready, the mock refuses the transition and the status stays ready.
    EXPECT_STREQ(info_.lifeCycleStatus, "ready");

    // A publisher reaches the ingest server (nginx's callback), then it all moves.
    std::string name = info_.streamName;
    // This stands in for nginx's on_publish callback, which makes the mock report the stream as
    // active.
    ASSERT_TRUE(g_mock->ctl("/on_publish", "app=live&name=" + name));
    // Cleared to show that streamList writes the stream name back.
    memset(info_.streamName, 0, sizeof info_.streamName);
    streamList(&info_, &creds_);
    EXPECT_STREQ(info_.streamStatus, "active");
    EXPECT_EQ(name, info_.streamName);
    broadcastTransit(&info_, &creds_, "testing");
    EXPECT_STREQ(info_.lifeCycleStatus, "testing");
    broadcastTransit(&info_, &creds_, "live");
    // The live transition's reply gives liveStarting; only a later list reports live.
    EXPECT_STREQ(info_.lifeCycleStatus, "liveStarting");
    // Reset so that the list's own setting of the flag can be seen.
    info_.status_reply_seen = 0;
    broadcastList(&info_, &creds_);
    EXPECT_STREQ(info_.lifeCycleStatus, "live");
    EXPECT_EQ(info_.status_reply_seen, 1);
    EXPECT_EQ(requests().back().path, std::string("/youtube/v3/liveBroadcasts?part=status&id=") + info_.broadcast_id);
    std::string out = output();
    // The stream key is masked as **** in the printed URL and in the stream name.
    EXPECT_NE(out.find("url : rtmp://127.0.0.1:1/live/****\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tstreamName: ****\n"), std::string::npos) << out;
}

TEST_F(LiveApi, ListRepliesWithoutItemsOrWithErrors) {
    create_bound();
    // broadcastList marks a reply seen even when it is an API error.
    fault("GET /youtube/v3/liveBroadcasts", "status:503");
    // Reset so the error reply's marking can be seen.
    info_.status_reply_seen = 0;
    broadcastList(&info_, &creds_);
    EXPECT_EQ(info_.status_reply_seen, 1);
    EXPECT_STREQ(info_.lifeCycleStatus, "ready");
    // A stream list without items aborts its transfer.
    fault("GET /youtube/v3/liveStreams", "empty_items");
    streamList(&info_, &creds_);
    std::string out = output();
    EXPECT_NE(out.find("[streamList_writeback] can't find status in items\n"), std::string::npos) << out;
    EXPECT_NE(out.find("23 '"), std::string::npos) << out;  // the writer aborted the transfer
    // The aborted transfer leaves the status from create_bound untouched.
    EXPECT_STREQ(info_.streamStatus, "ready");
}

}  // namespace
