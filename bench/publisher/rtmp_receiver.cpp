// The latency benchmark's ingest: accepts one RTMP publisher on loopback
// and notes, for every video frame it receives, when the last byte of its
// message arrived and the frame's fingerprint (the one rtos_sim's sent log
// holds), so the benchmark can match each arrival with the moment the frame
// entered the encoder FIFO.
//
//   rtmp_receiver PORT OUT
//     OUT: one JSON line per H.264 frame: {"t_us":N,"ts":N,"size":N,"digest":"..."}
//     (t_us: wall clock, microseconds; ts: the RTMP timestamp in ms).
//   Ends when the publisher closes the connection; prints "frames N".
#include <cstdio>
#include <cstdlib>

#include "frame_digest.h"
#include "rtmp_ingest.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: rtmp_receiver PORT OUT\n");
        return 2;
    }
    int lfd = kt::rtmp_ingest_listen("127.0.0.1", std::atoi(argv[1]), nullptr);
    std::FILE* out = std::fopen(argv[2], "w");
    if (lfd < 0 || !out) {
        std::fprintf(stderr, "rtmp_receiver: cannot listen on port %s or write %s\n", argv[1], argv[2]);
        return 1;
    }
    long frames = 0;
    std::vector<frame_digest::Span> nals;
    int rc = kt::rtmp_ingest_serve(
        lfd, 4096, nullptr,
        [&](const kt::RtmpMessage& m) {
            // FLV video data: frame type and codec, AVC packet type (1: frame),
            // composition time, then 4-byte lengths and NAL units.
            const auto& p = m.payload;
            if (m.type != 9 || p.size() < 5 || (p[0] & 0x0F) != 7 || p[1] != 1) return;
            nals.clear();
            if (!frame_digest::nal_units_avcc(p.data() + 5, p.size() - 5, 4, nals)) return;
            std::fprintf(out, "{\"t_us\":%lld,\"ts\":%u,\"size\":%zu,\"digest\":\"%s\"}\n",
                         static_cast<long long>(m.arrival_us), m.timestamp, p.size(),
                         frame_digest::digest(nals).c_str());
            frames++;
        },
        24 * 3600 * 1000);
    std::fclose(out);
    std::printf("frames %ld\n", frames);
    return rc == 0 ? 0 : 1;
}
