// Shared by the camera link tests: the run log, and a camera_ctl_sim process.
#pragma once

#include <glob.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace cltest {

// Everything live_log has written so far (all numbered files, in order).
inline std::string run_log() {
    std::string all;
    glob_t g{};
    if (glob("/tmp/SD0/rtmp_live_*.log", 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) all += kt::read_file(g.gl_pathv[i]);
    }
    globfree(&g);
    return all;
}

// Log text written after the mark was taken.
class LogMark {
public:
    LogMark() : start_(run_log().size()) {}
    std::string since() const {
        std::string all = run_log();
        return all.size() > start_ ? all.substr(start_) : std::string();
    }

private:
    size_t start_;
};

inline size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// A camera_ctl_sim listening on 127.0.0.1:7878 of this process's network namespace.
class CtlSim {
public:
    ~CtlSim() { stop(); }
    bool start(const std::string& dir, const std::vector<std::string>& extra = {}) {
        record_ = dir + "/requests.txt";
        std::vector<std::string> argv = {kt::build_path("sim/camera_ctl/camera_ctl_sim"), "--record", record_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = kt::spawn(argv, dir, "camera_ctl_sim");
        return kt::wait_until(
            [&] { return proc_.wait(0) || proc_.out().find("listening") != std::string::npos; }, 5000) &&
               !proc_.exited;
    }
    void stop() {
        if (proc_.pid > 0 && !proc_.exited) proc_.stop(2000);
    }
    std::vector<std::string> requests() const { return kt::split_lines(kt::read_file(record_)); }
    kt::Proc& proc() { return proc_; }

private:
    kt::Proc proc_;
    std::string record_;
};

}  // namespace cltest
