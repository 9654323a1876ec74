// JSON member helpers, the response accumulator and the four stored files.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"
#include "youtube_json.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// The result is empty when json_tokener_parse rejects the text, which tests check with
// ASSERT_TRUE.
JsonPtr parse(const std::string& text) { return JsonPtr(json_tokener_parse(text.c_str())); }

class StoredFiles : public ::testing::Test {
protected:
    // The folder is removed and made anew, so each test starts with no stored files.
    void SetUp() override {
        KT_REQUIRE_SD0();
        kt::run({"/bin/rm", "-rf", "/tmp/SD0/MISC"});
        ASSERT_EQ(mkdir("/tmp/SD0/MISC", 0755), 0);
    }
    // Runs a reader on a file holding `text`.
    template <typename Reader>
    int read_with(const std::string& path, const std::string& text, Reader reader) {
        EXPECT_TRUE(kt::write_file(path, text));
        // The reader gets an open descriptor, not a path, and the descriptor is closed after the
        // reader returns.
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        int rc = reader(fd);
        close(fd);
        return rc;
    }
};

TEST(JsonHelpers, StringHelperAcceptsOnlyStringsShorterThanTheCapacity) {
    // A string is copied only if it and its terminator fit: with capacity 5, "abcd" (4 + 1) is
    // taken and "abcde" (5 + 1) is refused; every refusal leaves dest as "old".
    struct Case {
        const char* json;
        size_t capacity;
        int rc;
        const char* value;    // destination afterwards
        const char* message;  // printed, "" for nothing
    } cases[] = {
        {R"({"k":"abcd"})", 5, 0, "abcd", ""},
        {R"({"k":"abcde"})", 5, -1, "old", "[kivo_json_get_string_by_key]: val too long for key(k), JSON Error.\n"},
        {R"({"k":12})", 5, -1, "old", "[kivo_json_get_string_by_key]: k must be string, JSON Error.\n"},
        {R"({"x":"a"})", 5, -1, "old", "[kivo_json_get_string_by_key]: Warning, no k is specified in command.\n"},
        {R"({"k":""})", 1, 0, "", ""},
    };
    for (const Case& c : cases) {
        JsonPtr doc = parse(c.json);
        char dest[64] = "old";
        CaptureStdout();
        int rc = kivo_json_get_string_by_key(doc.get(), "k", dest, c.capacity);
        EXPECT_EQ(GetCapturedStdout(), c.message) << c.json;
        EXPECT_EQ(rc, c.rc) << c.json;
        EXPECT_STREQ(dest, c.value) << c.json;
    }
}

TEST(JsonHelpers, IntHelperTakesOnlyJsonIntegers) {
    // Only JSON integers count: the string "3599" and the number 1.5 are refused, and out keeps
    // its prior 7 whenever rc is -1.
    struct Case {
        const char* json;
        int rc;
        int32_t value;
        const char* message;
    } cases[] = {
        {R"({"expires_in":3599})", 0, 3599, ""},
        {R"({"expires_in":"3599"})", -1, 7, "[kivo_json_get_int_by_key]: expires_in must be integer, JSON Error.\n"},
        {R"({"expires_in":1.5})", -1, 7, "[kivo_json_get_int_by_key]: expires_in must be integer, JSON Error.\n"},
        {R"({})", -1, 7, "[kivo_json_get_int_by_key]: Warning, no expires_in is specified in command.\n"},
    };
    for (const Case& c : cases) {
        JsonPtr doc = parse(c.json);
        int32_t out = 7;
        CaptureStdout();
        int rc = kivo_json_get_int_by_key(doc.get(), "expires_in", &out);
        EXPECT_EQ(GetCapturedStdout(), c.message) << c.json;
        EXPECT_EQ(rc, c.rc) << c.json;
        EXPECT_EQ(out, c.value) << c.json;
    }
    // Looking up a key on a null object gives null.
    EXPECT_EQ(kivo_json_get_object_by_key(nullptr, "k"), nullptr);
}

