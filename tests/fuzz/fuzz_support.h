// Start-up helpers shared by the fuzz targets.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace kfz {

// The modules write their run log and stored files under /tmp/SD0: give the
// fuzzer process a private mount namespace with its own small /tmp/SD0, so
// nothing reaches the machine's folder. Read-only keeps a module's run log
// from filling it (the log then goes to standard error). Needs root.
inline void private_sd0(bool writable) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("fuzz: private mount namespace (run as root)");
        std::exit(1);
    }
    mkdir("/tmp/SD0", 0755);
    unsigned long flags = writable ? 0 : MS_RDONLY;
    if (mount("tmpfs", "/tmp/SD0", "tmpfs", flags, "size=16m,mode=0755") != 0) {
        std::perror("fuzz: tmpfs on /tmp/SD0");
        std::exit(1);
    }
}

// The parsers print every refusal on standard output; keep the fuzzer's own
// report readable (KIVO_FUZZ_VERBOSE=1 keeps them).
inline void quiet_stdout() {
    if (!std::getenv("KIVO_FUZZ_VERBOSE")) std::freopen("/dev/null", "w", stdout);
}

}  // namespace kfz
