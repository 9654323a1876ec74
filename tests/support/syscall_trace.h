// A program run under strace, for what only its system calls show (the
// folder sync after an atomic rename). strace comes from install_deps.sh.
#pragma once

#include <string>
#include <vector>

namespace kt {

constexpr const char* kStrace = "/usr/bin/strace";

// `argv` prefixed so that strace follows every thread and writes the file
// calls to `log`.
std::vector<std::string> traced(const std::vector<std::string>& argv, const std::string& log);

// True when the trace in `log_text` renames some file onto `path` and then
// opens the folder of `path` and fsyncs that descriptor.
bool rename_then_folder_sync(const std::string& log_text, const std::string& path);

}  // namespace kt
