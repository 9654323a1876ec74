#include "rtmp_auth_peer.h"

#include "rtmp_ingest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

namespace kt {

namespace {

constexpr size_t kHandshakeSize = 1536;
constexpr size_t kKeepBytes = 256 * 1024;
constexpr size_t kOutChunk = 128;  // the chunk size every RTMP peer starts with
const char kSalt[] = "s4lt";
const char kOpaque[] = "0paque";

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

std::string base64(const unsigned char* data, size_t len) {
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(len));
    out.resize(n > 0 ? n : 0);
    return out;
}

std::string md5_base64(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
    return base64(md, len);
}

// The value of `name` in a query ("a=1&b=2"), "" when absent.
std::string query_value(const std::string& query, const std::string& name) {
    size_t at = 0;
    while (at < query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        std::string part = query.substr(at, end - at);
        if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

// ---- AMF0 -----------------------------------------------------------------

struct AmfReader {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;

    bool take(size_t n) {
        if (!ok || static_cast<size_t>(end - p) < n) return ok = false;
        return true;
    }
    std::string raw_string(size_t len_bytes) {
        if (!take(len_bytes)) return "";
        size_t len = 0;
        for (size_t i = 0; i < len_bytes; ++i) len = len << 8 | *p++;
        if (!take(len)) return "";
        std::string s(reinterpret_cast<const char*>(p), len);
        p += len;
        return s;
    }
    // One value; its text when it is a string, its string members in `members`
    // when it is an object.
    void value(std::string* text, std::map<std::string, std::string>* members = nullptr, int depth = 0) {
        if (!take(1) || depth > 8) {
            ok = false;
            return;
        }
        uint8_t type = *p++;
        switch (type) {
        case 0x00:  // number
            if (take(8)) p += 8;
            break;
        case 0x01:  // boolean
            if (take(1)) p += 1;
            break;
        case 0x02: {  // string
            std::string s = raw_string(2);
            if (text) *text = s;
            break;
        }
        case 0x0C: {  // long string
            std::string s = raw_string(4);
            if (text) *text = s;
            break;
        }
        case 0x05:  // null
        case 0x06:  // undefined
            break;
        case 0x08:  // ECMA array: a count, then as an object
            if (take(4)) p += 4;
            [[fallthrough]];
        case 0x03:  // object
            while (ok) {
                std::string key = raw_string(2);
                if (!ok) break;
                if (key.empty() && take(1) && *p == 0x09) {
                    ++p;
                    break;
                }
                std::string member;
                value(&member, nullptr, depth + 1);
                if (members) (*members)[key] = member;
            }
            break;
        case 0x0A: {  // strict array
            if (!take(4)) break;
            uint32_t n = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
            p += 4;
            for (uint32_t i = 0; i < n && ok; ++i) value(nullptr, nullptr, depth + 1);
            break;
        }
        default:
            ok = false;
        }
    }
};

struct AmfWriter {
    std::string out;
    void str(const std::string& s) {
        out += '\x02';
        out += static_cast<char>(s.size() >> 8);
        out += static_cast<char>(s.size() & 0xFF);
        out += s;
    }
    void num(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        out += '\x00';
        for (int i = 7; i >= 0; --i) out += static_cast<char>(bits >> (8 * i));
    }
    void null() { out += '\x05'; }
    void object(const std::vector<std::pair<std::string, std::string>>& strings) {
        out += '\x03';
        for (const auto& m : strings) {
            out += static_cast<char>(m.first.size() >> 8);
            out += static_cast<char>(m.first.size() & 0xFF);
            out += m.first;
            str(m.second);
        }
        out += std::string("\x00\x00\x09", 3);
    }
};

}  // namespace

struct RtmpAuthPeer::Impl {
    std::vector<std::string> names;
    std::vector<std::unique_ptr<SSL_CTX, SslCtxFree>> ctx;
};

RtmpAuthPeer::RtmpAuthPeer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {}

RtmpAuthPeer::~RtmpAuthPeer() { stop(); }

std::string RtmpAuthPeer::url(const std::string& key) const {
    return "rtmps://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/live/" + key;
}

std::vector<RtmpAuthPeer::Connection> RtmpAuthPeer::connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_;
}

bool RtmpAuthPeer::start(const std::vector<Identity>& identities, int port, std::string* err) {
    auto fail = [&](const std::string& why) {
        if (err) *err = why;
        stop();
        return false;
    };
    if (identities.empty()) return fail("no identity");
    impl_.reset(new Impl);
    // A client that goes away while an answer is written must not end the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    for (const Identity& id : identities) {
        std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), id.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), id.key.c_str(), SSL_FILETYPE_PEM) != 1)
            return fail("cannot load " + id.cert + " / " + id.key);
        impl_->names.push_back(id.name);
        impl_->ctx.push_back(std::move(ctx));
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof sa;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return fail(std::string("cannot listen: ") + strerror(errno));
    port_ = ntohs(sa.sin_port);
    stopping_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void RtmpAuthPeer::stop() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);  // ends blocked reads
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    impl_.reset();
}

void RtmpAuthPeer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        size_t index = conns_.size();
        conns_.emplace_back();
        conns_.back().identity = impl_->names[index % impl_->names.size()];
        open_fds_.push_back(fd);
        workers_.emplace_back([this, index, fd] { serve(index, fd); });
    }
}

