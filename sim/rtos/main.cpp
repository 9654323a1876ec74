// rtos_sim entry: option parsing, the socket server and the ctl client.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/time.h>
#include <thread>

#include "sim_core.h"

namespace rtos_sim {

namespace {
// Process-wide state shared by the accept loop, the connection threads and the signal handler; mu
// guards conns and next_id.
struct core_state {
    // A function-local static is built on first use, so modules that register from other files'
    // static initializers find the vector ready whatever the initialization order.
    std::vector<Module*>& modules() {
        static std::vector<Module*> m;
        return m;
    }
    std::mutex mu;
    std::map<int, ConnPtr> conns;
    int next_id = 1;
    // Readable end is polled by run_server; on_signal and request_shutdown write a byte to the
    // other end to break the poll. Both stay -1 until run_server creates the pipe.
    int wake_pipe[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::mutex say_mu;
};
core_state& core() {
    static core_state s;
    return s;
}
}  // namespace

Conn::~Conn() {
    if (fd_ >= 0) close(fd_);
}

bool Conn::send(uint32_t type, const std::vector<uint8_t>& body, int pass_fd) {
    // send_mu_ keeps a module's thread (such as call_service) and the connection's own thread from
    // interleaving message bytes on the socket.
    std::lock_guard<std::mutex> lk(send_mu_);
    return simwire::send_msg(fd_, type, body, pass_fd);
}

bool Conn::send_result(int32_t result, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b;
    // The result word goes first, then the payload; a negative result travels as its
    // two's-complement 32-bit value.
    simwire::put_u32(b, static_cast<uint32_t>(result));
    b.insert(b.end(), payload.begin(), payload.end());
    return send(simwire::MSG_RESULT, b);
}

void register_module(Module* m) { core().modules().push_back(m); }

int64_t now_ms() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Wall-clock milliseconds, so the value jumps if the system clock is set.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void say(const char* fmt, ...) {
    // say_mu keeps lines from concurrent threads whole, and the flush keeps the console current
    // when stdout is a pipe.
    std::lock_guard<std::mutex> lk(core().say_mu);
    std::fputs("rtos_sim: ", stdout);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Returns copies of the pointers taken under mu, so callers use them after the lock is released.
std::vector<ConnPtr> connections() {
    std::lock_guard<std::mutex> lk(core().mu);
    std::vector<ConnPtr> v;
    for (auto& kv : core().conns) v.push_back(kv.second);
    return v;
}

void request_shutdown() {
    core().stopping = true;
    if (core().wake_pipe[1] >= 0) {
        char b = 'q';
        (void)!write(core().wake_pipe[1], &b, 1);
    }
}

namespace {

// Each NUL ends one argument, and empty arguments between NULs are kept; e.g. "a\0\0b" gives {"a",
// "", "b"}, since a trailing piece without a NUL is kept too.
std::vector<std::string> split_args(const std::vector<uint8_t>& body) {
    std::vector<std::string> out;
    std::string cur;
    for (uint8_t c : body) {
        if (c == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(c));
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::string all_ctl_usage() {
    std::string u = "  events            print every event received so far\n"
                    "  shutdown          end the simulator\n";
    for (Module* m : core().modules()) u += m->ctl_usage();
    return u;
}

void handle_ctl(const ConnPtr& c, const simwire::Message& m) {
    std::vector<std::string> args = split_args(m.body);
    // Status 2 stands for a usage error unless a handler sets another.
    int status = 2;
    std::string out;
    if (args.empty()) {
        out = "usage: rtos_sim ctl VERB [ARGS]\n" + all_ctl_usage();
    } else if (args[0] == "shutdown") {
        status = 0;
        out = "shutting down\n";
    } else {
        bool taken = false;
        for (Module* mod : core().modules()) {
            // The first module whose on_ctl returns true owns the verb and has set status and out.
            if (mod->on_ctl(args, status, out)) {
                taken = true;
                break;
            }
        }
        if (!taken) {
            status = 2;
            out = "unknown verb '" + args[0] + "'\n" + all_ctl_usage();
        }
    }
    std::vector<uint8_t> reply;
    simwire::put_u32(reply, static_cast<uint32_t>(status));
    simwire::put_bytes(reply, out.data(), out.size());
    c->send(simwire::MSG_CTL_REPLY, reply);
    // Shutdown is requested only after the reply is sent, so the ctl client gets its answer before
    // the server stops.
    if (!args.empty() && args[0] == "shutdown") request_shutdown();
}

void serve_connection(ConnPtr c) {
    simwire::Message m;
    // The loop ends when stopping is set, when recv_msg fails (the peer closed or sent a bad
    // message), or when a handler returns false.
    while (!core().stopping && simwire::recv_msg(c->fd(), m)) {
        bool keep = true;
        if (m.type == simwire::MSG_HELLO) {
            c->pid = simwire::get_u32(m.body, 0);
            if (m.body.size() > 4) c->name.assign(m.body.begin() + 4, m.body.end());
        } else if (m.type == simwire::MSG_CTL) {
            handle_ctl(c, m);
        } else {
            Module* owner = nullptr;
            for (Module* mod : core().modules())
                if (mod->handles(m.type)) owner = mod;
            if (owner) {
                keep = owner->on_message(c, m);
            } else {
                say("connection %d: unknown message type 0x%x, closing", c->id(), m.type);
                keep = false;
            }
        }
        if (m.fd >= 0) {  // a module that keeps a descriptor sets m.fd to -1
            close(m.fd);
            m.fd = -1;
        }
        if (!keep) break;
    }
    // The thread's own ConnPtr keeps the Conn alive until this function returns; the descriptor is
    // closed by ~Conn when the last reference goes.
    for (Module* mod : core().modules()) mod->on_disconnect(c);
    std::lock_guard<std::mutex> lk(core().mu);
    core().conns.erase(c->id());
}

// Only stores an atomic flag and calls write, both usable from inside a signal handler.
void on_signal(int) {
    core().stopping = true;
    if (core().wake_pipe[1] >= 0) {
        char b = 's';
        (void)!write(core().wake_pipe[1], &b, 1);
    }
}

// The socket is bound under a temporary name and renamed into place once it
// listens: whoever waits for the path to appear can connect at once (bind
// alone makes the file, and a connect before listen is refused).
int listen_on(const std::string& path) {
    sockaddr_un addr{};
    const std::string staged = path + ".new";
    if (staged.size() >= sizeof(addr.sun_path)) {
        say("socket path too long: %s", path.c_str());
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, staged.c_str(), staged.size() + 1);
    // A leftover staged file from an earlier run would make bind fail, so it is removed first.
    unlink(staged.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0 ||
        rename(staged.c_str(), path.c_str()) != 0) {
        say("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        unlink(staged.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

int run_server(const std::string& path) {
    // The wake pipe exists before any module starts or any signal handler is installed.
    if (pipe2(core().wake_pipe, O_CLOEXEC) != 0) return 1;
    for (Module* m : core().modules()) {
        if (!m->start()) {
            say("module %s failed to start", m->name());
            return 1;
        }
    }
    int lfd = listen_on(path);
    if (lfd < 0) return 1;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // With SIGPIPE ignored, writing to a closed peer returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    say("listening on %s", path.c_str());

    while (!core().stopping) {
        pollfd p[2] = {{lfd, POLLIN, 0}, {core().wake_pipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            // A signal interrupts poll with EINTR; its handler has already written to the pipe, so
            // the next poll returns at once.
            if (errno == EINTR) continue;
            break;
        }
        // Any activity on the wake pipe ends the loop, even with a connection waiting.
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) continue;
        ConnPtr c;
        {
            std::lock_guard<std::mutex> lk(core().mu);
            // Connection ids start at 1 and only grow, so they are never reused while the server
            // runs.
            c = std::make_shared<Conn>(cfd, core().next_id++);
            core().conns[c->id()] = c;
        }
        std::thread(serve_connection, c).detach();
    }
    close(lfd);
    unlink(path.c_str());
    for (Module* m : core().modules()) m->stop();
    // Shutting the sockets down makes the connection threads' blocked recv_msg calls return.
    for (auto& c : connections()) shutdown(c->fd(), SHUT_RDWR);
    say("stopped");
    return 0;
}

int run_ctl(const std::string& path, const std::vector<std::string>& args) {
    int fd = simwire::connect_to(path);
    if (fd < 0) {
        std::fprintf(stderr, "rtos_sim ctl: no simulator at %s\n", path.c_str());
        return 2;
    }
    std::vector<uint8_t> body;
    for (const std::string& a : args) {
        simwire::put_bytes(body, a.data(), a.size());
        // Each argument is followed by a NUL, the form split_args takes apart.
        body.push_back(0);
    }
    simwire::Message reply;
    if (!simwire::send_msg(fd, simwire::MSG_CTL, body) || !simwire::recv_msg(fd, reply) ||
        reply.type != simwire::MSG_CTL_REPLY) {
        std::fprintf(stderr, "rtos_sim ctl: no answer from %s\n", path.c_str());
        close(fd);
        return 2;
    }
    close(fd);
    // The reply's first word becomes the exit status; its text goes to stdout on 0 and to stderr
    // otherwise.
    int status = static_cast<int32_t>(simwire::get_u32(reply.body, 0));
    if (reply.body.size() > 4)
        std::fwrite(reply.body.data() + 4, 1, reply.body.size() - 4, status == 0 ? stdout : stderr);
    return status;
}

void usage(const char* prog) {
    std::string u = std::string("usage: ") + prog + " [options]\n" +
                    "  --socket PATH     socket to listen on (env KIVO_RTOS_SOCKET, default "
                    "/tmp/kivo_rtos.sock)\n";
    for (Module* m : core().modules()) u += m->usage();
    u += std::string("       ") + prog + " ctl [--socket PATH] VERB [ARGS]\n" + all_ctl_usage();
    std::fputs(u.c_str(), stderr);
}

}  // namespace
}  // namespace rtos_sim

int main(int argc, char** argv) {
    using namespace rtos_sim;
    std::string path = simwire::socket_path();
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) {
        std::vector<std::string> args;
        for (int i = 2; i < argc; i++) {
            // --socket only counts before the verb, so a verb's own arguments may include
            // "--socket".
            if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc && args.empty()) {
                path = argv[++i];
                continue;
            }
            args.emplace_back(argv[i]);
        }
        return run_ctl(path, args);
    }
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            path = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(argv[0]);
            return 0;
        }
        int used = 0;
        for (Module* m : core().modules()) {
            used = m->parse_option(argc, argv, i);
            if (used != 0) break;
        }
        // used is 0 when no module knew the option and -1 when a module found it malformed.
        if (used <= 0) {
            std::fprintf(stderr, "rtos_sim: bad option '%s'\n", argv[i]);
            usage(argv[0]);
            return 2;
        }
        // The loop's own i++ covers the first entry; this skips the rest of those the module
        // consumed.
        i += used - 1;
    }
    return run_server(path);
}
