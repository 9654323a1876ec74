#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kt {

namespace {

std::atomic<int> g_lab_counter{0};

std::string ip_program() {
    static const std::string path = find_program("ip");
    return path;
}

}  // namespace

std::string find_program(const std::string& name) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "";
}

bool enter_private_netns() {
    if (!is_root()) {
        std::fprintf(stderr, "enter_private_netns: needs root (CI runs as root)\n");
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (!ok) std::perror("loopback up");
    close(fd);
    return ok;
}

NetLab::NetLab() : NetLab(Config{}) {}

NetLab::NetLab(const Config& cfg) : cfg_(cfg) {
    int n = g_lab_counter++;
    std::string tag = std::to_string(getpid()) + "x" + std::to_string(n);
    client_ns_ = "kivo-" + tag + "-cam";
    gateway_ns_ = "kivo-" + tag + "-gw";
    client_if_ = "kc" + tag;  // at most 2 + 7 + 1 + a few digits: within IFNAMSIZ
    gateway_if_ = "kg" + tag;
}

NetLab::~NetLab() { destroy(); }

std::string NetLab::client_addr() const { return cfg_.subnet + "." + std::to_string(cfg_.client_host); }
std::string NetLab::gateway_addr() const { return cfg_.subnet + "." + std::to_string(cfg_.gateway_host); }

bool NetLab::step(const std::vector<std::string>& argv, std::string* err) {
    std::string out;
    int rc = run(argv, &out, 10000);
    if (rc == 0) return true;
    if (err) {
        *err = "command failed (" + std::to_string(rc) + "):";
        for (const auto& a : argv) *err += " " + a;
        *err += ": " + out;
    }
    return false;
}

bool NetLab::create(std::string* err) {
    if (created_) return true;
    if (!is_root()) {
        if (err) *err = "network namespaces need root";
        return false;
    }
    const std::string ipp = ip_program();
    if (ipp.empty()) {
        if (err) *err = "the ip program (iproute2) is missing";
        return false;
    }
    created_ = true;  // from here on destroy() removes whatever exists
    const std::string cidr = "/24";
    std::vector<std::vector<std::string>> steps = {
        {ipp, "netns", "add", client_ns_},
        {ipp, "netns", "add", gateway_ns_},
        {ipp, "-n", client_ns_, "link", "set", "lo", "up"},
        {ipp, "-n", gateway_ns_, "link", "set", "lo", "up"},
        {ipp, "-n", client_ns_, "link", "add", client_if_, "type", "veth", "peer", "name", gateway_if_, "netns",
         gateway_ns_},
        {ipp, "-n", client_ns_, "addr", "add", client_addr() + cidr, "dev", client_if_},
        {ipp, "-n", gateway_ns_, "addr", "add", gateway_addr() + cidr, "dev", gateway_if_},
        {ipp, "-n", gateway_ns_, "link", "set", gateway_if_, "up"},
        {ipp, "-n", client_ns_, "link", "set", client_if_, "up"},
    };
    if (cfg_.fast_neighbour_failure) {
        std::string sysctl = find_program("sysctl");
        if (sysctl.empty()) {
            if (err) *err = "the sysctl program is missing";
            destroy();
            return false;
        }
        steps.push_back(exec_argv(client_ns_, {sysctl, "-q", "-w",
                                               "net.ipv4.neigh." + client_if_ + ".retrans_time_ms=100"}));
    }
    for (const auto& s : steps) {
        if (!step(s, err)) {
            destroy();
            return false;
        }
    }
    if (cfg_.default_route && !add_client_route({"default", "via", gateway_addr()})) {
        if (err) *err = "cannot add the default route";
        destroy();
        return false;
    }
    return true;
}

void NetLab::destroy() {
    if (!created_) return;
    const std::string ipp = ip_program();
    // Deleting a namespace takes its interfaces (and so the veth pair) with it.
    run({ipp, "netns", "del", client_ns_}, nullptr, 10000);
    run({ipp, "netns", "del", gateway_ns_}, nullptr, 10000);
    routes_.clear();
    created_ = false;
}

bool NetLab::ip(const std::string& ns, const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {ip_program(), "-n", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    int rc = run(argv, &text, 10000);
    if (out) *out = text;
    return rc == 0;
}

bool NetLab::add_client_route(const std::vector<std::string>& route_args) {
    std::vector<std::string> args = {"route", "add"};
    args.insert(args.end(), route_args.begin(), route_args.end());
    if (!ip(client_ns_, args)) return false;
    routes_.push_back(route_args);
    return true;
}

bool NetLab::del_client_route(const std::vector<std::string>& route_args) {
    std::vector<std::string> args = {"route", "del"};
    args.insert(args.end(), route_args.begin(), route_args.end());
    for (auto it = routes_.begin(); it != routes_.end(); ++it) {
        if (*it == route_args) {
            routes_.erase(it);
            break;
        }
    }
    return ip(client_ns_, args);
}

bool NetLab::restore_routes() {
    bool ok = true;
    for (const auto& r : routes_) {
        std::vector<std::string> args = {"route", "replace"};
        args.insert(args.end(), r.begin(), r.end());
        ok = ip(client_ns_, args) && ok;
    }
    return ok;
}

bool NetLab::client_link(bool up) {
    if (!ip(client_ns_, {"link", "set", client_if_, up ? "up" : "down"})) return false;
    return up ? restore_routes() : true;
}

bool NetLab::gateway_link(bool up) { return ip(gateway_ns_, {"link", "set", gateway_if_, up ? "up" : "down"}); }

bool NetLab::set_rate(bool client_side, const std::string& rate, const std::string& burst,
                      const std::string& latency) {
    std::string tc = find_program("tc");
    if (tc.empty()) return false;
    const std::string& ns = client_side ? client_ns_ : gateway_ns_;
    const std::string& dev = client_side ? client_if_ : gateway_if_;
    return run({tc, "-n", ns, "qdisc", "replace", "dev", dev, "root", "tbf", "rate", rate, "burst", burst, "latency",
                latency},
               nullptr, 10000) == 0;
}

bool NetLab::clear_rate(bool client_side) {
    std::string tc = find_program("tc");
    if (tc.empty()) return false;
    const std::string& ns = client_side ? client_ns_ : gateway_ns_;
    const std::string& dev = client_side ? client_if_ : gateway_if_;
    return run({tc, "-n", ns, "qdisc", "del", "dev", dev, "root"}, nullptr, 10000) == 0;
}

std::vector<std::string> NetLab::exec_argv(const std::string& ns, const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {ip_program(), "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

Proc NetLab::spawn_in(const std::string& ns, const std::vector<std::string>& argv, const std::string& dir,
                      const std::string& tag, const std::vector<std::string>& env) const {
    return spawn(exec_argv(ns, argv), dir, tag, env);
}

int NetLab::run_in(const std::string& ns, const std::vector<std::string>& argv, std::string* out,
                   int timeout_ms) const {
    return run(exec_argv(ns, argv), out, timeout_ms);
}

NetnsGuard::NetnsGuard(const std::string& ns) {
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (saved_ >= 0 && target >= 0) ok_ = setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
    if (!ok_) std::fprintf(stderr, "NetnsGuard: cannot enter %s: %s\n", ns.c_str(), std::strerror(errno));
}

NetnsGuard::~NetnsGuard() {
    if (ok_ && saved_ >= 0 && setns(saved_, CLONE_NEWNET) != 0) std::perror("NetnsGuard: restore");
    if (saved_ >= 0) close(saved_);
}

}  // namespace kt
