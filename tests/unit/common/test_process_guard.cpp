// The programs' first step, in a child process of its own: not dumpable, no
// core files, and descriptors it inherited are not passed on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process_guard.h"

namespace {

// Bits of the child's exit status, one per failed check.
enum : int { kDumpable = 1, kCoreLimit = 2, kInherited = 4, kStandard = 8, kResult = 16 };

int child_checks() {
    int inherited = open("/dev/null", O_RDONLY);  // as a parent would leave it: no close-on-exec
    int fails = 0;
    if (inherited < 0 || process_guard_init() != 0) fails |= kResult;
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) fails |= kDumpable;
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) fails |= kCoreLimit;
    if (!(fcntl(inherited, F_GETFD) & FD_CLOEXEC)) fails |= kInherited;
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) & FD_CLOEXEC) fails |= kStandard;  // the commands it runs need them
    return fails;
}

TEST(ProcessGuard, NoCoreDumpAndNothingInheritedPassedOn) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(child_checks());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int fails = WEXITSTATUS(status);
    EXPECT_FALSE(fails & kResult);
    EXPECT_FALSE(fails & kDumpable) << "still dumpable";
    EXPECT_FALSE(fails & kCoreLimit) << "core files still allowed";
    EXPECT_FALSE(fails & kInherited) << "an inherited descriptor would reach the commands it runs";
    EXPECT_FALSE(fails & kStandard) << "standard streams marked close-on-exec";
}

}  // namespace