TEST(ResponseAccumulator, ChunksJoinUntilTheDocumentIsWhole) {
    response_accumulator acc{};
    JsonPtr doc;
    // The chunks break the document inside a member, so neither of the first two parses alone.
    const std::string a = R"({"id":"abc",)", b = R"("status":{"lifeCycleStatus")", c = R"(:"created"}})";
    CaptureStdout();
    EXPECT_EQ(response_accumulate(&acc, a.data(), a.size(), &doc), ACCUMULATE_INCOMPLETE);
    EXPECT_EQ(response_accumulate(&acc, b.data(), b.size(), &doc), ACCUMULATE_INCOMPLETE);
    // Until the document is whole, text holds the chunks joined and pending counts their bytes.
    EXPECT_EQ(std::string(acc.text, acc.pending), a + b);
    EXPECT_EQ(response_accumulate(&acc, c.data(), c.size(), &doc), ACCUMULATE_DOCUMENT);
    std::string out = GetCapturedStdout();
    // A parse attempt on partial text prints a tokener error line, and the test expects it in the
    // output.
    EXPECT_NE(out.find("tokener error number = 1\n"), std::string::npos);
    ASSERT_TRUE(doc);
    EXPECT_STREQ(json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PLAIN),
                 R"({"id":"abc","status":{"lifeCycleStatus":"created"}})");
    // A finished document empties the buffer.
    EXPECT_EQ(acc.pending, 0);

    // A malformed reply empties the accumulator: the next reply parses alone.
    const std::string bad = R"({"id": nope})", good = R"({"ok":1})";
    CaptureStdout();
    EXPECT_EQ(response_accumulate(&acc, a.data(), a.size(), &doc), ACCUMULATE_INCOMPLETE);
    // Chunk a joined with bad cannot parse, and the buffered bytes are dropped with it, so the
    // good reply that follows yields a document on its own.
    EXPECT_EQ(response_accumulate(&acc, bad.data(), bad.size(), &doc), ACCUMULATE_FAILED);
    EXPECT_EQ(acc.pending, 0);
    EXPECT_EQ(response_accumulate(&acc, good.data(), good.size(), &doc), ACCUMULATE_DOCUMENT);
    GetCapturedStdout();
}

TEST(ResponseAccumulator, RepliesOverTenKilobytesYieldNoDocument) {
    // The same 12000-byte reply, whole or in pieces, is refused either way.
    std::string big = R"({"pad":")" + std::string(12000, 'x') + R"("})";
    // The reply is 12000 x plus 10 bytes of key and braces, 12010 in all, sent whole, in 4000-byte
    // pieces and in 16-byte pieces.
    for (size_t piece : {big.size(), size_t(4000), size_t(16)}) {
        response_accumulator acc{};
        JsonPtr doc;
        accumulate_result last = ACCUMULATE_INCOMPLETE;
        CaptureStdout();
        CaptureStderr();
        // Feeding stops at the first result other than incomplete, so the refusal comes from
        // whichever piece takes the joined text over the limit.
        for (size_t off = 0; off < big.size() && last == ACCUMULATE_INCOMPLETE; off += piece)
            last = response_accumulate(&acc, big.data() + off, std::min(piece, big.size() - off), &doc);
        GetCapturedStdout();
        // Exactly one line goes to stderr per refused reply, however many pieces it came in.
        EXPECT_EQ(GetCapturedStderr(), "Json response is too long\n") << piece;
        EXPECT_EQ(last, ACCUMULATE_FAILED) << piece;
        EXPECT_FALSE(doc) << piece;
        EXPECT_EQ(acc.pending, 0) << piece;
    }
    // Exactly 10240 bytes still fits.
    std::string fits = R"({"pad":")" + std::string(RESPONSE_TEXT_MAX - 10, 'y') + R"("})";
    // Eight bytes before the padding and two after add up to 10, so this text is exactly
    // RESPONSE_TEXT_MAX bytes.
    ASSERT_EQ(fits.size(), size_t(RESPONSE_TEXT_MAX));
    response_accumulator acc{};
    JsonPtr doc;
    CaptureStdout();
    // Splitting at 5000 shows the limit applies to the joined text, not to each chunk.
    EXPECT_EQ(response_accumulate(&acc, fits.data(), 5000, &doc), ACCUMULATE_INCOMPLETE);
    EXPECT_EQ(response_accumulate(&acc, fits.data() + 5000, fits.size() - 5000, &doc), ACCUMULATE_DOCUMENT);
    GetCapturedStdout();
}

