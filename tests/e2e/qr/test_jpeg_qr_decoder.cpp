// jpeg_qr_decoder as a whole program on real JPEG pictures: what it prints,
// the provisioning file, the firmware scripts it runs and its exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qr_pictures.h"
#include "qr_test_env.h"
#include "syscall_trace.h"

namespace {

// Provisioning lines the decoder writes ahead of the fields taken from the code; several expected
// files below start with them.
const std::string kHead =
    "<mode>sta</mode>\n<ipaddress>192.168.31.199</ipaddress>\n<gateway>192.168.31.1</gateway>\n";
// A QR payload with every field the tests look for; the cases that use it expect kFullConf to be
// written and the password and stream key never to be printed.
const std::string kFull =
    R"({"SSID":"homenet","pwd":"hunter22","name":"cam1","resolution":"1080P","rate":"3M","retry":"2","rtmpurl":"rtmp://127.0.0.1/live/key1"})";
// The file expected from kFull: "pwd" becomes <psk>, and each other key becomes a tag of its own
// name in a fixed order.
const std::string kFullConf = kHead +
    "<ssid>homenet</ssid>\n<psk>hunter22</psk>\n<name>cam1</name>\n<resolution>1080P</resolution>\n"
    "<rate>3M</rate>\n<retry>2</retry>\n<rtmpurl>rtmp://127.0.0.1/live/key1</rtmpurl>\n";
// Expected entries of qrt::script_runs(): kOk when a code was taken, kErr for an error report.
// Some cases expect both, in that order.
const std::string kOk = "zbar_ok.sh ";
const std::string kErr = "sendtortos.sh 2";

// Exit status and captured stdout and stderr of one decoder run.
struct run_result {
    int status;
    std::string out, err;
};

class JpegQrDecoder : public testing::Test {
protected:
    // Outputs are reset before each test so that files and script runs left by an earlier test are
    // not counted.
    void SetUp() override {
        QRT_REQUIRE_PRIVATE_PATHS();
        qrt::reset_outputs();
        dir_ = kt::make_temp_dir("jpegqr");
        ASSERT_FALSE(dir_.empty());
    }
    // Removes the pictures and logs each test made. It is skipped when SetUp failed before a
    // directory existed.
    void TearDown() override {
        if (!dir_.empty()) kt::run({"/bin/rm", "-rf", dir_});
    }

public:
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Runs the built decoder in the test's directory with `args`. A run that does not finish in 20
    // s is recorded as a failure, but the result is still returned so the caller's checks report
    // what was seen.
    run_result decode(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kt::build_path("qr/jpeg_decoder/jpeg_qr_decoder")};
        argv.insert(argv.end(), args.begin(), args.end());
        kt::Proc p = kt::spawn(argv, dir_, "decoder");
        EXPECT_TRUE(p.wait(20000));
        return {p.exit_code(), p.out(), p.err()};
    }
    // A colour JPEG of one code; colours and scale vary the picture. (A
    // black-and-white picture would be stored as a grey JPEG, which the
    // decoder refuses.)
    std::string code_jpeg(const std::string& name, const std::string& text, int module,
                          const std::string& fg, const std::string& bg, const std::string& canvas) {
        // The PNG is only an intermediate; the JPEG beside it is what the decoder reads.
        std::string png = path(name + ".png"), jpg = path(name + ".jpg");
        EXPECT_TRUE(qrt::make_code_png(png, text, module, fg, bg));
        // -extent centres the code on a `canvas`-sized area filled with the background colour, and
        // TrueColor keeps the JPEG in colour even for black-on-white codes.
        EXPECT_TRUE(qrt::convert({png, "-background", "#" + bg, "-gravity", "center", "-extent",
                                  canvas, "-type", "TrueColor", "-quality", "92", jpg}));
        return jpg;
    }

