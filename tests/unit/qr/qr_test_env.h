// Private fixed paths for the QR programs' tests. With the SD0 test main the
// test process already has a private mount namespace; on top of it /tmp gets
// a fresh tmpfs (the provisioning file is /tmp/rtmp_info.conf) and the
// firmware script folder gets stand-ins that record each run.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace qrt {

constexpr const char* kScriptDir = "/usr/local/share/script";
constexpr const char* kScriptLog = "/tmp/script_runs.log";
constexpr const char* kConf = "/tmp/rtmp_info.conf";

// Idempotent; false when the namespace is not private (not root).
inline bool private_paths() {
    static int ready = -1;
    if (ready >= 0) return ready == 1;
    ready = 0;
    if (!kt::sd0_ready()) return false;
    if (!kt::mount_private_tmp()) return false;
    mkdir(kScriptDir, 0755);
    if (mount("tmpfs", kScriptDir, "tmpfs", 0, "size=1m,mode=0755") != 0) {
        std::perror("mount tmpfs on the script folder");
        return false;
    }
    const char* names[] = {"zbar_ok.sh", "sendtortos.sh"};
    for (const char* n : names) {
        std::string path = std::string(kScriptDir) + "/" + n;
        std::string body = std::string("#!/bin/sh\necho \"") + n + " $*\" >> " + kScriptLog + "\n";
        if (!kt::write_file(path, body) || chmod(path.c_str(), 0755) != 0) return false;
    }
    ready = 1;
    return true;
}

// Script runs so far, one "name args" line each.
inline std::vector<std::string> script_runs() { return kt::split_lines(kt::read_file(kScriptLog)); }

inline void reset_outputs() {
    std::remove(kScriptLog);
    std::remove(kConf);
}

}  // namespace qrt

#define QRT_REQUIRE_PRIVATE_PATHS()                                                         \
    do {                                                                                    \
        if (!qrt::private_paths()) GTEST_SKIP() << "needs root for private /tmp and scripts"; \
    } while (0)
