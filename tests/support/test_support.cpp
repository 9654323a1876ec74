/*
 * Implements the shared test helpers: file and path utilities, polling, mount-namespace setup,
 * child processes and wrappers around the simulators. Children come from spawn as a Proc whose
 * wait, stop and exit_code reap and read them; run, RtosSim and start_camera_ctl_sim are built on
 * spawn and wait_until. mount_private_tmp belongs inside the namespace enter_private_sd0 creates.
 * The JSON readers search text rather than parse it.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef KIVO_BUILD_DIR
#error "KIVO_BUILD_DIR must be defined"
#endif

extern char** environ;

namespace kt {

std::string build_path(const std::string& rel) { return std::string(KIVO_BUILD_DIR) + "/" + rel; }
std::string source_path(const std::string& rel) { return std::string(KIVO_SOURCE_DIR) + "/" + rel; }

bool is_root() { return geteuid() == 0; }

// mkdtemp replaces the six X characters in place, so the template is copied into a writable
// zero-terminated buffer; "" signals failure.
std::string make_temp_dir(const std::string& tag) {
    std::string tmpl = "/tmp/kivo_" + tag + "_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << data;
    return static_cast<bool>(f);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

// The condition is checked before the deadline, so wait_until(cond, 0) still evaluates cond once
// and returns its result.
bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool enter_private_sd0() {
    if (!is_root()) {
        std::fprintf(stderr, "enter_private_sd0: needs root (CI runs as root)\n");
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        std::perror("unshare(CLONE_NEWNS)");
        return false;
    }
    // Making every mount recursively private keeps the tmpfs below from propagating back to the
    // host's mounts.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("mount private");
        return false;
    }
    // The mkdir result is ignored because an existing directory is fine; a real failure surfaces
    // as the mount error.
    mkdir("/tmp/SD0", 0755);
    if (mount("tmpfs", "/tmp/SD0", "tmpfs", 0, "size=512m,mode=0755") != 0) {
        std::perror("mount tmpfs /tmp/SD0");
        return false;
    }
    return true;
}

namespace {
bool under_tmp(const std::string& path) { return path.compare(0, 5, "/tmp/") == 0; }

// Creates each prefix ending at a slash and then the whole path; EEXIST is not an error. Starting
// at 1 skips the leading slash.
bool mkdirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}
}  // namespace

bool mount_private_tmp() {
    // Hold the trees that must stay visible before /tmp is covered, then bind
    // them back by descriptor.
    std::vector<std::pair<std::string, int>> keep;
    // A tree inside one already kept is skipped, because binding the parent brings it back; the
    // added slash keeps /tmp/ab from counting as inside /tmp/a.
    for (const std::string& tree : {std::string(KIVO_SOURCE_DIR), std::string(KIVO_BUILD_DIR)}) {
        if (!under_tmp(tree)) continue;
        bool inside_kept = false;
        for (auto& k : keep)
            if (tree.compare(0, k.first.size() + 1, k.first + "/") == 0) inside_kept = true;
        if (inside_kept) continue;
        // O_PATH is enough to bind from through /proc/self/fd once the new tmpfs hides the old
        // path.
        int fd = open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        keep.emplace_back(tree, fd);
    }
    bool ok = mount("tmpfs", "/tmp", "tmpfs", 0, "size=256m,mode=1777") == 0;
    if (!ok) std::perror("mount tmpfs /tmp");
    // Every descriptor is closed; after the first failure no more binds are tried. The mount point
    // is recreated inside the new tmpfs first.
    for (auto& k : keep) {
        std::string src = "/proc/self/fd/" + std::to_string(k.second);
        if (ok && (!mkdirs(k.first) || mount(src.c_str(), k.first.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)) {
            std::perror(("bind " + k.first).c_str());
            ok = false;
        }
        close(k.second);
    }
    return ok;
}

// Polls waitpid with WNOHANG through wait_until, so wait(0) is one non-blocking check; the raw
// status is kept once reaped.
bool Proc::wait(int timeout_ms) {
    if (exited) return true;
    if (pid <= 0) return true;
    bool done = wait_until(
        [&] {
            int st;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                status = st;
                exited = true;
                return true;
            }
            return false;
        },
        timeout_ms);
    return done;
}

int Proc::exit_code() const {
    if (!exited) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void Proc::signal(int sig) {
    if (pid > 0 && !exited) kill(pid, sig);
}

// Each wait reaps the child if it ends; after SIGKILL it waits up to five more seconds.
void Proc::stop(int grace_ms) {
    if (pid <= 0 || exited) return;
    kill(pid, SIGTERM);
    if (!wait(grace_ms)) {
        kill(pid, SIGKILL);
        wait(5000);
    }
}

// Copies the environment into store, dropping names that extra redefines, then appends extra; e.g.
// {"TZ=UTC"} replaces an inherited TZ. The returned pointers point into store, which must outlive
// them.
static std::vector<char*> make_env(const std::vector<std::string>& extra, std::vector<std::string>& store) {
    for (char** e = environ; *e; e++) {
        std::string kv(*e);
        std::string name = kv.substr(0, kv.find('='));
        bool overridden = false;
        for (const auto& x : extra)
            if (x.substr(0, x.find('=')) == name) overridden = true;
        if (!overridden) store.push_back(kv);
    }
    for (const auto& x : extra) store.push_back(x);
    std::vector<char*> v;
    for (auto& s : store) v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    return v;
}

Proc spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& tag,
           const std::vector<std::string>& env) {
    Proc p;
    p.out_path = dir + "/" + tag + ".out";
    p.err_path = dir + "/" + tag + ".err";
    // The arrays are built before fork, so the child only opens files, duplicates descriptors and
    // execs.
    std::vector<std::string> env_store;
    std::vector<char*> envp = make_env(env, env_store);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        // Exit code 127 marks a child that could not set up its descriptors or exec.
        if (out < 0 || err < 0 || in < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        setpgid(0, 0);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    p.pid = pid;
    return p;
}

int run(const std::vector<std::string>& argv, std::string* out, int timeout_ms,
        const std::vector<std::string>& env) {
    std::string dir = make_temp_dir("run");
    Proc p = spawn(argv, dir, "cmd", env);
    // On timeout the child is stopped with a 500 ms grace and -1 is returned with whatever output
    // it wrote.
    if (!p.wait(timeout_ms)) {
        p.stop(500);
        if (out) *out = p.out() + p.err();
        return -1;
    }
    if (out) *out = p.out() + p.err();
    unlink(p.out_path.c_str());
    unlink(p.err_path.c_str());
    rmdir(dir.c_str());
    return p.exit_code();
}

RtosSim::~RtosSim() { stop(); }

// Readiness is the socket file appearing; a child that dies first ends the wait, and the exited
// check turns that into false.
bool RtosSim::start(const std::string& dir, const std::vector<std::string>& extra) {
    socket_ = dir + "/rtos.sock";
    events_ = dir + "/events.jsonl";
    std::vector<std::string> argv = {build_path("sim/rtos/rtos_sim"), "--socket", socket_,
                                     "--events", events_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = spawn(argv, dir, "rtos_sim");
    return wait_until(
        [&] {
            if (proc_.wait(0)) return true;  // died: stop waiting
            return file_exists(socket_);
        },
        20000) &&  // it parses its input files first (slow under sanitizers)
           !proc_.exited;
}

void RtosSim::stop() { proc_.stop(); }

int RtosSim::ctl(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {build_path("sim/rtos/rtos_sim"), "ctl", "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, out);
}

std::vector<std::string> RtosSim::event_lines() const { return split_lines(read_file(events_)); }

std::vector<int> RtosSim::codes() const {
    std::vector<int> v;
    for (const auto& l : event_lines()) v.push_back(static_cast<int>(json_int(l, "code")));
    return v;
}

// Lines without t_ms read as -1 and so count as before any time.
std::vector<int> RtosSim::codes_before(long long wall_ms) const {
    std::vector<int> v;
    for (const auto& l : event_lines())
        if (json_int(l, "t_ms") < wall_ms) v.push_back(static_cast<int>(json_int(l, "code")));
    return v;
}

long long wall_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

bool tcp_port_open(const std::string& addr, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

bool start_camera_ctl_sim(Proc& out, const std::string& dir, const std::vector<std::string>& extra, int port) {
    std::vector<std::string> argv = {build_path("sim/camera_ctl/camera_ctl_sim")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    out = spawn(argv, dir, "camera_ctl_sim");
    return wait_until([&] { return out.wait(0) || tcp_port_open("127.0.0.1", port); }, 5000) && !out.exited;
}

// Finds the first "key": and lets strtoll read after it, so leading spaces and a sign are accepted
// and a non-numeric value gives 0; e.g. {"code":12} gives 12.
long long json_int(const std::string& line, const std::string& key, long long fallback) {
    std::string pat = "\"" + key + "\":";
    size_t p = line.find(pat);
    if (p == std::string::npos) return fallback;
    return std::strtoll(line.c_str() + p + pat.size(), nullptr, 10);
}

// The value ends at the next quote after the opening one; a missing closing quote gives "".
std::string json_str(const std::string& line, const std::string& key) {
    std::string pat = "\"" + key + "\":\"";
    size_t p = line.find(pat);
    if (p == std::string::npos) return "";
    p += pat.size();
    size_t e = line.find('"', p);
    return e == std::string::npos ? "" : line.substr(p, e - p);
}

}  // namespace kt
