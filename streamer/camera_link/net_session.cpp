// Client of the camera control server. Wire form: bare JSON text per write,
// one read per reply, no framing; only the "param" member of a reply is read.
#include "net_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "live_log.h"

namespace {

struct net_session_state {
    int socket = -1;
    int token = -1;
    std::atomic<int> monitor_stop{0};
    int monitor_running = 0;
    bool has_thread = false;
    pthread_t monitor_thread{};
};
net_session_state g_session;

// One message buffer; zeroed before every use so a reply ends in a zero byte.
struct msg_buf {
    std::array<char, NET_SESSION_BUF_SIZE> data;
    msg_buf() { clear(); }
    void clear() { data.fill(0); }
    char* get() { return data.data(); }
};

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Formats a request into `buf` (always fits: the texts are short).
template <typename... Args>
const char* request(msg_buf& buf, const char* format, Args... args) {
    buf.clear();
    std::snprintf(buf.get(), NET_SESSION_BUF_SIZE, format, args...);
    return buf.get();
}

// Sends one request and reads one reply into `reply` (zeroed first).
void exchange(const char* text, msg_buf& reply) {
    ipc_send_cmd(g_session.socket, text);
    reply.clear();
    ipc_recv_cmd(g_session.socket, reply.get());
}

void close_session_socket() {
    if (g_session.socket >= 0) close(g_session.socket);
    g_session.socket = -1;
    g_session.token = -1;
}

int set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return flags;
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void* session_monitor(void*) {
    msg_buf buf;
    int fd = g_session.socket;
    int ret = set_nonblocking(fd, true);
    if (ret < 0) live_log("set nonblock fail: ret=%d, errno=%d\r\n", ret, errno);
    while (g_session.monitor_stop.load() == 0) {
        sleep_ms(1000);
        buf.clear();
        ipc_recv_cmd(fd, buf.get());  // logged there; nothing to answer
    }
    ret = set_nonblocking(fd, false);
    if (ret < 0) live_log("set block fail: ret=%d, errno=%d\r\n", ret, errno);
    return nullptr;
}

}  // namespace

ssize_t ipc_send_cmd(int sock, const char* text) {
    size_t len = std::strlen(text);
    // MSG_NOSIGNAL: a server that has gone away must not kill the streamer with SIGPIPE.
    ssize_t ret = send(sock, text, len, MSG_NOSIGNAL);
    if (ret < 0 || static_cast<size_t>(ret) < len) {
        live_log("send cmd fail, ret=%d, errno=%d\r\n", static_cast<int>(ret), errno);
        return -1;
    }
    return ret;
}

ssize_t ipc_recv_cmd(int sock, char* buffer) {
    ssize_t ret = read(sock, buffer, NET_SESSION_BUF_SIZE - 1);
    if (ret < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        live_log("recv cmd fail, ret=%d, errno=%d\r\n", static_cast<int>(ret), errno);
        ret = -1;
    }
    live_log("[%s]\r\n", buffer);
    live_log("\r\n\r\n");
    return ret;
}

int ipc_get_param(char* reply, int* value) {
    if (reply == nullptr || reply[0] == '\0') {
        live_log("buffer invalid\r\n");
        *value = 0;
        return -1;
    }
    char* p = std::strstr(reply, "\"param\"");
    if (p != nullptr) p = std::strchr(p, ':');
    if (p == nullptr) {
        live_log("param not found\r\n");
        *value = 0;
        return -1;
    }
    p++;
    while (*p == ' ') p++;
    char* end = p;
    while (*end >= '0' && *end <= '9') end++;
    *end = '\0';
    live_log("inter id=%s\r\n", p);
    // atoi's value, without its undefined overflow: clamp as a 32-bit strtol would
    long v = std::strtol(p, nullptr, 10);
    *value = v > INT_MAX ? INT_MAX : static_cast<int>(v);
    return 0;
}

int net_session_start(void) {
    msg_buf buf;
    live_log("we start to connect IPC server\r\n");

    g_session.socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not for ping or any other child
    if (g_session.socket < 0) {
        std::puts("socket fail\r");
        return -1;
    }
    live_log("socket ok\r\n");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr("127.0.0.1");
    addr.sin_port = htons(NET_SESSION_PORT);
    live_log("s_addr = %#x ,port : %#x\r\n", static_cast<unsigned>(addr.sin_addr.s_addr),
             static_cast<unsigned>(addr.sin_port));

    if (connect(g_session.socket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        live_log("server connect fail\r\n");
        close_session_socket();
        return -1;
    }
    live_log("server connect ok\r\n");

    msg_buf reply;
    exchange("{\"msg_id\":257,\"token\":0,\"heartbeat\":0,\"param\":0}", reply);
    ipc_get_param(reply.get(), &g_session.token);
    if (g_session.token <= 0) {
        live_log("###token error###\r\n");
        close_session_socket();
        return -1;
    }
    const int token = g_session.token;

    exchange(request(buf, "{\"msg_id\":3,\"token\":%d}", token), reply);

    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    exchange(request(buf,
                     "{\"msg_id\":2,\"token\":%d,\"type\":\"camera_clock\",\"param\":\"%d-%d-%d %d:%d:%d\"}",
                     token, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec),
             reply);

    sleep_ms(100);
    exchange(request(buf, "{\"msg_id\":259, \"token\":%d, \"param\":\"none_force\"}", token), reply);

    int vf_status = 0;
    do {
        sleep_ms(2000);
        exchange(request(buf, "{\"msg_id\":2050,\"token\":%d}", token), reply);
        ipc_get_param(reply.get(), &vf_status);
        live_log("vf status=%d\r\n", vf_status);
    } while (vf_status != 5);

    live_log("vf start ok, we go on\r\n");
    return 0;
}

int net_session_monitor_init(void) {
    g_session.monitor_stop = 0;
    if (g_session.monitor_running) return 0;
    if (pthread_create(&g_session.monitor_thread, nullptr, session_monitor, nullptr) != 0) {
        live_log("pthread_create fail!\n");
        return -1;
    }
    pthread_setname_np(g_session.monitor_thread, "session_mon");
    g_session.has_thread = true;
    g_session.monitor_running = 1;
    live_log("net session monitor init ok!\r\n");
    return 0;
}

int net_session_wait_vf(void) {
    live_log("we wait vf netfifo start ok msg\r\n");
    msg_buf buf;
    return static_cast<int>(ipc_recv_cmd(g_session.socket, buf.get()));
}

int net_session_monitor_exit(void) {
    g_session.monitor_stop = 1;
    if (g_session.monitor_running == 1 && g_session.has_thread) {
        pthread_join(g_session.monitor_thread, nullptr);
        g_session.has_thread = false;
        g_session.monitor_running = 0;
        live_log("net session monitor exit ok!\r\n");
    }
    return 0;
}

int net_session_close(void) {
    msg_buf buf;
    if (g_session.socket >= 0 && g_session.token > 0) {
        ipc_send_cmd(g_session.socket, request(buf, "{\"msg_id\":258,\"token\":%d}", g_session.token));
        sleep_ms(300);
        close_session_socket();
    } else {
        g_session.socket = -1;
        g_session.token = -1;
        live_log("net session is closed\r\n");
    }
    return 0;
}
