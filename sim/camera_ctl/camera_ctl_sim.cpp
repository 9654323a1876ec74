// camera_ctl_sim: stand-in for the camera control server. JSON text messages
// over TCP 127.0.0.1 (port 7878 unless --port), one client at a time, with
// fault modes for tests and a record of every request received. With
// --rtos-socket it reports vf status 5 only while rtos_sim's encoder runs
// (the encoder's FIFO exists on the RTOS side), as the camera does.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "sim_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fault modes. garbage sends non-JSON bytes in place of the replies to 3, 2 and 259, and sends
// non-bare values for early 2050 polls and noise as notifications. split sends each reply in two
// writes. silent records requests but never answers. close accepts each connection and closes it
// at once.
enum class Mode { normal, garbage, split, silent, close };

struct options {
    int port = 7878;
    int token = 1;
    // With the default 2, polls 1 and 2 get param 1. Poll 3 gets 5 and triggers the
    // vf_netfifo_start notification.
    int vf_after = 2;       // polls of 2050 answered with a status other than 5
    int notify_ms = 3000;   // period of the server's own notifications
    int fifo_delay_ms = 200;
    int split_delay_ms = 30;
    Mode mode = Mode::normal;
    std::string record_path;
    std::string rtos_socket;  // when set, vf status 5 only while the encoder runs
    std::map<int, std::string> reply_override;  // msg_id -> exact reply text
    // Padding adds spaces before the reply's final brace. Lengths of 0 or 1 are refused when
    // parsing.
    std::map<int, size_t> reply_size;           // msg_id -> padded reply length
};

// Set from the SIGTERM/SIGINT handler and checked once per loop turn. A signal interrupts poll
// with EINTR, so the loop re-checks this flag within one turn.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void usage() {
    std::fprintf(stderr,
                 "usage: camera_ctl_sim [--port N] [--token N] [--vf-after N] [--notify-ms N]\n"
                 "       [--fifo-delay-ms N] [--mode normal|garbage|split|silent|close]\n"
                 "       [--record FILE] [--reply ID=TEXT]... [--reply-size ID=BYTES]...\n"
                 "       [--rtos-socket PATH]\n");
}

// The whole string must be a base-10 number: "12x" and "" fail, and a value beyond long's range
// fails through errno.
bool parse_int(const char* s, int* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno || end == s || *end) return false;
    *out = static_cast<int>(v);
    return true;
}

// "ID=REST" -> id and rest.
bool parse_id_pair(const char* s, int* id, std::string* rest) {
    // Splits at the first '=', so "5=a=b" gives id 5 and rest "a=b". The rest may be empty.
    const char* eq = std::strchr(s, '=');
    if (!eq) return false;
    std::string head(s, eq);
    if (!parse_int(head.c_str(), id)) return false;
    *rest = eq + 1;
    return true;
}

