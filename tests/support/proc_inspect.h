// What a running program would hand to a child it starts, and whether it can
// leave a core dump, read from /proc of the test's own machine.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kt {

// Descriptors above standard error of process `pid` without close-on-exec,
// each as "FD -> TARGET".
std::vector<std::string> inheritable_fds(pid_t pid);
// The soft limit on core files of `pid` ("0", "unlimited", ...); "" when unknown.
std::string core_limit(pid_t pid);

}  // namespace kt
