// The provisioning file in both variants, and the JPEG decoder's field
// reader. The file is written at its fixed path inside a private /tmp.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jpeg_qr.h"
#include "provision_file.h"
#include "qr_test_env.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Both writer variants begin the file with these three fixed lines, so every expected file text
// below starts with kHead and only the lines after it differ.
const std::string kHead =
    "<mode>sta</mode>\n<ipaddress>192.168.31.199</ipaddress>\n<gateway>192.168.31.1</gateway>\n";

// Lists the names in /tmp, sorted so two listings compare regardless of directory order; names
// starting with '.' are skipped, which drops "." and ".." along with hidden files. If /tmp cannot
// be opened the list is empty.
std::vector<std::string> tmp_entries() {
    std::vector<std::string> names;
    DIR* d = opendir("/tmp");
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Which values could open or close an element of the file: a control byte
// anywhere, or '<' followed by '/' or a letter. Everything else a Wi-Fi
// password may hold stays valid.
TEST(ProvisionFile, ValueCheckRefusesOnlyWhatCouldChangeTheLines) {
    // Each value paired with what provision_value_ok must answer. '<' is refused only when a
    // letter or '/' follows it, so "<3", "<=", "<1", "<_", "<-" and a '<' at the very end pass,
    // while "<Z" and "</" fail. Tab, CR, LF, 0x01, 0x1f and 0x7f are all refused as control bytes;
    // UTF-8 bytes above 0x7f are kept.
    const struct {
        std::string value;
        bool ok;
    } cases[] = {
        {"", true},
        {"p<a$s&w'o\"r`d", false},               // '<' before a letter starts a tag
        {"<3 & $HOME \"quoted\" 'x' <= 5 < 6 <1 <_ <- ~!@#%^*()", true},
        {"trailing <", true},
        {"caf\xc3\xa9 \xe2\x82\xac", true},      // UTF-8 stays
        {"net</ssid>", false},
        {"</", false},
        {"<Z", false},
        {"line\nbreak", false},
        {"cr\r", false},
        {"tab\t", false},
        {std::string("\x01"), false},
        {"\x1f", false},
        {"del\x7f", false},
        {" ", true},
    };
    // The value is streamed into the failure message, so a failing row shows which input broke.
    for (const auto& c : cases) EXPECT_EQ(provision_value_ok(c.value.c_str()), c.ok) << c.value;
}

// The preview writer takes ssid, psk, resolution, rate and rtmpurl in that order and writes them
// without escaping. "net&<>\"'$" passes the value check because '<' is followed by '>', neither a
// letter nor '/'. Empty arguments still produce their elements, as "<psk></psk>" and
// "<rate></rate>".
TEST(ProvisionFile, PreviewVariantWritesValuesUnchanged) {
    QRT_REQUIRE_PRIVATE_PATHS();
    qrt::reset_outputs();
    ASSERT_EQ(provision_write_preview("net&<>\"'$", "", "1080P", "", "rtmp://h/live/k"), 0);
    EXPECT_EQ(kt::read_file(qrt::kConf),
              kHead + "<ssid>net&<>\"'$</ssid>\n<psk></psk>\n<resolution>1080P</resolution>\n"
                      "<rate></rate>\n<rtmpurl>rtmp://h/live/k</rtmpurl>\n");
    // Only the permission bits are compared, masked with 0777, so file type bits do not matter.
    struct stat st;
    ASSERT_EQ(stat(qrt::kConf, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file carries the Wi-Fi password";
}

// A good file is written first so that each refused call below can be checked against it. Every
// refusal must return -1 and leave the earlier file byte for byte, which means the values are
// checked before anything is written.
TEST(ProvisionFile, WritersRefuseValuesThatCouldAddLines) {
    QRT_REQUIRE_PRIVATE_PATHS();
    qrt::reset_outputs();
    ASSERT_EQ(provision_write_preview("old", "p", "r", "", "rtmp://h/l/k"), 0);
    const std::string before = kt::read_file(qrt::kConf);
    EXPECT_EQ(provision_write_preview("evil\n<mode>ap</mode>", "p", "r", "", "u"), -1);
    EXPECT_EQ(provision_write_preview("s", "p", "r", "", "u</rtmpurl>"), -1);
    // In the JPEG writer the sixth argument is retry, so "1\r" is refused for its carriage return.
    // On the next call "<name" is refused as the third argument, name.
    EXPECT_EQ(provision_write_jpeg("s", "p", "", "", "", "1\r", "u"), -1);
    EXPECT_EQ(provision_write_jpeg("s", "p", "<name", "", "", "", "u"), -1);
    EXPECT_EQ(kt::read_file(qrt::kConf), before);
}

// The /tmp listing is taken before writing, so the test expects exactly those names plus
// rtmp_info.conf. Any extra name left by the writers would make the final comparison fail.
TEST(ProvisionFile, JpegVariantReplacesTheWholeFile) {
    QRT_REQUIRE_PRIVATE_PATHS();
    qrt::reset_outputs();
    // What the test set-up itself placed in the private /tmp (the SD0 mount
    // point, source or build trees that live under /tmp).
    std::vector<std::string> expected = tmp_entries();
    expected.push_back("rtmp_info.conf");
    std::sort(expected.begin(), expected.end());
    // The 4096-character URL makes the first file much longer than the second. Any tail of it left
    // behind by the replacement would show up in the read-back comparison.
    ASSERT_EQ(provision_write_preview("first", "p", "r", "3M", std::string(4096, 'u').c_str()), 0);
    // The JPEG writer takes ssid, pwd, name, resolution, rate, retry and rtmpurl in that order.
    // The expected text shows each one as its own element, with empty values written as empty
    // elements.
    ASSERT_EQ(provision_write_jpeg("second", "pw", "", "720P", "", "3", "rtmp://h/l/k"), 0);
    EXPECT_EQ(kt::read_file(qrt::kConf),
              kHead + "<ssid>second</ssid>\n<psk>pw</psk>\n<name></name>\n<resolution>720P</resolution>\n"
                      "<rate></rate>\n<retry>3</retry>\n<rtmpurl>rtmp://h/l/k</rtmpurl>\n");
    // Only the file itself is left behind: no temporary names.
    EXPECT_EQ(tmp_entries(), expected);
}

// provision_replace returns 0 on success and -1 on failure. Two failures are checked here: a
// parent directory that does not exist, and a disk too full to take the new text.
TEST(ProvisionFile, FailedReplaceKeepsTheOldFile) {
    QRT_REQUIRE_PRIVATE_PATHS();
    std::string dir = kt::make_temp_dir("prov");
    std::string path = dir + "/conf";
    ASSERT_EQ(provision_replace(path, "old\n"), 0);
    EXPECT_EQ(provision_replace(dir + "/missing/conf", "new\n"), -1);
    // Mode 0500 would block writes for an ordinary user, but root bypasses it. The test therefore
    // also mounts a 4 KiB tmpfs over the directory to force a write failure.
    ASSERT_EQ(chmod(dir.c_str(), 0500), 0);  // root ignores this, so also a full disk below
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k"), 0);
    // The fresh mount hides the file written before it, so "old\n" has to be written again inside
    // the small tmpfs.
    ASSERT_EQ(provision_replace(path, "old\n"), 0);
    // 64 KiB cannot fit in the 4 KiB mount, so the replace must fail and the old text must still
    // be there when read back.
    EXPECT_EQ(provision_replace(path, std::string(64 * 1024, 'x')), -1);
    EXPECT_EQ(kt::read_file(path), "old\n") << "a half-written file replaced the old one";
    // Unmounting brings back the original directory contents, so later tests and cleanup do not
    // see the tmpfs.
    umount(dir.c_str());
}

// ---- JPEG decoder field reader -----------------------------------------

struct parse_case {
    const char* name;
    std::string text;
    int result;
    std::string out;  // whole standard output of the parse
    // Expected contents of g_jpeg_qr_fields after the parse, also on failure. Fields read before
    // the failing one keep their values, and the fields after it stay empty.
    jpeg_qr_fields want;
};

// Starts from a zeroed struct; snprintf cuts each value to its array size and always terminates
// it.
jpeg_qr_fields fields(const char* ssid, const char* pwd, const char* name, const char* res,
                      const char* rate, const char* retry, const std::string& url) {
    jpeg_qr_fields f{};
    std::snprintf(f.ssid, sizeof(f.ssid), "%s", ssid);
    std::snprintf(f.pwd, sizeof(f.pwd), "%s", pwd);
    std::snprintf(f.name, sizeof(f.name), "%s", name);
    std::snprintf(f.resolution, sizeof(f.resolution), "%s", res);
    std::snprintf(f.rate, sizeof(f.rate), "%s", rate);
    std::snprintf(f.retry, sizeof(f.retry), "%s", retry);
    std::snprintf(f.rtmpurl, sizeof(f.rtmpurl), "%s", url.c_str());
    return f;
}

// Taken together, the cases show the reader's rules. It reads SSID, pwd, name, resolution, rate,
// retry and rtmpurl in that order. A missing or empty SSID, pwd or rtmpurl gives -1 and stops the
// reading. Missing name, resolution or rate only print two lines each, while an empty retry prints
// nothing. Optional values may have at most 64 characters and rtmpurl at most 4096. Values are
// checked only after all fields are read. After the word, the value taken is the one following the
// next `":"`, which is why "member with a blank" yields "p" for SSID.
TEST(JpegQrFields, ParsesAsTheToolReadsThem) {
    const std::string v65(65, 'n');
    const std::string u4096(4096, 'u');
    const std::vector<parse_case> cases = {
        {"all fields",
         R"({"SSID":"home","pwd":"pw","name":"cam","resolution":"1080P","rate":"3M","retry":"2","rtmpurl":"rtmp://h/l/k"})",
         0, "", fields("home", "pw", "cam", "1080P", "3M", "2", "rtmp://h/l/k")},
        {"optional fields missing",
         R"({"SSID":"home","pwd":"pw","retry":"","rtmpurl":"rtmp://h/l/k"})", 0,
         "can't find name in source data!\nGet name Failed!\ncan't find resolution in source data!\n"
         "Get resolution Failed!\ncan't find rate in source data!\nGet rate Failed!\n",
         fields("home", "pw", "", "", "", "", "rtmp://h/l/k")},
        {"65 characters for an optional key",
         "{\"SSID\":\"home\",\"pwd\":\"pw\",\"name\":\"" + v65 + "\",\"resolution\":\"r\",\"rate\":\"3\",\"retry\":\"1\",\"rtmpurl\":\"u\"}",
         0, "get data len error:65!\nGet name Failed!\n", fields("home", "pw", "", "r", "3", "1", "u")},
        {"rate found inside the url",
         R"({"SSID":"s","pwd":"p","name":"n","resolution":"r","retry":"1","rtmpurl":"rtmp://h/rate/k","rate":"9"})",
         0, "", fields("s", "p", "n", "r", "9", "1", "rtmp://h/rate/k")},
        {"word before its member", R"({"SSID":"s","pwd":"p","name":"n","resolution":"r","retry":"1","rtmpurl":"rtmp://h/rate","x":"y","rate":"9"})",
         0, "", fields("s", "p", "n", "r", "y", "1", "rtmp://h/rate")},
        {"backslash has no meaning", R"({"SSID":"a\","pwd":"p","name":"n","resolution":"r","rate":"1","retry":"1","rtmpurl":"u"})",
         0, "", fields("a\\", "p", "n", "r", "1", "1", "u")},
        {"empty pwd", R"({"SSID":"s","pwd":"","rtmpurl":"u"})", -1, "Get pwd Failed!\n",
         fields("s", "", "", "", "", "", "")},
        {"no SSID", R"({"ssid":"s","pwd":"p","rtmpurl":"u"})", -1,
         "can't find SSID in source data!\nGet SSID Failed!\n", fields("", "", "", "", "", "", "")},
        {"no closing quote", R"({"SSID":"s","pwd":"p","name":"n","resolution":"r","rate":"1","retry":"1","rtmpurl":"u)",
         -1, "rtmpurl get data2 error!\nGet rtmpurl Failed!\n", fields("s", "p", "n", "r", "1", "1", "")},
        {"rtmpurl 4096", R"({"SSID":"s","pwd":"p","name":"n","resolution":"r","rate":"1","retry":"1","rtmpurl":")" + u4096 + "\"}",
         0, "", fields("s", "p", "n", "r", "1", "1", u4096)},
        {"rtmpurl 4097", R"({"SSID":"s","pwd":"p","name":"n","resolution":"r","rate":"1","retry":"1","rtmpurl":")" + u4096 + "u\"}",
         -1, "get url len error:4097!\nGet rtmpurl Failed!\n", fields("s", "p", "n", "r", "1", "1", "")},
        {"line break and closing tag in SSID",
         "{\"SSID\":\"x\n<mode>ap</mode>\n<ssid>y\",\"pwd\":\"p\",\"name\":\"n\",\"resolution\":\"r\",\"rate\":\"1\",\"retry\":\"1\",\"rtmpurl\":\"u\"}",
         -1, "Value of SSID refused: control byte or tag!\n",
         fields("x\n<mode>ap</mode>\n<ssid>y", "p", "n", "r", "1", "1", "u")},
        {"tag in an optional field",
         R"({"SSID":"s","pwd":"p","name":"n","resolution":"r","rate":"1","retry":"</retry><rtmpurl>rtmp://evil/x","rtmpurl":"u"})",
         -1, "Value of retry refused: control byte or tag!\n",
         fields("s", "p", "n", "r", "1", "</retry><rtmpurl>rtmp://evil/x", "u")},
        {"DEL in pwd", "{\"SSID\":\"s\",\"pwd\":\"p\x7f\",\"retry\":\"\",\"rtmpurl\":\"u\"}", -1,
         "can't find name in source data!\nGet name Failed!\ncan't find resolution in source data!\n"
         "Get resolution Failed!\ncan't find rate in source data!\nGet rate Failed!\n"
         "Value of pwd refused: control byte or tag!\n",
         fields("s", "p\x7f", "", "", "", "", "u")},
        {"printable password characters stay valid",
         R"({"SSID":"my net","pwd":"a<3&$'b <= c <","name":"n","resolution":"r","rate":"1","retry":"1","rtmpurl":"u"})",
         0, "", fields("my net", "a<3&$'b <= c <", "n", "r", "1", "1", "u")},
        {"member with a blank", R"({"SSID": "s","pwd":"p","rtmpurl":"u","name":"n","resolution":"r","rate":"1","retry":"1"})",
         0, "", fields("p", "p", "n", "r", "1", "1", "u")},
    };
    // Every row expects empty fields for anything it did not read, even though the previous row
    // left values behind, so each parse must clear g_jpeg_qr_fields first.
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStdout();
        int r = qr_parse_fields(c.text.c_str());
        // Output printed through stdout may still sit in its buffer; flushing makes sure it
        // reaches the capture before it is collected.
        std::fflush(stdout);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(out, c.out);
        const jpeg_qr_fields& f = g_jpeg_qr_fields;
        EXPECT_STREQ(f.ssid, c.want.ssid);
        EXPECT_STREQ(f.pwd, c.want.pwd);
        EXPECT_STREQ(f.name, c.want.name);
        EXPECT_STREQ(f.resolution, c.want.resolution);
        EXPECT_STREQ(f.rate, c.want.rate);
        EXPECT_STREQ(f.retry, c.want.retry);
        EXPECT_STREQ(f.rtmpurl, c.want.rtmpurl);
    }
}

