// Signed payload check: the field reader, the unescaping, the sorted string
// and the signature, against codes signed by scripts/make_qr_code.py (an
// independent HMAC-SHA1 implementation) with a key table made for the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "qr_payload.h"
#include "test_support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Return value of the captured call together with everything it wrote to stdout and stderr.
struct captured {
    int result;
    std::string out, err;
};

// Runs f with both streams captured. stdout is flushed first because it is buffered, so its
// pending output reaches the capture too.
template <typename F>
captured capture(F f) {
    CaptureStdout();
    CaptureStderr();
    int r = f();
    std::fflush(stdout);
    captured c{r, GetCapturedStdout(), GetCapturedStderr()};
    return c;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// ---- field reader -------------------------------------------------------

struct field_case {
    const char* name;
    std::string text;
    const char* key;
    int result;
    // Compared only when result is non-negative; on failure the buffer contents are not checked.
    std::string value;
    std::string out;  // expected in standard output ("" = nothing printed)
};

// qr_get_field returns the value's length, or -1 on failure. A backslash makes the next character
// part of the value, so "a\"b" (length 4) keeps running past the escaped quote, while "a\\"
// (length 3) ends at the quote after the pair. For the 129-character case, pB idx 8 is the length
// of `{"res":"` and pC idx 137 is 8 plus 129. Values may have at most 128 characters, or 4096 for
// "url".
TEST(QrGetField, ReadsValuesAndRejectsWhatDoesNotFit) {
    const std::string v128 = repeat('a', 128), v129 = repeat('a', 129);
    const std::string u4096 = repeat('u', 4096), u4097 = repeat('u', 4097);
    const std::vector<field_case> cases = {
        {"plain", R"({"ssid":"home","pwd":"x"})", "\"ssid\"", 4, "home", ""},
        {"escaped quote stays raw", R"({"ssid":"a\"b","pwd":"x"})", "\"ssid\"", 4, R"(a\"b)", ""},
        {"escaped backslash before the end", R"({"ssid":"a\\","pwd":"x"})", "\"ssid\"", 3, R"(a\\)", ""},
        {"empty value", R"({"pwd":"","res":"r"})", "\"pwd\"", 0, "", ""},
        {"value runs to the end of the text", R"({"ssid":"open)", "\"ssid\"", 4, "open", ""},
        {"trailing backslash ends the text", "{\"ssid\":\"ab\\", "\"ssid\"", 2, "ab", ""},
        {"128 accepted", "{\"res\":\"" + v128 + "\"}", "\"res\"", 128, v128, ""},
        {"129 refused", "{\"res\":\"" + v129 + "\"}", "\"res\"", -1, "",
         "key=\"res\" : pC idx = 137, pB idx = 8\r\nget data len error:129!\n"},
        {"url 4096 accepted", "{\"url\":\"" + u4096 + "\"}", "\"url\"", 4096, u4096, ""},
        {"url 4097 refused", "{\"url\":\"" + u4097 + "\"}", "\"url\"", -1, "", "get url len error:4097!\n"},
        {"missing key", R"({"ssid":"home"})", "\"rate\"", -1, "", "can't find \"rate\" in source data!\n"},
        {"no separator after the key", R"({"ssid":"home","rate":5})", "\"rate\"", -1, "",
         "get data1 error!\n"},
        {"blank after colon takes the next member", R"({"rate": "9","res":"720P"})", "\"rate\"", 4,
         "720P", ""},
        {"number value takes the next quoted value", R"({"dur":30,"res":"720P"})", "\"dur\"", 4,
         "720P", ""},
    };
    for (const field_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sized for the longest url plus its terminator. Zero-filling means a short value still
        // reads as a terminated string.
        std::vector<char> buf(QR_URL_MAX + 1, 0);
        captured r = capture([&] { return qr_get_field(c.text.c_str(), buf.data(), c.key); });
        EXPECT_EQ(r.result, c.result);
        if (c.result >= 0) {
            EXPECT_EQ(std::string(buf.data()), c.value);
        }
        EXPECT_EQ(r.out, c.out);
    }
}