    // A small real picture whose frame header is rewritten to claim
    // `width` x `height`: a few hundred bytes that ask for a huge picture.
    std::string claimed_size_jpeg(const std::string& name, unsigned width, unsigned height,
                                  bool progressive) {
        std::string j = path(name + ".jpg");
        // A 64x64 single-colour picture with 1x1 sampling. The frame header is then patched, so
        // the real data stays tiny whatever size is claimed.
        std::vector<std::string> args = {"-size", "64x64", "xc:#806040", "-type", "TrueColor",
                                         "-sampling-factor", "1x1"};
        if (progressive) args.insert(args.end(), {"-interlace", "JPEG"});
        args.push_back(j);
        EXPECT_TRUE(qrt::convert(args));
        std::string bytes = kt::read_file(j);
        // Finds the first frame header of the kind matching `progressive`. The height and width
        // sit 5 and 7 bytes past the marker, so sof + 9 bytes must exist before writing.
        size_t sof = bytes.find(progressive ? "\xFF\xC2" : "\xFF\xC0");
        EXPECT_NE(sof, std::string::npos);
        if (sof != std::string::npos && sof + 9 <= bytes.size()) {
            const unsigned dims[2] = {height, width};  // the frame header holds height first
            for (int i = 0; i < 2; i++) {
                // Big-endian, high byte first. For example, a height of 8001 is written as 0x1F
                // then 0x41.
                bytes[sof + 5 + 2 * i] = static_cast<char>(dims[i] >> 8);
                bytes[sof + 6 + 2 * i] = static_cast<char>(dims[i] & 0xff);
            }
        }
        kt::write_file(j, bytes);
        return j;
    }

protected:
    std::string dir_;
};

// One row of the table-driven test. `make` builds the picture, `status` is the expected exit code,
// `out_has` lists substrings stdout must contain, and `scripts` is the exact script-run list.
struct picture_case {
    const char* name;
    std::function<std::string(JpegQrDecoder&)> make;
    int status;
    std::vector<std::string> out_has;
    std::vector<std::string> scripts;
    std::string conf;  // "" = no file
};

