// Network monitor: on request, finds the default gateway in the kernel's
// routing table, pings it once a second and reports loss and recovery.
#include "netstatus.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "live_log.h"
#include "rtos_notify.h"

// Declared here so posix_spawnp in run_cmd_read can pass the process's own environment to ping.
extern char** environ;

// Polled by the monitor thread once a second: checks run only while it is 1, and the thread clears
// it to 0 after a fully successful check, so failures keep it set and are retried on each pass.
std::atomic<int> net_check_requested{0};

namespace {

// Event codes passed to rtos_notify as the status moves between states in monitor_thread.
constexpr int CODE_WIFI_RECOVERED = 32;
constexpr int CODE_WIFI_ERROR = 33;
constexpr int CODE_INTERNET_RECOVERED = 34;
constexpr int CODE_HOST_RECOVERED = 36;

constexpr size_t NL_BUF_SIZE = 8192;
// 16 bytes of nlmsghdr plus the 12-byte rtmsg give the 28 at which a route message's attributes
// begin.
constexpr size_t NL_HDR_LEN = 16;    // struct nlmsghdr
constexpr size_t RT_MSG_OFFSET = 28; // nlmsghdr + rtmsg: where route attributes start
// A dump always ends; the time-out only guards against a kernel reply lost for good.
constexpr int NL_RECV_TIMEOUT_S = 3;

// Shared between the monitor thread, which writes it, and netstatus_get, which reads the status
// with an atomic load.
netstatus_info_t netstatus_info{};

struct monitor_control {
    // stop is the one flag the thread reads, hence atomic; running and has_thread are used only by
    // the init and exit calls.
    std::atomic<int> stop{0};
    int running = 0;
    bool has_thread = false;
    pthread_t thread{};
};
monitor_control g_monitor;

// Closes a descriptor on every path out.
struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
};

// Copies the header out so any byte offset in the buffer can be read without an unaligned access.
nlmsghdr read_nlhdr(const unsigned char* p) {
    nlmsghdr h;
    std::memcpy(&h, p, sizeof(h));
    return h;
}

// Rounds up to the 4-byte netlink alignment, e.g. 13 gives 16 and 16 stays 16.
size_t align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

bool stop_seen() { return g_monitor.stop.load() != 0; }

// The 28-byte RTM_GETROUTE dump request.
struct route_request {
    nlmsghdr hdr;
    rtmsg msg;
};
static_assert(sizeof(route_request) == 28, "route request is 28 bytes on the wire");

// Reads the dump into buf; the received byte count, or -1.
ssize_t read_route_dump(int fd, unsigned char* buf) {
    size_t len = 0;
    for (;;) {
        ssize_t n = recv(fd, buf + len, NL_BUF_SIZE - len, 0);
        if (n < 0) {
            perror("SOCK READ: ");
            return -1;
        }
        size_t got = static_cast<size_t>(n);
        if (got < NL_HDR_LEN) {
            perror("Error in recieved packet");
            return -1;
        }
        nlmsghdr hdr = read_nlhdr(buf + len);
        if (hdr.nlmsg_len < NL_HDR_LEN || hdr.nlmsg_len > got || hdr.nlmsg_type == NLMSG_ERROR) {
            perror("Error in recieved packet");
            return -1;
        }
        // A receive that starts with the end-of-dump message adds nothing to len.
        if (hdr.nlmsg_type == NLMSG_DONE) break;
        // The end-of-dump message may share a receive with the last routes:
        // stop there, or the next recv would wait for a reply that never comes.
        size_t off = align4(hdr.nlmsg_len);
        bool done = false;
        while (off + NL_HDR_LEN <= got) {
            nlmsghdr next = read_nlhdr(buf + len + off);
            // A header that is too short or runs past the receive stops the scan; the bytes are
            // still kept and the loop goes on to its other exits.
            if (next.nlmsg_len < NL_HDR_LEN || next.nlmsg_len > got - off) break;
            if (next.nlmsg_type == NLMSG_DONE) {
                done = true;
                got = off;
                break;
            }
            off += align4(next.nlmsg_len);
        }
        len += got;
        if (done) break;
        // A reply without NLM_F_MULTI is a single message, so no further receive is made.
        if ((hdr.nlmsg_flags & NLM_F_MULTI) == 0) break;
        if (hdr.nlmsg_seq == 1 && hdr.nlmsg_pid == static_cast<uint32_t>(getpid())) break;
    }
    return static_cast<ssize_t>(len);
}