// qr_unescape works in place. A backslash is dropped before another backslash, a quote, or an
// actual tab, LF, CR, backspace or form feed byte. Before letters such as n or t, or before u, it
// stays. For `\\\"`, the first pair gives `\` and the walk then continues at `\"`, giving `"`, so
// the result is `\"`.
TEST(QrUnescape, DecodesOnlyTheListedEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(a\\b)", R"(a\b)"},
        {R"(a\"b)", R"(a"b)"},
        {"a\\\tb", "a\tb"},                  // backslash before a real tab
        {"a\\\nb\\\rc\\\bd\\\fe", "a\nb\rc\bd\fe"},
        {R"(a\nb\tc\rd)", R"(a\nb\tc\rd)"},  // letters are not escapes
        {R"(\u0041)", R"(\u0041)"},
        {R"(\\\")", R"(\")"},                // the walk goes on after the kept backslash
        {R"(\\\\)", R"(\\)"},
        {"end\\", "end\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::vector<char> buf(c.first.begin(), c.first.end());
        // Padding to QR_FIELD_MAX + 1 with zeros terminates the text and gives the same buffer
        // size callers use for a field.
        buf.resize(QR_FIELD_MAX + 1, 0);
        EXPECT_EQ(qr_unescape(buf.data()), 0);
        EXPECT_EQ(std::string(buf.data()), c.second);
    }
}