// Every case runs through the same checks: exit status, expected output pieces, exact script runs,
// the provisioning file, and that no secret appears on stdout.
TEST_F(JpegQrDecoder, HandlesEachKindOfPicture) {
    const std::vector<picture_case> cases = {
        {"small colour code",
         [](JpegQrDecoder& t) { return t.code_jpeg("a", kFull, 3, "203070", "F0E8C8", "400x300"); },
         0,
         {"enter zbar!\n", "======jpeg prase time ",
          R"(data = {"SSID":"homenet","pwd":"","name":"cam1")",
          R"("rtmpurl":"rtmp://127.0.0.1/live/****"}, decoded = QR-Code, 64, 64)" "\n",
          "======zbar prase time "},
         {kOk}, kFullConf},
        {"large picture",
         [](JpegQrDecoder& t) { return t.code_jpeg("b", kFull, 12, "000000", "C0D8F0", "2400x1800"); },
         0, {"decoded = QR-Code, 64, 64\n"}, {kOk}, kFullConf},
        {"two codes",
         [](JpegQrDecoder& t) {
             // Two different codes side by side in one picture, so the decoder sees more than one
             // symbol.
             std::string a = t.path("two_a.png"), b = t.path("two_b.png"), j = t.path("two.jpg");
             qrt::make_code_png(a, R"({"SSID":"first","pwd":"p1","rtmpurl":"rtmp://h/l/1"})", 4);
             qrt::make_code_png(b, R"({"SSID":"second","pwd":"p2","rtmpurl":"rtmp://h/l/2"})", 4);
             qrt::convert({a, b, "+append", "-type", "TrueColor", "-quality", "92", j});
             return j;
         },
         0, {"there is more than one data in pic!\n", "Send zbar error msg to rtos!\n"}, {kErr, kOk},
         "two"},
        {"no code",
         [](JpegQrDecoder& t) {
             std::string j = t.path("none.jpg");
             // A plain gradient with no code in it.
             qrt::convert({"-size", "320x240", "gradient:#3050a0-#f0c040", j});
             return j;
         },
         0, {"there is no data in pic!\nSend zbar error msg to rtos!\n"}, {kErr, kOk}, ""},
        {"optional fields missing",
         [](JpegQrDecoder& t) {
             // An empty "retry" and absent name, resolution and rate still produce a file, with
             // empty tags for the missing fields.
             return t.code_jpeg("c", R"({"SSID":"s","pwd":"p","retry":"","rtmpurl":"rtmp://h/l/k"})", 4,
                                "000000", "FFFFFF", "300x300");
         },
         0, {"Get name Failed!\n", "Get resolution Failed!\n", "Get rate Failed!\n"}, {kOk},
         kHead + "<ssid>s</ssid>\n<psk>p</psk>\n<name></name>\n<resolution></resolution>\n<rate></rate>\n"
                 "<retry></retry>\n<rtmpurl>rtmp://h/l/k</rtmpurl>\n"},
        {"empty pwd",
         [](JpegQrDecoder& t) {
             // An empty password is a parse failure: no file is written, and only the error script
             // runs.
             return t.code_jpeg("d", R"({"SSID":"s","pwd":"","rtmpurl":"rtmp://h/l/k"})", 4, "000000",
                                "FFFFFF", "300x300");
         },
         0, {"Get pwd Failed!\nPrase data Failed!\nSend zbar error msg to rtos!\n"}, {kErr}, ""},
        {"code that would add lines to the file",
         [](JpegQrDecoder& t) {
             // A newline and a tag inside the SSID value must be refused rather than written into
             // the line-based file.
             return t.code_jpeg("lines", "{\"SSID\":\"x\n<mode>ap</mode>\n<ssid>evil\",\"pwd\":\"hunter22\","
                                "\"rtmpurl\":\"rtmp://127.0.0.1/live/key1\"}",
                                4, "000000", "FFFFFF", "300x300");
         },
         0, {"Value of SSID refused: control byte or tag!\nPrase data Failed!\nSend zbar error msg to rtos!\n"},
         {kErr}, ""},
        {"password with quotes, '<', '&' and '$'",
         [](JpegQrDecoder& t) {
             // These characters are expected verbatim inside <psk>, with no escaping.
             return t.code_jpeg("chars", R"({"SSID":"my net","pwd":"a<3&$'b <= c <","retry":"","rtmpurl":"rtmp://h/l/k"})",
                                4, "000000", "FFFFFF", "300x300");
         },
         0, {"decoded = QR-Code, 64, 64\n"}, {kOk},
         kHead + "<ssid>my net</ssid>\n<psk>a<3&$'b <= c <</psk>\n<name></name>\n<resolution></resolution>\n"
                 "<rate></rate>\n<retry></retry>\n<rtmpurl>rtmp://h/l/k</rtmpurl>\n"},
        {"corrupt file",
         [](JpegQrDecoder& t) {
             std::string j = t.path("corrupt.jpg");
             // Bytes that do not form a JPEG; the check further down expects libjpeg's own error
             // text on stderr.
             kt::write_file(j, std::string("\x89PNG not a jpeg at all") + std::string(500, '\x13'));
             return j;
         },
         255, {"enter zbar!\ndecode jpg failed!\nSend zbar error msg to rtos!\n"}, {kErr}, ""},
        {"grey JPEG cannot be delivered in YCbCr",
         [](JpegQrDecoder& t) {
             std::string png = t.path("g.png"), j = t.path("g.jpg");
             qrt::make_code_png(png, kFull, 4);
             // A greyscale JPEG, which the decoder refuses because it needs colour output.
             qrt::convert({png, "-colorspace", "Gray", "-type", "Grayscale", j});
             return j;
         },
         255, {"decode jpg failed!\n"}, {kErr}, ""},
        // Headers claiming more pixels than any camera takes are refused
        // before anything is allocated (unbounded, 30000 x 30000 took 880 MB
        // and 20 s); the limit is 64 MP.
        {"header claiming 65500 x 65500 pixels",
         [](JpegQrDecoder& t) { return t.claimed_size_jpeg("huge", 65500, 65500, false); }, 255,
         {"picture of 65500 x 65500 pixels refused: more than 64000000 pixels\n"
          "decode jpg failed!\nSend zbar error msg to rtos!\n"},
         {kErr}, ""},
        {"header claiming 30000 x 30000 pixels",
         [](JpegQrDecoder& t) { return t.claimed_size_jpeg("big", 30000, 30000, false); }, 255,
         {"picture of 30000 x 30000 pixels refused: more than 64000000 pixels\ndecode jpg failed!\n"},
         {kErr}, ""},
        {"header claiming one row more than 64 MP",
         [](JpegQrDecoder& t) { return t.claimed_size_jpeg("edge", 8000, 8001, false); }, 255,
         {"picture of 8000 x 8001 pixels refused: more than 64000000 pixels\n"}, {kErr}, ""},
        // Under the pixel limit, but a progressive picture of that size needs
        // whole-picture buffers of about 290 MB inside libjpeg: its memory cap
        // fails the decoding instead.
        {"progressive header claiming 7000 x 7000 pixels",
         [](JpegQrDecoder& t) { return t.claimed_size_jpeg("prog", 7000, 7000, true); }, 255,
         {"enter zbar!\ndecode jpg failed!\nSend zbar error msg to rtos!\n"}, {kErr}, ""},
    };
    // Outputs are reset per case so that each case's script runs and file are judged alone.
    for (const picture_case& c : cases) {
        SCOPED_TRACE(c.name);
        qrt::reset_outputs();
        std::string jpg = c.make(*this);
        auto started = std::chrono::steady_clock::now();
        // The extra argument checks that arguments after the picture path are ignored.
        run_result r = decode({jpg, "ignored-extra-argument"});
        // No picture, however large it claims to be, keeps the tool long.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string& s : c.out_has) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n---\n" << r.out;
        EXPECT_EQ(qrt::script_runs(), c.scripts);
        std::string conf = kt::read_file(qrt::kConf);
        // "two" is a marker in the table, not an expected file: either code's SSID is accepted.
        if (c.conf == "two") {
            // Written once per code; the second one in zbar's order wins.
            EXPECT_TRUE(conf.find("<ssid>first</ssid>") != std::string::npos ||
                        conf.find("<ssid>second</ssid>") != std::string::npos)
                << conf;
        } else {
            EXPECT_EQ(conf, c.conf);
        }
        // Applies to every case. Only pictures built from kFull contain these strings, so for the
        // others the check is trivially met.
        EXPECT_EQ(r.out.find("hunter22"), std::string::npos) << "password printed";
        EXPECT_EQ(r.out.find("/live/key1"), std::string::npos) << "stream key printed";
        // Only the corrupt-file case checks stderr, because there the failure text comes from
        // libjpeg rather than the tool.
        if (c.status == 255 && std::string(c.name) == "corrupt file") {
            EXPECT_NE(r.err.find("Not a JPEG file"), std::string::npos) << "libjpeg's own message: " << r.err;
        }
    }
}

// The firmware scripts run by the tool get neither a descriptor the tool
// inherited nor the right to dump core.
TEST_F(JpegQrDecoder, ScriptsInheritNoDescriptorAndNoCoreLimit) {
    // The installed zbar_ok.sh is extended to record its own open descriptors and core-size limit
    // into `seen`, then put back after the run.
    const std::string script = std::string(qrt::kScriptDir) + "/zbar_ok.sh";
    const std::string stand_in = kt::read_file(script);
    const std::string seen = path("script_saw");
    ASSERT_TRUE(kt::write_file(script, stand_in + "ls -l /proc/$$/fd > " + seen + "\nulimit -c >> " + seen + "\n"));
    const std::string marker = path("inherited_marker");
    ASSERT_TRUE(kt::write_file(marker, ""));
    int fd = open(marker.c_str(), O_RDONLY);  // no close-on-exec: the tool inherits it
    ASSERT_GE(fd, 0);
    // The marker descriptor stays open across the spawn, so any descriptor the tool leaks to its
    // scripts would show the marker path in the listing.
    run_result r = decode({code_jpeg("fds", kFull, 4, "000000", "FFFFFF", "300x300")});
    close(fd);
    kt::write_file(script, stand_in);
    EXPECT_EQ(r.status, 0) << r.out;
    std::string saw = kt::read_file(seen);
    ASSERT_NE(saw, "") << "zbar_ok.sh did not run";
    EXPECT_EQ(saw.find(marker), std::string::npos) << saw;
    // ulimit -c prints its value on a line of its own after the descriptor listing; a line holding
    // just 0 means core dumps are off.
    EXPECT_NE(saw.find("\n0\n"), std::string::npos) << "core limit: " << saw;
}

// A copy left by a write that was interrupted (it holds a Wi-Fi password) is
// removed at start-up; one that a writer running right now may still rename
// is not. The new file's rename is followed by a sync of /tmp, so that a
// power cut cannot undo it.
TEST_F(JpegQrDecoder, StaleCopiesGoAndTheRenameIsSynced) {
    // Two leftover copies named after the provisioning file. Only `stale` is backdated by an hour,
    // so only it counts as abandoned; `fresh` keeps a current modification time.
    const std::string stale = std::string(qrt::kConf) + ".a1B2c3", fresh = std::string(qrt::kConf) + ".Z9y8X7";
    ASSERT_TRUE(kt::write_file(stale, "<psk>old secret</psk>\n"));
    ASSERT_TRUE(kt::write_file(fresh, "in progress\n"));
    const timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), hour_ago, 0), 0);
    const std::string trace = path("trace.log");
    std::vector<std::string> argv =
        kt::traced({kt::build_path("qr/jpeg_decoder/jpeg_qr_decoder"), code_jpeg("sync", kFull, 4, "000000", "FFFFFF", "300x300")},
                   trace);
    // The decoder runs under a syscall tracer writing to `trace`, so the order of the rename and
    // the directory sync can be checked afterwards.
    kt::Proc p = kt::spawn(argv, dir_, "traced", {kt::asan_options_for_trace()});
    ASSERT_TRUE(p.wait(20000));
    EXPECT_EQ(p.exit_code(), 0) << p.out() << p.err();
    EXPECT_EQ(kt::read_file(qrt::kConf), kFullConf);
    EXPECT_FALSE(kt::file_exists(stale));
    EXPECT_TRUE(kt::file_exists(fresh));
    // Passes only if the trace shows the rename onto qrt::kConf followed by a sync of its
    // directory.
    EXPECT_TRUE(kt::rename_then_folder_sync(kt::read_file(trace), qrt::kConf)) << kt::read_file(trace);
    unlink(fresh.c_str());
}

// Both failures exit with status 255, run only the error script, and leave no provisioning file.
TEST_F(JpegQrDecoder, MissingArgumentOrUnreadablePath) {
    run_result none = decode({});
    EXPECT_EQ(none.status, 255);
    EXPECT_EQ(none.out, "param error!\nSend zbar error msg to rtos!\n");
    EXPECT_EQ(qrt::script_runs(), std::vector<std::string>{kErr});

    qrt::reset_outputs();
    run_result missing = decode({path("nowhere.jpg")});
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.out, "enter zbar!\nCan't open " + path("nowhere.jpg") +
                               "\ndecode jpg failed!\nSend zbar error msg to rtos!\n");
    EXPECT_EQ(qrt::script_runs(), std::vector<std::string>{kErr});
    EXPECT_FALSE(kt::file_exists(qrt::kConf));
}

}  // namespace