// Only long options are accepted (the short option string is empty). A repeated --reply or
// --reply-size for the same id keeps the last value. False on any unknown option or bad value.
bool parse_options(int argc, char** argv, options* o) {
    static const option longopts[] = {
        {"port", required_argument, nullptr, 'p'},      {"token", required_argument, nullptr, 't'},
        {"vf-after", required_argument, nullptr, 'v'},  {"notify-ms", required_argument, nullptr, 'n'},
        {"fifo-delay-ms", required_argument, nullptr, 'f'}, {"mode", required_argument, nullptr, 'm'},
        {"record", required_argument, nullptr, 'r'},    {"reply", required_argument, nullptr, 'R'},
        {"reply-size", required_argument, nullptr, 'S'}, {"help", no_argument, nullptr, 'h'},
        {"rtos-socket", required_argument, nullptr, 'k'},
        {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        int id;
        std::string rest;
        switch (c) {
        case 'p':
            if (!parse_int(optarg, &o->port) || o->port < 1 || o->port > 65535) return false;
            break;
        case 't':
            if (!parse_int(optarg, &o->token)) return false;
            break;
        case 'v':
            if (!parse_int(optarg, &o->vf_after) || o->vf_after < 0) return false;
            break;
        case 'n':
            if (!parse_int(optarg, &o->notify_ms) || o->notify_ms < 0) return false;
            break;
        case 'f':
            if (!parse_int(optarg, &o->fifo_delay_ms) || o->fifo_delay_ms < 0) return false;
            break;
        case 'm': {
            static const std::map<std::string, Mode> modes = {{"normal", Mode::normal},
                                                              {"garbage", Mode::garbage},
                                                              {"split", Mode::split},
                                                              {"silent", Mode::silent},
                                                              {"close", Mode::close}};
            auto it = modes.find(optarg);
            if (it == modes.end()) return false;
            o->mode = it->second;
            break;
        }
        case 'r':
            o->record_path = optarg;
            break;
        case 'k':
            o->rtos_socket = optarg;
            break;
        case 'R':
            if (!parse_id_pair(optarg, &id, &rest)) return false;
            o->reply_override[id] = rest;
            break;
        case 'S': {
            int size;
            if (!parse_id_pair(optarg, &id, &rest) || !parse_int(rest.c_str(), &size) || size < 2) return false;
            o->reply_size[id] = static_cast<size_t>(size);
            break;
        }
        default:
            return false;
        }
    }
    // Stray positional arguments also count as a usage error.
    return optind == argc;
}

// Splits received bytes into JSON objects by brace depth (strings respected).
// Bytes outside any object (garbage between requests) form a request of their own.
class RequestSplitter {
public:
    // Every byte is appended to pending_ and a request is emitted when depth returns to 0. In
    // `{"a":"}"}` the brace inside the string does not close the object. Bytes before an object in
    // the same read become part of that object's request. A request cut across reads stays pending
    // until a later read completes it.
    template <typename F>
    void feed(const char* data, size_t n, F&& on_request) {
        for (size_t i = 0; i < n; i++) {
            char ch = data[i];
            pending_.push_back(ch);
            if (in_string_) {
                if (escape_) escape_ = false;
                else if (ch == '\\') escape_ = true;
                else if (ch == '"') in_string_ = false;
                continue;
            }
            // A quote at depth 0 does not start a string, so stray quotes in garbage cannot hide a
            // following brace.
            if (ch == '"' && depth_ > 0) in_string_ = true;
            else if (ch == '{') depth_++;
            else if (ch == '}' && depth_ > 0 && --depth_ == 0) flush(on_request);
        }
        // A request that is not JSON at all is taken as it came.
        if (depth_ == 0 && !pending_.empty()) flush(on_request);
    }
    // Called for each new connection so a half-received request from the previous client is not
    // joined to the next one.
    void reset() {
        pending_.clear();
        depth_ = 0;
        in_string_ = escape_ = false;
    }

private:
    template <typename F>
    void flush(F&& on_request) {
        on_request(pending_);
        pending_.clear();
    }
    std::string pending_;
    int depth_ = 0;
    bool in_string_ = false;
    bool escape_ = false;
};

// Integer member "key":N of a request; `fallback` when missing or not a number.
long member_int(const std::string& text, const char* key, long fallback) {
    // Text search, not a JSON parse: the first occurrence of the quoted key anywhere counts, even
    // inside a string value. For `"param":"5"` strtol meets the quote, parses nothing and the
    // fallback is returned.
    std::string pat = std::string("\"") + key + "\"";
    size_t p = text.find(pat);
    if (p == std::string::npos) return fallback;
    p = text.find(':', p + pat.size());
    if (p == std::string::npos) return fallback;
    p++;
    while (p < text.size() && text[p] == ' ') p++;
    const char* start = text.c_str() + p;
    char* end = nullptr;
    long v = std::strtol(start, &end, 10);
    return end == start ? fallback : v;
}

// One queued write. close_after drops the connection once these bytes have been sent.
struct timed_write {
    Clock::time_point due;
    std::string bytes;
    bool close_after = false;
};

class Server {
public:
    explicit Server(const options& o) : opt_(o) {}

    // Only one descriptor is polled: the listener while no client is connected, otherwise the
    // client. Further connections wait in the backlog until the current client is dropped. Timers
    // run after every poll return, timeouts included. Exit status is 2 when the record file or the
    // listen socket fails, else 0.
    int run() {
        if (!opt_.record_path.empty()) {
            record_ = std::fopen(opt_.record_path.c_str(), "w");
            if (!record_) {
                std::perror("camera_ctl_sim: record file");
                return 2;
            }
        }
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(opt_.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 4) != 0) {
            std::fprintf(stderr, "camera_ctl_sim: cannot listen on 127.0.0.1:%d: %s\n", opt_.port, strerror(errno));
            return 2;
        }
        std::printf("camera_ctl_sim: listening on 127.0.0.1:%d\n", opt_.port);
        std::fflush(stdout);

        while (!g_stop) {
            pollfd fds[2];
            int nfds = 0;
            fds[nfds++] = {client_ < 0 ? listen_fd_ : client_, POLLIN, 0};
            int r = poll(fds, nfds, next_timeout_ms());
            // Any other poll error ends the loop, and run still returns 0.
            if (r < 0 && errno != EINTR) break;
            // POLLHUP and POLLERR also go to read_client, where read returns 0 or less and the
            // client is dropped.
            if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                if (client_ < 0) accept_client();
                else read_client();
            }
            run_timers();
        }
        drop_client();
        close(listen_fd_);
        if (record_) std::fclose(record_);
        return 0;
    }

