// preview_qr_scanner against a real rtos_sim: frames placed in the shared
// memory file, the RPC service called back, status codes recorded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proc_inspect.h"
#include "qr_pictures.h"
#include "qr_test_env.h"

namespace {

// Usage text expected on stderr for a bad option. StartUpErrors replaces the first "SCANNER" in an
// expected message with scanner_bin(), so this is matched against the usage line as the scanner
// prints it with its own path.
const std::string kUsage =
    "Usage: SCANNER [Options]\r\nOptions:\r\n\t-d: run as background daemon\r\n"
    "\t-v: enable more debug message\r\n\t-i [us]: interval (in us) to do frame processing\r\n";

// Substring test used for all log and state checks; an empty part always matches, since find("")
// returns 0.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets its own temp directory and a fresh key table, then starts the simulator and the
// scanner itself. TearDown stops the scanner only if one was spawned, then the simulator, then
// removes the directory.
class PreviewQrScanner : public testing::Test {
protected:
    void SetUp() override {
        QRT_REQUIRE_PRIVATE_PATHS();
        qrt::reset_outputs();
        dir_ = kt::make_temp_dir("preview");
        ASSERT_FALSE(dir_.empty());
        std::string out;
        // Writes a new key table to keys(). signed_code signs with this same file and env() hands
        // it to the scanner as QR_KEY_TABLE, so codes made here verify there; a script failure
        // ends SetUp and shows the script output.
        ASSERT_EQ(kt::run({"/usr/bin/python3", kt::source_path("scripts/make_qr_code.py"),
                           "--new-key-table", keys()},
                          &out),
                  0)
            << out;
    }
    void TearDown() override {
        if (scanner_.pid > 0) scanner_.stop(2000);
        sim_.stop();
        // The guard skips removal when make_temp_dir returned an empty path.
        if (!dir_.empty()) kt::run({"/bin/rm", "-rf", dir_});
    }
    std::string keys() const { return dir_ + "/keys.bin"; }
    std::string path(const std::string& n) const { return dir_ + "/" + n; }
    std::string scanner_bin() const { return kt::build_path("qr/preview_scanner/preview_qr_scanner"); }

