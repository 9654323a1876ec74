// Helpers shared by the unit and end-to-end tests: child processes, files,
// waiting, a private /tmp/SD0, and a real rtos_sim.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kt {

// Path of a built program or file, relative to the build tree.
std::string build_path(const std::string& rel);
// Path relative to the source tree.
std::string source_path(const std::string& rel);

bool is_root();
// A fresh directory under /tmp, removed by the caller (or left for a post-mortem).
std::string make_temp_dir(const std::string& tag);
std::string read_file(const std::string& path);  // "" when missing
bool write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
std::vector<std::string> split_lines(const std::string& text);

// Polls `cond` every 20 ms until it holds or `timeout_ms` passes.
bool wait_until(const std::function<bool()>& cond, int timeout_ms);

// Moves this process into a private mount namespace with a fresh tmpfs on
// /tmp/SD0, so tests may use the fixed paths of the programs without touching
// the machine's own. Call before any thread starts (a test main or a global
// environment). Needs root; returns false (and explains on stderr) otherwise.
bool enter_private_sd0();

// Inside the private namespace of enter_private_sd0(): a fresh tmpfs on /tmp
// (for programs whose fixed paths lie directly in /tmp), keeping the source
// and build trees reachable when they live under /tmp. /tmp/SD0 is hidden.
bool mount_private_tmp();

// A child process with stdout and stderr captured in files.
struct Proc {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
    int status = -1;  // raw wait status once reaped
    bool exited = false;

    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(err_path); }
    // True when it ended (status kept); false on timeout.
    bool wait(int timeout_ms);
    // Exit code when it exited normally, 128+signal when killed, -1 while running.
    int exit_code() const;
    void signal(int sig);
    // SIGTERM, then SIGKILL after `grace_ms`; always reaps.
    void stop(int grace_ms = 3000);
};

// Starts argv[0] (a path) with extra "NAME=value" entries in its environment.
// Output goes to files in `dir` named after `tag`.
Proc spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& tag,
           const std::vector<std::string>& env = {});

// Runs a command to completion; returns its exit code and fills `out` with
// stdout+stderr. -1 when it did not end within `timeout_ms`.
int run(const std::vector<std::string>& argv, std::string* out = nullptr, int timeout_ms = 30000,
        const std::vector<std::string>& env = {});

// A real rtos_sim on a private socket, recording events to a file.
class RtosSim {
public:
    RtosSim() = default;
    ~RtosSim();
    RtosSim(const RtosSim&) = delete;
    RtosSim& operator=(const RtosSim&) = delete;

    // Starts it in `dir` with the extra options; waits until it listens.
    bool start(const std::string& dir, const std::vector<std::string>& extra = {});
    void stop();
    // `rtos_sim ctl --socket S args...`; returns its exit code, output in `out`.
    int ctl(const std::vector<std::string>& args, std::string* out = nullptr);
    // Lines of the event file so far.
    std::vector<std::string> event_lines() const;
    // The "code" of every event so far, in order.
    std::vector<int> codes() const;
    // The codes received before the wall clock time `wall_ms` (see wall_ms()).
    std::vector<int> codes_before(long long wall_ms) const;
    // "KIVO_RTOS_SOCKET=..." for the environment of a program under test.
    std::string env() const { return "KIVO_RTOS_SOCKET=" + socket_; }
    const std::string& socket() const { return socket_; }
    const std::string& events_path() const { return events_; }
    Proc& proc() { return proc_; }

private:
    Proc proc_;
    std::string socket_;
    std::string events_;
};

// The wall clock in ms, as rtos_sim stamps its events and sent frames.
long long wall_ms();

// True when something accepts TCP connections on addr:port (in the calling
// thread's network namespace).
bool tcp_port_open(const std::string& addr, int port);

// Starts camera_ctl_sim (default port 7878 of the calling thread's network
// namespace) with `extra` options and waits until it listens.
bool start_camera_ctl_sim(Proc& out, const std::string& dir, const std::vector<std::string>& extra = {},
                          int port = 7878);

// Value of an integer member "key":N in a one-line JSON text; `fallback` when absent.
long long json_int(const std::string& line, const std::string& key, long long fallback = -1);
// Value of a string member "key":"text" (no escapes); "" when absent.
std::string json_str(const std::string& line, const std::string& key);

}  // namespace kt

namespace kt {
// With the kivo_test_main_sd0 main: whether /tmp/SD0 is the private tmpfs.
bool sd0_ready();
}  // namespace kt

// Skips the test when the private /tmp/SD0 could not be set up (not root).
#define KT_REQUIRE_SD0()                                                              \
    do {                                                                              \
        if (!kt::sd0_ready()) GTEST_SKIP() << "needs root for a private /tmp/SD0"; \
    } while (0)
