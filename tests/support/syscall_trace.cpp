/*
 * Builds strace command lines and an ASan environment entry for a traced child, then scans the
 * trace text it leaves. The log named in traced() is read back and passed to
 * rename_then_folder_sync.
 */
#include "syscall_trace.h"

#include <cstdlib>

#include "test_support.h"

namespace kt {

std::vector<std::string> traced(const std::vector<std::string>& argv, const std::string& log) {
    // -f follows forked children and threads, -qq drops attach and exit notices, and the filter
    // keeps only the calls the checker reads.
    std::vector<std::string> all = {kStrace, "-f", "-qq", "-e", "trace=rename,renameat,renameat2,openat,open,fsync",
                                    "-o", log};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::string asan_options_for_trace() {
    const char* cur = std::getenv("ASAN_OPTIONS");
    // Existing options are kept with detect_leaks=0 appended, e.g. abort_on_error=1 becomes
    // ASAN_OPTIONS=abort_on_error=1:detect_leaks=0.
    return std::string("ASAN_OPTIONS=") + (cur && *cur ? std::string(cur) + ":" : "") + "detect_leaks=0";
}

bool rename_then_folder_sync(const std::string& log_text, const std::string& path) {
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::vector<std::string> lines = split_lines(log_text);
    size_t i = 0;
    // The rename onto the path ...
    for (; i < lines.size(); i++)
        if (lines[i].find("rename") != std::string::npos && lines[i].find(", \"" + path + "\"") != std::string::npos &&
            lines[i].find(") = 0") != std::string::npos)
            break;
    // ... then the folder opened ...
    std::string fd;
    // The three scans share i, so each match must follow the previous one; the number after ") = "
    // is the descriptor whose fsync is sought.
    for (; i < lines.size() && fd.empty(); i++) {
        const std::string& l = lines[i];
        size_t eq = l.rfind(") = ");
        if (l.find("\"" + folder + "\"") != std::string::npos && l.find("O_DIRECTORY") != std::string::npos &&
            eq != std::string::npos && std::atoi(l.c_str() + eq + 4) >= 0)
            fd = std::to_string(std::atoi(l.c_str() + eq + 4));
    }
    if (fd.empty()) return false;
    // ... and synced.
    for (; i < lines.size(); i++)
        if (lines[i].find("fsync(" + fd + ")") != std::string::npos) return true;
    return false;
}

}  // namespace kt
