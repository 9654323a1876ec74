// rtos_sim: the RTOS side of the camera on a workstation. The core accepts
// connections from the host libraries, frames messages and hands each one to
// the module that owns its type range. Modules register themselves with a
// static `Registrar`, so adding one is adding a .cpp file to this folder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim_wire.h"

namespace rtos_sim {

// One client connection. send() may be called from any thread.
class Conn {
public:
    explicit Conn(int fd, int id) : fd_(fd), id_(id) {}
    ~Conn();
    bool send(uint32_t type, const std::vector<uint8_t>& body, int pass_fd = -1);
    bool send_result(int32_t result, const std::vector<uint8_t>& payload = {});
    int fd() const { return fd_; }
    int id() const { return id_; }
    uint32_t pid = 0;     // from the client's HELLO
    std::string name;     // from the client's HELLO

private:
    std::mutex send_mu_;
    int fd_;
    int id_;
};
using ConnPtr = std::shared_ptr<Conn>;

class Module {
public:
    virtual ~Module() = default;
    virtual const char* name() const = 0;
    // Option help lines, each "  --opt ARG   text\n".
    virtual std::string usage() const { return ""; }
    // Offered argv[i]; returns how many arguments it took (0: not its option),
    // or -1 for a bad value.
    virtual int parse_option(int argc, char** argv, int i) { return 0; }
    // After the options, before the first connection; false aborts start-up.
    virtual bool start() { return true; }
    virtual void stop() {}
    virtual bool handles(uint32_t type) const { return false; }
    // A message of one of its types. false drops the connection.
    virtual bool on_message(const ConnPtr& c, simwire::Message& m) { return false; }
    virtual void on_disconnect(const ConnPtr& c) {}
    // `rtos_sim ctl VERB ARGS...`: true when the verb is this module's.
    virtual bool on_ctl(const std::vector<std::string>& args, int& status, std::string& out) {
        return false;
    }
    virtual std::string ctl_usage() const { return ""; }
};

void register_module(Module* m);
struct Registrar {
    explicit Registrar(Module* m) { register_module(m); }
};

// Milliseconds of the wall clock.
int64_t now_ms();
// Console line of the simulator, prefixed "rtos_sim: ", flushed.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// All connections currently open (a snapshot).
std::vector<ConnPtr> connections();
// Ends the simulator as `rtos_sim ctl shutdown` does.
void request_shutdown();

}  // namespace rtos_sim