struct route_info {
    // Zero-initialised, so a route without RTA_DST keeps dst 0, which route_walk_gateway takes as
    // a default route.
    in_addr dst{};
    in_addr src{};
    in_addr gateway{};
    char ifname[IF_NAMESIZE] = {0};
};

void parse_route(const unsigned char* msg, size_t msg_len, route_info* rt) {
    size_t off = RT_MSG_OFFSET;
    // Each attribute is a 2-byte length (header included), a 2-byte type and data; at least four
    // bytes must remain for a header.
    while (msg_len > off && msg_len - off > 3) {
        uint16_t rta_len, rta_type;
        std::memcpy(&rta_len, msg + off, 2);
        std::memcpy(&rta_type, msg + off + 2, 2);
        // A length below the 4-byte header or past the message end stops parsing, keeping what was
        // read so far.
        if (rta_len < 4 || rta_len > msg_len - off) break;
        const unsigned char* data = msg + off + 4;
        size_t data_len = rta_len - 4u;
        switch (rta_type) {
        case RTA_DST:
            if (data_len >= 4) std::memcpy(&rt->dst, data, 4);
            break;
        case RTA_OIF:
            if (data_len >= 4) {
                int index;
                std::memcpy(&index, data, 4);
                // The interface index becomes a name; an unknown index leaves the name empty.
                if (if_indextoname(static_cast<unsigned>(index), rt->ifname) == nullptr) rt->ifname[0] = '\0';
            }
            break;
        case RTA_GATEWAY:
            if (data_len >= 4) std::memcpy(&rt->gateway, data, 4);
            break;
        case RTA_PREFSRC:
            if (data_len >= 4) std::memcpy(&rt->src, data, 4);
            break;
        default:
            break;
        }
        // Example: an RTA_GATEWAY of length 8 has 4 data bytes and moves off by 8 to the next
        // attribute.
        off += align4(rta_len);
    }
}

// grep -o '...%' over the ping output: every match of three characters (not
// line ends) followed by '%', one per line, leftmost first, not overlapping.
std::string loss_figures(const char* text) {
    std::string out;
    const char* line = text;
    while (*line) {
        const char* eol = std::strchr(line, '\n');
        size_t n = eol ? static_cast<size_t>(eol - line) : std::strlen(line);
        size_t from = 0;
        // Starting at 3 ignores a '%' in the first three characters of a line; from moves past
        // each match so matches cannot overlap. Example: a line ending "received, 100% packet
        // loss" yields "100%", one ending "received, 0% packet loss" yields ", 0%".
        for (size_t i = 3; i < n; i++) {
            if (line[i] == '%' && i - 3 >= from) {
                out.append(line + i - 3, 4);
                out.push_back('\n');
                from = i + 1;
            }
        }
        if (!eol) break;
        line = eol + 1;
    }
    return out;
}

bool is_dotted_quad(const char* text) {
    in_addr a;
    // inet_pton for AF_INET accepts only four decimal parts, so names and shortened forms are
    // refused.
    return inet_pton(AF_INET, text, &a) == 1;
}

