/*
 * Picks the CA bundle file that TLS peers are verified against. The environment variable wins,
 * then the system bundle, then a bundle found relative to the running program. The fallback choice
 * is made once per process.
 */
#include "tls_trust.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace {

const char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
const char kTreeBundle[] = "share/kivo/ca-certificates.crt";  // from the tree's top

struct TrustState {
    std::once_flag once;
    std::string fallback;  // the choice without the variable, made once
} g_trust;

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::string program_path() {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so the returned length builds the string. On failure the
    // empty path has no '/', and the choice falls back to the system bundle.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string tls_ca_bundle_choose(const char* env, const std::string& system_bundle, const std::string& program) {
    if (env && *env) return env;
    if (readable(system_bundle)) return system_bundle;
    // <top>/bin/live_streamer -> <top>/share/kivo/ca-certificates.crt
    std::string::size_type slash = program.rfind('/');
    if (slash != std::string::npos) {
        // Example: a program at /opt/top/bin/live_streamer gives
        // /opt/top/bin/../share/kivo/ca-certificates.crt.
        std::string tree = program.substr(0, slash) + "/../" + kTreeBundle;
        if (readable(tree)) return tree;
    }
    return system_bundle;
}

const char* tls_ca_bundle(void) {
    const char* env = getenv("LIVE_STREAMER_CA_BUNDLE");
    // The variable is read on every call, so only the fallback is cached.
    if (env && *env) return env;
    // Made once: the YouTube set-up and the publisher thread may both ask.
    std::call_once(g_trust.once,
                   [] { g_trust.fallback = tls_ca_bundle_choose(nullptr, kSystemBundle, program_path()); });
    return g_trust.fallback.c_str();
}
