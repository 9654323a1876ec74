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

// Environment entry for a program run under strace: an address-sanitized
// build cannot look for leaks under ptrace, so that check is left off there.
std::string asan_options_for_trace();

// True when the trace in `log_text` renames some file onto `path` and then
// opens the folder of `path` and fsyncs that descriptor.
bool rename_then_folder_sync(const std::string& log_text, const std::string& path);

}  // namespace kt