// qr_shown_payload empties the pwd value, including escaped characters inside it. In the url it
// replaces the last path segment and any query after it with "****", and replaces the
// user:password part the same way. Escaped quotes inside the url are masked along with the rest of
// it.
TEST(QrShownPayload, LeavesThePasswordsAndTheStreamKeyOutOfLoggedCopies) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"ssid":"h","pwd":"s3cret","res":"r"})", R"({"ssid":"h","pwd":"","res":"r"})"},
        {R"({"pwd":"a\"b\\","x":"y"})", R"({"pwd":"","x":"y"})"},
        {R"({"pwd":"unterminated)", R"({"pwd":")"},
        {R"({"ssid":"h"})", R"({"ssid":"h"})"},
        {R"({"pwd":"s3cret","url":"rtmp://h:1935/live/KEY1","ak":"2"})",
         R"({"pwd":"","url":"rtmp://h:1935/live/****","ak":"2"})"},
        {R"({"url":"rtmp://h/live/KEY1?token=T0K","pwd":"s3cret"})", R"({"url":"rtmp://h/live/****","pwd":""})"},
        {R"({"url":"rtmp://h/live/K\"EY1"})", R"({"url":"rtmp://h/live/****"})"},
        {R"({"url":"rtmp://h/live/KEY1)", R"({"url":"rtmp://h/live/****)"},
        // The user part of the URL (user name and password) is masked too.
        {R"({"pwd":"s3cret","url":"rtmps://cam:Pa55@h/live/KEY1","ak":"2"})",
         R"({"pwd":"","url":"rtmps://****@h/live/****","ak":"2"})"},
        {R"({"url":"rtmps://cam:Pa55@h)", R"({"url":"rtmps://****@h)"},
        // Both keys lead to the same value: it is left out whole.
        {R"({"pwd","url":"rtmp://h/live/KEY1"})", R"({"pwd","url":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(qr_shown_payload(c.first.c_str()), c.second) << c.first;
}

// ---- whole code check ---------------------------------------------------

class QrCheckCode : public testing::Test {
protected:
    // The key table generated here is loaded once into process-wide state that every qr_check_code
    // call in this suite uses. TearDownTestSuite clears it and removes the directory.
    static void SetUpTestSuite() {
        dir_ = kt::make_temp_dir("qr_payload");
        table_ = dir_ + "/keys.bin";
        std::string out;
        ASSERT_EQ(kt::run({"/usr/bin/python3", tool(), "--new-key-table", table_}, &out), 0) << out;
        std::string err;
        ASSERT_EQ(qr_key_table_load(table_.c_str(), &err), 0) << err;
    }
    static void TearDownTestSuite() {
        qr_key_table_clear();
        kt::run({"/bin/rm", "-rf", dir_});
    }
    static std::string tool() { return kt::source_path("scripts/make_qr_code.py"); }

    // A payload signed by the tool.
    static std::string signed_code(std::vector<std::string> args) {
        // The tool prints the signed code on stdout. Trailing newlines are stripped so the text is
        // exactly the JSON code.
        std::vector<std::string> argv = {"/usr/bin/python3", tool(), "--key-table", table_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(kt::run(argv, &out), 0) << out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // Replaces only the first match. The EXPECT makes a row fail when its edit found nothing,
    // instead of silently checking an unchanged, still-valid code.
    static std::string replace(std::string s, const std::string& from, const std::string& to) {
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from << " in " << s;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    }
    // 8 is the length of `"sign":"`; the signature runs from there up to the next quote.
    static std::string sign_of(const std::string& code) {
        size_t at = code.find("\"sign\":\"") + 8;
        return code.substr(at, code.find('"', at) - at);
    }

    // msg is reset so that a message left over from an earlier check cannot pass for this one. f_
    // is reused, so each check overwrites it.
    captured check(const std::string& text, const char** msg) {
        *msg = "";
        return capture([&] { return qr_check_code(text.c_str(), &f_, msg); });
    }

    qr_fields f_;
    static std::string dir_, table_;
};
std::string QrCheckCode::dir_, QrCheckCode::table_;

const std::vector<std::string> kBase = {"--ssid", "home", "--pwd", "s3cret", "--res", "1080P",
                                        "--rate", "3M", "--dur", "60", "--url",
                                        "rtmp://127.0.0.1/live/streamkey"};

// Works on a copy, by default of kBase, and appends "--ak" followed by the key index.
std::vector<std::string> with_ak(int ak, std::vector<std::string> a = kBase) {
    a.push_back("--ak");
    a.push_back(std::to_string(ak));
    return a;
}

TEST_F(QrCheckCode, AcceptsSignedCodeAndFillsFields) {
    const char* msg;
    captured r = check(signed_code(with_ak(5)), &msg);
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_STREQ(f_.ssid, "home");
    EXPECT_STREQ(f_.pwd, "s3cret");
    EXPECT_STREQ(f_.res, "1080P");
    EXPECT_STREQ(f_.rate, "3M");
    EXPECT_STREQ(f_.url, "rtmp://127.0.0.1/live/streamkey");
    EXPECT_NE(r.err.find("zbar sorted str = dur=60&pwd=&rate=3M&res=1080P&ssid=home&"
                         "url=rtmp://127.0.0.1/live/****, length = 70\r\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("key_id=5, key_nums=1024\r\n"), std::string::npos);
    EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << "password reached the output";
    EXPECT_EQ((r.out + r.err).find("streamkey"), std::string::npos) << "stream key reached the output";
}

// 29 is the length of "pwd=&res=720P&ssid=home&url=u" (5 + 9 + 10 + 5). Passwords of 0, 1, 6 and
// 128 characters must all log this same line.
TEST_F(QrCheckCode, SortedStringLineGivesAwayNeitherThePasswordNorItsLength) {
    // Codes that differ only in their password log the same line, whose
    // length is that of the string shown.
    const std::string want = "zbar sorted str = pwd=&res=720P&ssid=home&url=u, length = 29\r\n";
    for (const std::string& pwd : {std::string(), std::string("p"), std::string("s3cret"), repeat('w', 128)}) {
        SCOPED_TRACE("password of " + std::to_string(pwd.size()));
        const char* msg;
        captured r = check(signed_code({"--ssid", "home", "--pwd", pwd, "--res", "720P", "--url", "u", "--ak", "6"}), &msg);
        ASSERT_EQ(r.result, 0) << msg << r.err;
        EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    }
}

// out_has and err_has are substrings expected in each stream; an empty one is always found.
struct refusal {
    const char* name;
    std::string text;
    const char* msg;
    std::string out_has, err_has;
};

// With 1024 keys the valid indexes run from 0 to 1023, so 1024 and -1 are out of bounds. Key 10
// exists but is the wrong one, so the signature check fails. The cases also show the order of the
// checks: missing or empty fields are reported first, then values refused after unescaping (an
// escaped line feed becomes a real one), and only then the key and the signature.
TEST_F(QrCheckCode, RefusesWhatIsNotSignedRight) {
    const std::string good = signed_code(with_ak(9));
    const std::string sign = sign_of(good);
    // Everything from the ak member onward is cut and the object closed again, leaving neither ak
    // nor sign.
    const std::string no_key = good.substr(0, good.find(",\"ak\"")) + "}";
    const std::vector<refusal> cases = {
        {"no ak and sign", no_key, "@Key get Failed!\n", "can't find \"ak\"", ""},
        {"ak 1024", replace(good, "\"ak\":\"9\"", "\"ak\":\"1024\""), "@Key get Failed!\n", "",
         "key_id=1024, key_nums=1024\r\nkey beyond bound\r\n"},
        {"ak -1", replace(good, "\"ak\":\"9\"", "\"ak\":\"-1\""), "@Key get Failed!\n", "",
         "key beyond bound\r\n"},
        {"other key", replace(good, "\"ak\":\"9\"", "\"ak\":\"10\""), "@QR check Failed!\n", "", ""},
        {"truncated sign", replace(good, sign, sign.substr(0, 20)), "@QR check Failed!\n", "", ""},
        {"extended sign", replace(good, sign, sign + "A"), "@QR check Failed!\n", "", ""},
        {"changed url", replace(good, "streamkey", "streamkez"), "@QR check Failed!\n", "", ""},
        {"no ssid", replace(good, "\"ssid\"", "\"SSID\""), "@Prase data Failed!\n",
         "Get SSID Failed!\n", ""},
        {"empty res", replace(good, "\"res\":\"1080P\"", "\"res\":\"\""), "@Prase data Failed!\n",
         "Get resolution Failed!\n", ""},
        {"no url", replace(good, "\"url\"", "\"uri\""), "@Prase data Failed!\n", "Get url Failed!\n", ""},
        // Signed by the issuer or not: values that could add lines to the
        // provisioning file are refused before the key is looked at.
        {"line break and tag in ssid, signed",
         signed_code(with_ak(9, {"--ssid", "x\n<mode>ap</mode>", "--pwd", "p", "--res", "r", "--url", "u"})),
         "@Value of ssid refused: control byte or tag!\n", "", ""},
        {"escaped line feed in pwd",
         replace(good, "\"pwd\":\"s3cret\"", "\"pwd\":\"s3\\\ncret\""),
         "@Value of pwd refused: control byte or tag!\n", "", ""},
        {"closing tag in url, signed",
         signed_code(with_ak(9, {"--ssid", "h", "--pwd", "p", "--res", "r", "--url", "u</rtmpurl><ssid>x"})),
         "@Value of url refused: control byte or tag!\n", "", ""},
        {"tab in rate", replace(good, "\"rate\":\"3M\"", "\"rate\":\"3\tM\""),
         "@Value of rate refused: control byte or tag!\n", "", ""},
        {"tag in res", replace(good, "\"res\":\"1080P\"", "\"res\":\"<b>1080P\""),
         "@Value of res refused: control byte or tag!\n", "", ""},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const char* msg;
        captured r = check(c.text, &msg);
        EXPECT_EQ(r.result, -1);
        EXPECT_STREQ(msg, c.msg);
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        // The computed signature is never shown, only the received one.
        if (c.text.find(sign) == std::string::npos) {
            EXPECT_EQ((r.out + r.err).find(sign), std::string::npos);
        }
    }
}

// "x7" reads as key 0, and a code signed with key 0 still passes after that edit. A long url is
// left out of the sorted string by both the tool and the checker, so the code is still accepted. A
// 128-character ssid fits.
TEST_F(QrCheckCode, AcceptsTheEdgesOfTheFormat) {
    struct accepted {
        const char* name;
        std::string text;
        std::string sorted_has;
        std::string ssid;
    };
    const std::string long_url = "rtmp://h/" + repeat('u', 1000);
    const std::string base_last = signed_code(with_ak(1023));
    const std::vector<accepted> cases = {
        {"last key", base_last, "key_id=1023", "home"},
        {"ak starting with a letter selects key 0",
         replace(signed_code(with_ak(0)), "\"ak\":\"0\"", "\"ak\":\"x7\""), "key_id=0,", "home"},
        {"no rate and no dur",
         signed_code({"--ssid", "home", "--pwd", "p", "--res", "720P", "--url", "rtmp://h/l/k", "--ak", "3"}),
         "zbar sorted str = pwd=&res=720P&ssid=home&url=rtmp://h/l/****, length = 43", "home"},
        {"url with a user name and password",
         signed_code({"--ssid", "home", "--pwd", "p", "--res", "720P", "--url", "rtmps://cam:Pa55@h/l/k", "--ak", "3"}),
         "zbar sorted str = pwd=&res=720P&ssid=home&url=rtmps://****@h/l/****, length = 49", "home"},
        {"empty pwd",
         signed_code({"--ssid", "home", "--pwd", "", "--res", "720P", "--url", "rtmp://h/l/k", "--ak", "3"}),
         "pwd=&res=720P", "home"},
        {"escaped quote and backslash in ssid",
         signed_code({"--ssid", "ho\"me\\", "--pwd", "p", "--res", "720P", "--url", "u", "--ak", "3"}),
         "ssid=ho\"me\\&url=u", "ho\"me\\"},
        {"url that no longer fits is left out",
         signed_code({"--ssid", "home", "--pwd", "p", "--res", "720P", "--url", long_url, "--ak", "4"}),
         "zbar sorted str = pwd=&res=720P&ssid=home&, length = 24", "home"},
        {"password with every printable kind of character",
         signed_code({"--ssid", "my net", "--pwd", "a<3&$'`\"b <= c <", "--res", "720P", "--url", "u", "--ak", "2"}),
         "ssid=my net&", "my net"},
        {"128-character ssid",
         signed_code({"--ssid", repeat('s', 128), "--pwd", "p", "--res", "r", "--url", "u", "--ak", "1"}),
         "ssid=" + repeat('s', 128) + "&", repeat('s', 128)},
    };
    for (const accepted& c : cases) {
        SCOPED_TRACE(c.name);
        const char* msg;
        captured r = check(c.text, &msg);
        EXPECT_EQ(r.result, 0) << msg << r.out << r.err;
        EXPECT_NE(r.err.find(c.sorted_has), std::string::npos) << r.err;
        EXPECT_EQ(std::string(f_.ssid), c.ssid);
    }
}

// Missing rate and dur print two lines each on stdout but still give 0. has_rate and has_dur
// record that the fields are absent.
TEST_F(QrCheckCode, NoRateNoDurPrintsTheirLines) {
    const char* msg;
    captured r = check(signed_code({"--ssid", "h", "--pwd", "p", "--res", "r", "--url", "u", "--ak", "2"}), &msg);
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.out,
              "can't find \"rate\" in source data!\nGet rate Failed!\n"
              "can't find \"dur\" in source data!\nGet duration Failed!\n");
    EXPECT_EQ(f_.has_rate, 0);
    EXPECT_EQ(f_.has_dur, 0);
}

// "label":"rate" puts the quoted word before the real members. The search finds it there, and the
// next `":"` belongs to pwd, so rate is read as "p". Because the tool signed the code without
// rate, the signature no longer matches.
TEST_F(QrCheckCode, KeyFoundInsideAnotherValueIsRead) {
    // The search for "rate" (with quotes) meets the ssid value first; the
    // value read is the next member's, so the signature no longer matches.
    std::string code = signed_code({"--ssid", "x", "--pwd", "p", "--res", "720P", "--url", "u", "--ak", "2"});
    code = replace(code, "\"ssid\":\"x\"", "\"ssid\":\"x\",\"label\":\"rate\"");
    const char* msg;
    captured r = check(code, &msg);
    EXPECT_EQ(r.result, -1);
    EXPECT_STREQ(msg, "@QR check Failed!\n");
    EXPECT_STREQ(f_.rate, "p");
    EXPECT_NE(r.err.find("pwd=&rate=p&res=720P"), std::string::npos) << r.err;
}

// A missing file, an empty file and a 20479-byte file are all refused with a reason in err. Only a
// file of exactly 20480 bytes loads.
TEST(QrKeyTable, MissingOrShortTableIsAnError) {
    std::string dir = kt::make_temp_dir("qr_keys");
    struct table_case {
        const char* name;
        long size;  // -1: no file
        int result;
        const char* why;
    };
    const table_case cases[] = {
        {"missing", -1, -1, "cannot open key table"},
        {"empty", 0, -1, "too short: 0 bytes"},
        {"one byte short", 20479, -1, "too short: 20479 bytes"},
        {"exact", 20480, 0, ""},
    };
    for (const table_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name;
        if (c.size >= 0) {
            ASSERT_TRUE(kt::write_file(path, std::string(static_cast<size_t>(c.size), '\x5a')));
        }
        std::string err;
        EXPECT_EQ(qr_key_table_load(path.c_str(), &err), c.result);
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
    }
    // Once the table is cleared, qr_check_code fails at the key step whatever the signature.
    qr_key_table_clear();
    // Without a table no code passes, whatever its signature.
    qr_fields f;
    const char* msg = "";
    captured r = capture([&] {
        return qr_check_code(R"({"ssid":"a","pwd":"b","res":"c","url":"d","ak":"1","sign":"x"})", &f, &msg);
    });
    EXPECT_EQ(r.result, -1);
    EXPECT_STREQ(msg, "@Key get Failed!\n");
    kt::run({"/bin/rm", "-rf", dir});
}

// The signing keys are secret: a fresh table is readable by its owner only,
// also when it replaces a file that others could read.
TEST(QrKeyTable, NewTableIsOwnerOnlyEvenOverAnOpenFile) {
    std::string dir = kt::make_temp_dir("qr_newkeys");
    const std::string tool = kt::source_path("scripts/make_qr_code.py");
    for (const char* name : {"fresh.bin", "was_public.bin"}) {
        SCOPED_TRACE(name);
        std::string path = dir + "/" + name;
        if (std::string(name) == "was_public.bin") {
            ASSERT_TRUE(kt::write_file(path, "old"));
            ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        }
        std::string out;
        ASSERT_EQ(kt::run({"/usr/bin/python3", tool, "--new-key-table", path}, &out), 0) << out;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 20480);
    }
    kt::run({"/bin/rm", "-rf", dir});
}

}  // namespace
