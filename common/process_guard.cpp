/*
 * Hardens the process in three independent steps; a failed step only turns the result into -1, and
 * the later steps still run.
 */
#include "process_guard.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>

namespace {

int mark_inherited_close_on_exec() {
#ifdef CLOSE_RANGE_CLOEXEC
    // Marks every descriptor from 3 upward in one call; when the flag or the call is unavailable,
    // the directory walk below does the same work.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
#endif
    // Older kernels: walk what is open.
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    const int own = dirfd(d);
    int rc = 0;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        // Skips ".", "..", the standard streams and the walk's own directory descriptor.
        if (*e->d_name == '\0' || *end != '\0' || fd <= 2 || fd == own) continue;
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags < 0 || fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) != 0) rc = -1;
    }
    closedir(d);
    return rc;
}

}  // namespace

int process_guard_init(void) {
    int rc = 0;
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) rc = -1;
    const rlimit none = {0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) rc = -1;
    if (mark_inherited_close_on_exec() != 0) rc = -1;
    return rc;
}