void sleep_s(int s) {
    // An interrupted sleep resumes with the time left, which nanosleep writes back into ts.
    timespec ts{s, 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void* monitor_thread(void*) {
    netstatus_info_t& info = netstatus_info;
    for (;;) {
        // stop is checked before and between the steps, so netstatus_monitor_exit waits at most
        // for the current step (a ping, or the one-second sleep).
        if (stop_seen()) return nullptr;
        if (net_check_requested.load() == 1) {
            int ret = check_wifi(&info);
            if (stop_seen()) return nullptr;
            // A failure notifies only on the move out of OK, so repeated failures send a single
            // error event.
            if (ret != 0) {
                live_log("=====>wifi error\r\n");
                if (info.status == NETSTATUS_OK) {
                    rtos_notify(CODE_WIFI_ERROR);
                    info.status = NETSTATUS_WIFI_ERROR;
                }
            } else {
                // After an error, one successful pass walks WIFI_ERROR to WIFI_RECOVERED to
                // INTERNET_RECOVERED to OK, sending 32, 34 and 36 in that order.
                if (info.status == NETSTATUS_WIFI_ERROR) {
                    rtos_notify(CODE_WIFI_RECOVERED);
                    info.status = NETSTATUS_WIFI_RECOVERED;
                    live_log("=====>wifi recover\r\n");
                }
                live_log("====>wifi ok\r\n");
                if (stop_seen()) return nullptr;

                // Once the gateway answers, internet and host count as reachable too.
                info.internet_ok = 1;
                if (info.status == NETSTATUS_WIFI_RECOVERED) {
                    rtos_notify(CODE_INTERNET_RECOVERED);
                    info.status = NETSTATUS_INTERNET_RECOVERED;
                    live_log("=====>internet recover\n");
                }
                live_log("====>internet ok\r\n");
                if (stop_seen()) return nullptr;

                info.host_ok = 1;
                if (info.status == NETSTATUS_INTERNET_RECOVERED) {
                    rtos_notify(CODE_HOST_RECOVERED);
                    info.status = NETSTATUS_OK;
                    live_log("=====>host recover\n");
                }
                live_log("====>host ok\r\n");
                // On this path check_wifi has set wifi_ok and the two lines above set the others,
                // so the status becomes OK and checking stops until the request flag is set again.
                if (info.wifi_ok == 1 && info.internet_ok == 1 && info.host_ok == 1) {
                    live_log("======>Set Net Status 0!\n");
                    info.status = NETSTATUS_OK;
                    net_check_requested = 0;
                }
            }
        }
        sleep_s(1);
    }
}

}  // namespace

// The joined command text is built only for log lines; argv itself goes to posix_spawnp, with no
// shell in between.
int run_cmd_read(const char* const argv[], char* buf, size_t size) {
    std::string command;
    for (const char* const* a = argv; *a; a++) {
        if (!command.empty()) command += ' ';
        command += *a;
    }
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except its stdout: dup2 gives the new
    // descriptor without the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        int e = errno;
        live_log("popen %s error: %s [errno = %d]\n", command.c_str(), strerror(e), e);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid;
    // posix_spawnp returns an error number instead of setting errno, so rc is passed to strerror.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The write end is closed here so read sees end of file once the child exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        live_log("popen %s error: %s [errno = %d]\n", command.c_str(), strerror(rc), rc);
        return -1;
    }
    size_t len = 0;
    // Reads until size bytes or end of file; buf must hold size + 1 bytes for the terminating
    // zero.
    while (len < size) {
        ssize_t n = read(fds[0], buf + len, size - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    buf[len] = '\0';
    close(fds[0]);  // a child with more to say ends on SIGPIPE
    // The child's exit status is discarded: 0 means only that the command ran, and callers judge
    // the result from its output.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

int get_gateway(char* gateway, char* ifname) {
    // SOCK_DGRAM on NETLINK_ROUTE; the receive time-out makes recv fail with -1 instead of
    // blocking, which read_route_dump reports as an error.
    int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) {
        perror("Socket Creation: ");
        return -1;
    }
    fd_guard guard(sock);
    timeval tv{NL_RECV_TIMEOUT_S, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    static_assert(NL_BUF_SIZE % 4 == 0, "");
    alignas(nlmsghdr) unsigned char buf[NL_BUF_SIZE] = {0};

    // A dump of all routes stamped with sequence 0 and this process's pid.
    route_request req{};
    req.hdr.nlmsg_len = sizeof(req);
    req.hdr.nlmsg_type = RTM_GETROUTE;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.hdr.nlmsg_seq = 0;
    req.hdr.nlmsg_pid = static_cast<uint32_t>(getpid());
    if (send(sock, &req, sizeof(req), 0) < 0) {
        live_log("Write To Socket Failed\xA1\xAD\n");
        return -1;
    }

    ssize_t received = read_route_dump(sock, buf);
    if (received < 0) {
        live_log("Read From Socket Failed\xA1\xAD\n");
        return -1;
    }

    // 0 is returned whether or not a default route was found; gateway then keeps the caller's
    // contents, which check_wifi's empty-length test catches when it was zeroed.
    route_walk_gateway(buf, static_cast<size_t>(received), gateway, ifname);
    return 0;
}

int route_walk_gateway(const unsigned char* buf, size_t len, char* gateway, char* ifname) {
    int found = -1;
    size_t left = len;
    const unsigned char* msg = buf;
    while (left >= NL_HDR_LEN) {
        nlmsghdr hdr = read_nlhdr(msg);
        if (hdr.nlmsg_len < NL_HDR_LEN || hdr.nlmsg_len > left) break;
        // msg[16] is rtm_family and msg[20] rtm_table, the first and fifth bytes of the rtmsg
        // after the 16-byte header; only IPv4 routes of the main table are parsed.
        if (hdr.nlmsg_len >= RT_MSG_OFFSET && msg[16] == AF_INET && msg[20] == RT_TABLE_MAIN) {
            route_info rt;
            parse_route(msg, hdr.nlmsg_len, &rt);
            if (rt.dst.s_addr == 0) {
                std::memcpy(ifname, rt.ifname, IF_NAMESIZE);
                ifname[IF_NAMESIZE - 1] = '\0';
                char text[INET_ADDRSTRLEN] = {0};
                inet_ntop(AF_INET, &rt.gateway, text, sizeof(text));
                // Copies a full INET_ADDRSTRLEN (16 bytes), so gateway must have room for that
                // many.
                std::memcpy(gateway, text, sizeof(text));
                found = 0;
            }
        }
        size_t step = align4(hdr.nlmsg_len);
        // A step that reaches or passes the end means this was the last message.
        if (step >= left) break;
        msg += step;
        left -= step;
    }
    return found;
}

int ping_gateway(const char* address) {
    live_log("=====>>>ip:%s\n", address ? address : "(null)");
    // Only a dotted quad reaches the ping command line.
    if (address == nullptr || std::strlen(address) <= 6 || !is_dotted_quad(address)) {
        live_log("param error\n");
        return -1;
    }
    const char* argv[] = {"ping", address, "-c", "1", nullptr};
    char raw[4096];
    // One byte less than raw leaves room for run_cmd_read's terminating zero.
    int ret = run_cmd_read(argv, raw, sizeof(raw) - 1);

    char output[256] = {0};
    // A spawn failure leaves output empty; the 256-byte output keeps only the start of the match
    // list.
    if (ret == 0) {
        std::string loss = loss_figures(raw);
        std::snprintf(output, sizeof(output), "%s", loss.c_str());
    }
    live_log("%s\n", output);
    live_log("ping gateway result:%d, pkt [%s] loss\n", ret, output);
    if (ret != 0) return -1;
    // Only the first match counts: a figure beginning with '1' ("100%") is total loss, while ",
    // 0%" or no match at all counts as reachable.
    if (output[0] == '1') return -1;
    return 0;
}

int check_wifi(netstatus_info_t* info) {
    char gateway[256] = {0};
    char ifname[IF_NAMESIZE] = {0};
    if (get_gateway(gateway, ifname) != 0) {
        live_log("<<1: get gateway ip fail!\n");
        info->wifi_ok = 0;
        return -1;
    }
    live_log("interface:%s\ngetway: %s\n", ifname, gateway);
    size_t len = std::strlen(gateway);
    if (len == 0 || len > 15) {
        live_log("<<2: gateway ip len error!\n");
        info->wifi_ok = 0;
        return -1;
    }
    std::memcpy(info->gateway, gateway, len + 1);
    if (ping_gateway(info->gateway) != 0) {
        live_log("<<3: gateway ping fail, wifi error\n");
        info->wifi_ok = 0;
        return -1;
    }
    // wifi_ok reflects only the latest check; every failure path above clears it.
    info->wifi_ok = 1;
    return 0;
}

int netstatus_monitor_init(const char* rtmp_url) {
    // Everything is reset on each call, even when the thread already runs, in which case only the
    // reset takes effect.
    g_monitor.stop = 0;
    std::memset(netstatus_info.gateway, 0, sizeof(netstatus_info.gateway));
    netstatus_info.wifi_ok = 0;
    netstatus_info.internet_ok = 0;
    netstatus_info.host_ok = 0;
    netstatus_info.status = NETSTATUS_OK;
    if (g_monitor.running) return 0;
    // The URL is handed over but not used by the thread.
    if (pthread_create(&g_monitor.thread, nullptr, monitor_thread, const_cast<char*>(rtmp_url)) != 0) {
        live_log("pthread_create fail!\n");
        return -1;
    }
    pthread_setname_np(g_monitor.thread, "net_monitor");
    g_monitor.has_thread = true;
    g_monitor.running = 1;
    live_log("net monitor init ok!\r\n");
    return 0;
}

int netstatus_monitor_exit(void) {
    // Set even without a thread; the join waits for the thread to see the flag between steps or
    // after its one-second sleep.
    g_monitor.stop = 1;
    if (g_monitor.running == 1 && g_monitor.has_thread) {
        pthread_join(g_monitor.thread, nullptr);
        g_monitor.has_thread = false;
        g_monitor.running = 0;
        live_log("net monitor exit ok!\r\n");
    }
    return 0;
}

// Reads the status atomically; the value is one of the NETSTATUS_ states monitor_thread moves
// through.
int netstatus_get(void) { return netstatus_info.status.load(); }
