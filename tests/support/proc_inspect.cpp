#include "proc_inspect.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "test_support.h"

namespace kt {

std::vector<std::string> inheritable_fds(pid_t pid) {
    std::vector<std::string> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR* d = opendir(dir.c_str());
    if (!d) return {"cannot read " + dir};
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (e->d_name[0] == '.' || *end != '\0' || fd <= 2) continue;
        std::istringstream info(read_file(dir + "/" + e->d_name));
        std::string line;
        unsigned long flags = 0;
        while (std::getline(info, line))
            if (line.rfind("flags:", 0) == 0) flags = std::strtoul(line.c_str() + 6, nullptr, 8);
        if (flags & O_CLOEXEC) continue;
        char target[512];
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
        found.push_back(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    }
    closedir(d);
    return found;
}

std::string core_limit(pid_t pid) {
    std::istringstream limits(read_file("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max core file size", 0) != 0) continue;
        std::istringstream words(line.substr(18));
        std::string soft;
        words >> soft;
        return soft;
    }
    return "";
}

}  // namespace kt
