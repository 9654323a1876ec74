// Network namespaces for tests that need a real routing table and a gateway
// to lose: a "client" namespace (the camera) joined by a veth pair to a
// "gateway" namespace, with addresses and a default route via the gateway.
// Everything lives inside the two namespaces, so deleting them removes it
// all; names carry the pid and a counter, so parallel tests never collide.
// Needs root. Traffic never leaves the two namespaces.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace kt {

// Gives this process (call before any thread starts) a network namespace of
// its own with only a loopback, up: fixed ports on 127.0.0.1 (such as the
// camera control server's 7878) then cannot collide with parallel tests.
// Children inherit it. Needs root; false (explained on stderr) otherwise.
bool enter_private_netns();

// Full path of a system program (PATH, then /usr/sbin and /sbin); "" if none.
std::string find_program(const std::string& name);

class NetLab {
public:
    struct Config {
        std::string subnet = "198.18.0";  // /24 between the two sides
        int client_host = 2;              // client address: subnet.client_host
        int gateway_host = 1;             // gateway address: subnet.gateway_host
        bool default_route = true;        // default route of the client via the gateway
        // Neighbour resolution gives up after ~0.3 s instead of ~3 s, so a ping
        // of a lost gateway fails quickly.
        bool fast_neighbour_failure = true;
    };

    NetLab();
    explicit NetLab(const Config& cfg);
    ~NetLab();
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    // Builds both namespaces; on failure removes what was made and explains in *err.
    bool create(std::string* err = nullptr);
    // Removes both namespaces (and with them the veth pair); safe to repeat.
    void destroy();
    bool created() const { return created_; }

    const std::string& client_ns() const { return client_ns_; }
    const std::string& gateway_ns() const { return gateway_ns_; }
    const std::string& client_if() const { return client_if_; }
    const std::string& gateway_if() const { return gateway_if_; }
    std::string client_addr() const;
    std::string gateway_addr() const;

    // `ip -n NS args...`; true on exit code 0. Output (stdout+stderr) in *out.
    bool ip(const std::string& ns, const std::vector<std::string>& args, std::string* out = nullptr);
    // A route of the client namespace (`ip route add` args, e.g. {"10.0.0.0/8",
    // "via", gateway_addr()}); kept and put back by client_link(true).
    bool add_client_route(const std::vector<std::string>& route_args);
    bool del_client_route(const std::vector<std::string>& route_args);
    // Admin state of the client's interface. Down: the kernel drops its routes,
    // as when the Wi-Fi interface goes away. Up: brings back the routes added
    // through this object (the default route included).
    bool client_link(bool up);
    // Admin state of the gateway's interface. Down: the client loses carrier,
    // its routes stay, and nothing answers on the link.
    bool gateway_link(bool up);
    // Token bucket on one side's egress (client: uplink, gateway: downlink),
    // e.g. rate "512kbit". clear_rate removes it.
    bool set_rate(bool client_side, const std::string& rate, const std::string& burst = "32kb",
                  const std::string& latency = "400ms");
    bool clear_rate(bool client_side);

    // argv that runs `argv` inside namespace `ns` (through `ip netns exec`).
    std::vector<std::string> exec_argv(const std::string& ns, const std::vector<std::string>& argv) const;
    Proc spawn_in(const std::string& ns, const std::vector<std::string>& argv, const std::string& dir,
                  const std::string& tag, const std::vector<std::string>& env = {}) const;
    int run_in(const std::string& ns, const std::vector<std::string>& argv, std::string* out = nullptr,
               int timeout_ms = 30000) const;

private:
    bool step(const std::vector<std::string>& argv, std::string* err);
    bool restore_routes();

    Config cfg_;
    bool created_ = false;
    std::string client_ns_, gateway_ns_, client_if_, gateway_if_;
    std::vector<std::vector<std::string>> routes_;
};

// Moves the calling thread into a named namespace for the guard's life;
// threads and processes it starts meanwhile are born there.
class NetnsGuard {
public:
    explicit NetnsGuard(const std::string& ns);
    ~NetnsGuard();
    NetnsGuard(const NetnsGuard&) = delete;
    NetnsGuard& operator=(const NetnsGuard&) = delete;
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

}  // namespace kt