TEST_F(StoredFiles, ClientSecretNeedsInstalledCredentialsThatFit) {
    // Credentials must sit under "installed"; a 255-character client_id is accepted and 256
    // refused, so by the string helper's rule that field holds 256 bytes with its terminator; a
    // cut-off file fails at the parse.
    struct Case {
        std::string text;
        int rc;
        const char* message;
    } cases[] = {
        {R"({"installed":{"client_id":"cid-1","client_secret":"S3CRET","x":1}})", 0, "client_id=cid-1\n"},
        {R"({"web":{"client_id":"cid-1","client_secret":"S3CRET"}})", -1, "Cannot find 'installed' in json file\n"},
        {R"({"installed":{"client_id":")" + std::string(255, 'a') + R"(","client_secret":"S3CRET"}})", 0, "client_id="},
        {R"({"installed":{"client_id":")" + std::string(256, 'a') + R"(","client_secret":"S3CRET"}})", -1,
         "[kivo_json_get_string_by_key]: val too long for key(client_id), JSON Error.\n"},
        {R"({"installed":{"client_id":"cid-1"}})", -1,
         "[kivo_json_get_string_by_key]: Warning, no client_secret is specified in command.\n"},
        {R"({"installed":)", -1, "tokener error number = 1\n"},
    };
    for (const Case& c : cases) {
        oauth_credentials creds{};
        CaptureStdout();
        int rc = read_with(YT_CLIENT_SECRET_PATH, c.text, [&](int fd) { return read_client_secret(&creds, fd); });
        std::string out = GetCapturedStdout();
        EXPECT_EQ(rc, c.rc) << c.text.substr(0, 60);
        // rfind(message, 0) == 0 tests a prefix, so the 255-character row only checks that output
        // starts with "client_id=".
        EXPECT_EQ(out.rfind(c.message, 0), 0u) << out;
        // In no row may the client secret reach stdout, even when the read fails.
        EXPECT_EQ(out.find("S3CRET"), std::string::npos);
    }
}

TEST_F(StoredFiles, TokenFileReadsFourMembersAndNeverPrintsTokens) {
    oauth_credentials creds{};
    CaptureStdout();
    int rc = read_with(YT_ACCESS_TOKEN_PATH,
                       R"({"access_token":"AT-1","refresh_token":"RT-1","token_type":"Bearer","expires_in":3600})",
                       [&](int fd) { return read_oauth_token(&creds, fd); });
    // Only token_type and expires_in are printed; both tokens are stored but never shown.
    EXPECT_EQ(GetCapturedStdout(), "token_type: Bearer\nexpires_in: 3600\n");
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(creds.access_token, "AT-1");
    EXPECT_STREQ(creds.refresh_token, "RT-1");
    EXPECT_EQ(creds.expires_in, 3600);

    CaptureStdout();
    rc = read_with(YT_ACCESS_TOKEN_PATH,
                   R"({"access_token":"AT-2","refresh_token":"RT-2","token_type":"Bearer","expires_in":"3600"})",
                   [&](int fd) { return read_oauth_token(&creds, fd); });
    // token_type is printed before expires_in is checked, so the failure comes after part of the
    // file was already read.
    EXPECT_EQ(GetCapturedStdout(),
              "token_type: Bearer\n[kivo_json_get_int_by_key]: expires_in must be integer, JSON Error.\n");
    EXPECT_EQ(rc, -1);

    // An empty file cannot be mapped.
    CaptureStderr();
    rc = read_with(YT_ACCESS_TOKEN_PATH, "", [&](int fd) { return read_oauth_token(&creds, fd); });
    EXPECT_EQ(rc, -1);
    // The error goes to stderr and begins with "mmap: ".
    EXPECT_EQ(GetCapturedStderr().rfind("mmap: ", 0), 0u);
}

