// Feeds an H.264 elementary stream into a pipe in real time, one access unit
// per frame interval (looped), for the latency benchmark's peer: the ffmpeg
// tool reading the pipe. Each access unit is logged when its last byte has
// gone into the pipe, in the form of rtos_sim's sent log (the same frame
// fingerprint), so the same matching serves both publishers.
//
//   h264_feeder VIDEO.h264 FPS SECONDS SENT_LOG   (the stream goes to stdout)
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "frame_digest.h"

namespace {

int64_t wall_us() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

bool write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Access units: each starts at the start code of an access unit delimiter.
std::vector<std::pair<size_t, size_t>> access_units(const std::vector<uint8_t>& s) {
    std::vector<size_t> starts;
    for (const auto& nal : frame_digest::nal_units_annexb(s.data(), s.size())) {
        if ((nal.first[0] & 0x1F) != 9) continue;
        size_t at = size_t(nal.first - s.data()) - 3;
        if (at > 0 && s[at - 1] == 0) at--;
        starts.push_back(at);
    }
    std::vector<std::pair<size_t, size_t>> units;
    for (size_t i = 0; i < starts.size(); i++)
        units.emplace_back(starts[i], (i + 1 < starts.size() ? starts[i + 1] : s.size()) - starts[i]);
    return units;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: h264_feeder VIDEO.h264 FPS SECONDS SENT_LOG\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto units = access_units(stream);
    double fps = std::atof(argv[2]);
    std::FILE* log = std::fopen(argv[4], "w");
    if (units.empty() || fps <= 0 || !log) {
        std::fprintf(stderr, "h264_feeder: no access units in %s, or cannot write %s\n", argv[1], argv[4]);
        return 1;
    }
    std::vector<std::string> digests;
    for (const auto& [at, len] : units) digests.push_back(frame_digest::digest_annexb(stream.data() + at, len));
    const int64_t start = wall_us(), end = start + int64_t(std::atof(argv[3]) * 1e6);
    for (long n = 0;; n++) {
        int64_t due = start + int64_t(n * 1e6 / fps);
        if (due >= end) break;
        int64_t wait = due - wall_us();
        if (wait > 0) {
            timespec ts{time_t(wait / 1000000), long(wait % 1000000) * 1000};
            nanosleep(&ts, nullptr);
        }
        const auto& [at, len] = units[size_t(n) % units.size()];
        if (!write_all(stream.data() + at, len)) break;
        std::fprintf(log, "{\"n\":%ld,\"t_ms\":%lld,\"digest\":\"%s\"}\n", n,
                     static_cast<long long>(wall_us() / 1000), digests[size_t(n) % units.size()].c_str());
    }
    std::fclose(log);
    return 0;
}
