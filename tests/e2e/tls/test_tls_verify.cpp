// The TLS client of the FFmpeg libraries the programs load (tls:// is what
// rtmps:// runs over): with tls_verify=1 and ca_file it accepts the server
// only when the certificate comes from that CA and names the host asked for
// (an address for a numeric host, a DNS name otherwise). The server is
// openssl s_server -www on 127.0.0.1 (it answers an HTTP GET with a status
// page); the certificates are made here with openssl.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "netns.h"
#include "rtmp_server.h"
#include "test_support.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace {

using namespace kt;

std::string g_dir;

// openssl with `args`; fails the test with its output when it fails.
void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{find_program("openssl")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(run(argv, &out, 60000), 0) << out;
}

// A key and a certificate NAME.pem/NAME.key with subjectAltName `san`,
// signed by the CA `ca` ("" for self-signed).
void make_cert(const std::string& name, const std::string& san, const std::string& ca) {
    const std::string key = g_dir + "/" + name + ".key", pem = g_dir + "/" + name + ".pem";
    if (ca.empty()) {
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", pem, "-days", "2",
                 "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san});
        return;
    }
    const std::string csr = g_dir + "/" + name + ".csr", ext = g_dir + "/" + name + ".ext";
    ASSERT_TRUE(write_file(ext, "subjectAltName=" + san + "\n"));
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + name});
    openssl({"x509", "-req", "-in", csr, "-CA", g_dir + "/" + ca + ".pem", "-CAkey", g_dir + "/" + ca + ".key",
             "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext});
}

class TlsVerify : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = make_temp_dir("tls_verify");
        make_cert("ca", "DNS:kivo-test-ca", "");
        make_cert("ip_cert", "IP:127.0.0.1", "ca");
        make_cert("name_cert", "DNS:localhost", "ca");
        make_cert("other_cert", "DNS:other.example,IP:127.0.0.2", "ca");
        make_cert("stranger", "IP:127.0.0.1,DNS:localhost", "");  // right names, unknown CA
        avformat_network_init();
    }
    static void TearDownTestSuite() { avformat_network_deinit(); }

    // openssl s_server -www on 127.0.0.1 presenting NAME.pem; waits until it
    // listens.
    void start_server(const std::string& cert) {
        port_ = free_tcp_port();
        server_ = spawn({find_program("openssl"), "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                         g_dir + "/" + cert + ".pem", "-key", g_dir + "/" + cert + ".key", "-www"},
                        g_dir, "s_server_" + std::to_string(++servers_));
        ASSERT_TRUE(wait_until([&] { return server_.out().find("ACCEPT") != std::string::npos; }, 10000))
            << server_.err();
    }
    void TearDown() override { server_.stop(); }

    // avio_open2 of tls://HOST:PORT with the protocol options `options`, as
    // the RTMPS output hands them down (the TLS handshake runs inside it),
    // then a GET through the connection; `reply` gets the answer's first
    // bytes.
    int open_tls(const std::string& host, const std::vector<std::pair<std::string, std::string>>& options,
                 std::string* reply, std::string* log) {
        const std::string url = "tls://" + host + ":" + std::to_string(port_);
        AVDictionary* opts = nullptr;
        for (const auto& o : options) av_dict_set(&opts, o.first.c_str(), o.second.c_str(), 0);
        AVIOContext* pb = nullptr;
        int ret = avio_open2(&pb, url.c_str(), AVIO_FLAG_READ_WRITE, nullptr, &opts);
        av_dict_free(&opts);
        if (ret >= 0) {
            const char get[] = "GET / HTTP/1.0\r\n\r\n";
            avio_write(pb, reinterpret_cast<const unsigned char*>(get), sizeof(get) - 1);
            avio_flush(pb);
            unsigned char buf[64] = {};
            int n = avio_read_partial(pb, buf, sizeof(buf));
            if (n > 0) reply->assign(reinterpret_cast<char*>(buf), n);
            avio_closep(&pb);
        }
        char err[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(ret, err, sizeof(err));
        *log = url + " -> " + std::to_string(ret) + " (" + err + ")";
        return ret;
    }

    int port_ = 0;
    int servers_ = 0;
    Proc server_;
};

struct Case {
    const char* what;
    const char* cert;  // the server's certificate
    const char* host;  // the host the client asks for
    bool verify;
    bool accepted;
};

TEST_F(TlsVerify, AcceptsOnlyACertificateOfTheCaForTheHostAskedFor) {
    if (find_program("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
    const Case cases[] = {
        {"address in the certificate", "ip_cert", "127.0.0.1", true, true},
        {"name in the certificate", "name_cert", "localhost", true, true},
        {"certificate for another name and address", "other_cert", "127.0.0.1", true, false},
        {"certificate for another name, asked by name", "other_cert", "localhost", true, false},
        {"certificate with the address only, asked by name", "ip_cert", "localhost", true, false},
        {"certificate with the name only, asked by address", "name_cert", "127.0.0.1", true, false},
        {"right names, unknown CA", "stranger", "127.0.0.1", true, false},
        // Without verification the same servers are reached: a refusal
        // above is the check, not a broken server.
        {"another name, verification off", "other_cert", "127.0.0.1", false, true},
        {"unknown CA, verification off", "stranger", "localhost", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_server(c.cert);
        if (HasFatalFailure()) return;
        std::vector<std::pair<std::string, std::string>> options{{"tls_verify", c.verify ? "1" : "0"}};
        if (c.verify) options.push_back({"ca_file", g_dir + "/ca.pem"});
        std::string reply, log;
        int ret = open_tls(c.host, options, &reply, &log);
        if (c.accepted) {
            EXPECT_GE(ret, 0) << log << "\n" << server_.out() << server_.err();
            EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 ok") << log;
        } else {
            EXPECT_LT(ret, 0) << log;
            EXPECT_EQ(reply, "");
        }
        server_.stop();
    }
}

}  // namespace