// The member used is the first whose name begins with "audio" and whose value is an object:
// "audioTrack" counts, "audi" does not, and "audio":true is passed over for "audio2"; true, the
// string "false" and the number 1 as silence all select mode 2.
TEST_F(StoredFiles, AudioModeFollowsTheFirstAudioObject) {
    // Mode 1 is printed as Active and 2 as Silence; no file, an unparsable file or no matching
    // member gives 1 with nothing printed.
    struct Case {
        const char* config;  // nullptr: no file
        int mode;
        const char* message;
    } cases[] = {
        {nullptr, 1, ""},
        {R"({"audio":{"silence":true}})", 2, "[get_config_setting]: Set audio track to Silence !\n"},
        {R"({"audio":{"silence":false}})", 1, "[get_config_setting]: Set audio track to Active !\n"},
        {R"({"audio":{"silence":"false"}})", 2, "[get_config_setting]: Set audio track to Silence !\n"},
        {R"({"audio":{}})", 1, "[get_config_setting]: Set audio track to Active !\n"},
        {R"({"audioTrack":{"silence":1}})", 2, "[get_config_setting]: Set audio track to Silence !\n"},
        {R"({"audi":{"silence":true}})", 1, ""},
        {R"({"audio":true,"audio2":{"silence":true}})", 2, "[get_config_setting]: Set audio track to Silence !\n"},
        {R"({"audio":)", 1, ""},
    };
    for (const Case& c : cases) {
        // Removed first so a row without config does not see the previous row's file.
        unlink(YT_CONFIG_PATH);
        if (c.config) {
            ASSERT_TRUE(kt::write_file(YT_CONFIG_PATH, c.config));
        }
        CaptureStdout();
        EXPECT_EQ(get_config_setting(), c.mode) << (c.config ? c.config : "(none)");
        EXPECT_EQ(GetCapturedStdout(), c.message) << (c.config ? c.config : "(none)");
    }
}