private:
    // In close mode the connection is announced and then closed, so a test sees a connect followed
    // by an immediate hang-up. Otherwise every per-session field is reset. Notifications stay off
    // until a 257 request.
    void accept_client() {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        std::printf("camera_ctl_sim: client connected\n");
        std::fflush(stdout);
        if (opt_.mode == Mode::close) {
            close(fd);
            return;
        }
        client_ = fd;
        splitter_.reset();
        session_token_ = 0;
        vf_polls_ = 0;
        fifo_start_due_ = false;
        out_.clear();
        next_notify_ = Clock::time_point::max();
    }

    // Queued writes are discarded and notifications stop. The other session fields are reset only
    // at the next accept.
    void drop_client() {
        if (client_ >= 0) close(client_);
        client_ = -1;
        out_.clear();
        next_notify_ = Clock::time_point::max();
    }

    // Zero (peer closed) and errors both end the session. Requests completed by this read are
    // handled in arrival order.
    void read_client() {
        char buf[8192];
        ssize_t n = read(client_, buf, sizeof(buf));
        if (n <= 0) {
            std::printf("camera_ctl_sim: client gone\n");
            std::fflush(stdout);
            drop_client();
            return;
        }
        splitter_.feed(buf, static_cast<size_t>(n), [this](const std::string& req) { handle(req); });
    }

    // Flushed per request so a test can read the file while the simulator runs.
    void record(const std::string& req) {
        if (!record_) return;
        std::fprintf(record_, "%s\n", req.c_str());
        std::fflush(record_);
    }

    // For example, `{"rval":0,"msg_id":3}` is 21 bytes. With --reply-size 3=30, 9 spaces go before
    // the closing brace. Replies already that long, or not ending in '}' (such as the garbage
    // reply), are unchanged.
    std::string pad(int msg_id, std::string reply) {
        auto it = opt_.reply_size.find(msg_id);
        if (it == opt_.reply_size.end() || reply.size() >= it->second || reply.empty() || reply.back() != '}')
            return reply;
        reply.insert(reply.size() - 1, it->second - reply.size(), ' ');
        return reply;
    }

    // 257 opens the session with the configured token. Every other id needs an open session and a
    // matching "token" member, else rval -4. Ids without a case get rval -9.
    std::string normal_reply(int msg_id, const std::string& req) {
        if (msg_id == 257) {
            session_token_ = opt_.token;
            schedule_notifications();
            return "{\"rval\":0,\"msg_id\":257,\"param\":" + std::to_string(opt_.token) + "}";
        }
        // A missing token yields -1, which never equals a positive session token. With --token 0
        // or less, every request after 257 is rejected.
        bool valid = session_token_ > 0 && member_int(req, "token", -1) == session_token_;
        if (!valid) return "{\"rval\":-4,\"msg_id\":" + std::to_string(msg_id) + "}";
        switch (msg_id) {
        case 3:
            return "{\"rval\":0,\"msg_id\":3}";
        case 2:
            return "{\"rval\":0,\"msg_id\":2,\"type\":\"camera_clock\"}";
        case 259:
            return "{\"rval\":0,\"msg_id\":259}";
        case 2050:
            return vf_reply();
        case 258:
            return "{\"rval\":0,\"msg_id\":258}";
        default:
            return "{\"rval\":-9,\"msg_id\":" + std::to_string(msg_id) + "}";
        }
    }

    // Whether rtos_sim's encoder runs (`rtos_sim ctl encoder`); false when
    // it cannot be asked.
    bool encoder_running() const {
        // Opens a new connection to the RTOS socket on every call. It sends "encoder" including
        // its terminating NUL and treats the reply body after its first four bytes as text holding
        // "running". Any failure counts as not running.
        int fd = simwire::connect_to(opt_.rtos_socket);
        if (fd < 0) return false;
        static const char verb[] = "encoder";
        simwire::Message reply;
        bool ok = simwire::send_msg(fd, simwire::MSG_CTL, verb, sizeof(verb)) && simwire::recv_msg(fd, reply) &&
                  reply.type == simwire::MSG_CTL_REPLY && reply.body.size() > 4;
        close(fd);
        if (!ok) return false;
        std::string state(reply.body.begin() + 4, reply.body.end());
        return member_int(state, "running", 0) == 1;
    }

    // The poll count starts at session start and resets to 0 whenever the encoder is checked and
    // found stopped. Status 5 therefore needs vf_after+1 polls after the encoder starts. With
    // vf_after 2: polls 1 and 2 give 1, poll 3 gives 5 and schedules the notification, and poll 4
    // gives 5 with no new notification.
    std::string vf_reply() {
        int poll_no = ++vf_polls_;
        if (!opt_.rtos_socket.empty() && !encoder_running()) vf_polls_ = poll_no = 0;
        if (poll_no > opt_.vf_after) {
            // True only on the first status-5 reply of a run of them. handle queues the
            // notification after this reply.
            fifo_start_due_ = poll_no == opt_.vf_after + 1;  // sent behind this reply
            return "{\"rval\":0,\"msg_id\":2050,\"param\":5}";
        }
        // Odd poll numbers get a quoted "5" and even ones get -5. A reset count of 0 counts as
        // even.
        if (opt_.mode == Mode::garbage) {
            // Values that look like 5 but are not bare numbers.
            return poll_no % 2 ? "{\"rval\":0,\"msg_id\":2050,\"param\":\"5\"}"
                               : "{\"rval\":0,\"msg_id\":2050,\"param\":-5}";
        }
        return "{\"rval\":0,\"msg_id\":2050,\"param\":1}";
    }

    // The request is recorded before anything else, so silent mode still records it. A request
    // without msg_id is handled as id 0.
    void handle(const std::string& req) {
        record(req);
        if (opt_.mode == Mode::silent) return;
        int msg_id = static_cast<int>(member_int(req, "msg_id", 0));
        std::string reply;
        auto over = opt_.reply_override.find(msg_id);
        // For 257 the session token comes from the override's param. An override without param
        // leaves token 0, so later requests get -4.
        if (over != opt_.reply_override.end()) {
            reply = over->second;
            if (msg_id == 257) {
                session_token_ = static_cast<int>(member_int(reply, "param", 0));
                schedule_notifications();
            }
        } else if (opt_.mode == Mode::garbage && (msg_id == 3 || msg_id == 2 || msg_id == 259)) {
            normal_reply(msg_id, req);
            reply = "\x01garbage<<not json>>{\"param\"";
        } else {
            reply = normal_reply(msg_id, req);
        }
        reply = pad(msg_id, reply);
        // The connection is closed right after the reply to 258 has been sent. In split mode only
        // the second part carries the close.
        bool end_session = msg_id == 258;
        // For `{"rval":0,"msg_id":2050,"param":5}` the cut falls on the closing brace, so the
        // first part ends with `"param":5` and the lone brace follows split_delay_ms later.
        if (opt_.mode == Mode::split && reply.size() > 1) {
            // Cut behind the param value when there is one, so the first part
            // still carries it; otherwise in the middle.
            size_t cut = reply.size() / 2;
            size_t p = reply.find("\"param\":");
            if (p != std::string::npos) {
                size_t q = reply.find_first_of(",}", p);
                if (q != std::string::npos) cut = q;
            }
            enqueue(reply.substr(0, cut), 0);
            enqueue(reply.substr(cut), opt_.split_delay_ms, end_session);
        } else {
            enqueue(reply, 0, end_session);
        }
        // Queued after the reply. Because enqueue keeps order, it never leaves before either reply
        // part.
        if (fifo_start_due_) {
            fifo_start_due_ = false;
            enqueue("{\"msg_id\":7,\"type\":\"vf_netfifo_start\",\"param\":0}", opt_.fifo_delay_ms);
        }
    }

    // The first notification comes notify_ms after 257. A notify_ms of 0 or a token of 0 or less
    // means no notifications.
    void schedule_notifications() {
        if (session_token_ > 0 && opt_.notify_ms > 0)
            next_notify_ = Clock::now() + std::chrono::milliseconds(opt_.notify_ms);
    }

    // Writes leave in the order they were queued, each not before its delay.
    void enqueue(std::string bytes, int delay_ms, bool close_after = false) {
        // A due time is raised to the previous entry's, so with a +30 ms split part queued, a
        // 0-delay write waits until +30 ms too. run_timers is called at once, so writes with
        // nothing ahead of them go out immediately.
        Clock::time_point due = Clock::now() + std::chrono::milliseconds(delay_ms);
        if (!out_.empty() && out_.back().due > due) due = out_.back().due;
        out_.push_back({due, std::move(bytes), close_after});
        run_timers();
    }

    // Sends every write whose time has come. A send error or close_after drops the client and
    // discards the rest of the queue.
    void run_timers() {
        auto now = Clock::now();
        while (client_ >= 0 && !out_.empty() && out_.front().due <= now) {
            timed_write w = std::move(out_.front());
            out_.pop_front();
            if (send(client_, w.bytes.data(), w.bytes.size(), MSG_NOSIGNAL) < 0 || w.close_after) {
                drop_client();
                return;
            }
        }
        if (client_ >= 0 && next_notify_ <= now) {
            std::string note = opt_.mode == Mode::garbage ? "%%noise%%"
                                                          : "{\"msg_id\":7,\"type\":\"battery\",\"param\":90}";
            // The next notification time is moved forward before enqueue. The nested run_timers
            // call therefore sends this notification but does not fire another.
            next_notify_ = now + std::chrono::milliseconds(opt_.notify_ms);
            enqueue(note, 0);
        }
    }

    // Returns the earliest of the next notification and the head write, capped at 500 ms so g_stop
    // is checked at least that often. Head due in 30 ms gives 30, an overdue head gives 0, and no
    // client or nothing scheduled gives 500.
    int next_timeout_ms() const {
        Clock::time_point next = next_notify_;
        if (!out_.empty() && out_.front().due < next) next = out_.front().due;
        if (client_ < 0 || next == Clock::time_point::max()) return 500;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return ms < 0 ? 0 : static_cast<int>(ms > 500 ? 500 : ms);
    }

    // A reference: the options must outlive the Server, which holds for main's local.
    const options& opt_;
    int listen_fd_ = -1;
    int client_ = -1;
    std::FILE* record_ = nullptr;
    RequestSplitter splitter_;
    int session_token_ = 0;
    int vf_polls_ = 0;
    bool fifo_start_due_ = false;
    // Due times never decrease from front to back, so run_timers and next_timeout_ms only look at
    // the front.
    std::deque<timed_write> out_;
    Clock::time_point next_notify_ = Clock::time_point::max();
};

}  // namespace

// Bad options print the usage text and exit 2. SIGPIPE is ignored on top of send's MSG_NOSIGNAL.
int main(int argc, char** argv) {
    options opt;
    if (!parse_options(argc, argv, &opt)) {
        usage();
        return 2;
    }
    // Value-initialised, so sa_flags is 0 and no extra signals are blocked during the handler.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return Server(opt).run();
}