    // The simulator is always given the physmem file in dir_. env() passes the same path to the
    // scanner as KIVO_MEM_DEVICE, so both work on one memory file; extra options follow it.
    void start_sim(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> opts = {"--mem-file", path("physmem")};
        opts.insert(opts.end(), extra.begin(), extra.end());
        ASSERT_TRUE(sim_.start(dir_, opts));
    }
    // StartUpErrors overrides entries here by their "NAME=" prefix, so each variable must stay a
    // separate entry.
    std::vector<std::string> env() const {
        return {sim_.env(), "KIVO_MEM_DEVICE=" + path("physmem"), "QR_KEY_TABLE=" + keys()};
    }
    void start_scanner(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {scanner_bin()};
        argv.insert(argv.end(), args.begin(), args.end());
        scanner_ = kt::spawn(argv, dir_, "scanner", env());
    }
    bool wait_err(const std::string& part, int ms = 8000) {
        return kt::wait_until([&] { return has(scanner_.err(), part); }, ms);
    }
    // Compares the whole list of status codes the simulator heard, so one extra or missing code
    // keeps it false until the timeout.
    bool wait_codes(const std::vector<int>& want, int ms = 8000) {
        return kt::wait_until([&] { return sim_.codes() == want; }, ms);
    }
    // The key index defaults to 17. Trailing newlines from the script are stripped, so the QR text
    // ends at the payload. A failed run is only an EXPECT, and the test goes on with whatever was
    // printed.
    std::string signed_code(const std::string& ssid, int ak = 17) {
        std::string out;
        EXPECT_EQ(kt::run({"/usr/bin/python3", kt::source_path("scripts/make_qr_code.py"),
                           "--key-table", keys(), "--ak", std::to_string(ak), "--ssid", ssid, "--pwd",
                           "wifi-pass", "--res", "720P", "--rate", "2M", "--url",
                           "rtmp://127.0.0.1/live/" + ssid},
                          &out),
                  0);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string code_png(const std::string& name, const std::string& text) {
        std::string p = path(name);
        EXPECT_TRUE(qrt::make_code_png(p, text, 3));
        return p;
    }
    // An ASSERT failure here ends the calling test, since the frames that follow would be
    // meaningless.
    void show(const std::string& picture) {
        std::string out;
        ASSERT_EQ(sim_.ctl({"preview", picture}, &out), 0) << out;
    }
    // Returns the text whatever ctl's status is; tests look for fields such as "enabled=0" in it.
    std::string state() {
        std::string out;
        sim_.ctl({"preview-state"}, &out);
        return out;
    }

    std::string dir_;
    kt::RtosSim sim_;
    kt::Proc scanner_;
};

TEST_F(PreviewQrScanner, PassesOverBadFramesAcceptsOneSignedCodeAndQuitsOnRequest) {
    start_sim();
    start_scanner();
    // Code 11 is heard once the scanner is up. The stdout line shows the share address rounded
    // down to a 4K boundary: 0x80000800 becomes 0x80000000.
    ASSERT_TRUE(wait_codes({11})) << scanner_.err();
    EXPECT_TRUE(has(scanner_.out(),
                    "main: ShareInfo addr is not aligned to 4K (0x80000800 to 0x80000000)!!"
                    "ShareInfoPhyAddr=0x80000800, ShareInfo=0x20000800, b_addr=0x80000000\r\n"))
        << scanner_.out();

    // Signed with another key than the one named: refused.
    std::string wrong = signed_code("wrongkey", 3);
    // Swaps the named key from 3 to 4 so the signature no longer matches. The 8 is the length of
    // "\"ak\":\"3\""; if that text were absent, find gives npos and replace throws.
    wrong.replace(wrong.find("\"ak\":\"3\""), 8, "\"ak\":\"4\"");
    show(code_png("wrong.png", wrong));
    ASSERT_TRUE(wait_err("@QR check Failed!\n")) << scanner_.err();

    // Two valid codes in one frame: both written, the frame is refused.
    std::string a = code_png("a.png", signed_code("first")), b = code_png("b.png", signed_code("second"));
    // "+append" joins the two pictures side by side, so one frame holds two codes.
    ASSERT_TRUE(qrt::convert({a, b, "+append", path("two.png")}));
    show(path("two.png"));
    ASSERT_TRUE(wait_err("there is more than one data in pic!\n")) << scanner_.err();
    std::string conf = kt::read_file(qrt::kConf);
    // Either ssid may have been written last, so both are accepted.
    EXPECT_TRUE(has(conf, "<ssid>first</ssid>") || has(conf, "<ssid>second</ssid>")) << conf;

    ASSERT_TRUE(qrt::convert({"-size", "240x180", "gradient:#202020-#e0e0e0", path("none.png")}));
    show(path("none.png"));
    ASSERT_TRUE(wait_err("there is no data in pic!\n")) << scanner_.err();
    // Refused frames report nothing: the list is still just the startup 11.
    EXPECT_EQ(sim_.codes(), std::vector<int>{11}) << "a refused frame was reported";

    show(code_png("good.png", signed_code("homenet")));
    ASSERT_TRUE(wait_codes({11, 1})) << scanner_.err();
    EXPECT_TRUE(has(scanner_.err(), "@@@qr scan ok\r\n"));
    // Accepted code 1 writes the whole file: fixed mode, address and gateway lines, then the five
    // scanned fields, 8 lines in all.
    EXPECT_EQ(kt::read_file(qrt::kConf),
              "<mode>sta</mode>\n<ipaddress>192.168.31.199</ipaddress>\n<gateway>192.168.31.1</gateway>\n"
              "<ssid>homenet</ssid>\n<psk>wifi-pass</psk>\n<resolution>720P</resolution>\n"
              "<rate>2M</rate>\n<rtmpurl>rtmp://127.0.0.1/live/homenet</rtmpurl>\n");

    // After success no more frames are scanned.
    size_t passes = kt::split_lines(scanner_.out()).size();
    show(path("none.png"));
    usleep(200000);
    EXPECT_EQ(kt::split_lines(scanner_.out()).size(), passes);

    std::string out;
    EXPECT_EQ(sim_.ctl({"svc-echo", "hello there"}, &out), 0) << out;
    EXPECT_TRUE(wait_err("<<<service echo: [hello there]>>>\n"));
    // 1 + 2 returns sum=3 with length 4 and status 0. The scanner then exits 0, logging "quit2",
    // and reports 12.
    EXPECT_EQ(sim_.ctl({"svc-sum", "1", "2"}, &out), 0) << out;
    EXPECT_EQ(out, "result=0 status=0 mode=0 length=4 sum=3\n");
    ASSERT_TRUE(scanner_.wait(5000));
    EXPECT_EQ(scanner_.exit_code(), 0);
    EXPECT_TRUE(has(scanner_.err(), "sum is 3\n@@@qr scan quit2\r\n")) << scanner_.err();
    EXPECT_EQ(sim_.codes(), (std::vector<int>{11, 1, 12}));
    // Two enable calls were seen and sharing ends disabled, with every service unregistered.
    EXPECT_TRUE(has(state(), "enabled=0 enable_calls=2")) << state();
    EXPECT_TRUE(has(state(), "services=0")) << state();
    const std::string all = scanner_.out() + scanner_.err();
    // Secrets from the code must not reach stdout or stderr; the stream key appears only masked as
    // "****".
    EXPECT_FALSE(has(all, "wifi-pass")) << "password reached the log";
    EXPECT_FALSE(has(all, "/live/homenet")) << "stream key reached the log";
    EXPECT_TRUE(has(all, "\"url\":\"rtmp://127.0.0.1/live/****\"")) << all;
    EXPECT_TRUE(has(all, "&url=rtmp://127.0.0.1/live/****, length = ")) << all;
}

// A signed code whose ssid holds a line break and tags would give the
// provisioning file a second <mode> and another network: it is refused like
// any other code, and a clean code after it is still accepted.
TEST_F(PreviewQrScanner, SignedCodeThatWouldAddLinesIsRefused) {
    start_sim();
    start_scanner();
    ASSERT_TRUE(wait_codes({11})) << scanner_.err();
    // The ssid carries a newline and tags that would add lines to the provisioning file.
    show(code_png("lines.png", signed_code("x\n<mode>ap</mode>\n<ssid>evil")));
    ASSERT_TRUE(wait_err("@Value of ssid refused: control byte or tag!\n")) << scanner_.err();
    EXPECT_FALSE(kt::file_exists(qrt::kConf));
    EXPECT_EQ(sim_.codes(), std::vector<int>{11});

    show(code_png("good.png", signed_code("homenet")));
    ASSERT_TRUE(wait_codes({11, 1})) << scanner_.err();
    std::string conf = kt::read_file(qrt::kConf);
    // Eight lines, the same as a clean file, so nothing from the refused code was merged in.
    EXPECT_EQ(kt::split_lines(conf).size(), 8u) << conf;
    EXPECT_TRUE(has(conf, "<ssid>homenet</ssid>\n")) << conf;
    EXPECT_FALSE(has(scanner_.out() + scanner_.err(), "wifi-pass")) << "password reached the log";
}

// The daemon holds the HMAC keys: no core dump, and nothing it inherited or
// opened passes to a child.
TEST_F(PreviewQrScanner, HoldsNoInheritableDescriptorAndNoCoreLimit) {
    start_sim();
    const std::string marker = path("inherited_marker");
    ASSERT_TRUE(kt::write_file(marker, ""));
    // Opened without O_CLOEXEC before the spawn, so the scanner starts with a copy. Closing it
    // here at 188 leaves that copy open in the scanner.
    int fd = open(marker.c_str(), O_RDONLY);  // no close-on-exec: the daemon inherits it
    ASSERT_GE(fd, 0);
    start_scanner();
    close(fd);
    ASSERT_TRUE(wait_codes({11})) << scanner_.err();
    // The scanner must have closed or marked close-on-exec every descriptor, and set its core
    // limit to 0.
    EXPECT_EQ(kt::inheritable_fds(scanner_.pid), std::vector<std::string>{});
    EXPECT_EQ(kt::core_limit(scanner_.pid), "0");
}

TEST_F(PreviewQrScanner, SumOutOfRangeStillEndsTheSearch) {
    start_sim();
    start_scanner({"-i", "50000"});
    ASSERT_TRUE(wait_codes({11}));
    EXPECT_TRUE(has(scanner_.out(), "Set interval as 50000. (50000)\n"));
    std::string out;
    // 300 + 4 is refused: ctl exits 5, status 2, with no sum. The scanner still quits, with the
    // plain "quit" message, and reports 12.
    EXPECT_EQ(sim_.ctl({"svc-sum", "300", "4"}, &out), 5) << out;
    EXPECT_EQ(out, "result=0 status=2 mode=0 length=0\n");
    ASSERT_TRUE(scanner_.wait(5000));
    EXPECT_EQ(scanner_.exit_code(), 0);
    EXPECT_TRUE(has(scanner_.err(), "@@@qr scan quit\r\n"));
    EXPECT_FALSE(has(scanner_.err(), "sum is"));
    EXPECT_EQ(sim_.codes(), (std::vector<int>{11, 12}));
}

// The RTOS may send any two 32-bit numbers: their sum is taken as a 32-bit
// word (under the sanitizers an overflowing add would end the daemon).
TEST_F(PreviewQrScanner, LargeNegativeSumWrapsAndEndsTheSearch) {
    start_sim();
    start_scanner();
    ASSERT_TRUE(wait_codes({11}));
    std::string out;
    // INT32_MIN + -1 taken as a 32-bit word: 0x80000000 + 0xFFFFFFFF gives 0x7FFFFFFF, which is
    // 2147483647.
    EXPECT_EQ(sim_.ctl({"svc-sum", "-2147483648", "-1"}, &out), 0) << out;
    EXPECT_EQ(out, "result=0 status=0 mode=0 length=4 sum=2147483647\n");
    ASSERT_TRUE(scanner_.wait(5000));
    EXPECT_EQ(scanner_.exit_code(), 0) << scanner_.err();
    EXPECT_TRUE(has(scanner_.err(), "sum is 2147483647\n")) << scanner_.err();
    EXPECT_EQ(sim_.codes(), (std::vector<int>{11, 12}));
}

TEST_F(PreviewQrScanner, SignalEndsItWithCleanup) {
    start_sim();
    start_scanner();
    ASSERT_TRUE(wait_codes({11}));
    // A code whose JSON holds only an ssid fails at parsing, before any signature check.
    show(code_png("wrong.png", "{\"ssid\":\"x\"}"));
    ASSERT_TRUE(wait_err("@Prase data Failed!\n"));
    // SIGTERM (15) still runs the cleanup: exit 0, code 12, sharing disabled, services removed.
    scanner_.signal(SIGTERM);
    ASSERT_TRUE(scanner_.wait(5000));
    EXPECT_EQ(scanner_.exit_code(), 0);
    EXPECT_TRUE(has(scanner_.out(), "share_preview: Got signal 15, program exits!\r\n")) << scanner_.out();
    EXPECT_EQ(sim_.codes(), (std::vector<int>{11, 12}));
    EXPECT_TRUE(has(state(), "enabled=0")) << state();
    EXPECT_TRUE(has(state(), "services=0")) << state();
}

TEST_F(PreviewQrScanner, SharingDisabledByTheRtos) {
    // With sharing off, the scanner makes one enable call, exits 0 and still reports 12.
    start_sim({"--preview-sharing", "off"});
    start_scanner();
    ASSERT_TRUE(scanner_.wait(5000));
    EXPECT_EQ(scanner_.exit_code(), 0);
    EXPECT_EQ(scanner_.err(), "RTOS Did not enable the SharePreview service! Please check it! 0\n");
    EXPECT_TRUE(wait_codes({12})) << "the clean-up still reports the exit";
    EXPECT_TRUE(has(state(), "enabled=0 enable_calls=1")) << state();
}

TEST_F(PreviewQrScanner, StartUpErrors) {
    start_sim();
    struct bad_start {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string err_has;
        std::vector<int> codes;  // what the RTOS hears from this start
    };
    // Shared tail of the message for a missing key table.
    const std::string no_keys = "; no code can be checked without it, exiting\n";
    const std::vector<bad_start> cases = {
        {"unknown option", {"-x"}, {}, 1, kUsage, {}},
        {"interval without value", {"-i"}, {}, 1, "\t-i [us]: interval", {}},
        {"no key table", {}, {"QR_KEY_TABLE=" + path("absent.bin")}, 255,
         "share_preview: cannot open key table " + path("absent.bin") + ": No such file or directory" + no_keys,
         {12}},
        {"short key table", {}, {"QR_KEY_TABLE=" + path("short.bin")}, 255,
         "share_preview: key table " + path("short.bin") + " is too short: 100 bytes, need 20480" , {12}},
        {"memory device cannot be opened", {}, {"KIVO_MEM_DEVICE=" + path("nodev")}, 255,
         "Fail to open /dev/mem", {12}},
    };
    // 100 bytes, well short of the 20480 the scanner demands.
    kt::write_file(path("short.bin"), std::string(100, 'k'));
    for (const bad_start& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {scanner_bin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> e = env();
        // Each override replaces the entry with the same "NAME=" prefix; a name not already
        // present is not added.
        for (const std::string& over : c.env) {  // replace the entry of the same name
            std::string name = over.substr(0, over.find('=') + 1);
            for (std::string& have : e)
                if (have.compare(0, name.size(), name) == 0) have = over;
        }
        // Codes heard before this start, so only the ones this case produces are compared.
        const size_t heard = sim_.codes().size();
        kt::Proc p = kt::spawn(argv, dir_, "bad", e);
        ASSERT_TRUE(p.wait(5000));
        EXPECT_EQ(p.exit_code(), c.status);
        // A code that arrives late is seen by the next case's count.
        kt::wait_until([&] { return sim_.codes().size() >= heard + c.codes.size(); }, 3000);
        std::vector<int> codes = sim_.codes();
        // min() keeps the slice start inside the list even if it shrank.
        EXPECT_EQ(std::vector<int>(codes.begin() + static_cast<long>(std::min(heard, codes.size())), codes.end()),
                  c.codes);
        std::string err = p.err();
        std::string want = c.err_has;
        size_t at = want.find("SCANNER");
        // 7 is the length of "SCANNER".
        if (at != std::string::npos) want.replace(at, 7, scanner_bin());
        EXPECT_TRUE(has(err, want)) << err;
    }
}

}  // namespace