TEST_F(StoredFiles, MissingConfigIsCreatedOnceWithDefaults) {
    broadcast_info info{};
    CaptureStdout();
    JsonPtr tmpl(load_broadcast_template(&info));
    std::string out = GetCapturedStdout();
    ASSERT_TRUE(tmpl);
    std::string saved = kt::read_file(YT_CONFIG_PATH);
    // The first call with no file saves the defaults and prints them exactly as saved.
    EXPECT_EQ(out, "Save livestream_config.json: " + saved + "\n");
    JsonPtr doc = parse(saved);
    ASSERT_TRUE(doc);
    json_object* snippet = kivo_json_get_object_by_key(kivo_json_get_object_by_key(doc.get(), "LiveBroadcasts"), "snippet");
    EXPECT_STREQ(json_object_get_string(kivo_json_get_object_by_key(snippet, "title")), "Hello YouTube streaming");
    EXPECT_FALSE(json_object_get_boolean(kivo_json_get_object_by_key(kivo_json_get_object_by_key(doc.get(), "audio"), "silence")));
    // silence is stored as a JSON boolean, not a string, and false gives mode 1 below.
    EXPECT_EQ(json_object_get_type(kivo_json_get_object_by_key(kivo_json_get_object_by_key(doc.get(), "audio"), "silence")),
              json_type_boolean);
    EXPECT_EQ(json_object_get_int(kivo_json_get_object_by_key(kivo_json_get_object_by_key(doc.get(), "video"), "bitrate")), 0);
    // With an empty broadcast_id the template carries no "id" member.
    EXPECT_EQ(kivo_json_get_object_by_key(tmpl.get(), "id"), nullptr);
    // The end lies six hours after the start.
    std::string start = json_object_get_string(kivo_json_get_object_by_key(snippet, "scheduledStartTime"));
    std::string end = json_object_get_string(kivo_json_get_object_by_key(snippet, "scheduledEndTime"));
    struct tm a{}, b{};
    ASSERT_TRUE(strptime(start.c_str(), "%FT%T%z", &a));
    ASSERT_TRUE(strptime(end.c_str(), "%FT%T%z", &b));
    // 6 × 3600 = 21600 seconds between scheduledStartTime and scheduledEndTime.
    EXPECT_EQ(timegm(&b) - timegm(&a), 21600);
    EXPECT_EQ(get_config_setting(), 1);

    // The existing file is read, never rewritten; a known broadcast id goes in.
    strcpy(info.broadcast_id, "bc-77");
    // A member named "LiveBroadcastsX" is still taken as the broadcast object; its "id" is
    // replaced by info.broadcast_id and "kind" is kept.
    ASSERT_TRUE(kt::write_file(YT_CONFIG_PATH, R"({"LiveBroadcastsX":{"id":"old","kind":"k"},"audio":{}})"));
    CaptureStdout();
    JsonPtr again(load_broadcast_template(&info));
    // Nothing printed shows the existing file was not saved again.
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_TRUE(again);
    EXPECT_STREQ(json_object_to_json_string_ext(again.get(), JSON_C_TO_STRING_PLAIN), R"({"id":"bc-77","kind":"k"})");

    ASSERT_TRUE(kt::write_file(YT_CONFIG_PATH, R"({"Live":{}})"));
    // "Live" does not match, so there is no template at all.
    EXPECT_EQ(load_broadcast_template(&info), nullptr);
}

// The defaults are written whole or not at all: a write that fails half-way
// (here a full card) leaves no file behind, so that a later run writes them
// again instead of failing on a broken file for ever.
TEST_F(StoredFiles, ConfigCutShortIsNeverLeftBehind) {
    // A 4 KiB tmpfs over the folder; the 4096-byte filler leaves no room for the defaults.
    ASSERT_EQ(mount("tmpfs", YT_MISC_DIR, "tmpfs", 0, "size=4k"), 0);
    ASSERT_TRUE(kt::write_file(YT_MISC_DIR "filler", std::string(4096, 'f')));  // the card is full
    broadcast_info info{};
    CaptureStdout();
    JsonPtr first(load_broadcast_template(&info));
    // No "Save" line is printed when the write does not complete.
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(first) << "the built-in default still serves this run";
    std::string listing;
    kt::run({"/bin/ls", "-A", YT_MISC_DIR}, &listing);
    EXPECT_EQ(listing, "filler\n") << "a partial file or a temporary copy was left";

    unlink(YT_MISC_DIR "filler");  // room again: the next run saves the defaults
    CaptureStdout();
    JsonPtr second(load_broadcast_template(&info));
    std::string out = GetCapturedStdout();
    ASSERT_TRUE(second);
    // The saved text must parse as a whole, not merely exist.
    JsonPtr saved = parse(kt::read_file(YT_CONFIG_PATH));
    ASSERT_TRUE(saved) << kt::read_file(YT_CONFIG_PATH);
    EXPECT_TRUE(kivo_json_get_object_by_key(saved.get(), "LiveBroadcasts"));
    EXPECT_NE(out.find("Save livestream_config.json: "), std::string::npos);
    // Unmounting brings back the plain folder underneath.
    umount(YT_MISC_DIR);
}