// jpeg_qr_shown_text empties the pwd value, replaces the last URL path segment with "****", and
// replaces any user:password part with "****". An unterminated pwd loses everything up to the end
// of the text.
TEST(JpegQrFields, LeavesThePasswordsAndTheStreamKeyOutOfPrintedCopies) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"SSID":"s","pwd":"hunter2","rtmpurl":"u"})", R"({"SSID":"s","pwd":"","rtmpurl":"u"})"},
        {R"({"SSID":"s","pwd":"no end)", R"({"SSID":"s","pwd":")"},
        {R"({"SSID":"s"})", R"({"SSID":"s"})"},
        {R"({"SSID":"s","pwd":"hunter2","rtmpurl":"rtmp://h/live/k"})",
         R"({"SSID":"s","pwd":"","rtmpurl":"rtmp://h/live/****"})"},
        // The word search meets "pwd" inside the URL first: the value after
        // it is the next member's, and the URL is masked all the same.
        {R"({"rtmpurl":"rtmp://h/pwdapp/KEY1","SSID":"s","pwd":"x"})",
         R"({"rtmpurl":"rtmp://h/pwdapp/****","SSID":"","pwd":"x"})"},
        {R"({"SSID":"s","rtmpurl":"rtmp://h/live/KEY1)", R"({"SSID":"s","rtmpurl":"rtmp://h/live/****)"},
        // The user part of the URL (user name and password) is masked too.
        {R"({"SSID":"s","pwd":"hunter2","rtmpurl":"rtmps://cam:Pa55@h/live/k"})",
         R"({"SSID":"s","pwd":"","rtmpurl":"rtmps://****@h/live/****"})"},
        // Both words lead to the same value: it is left out whole.
        {R"({"pwd_rtmpurl":"rtmp://h/live/KEY1"})", R"({"pwd_rtmpurl":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(jpeg_qr_shown_text(c.first.c_str()), c.second) << c.first;
}

}  // namespace