void RtmpAuthPeer::serve(size_t index, int fd) {
    SSL_CTX* ctx = impl_->ctx[index % impl_->ctx.size()].get();
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd);
    bool tls_ok = SSL_accept(ssl.get()) == 1;
    ERR_clear_error();
    // conns_ may grow (and move) as the acceptor adds connections: the record
    // is reached by index, under the lock.
    auto record = [&](const std::function<void(Connection&)>& f) {
        std::lock_guard<std::mutex> lock(mu_);
        f(conns_[index]);
    };
    record([&](Connection& c) { c.tls_ok = tls_ok; });
    auto send = [&](uint32_t stream_id, const std::string& amf) {
        std::vector<uint8_t> m = rtmp_chunked(3, 20, stream_id, std::vector<uint8_t>(amf.begin(), amf.end()), kOutChunk);
        return SSL_write(ssl.get(), m.data(), static_cast<int>(m.size())) == static_cast<int>(m.size());
    };

    if (tls_ok) {
        RtmpChunkReader reader;  // skips the client's handshake itself
        std::vector<uint8_t> c01;
        bool answered = false, ok = true;
        uint8_t buf[16384];
        while (ok && !stopping_) {
            int r = SSL_read(ssl.get(), buf, sizeof buf);
            if (r <= 0) break;
            const size_t n = static_cast<size_t>(r);
            record([&](Connection& c) {
                c.received.append(reinterpret_cast<const char*>(buf),
                                  std::min(n, kKeepBytes - std::min(kKeepBytes, c.received.size())));
            });
            if (!answered) {
                c01.insert(c01.end(), buf, buf + std::min(n, 1 + kHandshakeSize - c01.size()));
                if (c01.size() == 1 + kHandshakeSize) {
                    std::vector<uint8_t> answer = rtmp_handshake_answer(c01);
                    if (SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size())) !=
                        static_cast<int>(answer.size()))
                        break;
                    answered = true;
                }
            }
            for (const RtmpMessage& m : reader.feed(buf, n)) {
                if (!ok) break;
                if (m.type != 20 && m.type != 17) continue;  // only commands matter here
                const uint8_t* b = m.payload.data();
                AmfReader r{b + (m.type == 17 && !m.payload.empty() ? 1 : 0), b + m.payload.size()};
                std::string name, arg;
                std::map<std::string, std::string> members;
                r.value(&name);
                double txn = 0;
                if (r.take(9) && *r.p == 0x00) {
                    uint64_t bits = 0;
                    for (int i = 1; i <= 8; ++i) bits = bits << 8 | r.p[i];
                    std::memcpy(&txn, &bits, sizeof txn);
                }
                r.value(nullptr);
                r.value(&arg, &members);
                if (arg.empty() && r.ok && r.p < r.end) r.value(&arg);
                AmfWriter w;
                if (name == "connect") {
                    const std::string app = members["app"];
                    record([&](Connection& c) { c.commands.push_back("connect(" + app + ")"); });
                    size_t q = app.find('?');
                    const std::string query = q == std::string::npos ? "" : app.substr(q + 1);
                    if (query_value(query, "authmod") != "adobe" || query_value(query, "response").empty()) {
                        // The challenge: salt and opaque for the user's response.
                        w.str("_error");
                        w.num(txn);
                        w.null();
                        w.object({{"level", "error"},
                                  {"code", "NetConnection.Connect.Rejected"},
                                  {"description", "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth&user=" +
                                                      user_ + "&salt=" + kSalt + "&challenge=c0ffee&opaque=" +
                                                      kOpaque}});
                        record([&](Connection& c) { c.challenged = true; });
                    } else {
                        const std::string want = md5_base64(md5_base64(user_ + kSalt + password_) + kOpaque +
                                                            query_value(query, "challenge"));
                        if (query_value(query, "user") != user_ || query_value(query, "response") != want) {
                            w.str("_error");
                            w.num(txn);
                            w.null();
                            w.object({{"level", "error"},
                                      {"code", "NetConnection.Connect.Rejected"},
                                      {"description", "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed"}});
                        } else {
                            record([&](Connection& c) { c.authenticated = true; });
                            w.str("_result");
                            w.num(txn);
                            w.object({{"fmsVer", "FMS/3,0,1,123"}});
                            w.object({{"level", "status"},
                                      {"code", "NetConnection.Connect.Success"},
                                      {"description", "Connection succeeded."}});
                        }
                    }
                    ok = send(0, w.out);
                    continue;
                }
                record([&](Connection& c) { c.commands.push_back(name + "(" + arg + ")"); });
                if (name == "createStream") {
                    w.str("_result");
                    w.num(txn);
                    w.null();
                    w.num(1);
                    ok = send(0, w.out);
                } else if (name == "publish") {
                    w.str("onStatus");
                    w.num(0);
                    w.null();
                    w.object({{"level", "status"}, {"code", "NetStream.Publish.Start"}, {"description", "Publishing."}});
                    ok = send(1, w.out);
                }
            }
            if (reader.failed()) break;
        }
        SSL_shutdown(ssl.get());
    }
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    close(fd);
    conns_[index].closed = true;
}

}  // namespace kt