TEST_F(StoredFiles, UnwritableConfigStillGivesTheDefaultTemplate) {
    kt::run({"/bin/rm", "-rf", "/tmp/SD0/MISC"});  // the folder is gone: nothing can be saved
    broadcast_info info{};
    strcpy(info.broadcast_id, "bc-1");
    CaptureStdout();
    JsonPtr tmpl(load_broadcast_template(&info));
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_TRUE(tmpl);
    // The built-in template still takes the broadcast id.
    EXPECT_STREQ(json_object_get_string(kivo_json_get_object_by_key(tmpl.get(), "id")), "bc-1");
    EXPECT_TRUE(kivo_json_get_object_by_key(tmpl.get(), "snippet"));
}

TEST_F(StoredFiles, BroadcastRecordRoundTripsWithTheStreamKeyMasked) {
    broadcast_info info{};
    strcpy(info.format, "720p");
    strcpy(info.ingestionType, "rtmp");
    strcpy(info.streamName, "KEY-abc-123");
    strcpy(info.ingestionAddress, "rtmp://a.example/live2");
    strcpy(info.backupIngestionAddress, "rtmp://b.example/live2?backup=1");
    strcpy(info.broadcast_id, "bc-1");
    strcpy(info.stream_id, "st-1");
    // save_broadcast_info writes to the FILE it is given; the test opens and closes it.
    FILE* f = fopen(YT_BROADCAST_PATH, "w");
    ASSERT_TRUE(f);
    CaptureStdout();
    save_broadcast_info(&info, f);
    std::string out = GetCapturedStdout();
    fclose(f);
    std::string text = kt::read_file(YT_BROADCAST_PATH);
    JsonPtr stored = parse(text);
    // The stored file holds the real stream key; only the printed copy hides it.
    EXPECT_STREQ(json_object_get_string(kivo_json_get_object_by_key(stored.get(), "streamName")), "KEY-abc-123");
    // "format" is written before "stream_id".
    EXPECT_LT(text.find("\"format\""), text.find("\"stream_id\""));
    EXPECT_EQ(out.find("KEY-abc-123"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("The json: {", 0), 0u);
    // The printed JSON shows **** where the key would be.
    EXPECT_NE(out.find("****"), std::string::npos);

    broadcast_info back{};
    CaptureStdout();
    int rc = read_with(YT_BROADCAST_PATH, text, [&](int fd) { return load_broadcast_info(&back, fd); });
    out = GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    // Both structs start zeroed, so equal bytes mean every field, including the unused bytes after
    // each string, came back the same.
    EXPECT_EQ(memcmp(&back, &info, sizeof info), 0);
    EXPECT_EQ(out.find("KEY-abc-123"), std::string::npos) << out;
    // The two ids are printed on load; the stream key is not.
    EXPECT_NE(out.find("broadcast_id: bc-1\nstream_id: st-1\n"), std::string::npos);

    // Without "stream_id" the other six are stored, then the read fails.
    broadcast_info partial{};
    strcpy(partial.stream_id, "keep");
    CaptureStdout();
    rc = read_with(YT_BROADCAST_PATH,
                   R"({"format":"1080p","ingestionType":"rtmp","streamName":"K","ingestionAddress":"a",)"
                   R"("backupIngestionAddress":"b","broadcast_id":"bc-9"})",
                   [&](int fd) { return load_broadcast_info(&partial, fd); });
    GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(partial.broadcast_id, "bc-9");
    EXPECT_STREQ(partial.format, "1080p");
    // stream_id keeps its earlier value when the member is missing.
    EXPECT_STREQ(partial.stream_id, "keep");
}

// The RTMPS address is an eighth, optional member: a record written before
// it existed still loads (and clears an address left from elsewhere), one
// with it round-trips, and a bad one fails the read like any other member.
TEST_F(StoredFiles, BroadcastRecordCarriesTheRtmpsAddressOnlyWhenThereIsOne) {
    // Seven members with no closing brace; each row appends the eighth member or just "}".
    const std::string seven = R"({"format":"720p","ingestionType":"rtmp","streamName":"K","ingestionAddress":)"
                              R"("rtmp://a.example/live2","backupIngestionAddress":"b","broadcast_id":"bc-1",)"
                              R"("stream_id":"st-1")";
    // A 64-character address is refused, so by the helper's length rule that field holds at most
    // 64 bytes.
    struct Case {
        const char* what;
        std::string text;
        int rc;
        const char* rtmps;  // after the read
    } cases[] = {
        {"written before RTMPS", seven + "}", 0, ""},
        {"with the address", seven + R"(,"rtmpsIngestionAddress":"rtmps://a.example/live2"})", 0,
         "rtmps://a.example/live2"},
        {"not a string", seven + R"(,"rtmpsIngestionAddress":5})", -1, ""},
        {"too long", seven + R"(,"rtmpsIngestionAddress":")" + std::string(64, 'x') + R"("})", -1, ""},
    };
    for (const Case& c : cases) {
        broadcast_info info{};
        // A stale address is set first, so the rows show it emptied when the member is absent or
        // refused.
        strcpy(info.rtmpsIngestionAddress, "rtmps://stale.example/x");
        CaptureStdout();
        int rc = read_with(YT_BROADCAST_PATH, c.text, [&](int fd) { return load_broadcast_info(&info, fd); });
        GetCapturedStdout();
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_STREQ(info.rtmpsIngestionAddress, c.rtmps) << c.what;
        // stream_id is read in every row, even when the eighth member fails.
        EXPECT_STREQ(info.stream_id, "st-1") << c.what;
    }

    // Saved only when there is one; what is saved reads back the same.
    for (const char* rtmps : {"", "rtmps://a.example/live2"}) {
        broadcast_info info{};
        strcpy(info.streamName, "K");
        strcpy(info.ingestionAddress, "rtmp://a.example/live2");
        strcpy(info.rtmpsIngestionAddress, rtmps);
        FILE* f = fopen(YT_BROADCAST_PATH, "w");
        ASSERT_TRUE(f);
        CaptureStdout();
        save_broadcast_info(&info, f);
        GetCapturedStdout();
        fclose(f);
        std::string text = kt::read_file(YT_BROADCAST_PATH);
        // The member appears in the text exactly when the address is non-empty.
        EXPECT_EQ(text.find("rtmpsIngestionAddress") != std::string::npos, *rtmps != '\0') << text;
        broadcast_info back{};
        CaptureStdout();
        EXPECT_EQ(read_with(YT_BROADCAST_PATH, text, [&](int fd) { return load_broadcast_info(&back, fd); }), 0);
        GetCapturedStdout();
        // Both structs start zeroed, so equality covers every byte, including an empty RTMPS
        // address staying empty.
        EXPECT_EQ(memcmp(&back, &info, sizeof info), 0) << text;
    }
}

TEST_F(StoredFiles, AtomicFileReplacesWholeOrNotAtAll) {
    const std::string path = YT_MISC_DIR "secret.json";
    // The target starts with known content so a write that is dropped can be told apart from one
    // that lands.
    ASSERT_TRUE(kt::write_file(path, "old content"));
    {
        AtomicFile f;
        ASSERT_TRUE(f.open(path));
        fputs("half a new", f.file());
        // dropped without commit: a failed refresh or a crash mid-write
    }
    EXPECT_EQ(kt::read_file(path), "old content");
    {
        AtomicFile f;
        ASSERT_TRUE(f.open(path));
        fputs("new content", f.file());
        // Until commit, the path still reads the old content although new text has been written
        // through f.file().
        EXPECT_EQ(kt::read_file(path), "old content");
        ASSERT_EQ(f.commit(), 0);
    }
    EXPECT_EQ(kt::read_file(path), "new content");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The committed file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    std::string listing;
    kt::run({"/bin/ls", "-A", YT_MISC_DIR}, &listing);
    // Only the target is listed, so the commit left no second file in the folder.
    EXPECT_EQ(listing, "secret.json\n");
}

}  // namespace
