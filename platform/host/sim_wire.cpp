/*
 * Framing and connection helpers shared by the host libraries for talking to the simulator over a
 * Unix stream socket. Each message is an 8-byte little-endian header (type, then body length)
 * followed by the body. connect_hello opens a connection and sends the hello message before
 * anything else goes out. send_msg can attach one descriptor to a message, and recv_msg hands a
 * received one to the caller through Message::fd.
 */
#include "sim_wire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace simwire {

std::string socket_path() {
    // A set but empty KIVO_RTOS_SOCKET falls back to the default path.
    const char* env = std::getenv("KIVO_RTOS_SOCKET");
    return (env && *env) ? env : "/tmp/kivo_rtos.sock";
}

int connect_to(const std::string& path) {
    sockaddr_un addr{};
    // sun_path must also hold the terminating zero, so a path of exactly sizeof(sun_path) bytes is
    // refused rather than cut short.
    if (path.size() >= sizeof(addr.sun_path)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_hello(const char* name) {
    int fd = connect_to(socket_path());
    if (fd < 0) return -1;
    std::vector<uint8_t> hello;
    // Hello body: the process id as a u32, then the name bytes without a terminator, since the
    // header already gives the length.
    put_u32(hello, static_cast<uint32_t>(getpid()));
    put_bytes(hello, name, std::strlen(name));
    if (!send_msg(fd, MSG_HELLO, hello)) {
        close(fd);
        return -1;
    }
    return fd;
}

static bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

static bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        // A zero return means the peer closed before n bytes arrived.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool send_msg(int fd, uint32_t type, const void* body, size_t len, int pass_fd) {
    // An oversized body is refused before any byte is written, so the stream never holds a header
    // that recv_msg would reject.
    if (len > kMaxBody) return false;
    std::vector<uint8_t> hdr;
    put_u32(hdr, type);
    put_u32(hdr, static_cast<uint32_t>(len));

    iovec iov{hdr.data(), hdr.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // Only the header goes through sendmsg, so the descriptor rides with its first bytes; the body
    // follows through write_all.
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
    if (pass_fd >= 0) {
        std::memset(ctrl, 0, sizeof(ctrl));
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof(ctrl);
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    ssize_t w;
    do {
        w = sendmsg(fd, &mh, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w <= 0) return false;
    // The rest of a partly sent header goes without control data, so the descriptor is sent only
    // once.
    if (static_cast<size_t>(w) < hdr.size() &&
        !write_all(fd, hdr.data() + w, hdr.size() - static_cast<size_t>(w)))
        return false;
    return write_all(fd, static_cast<const uint8_t*>(body), len);
}

bool send_msg(int fd, uint32_t type, const std::vector<uint8_t>& body, int pass_fd) {
    return send_msg(fd, type, body.data(), body.size(), pass_fd);
}

bool recv_msg(int fd, Message& out) {
    uint8_t hdr[8];
    iovec iov{hdr, sizeof(hdr)};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof(ctrl);
    ssize_t r;
    do {
        // Only the header is read here, so the next message's bytes stay in the socket;
        // MSG_CMSG_CLOEXEC marks any received descriptor close-on-exec.
        r = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    out.fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&out.fd, CMSG_DATA(c), sizeof(int));
    }
    if (static_cast<size_t>(r) < sizeof(hdr) &&
        !read_all(fd, hdr + r, sizeof(hdr) - static_cast<size_t>(r)))
        goto fail;
    {
        std::vector<uint8_t> h(hdr, hdr + 8);
        out.type = get_u32(h, 0);
        uint32_t len = get_u32(h, 4);
        // Every failure path closes a descriptor received with the header, so a failed read leaves
        // no open descriptor behind.
        if (len > kMaxBody) goto fail;
        out.body.resize(len);
        if (len && !read_all(fd, out.body.data(), len)) goto fail;
    }
    return true;
fail:
    if (out.fd >= 0) close(out.fd);
    out.fd = -1;
    return false;
}

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_bytes(std::vector<uint8_t>& b, const void* p, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(p);
    b.insert(b.end(), s, s + n);
}
uint32_t get_u32(const std::vector<uint8_t>& b, size_t off) {
    // Testing off > size first keeps size - off from wrapping; with size 6 and off 4, 2 < 4, so
    // the result is 0.
    if (off > b.size() || b.size() - off < 4) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(b[off + i]) << (8 * i);
    return v;
}
uint64_t get_u64(const std::vector<uint8_t>& b, size_t off) {
    if (off > b.size() || b.size() - off < 8) return 0;
    return static_cast<uint64_t>(get_u32(b, off)) | (static_cast<uint64_t>(get_u32(b, off + 4)) << 32);
}

}  // namespace simwire
