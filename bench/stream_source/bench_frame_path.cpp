// Throughput of the frame path (frame_ready_callback into the framed buffer,
// frame_reader_read_frame out of it) against plain memcpy of the same bytes,
// measured in the same run. Frames are 1080p-sized (4 Mbit/s at 30 fps: about
// 16.7 kB, a 120 kB IDR frame every 30) and lie in an encoder-like ring, so
// some straddle its end. The notification byte goes into a real non-blocking
// pipe, as in the streamer (drained between rounds, outside the timing: the
// publisher's read is not part of this path). Target: at least 0.8 of memcpy.
//
// Also printed, measured in the same run: the framed buffer alone, the
// one-byte pipe write alone and an empty system call, to show where the time
// goes. The design announces every frame with one pipe byte, so no frame path
// can beat memcpy + one system call per frame: that bound is printed too.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frame_reader.h"
#include "framed_buf.h"

namespace {

constexpr uint32_t kRing = 4u << 20;
constexpr int kFrames = 30000;

uint32_t frame_size(int i) { return i % 30 == 0 ? 120000 : 16667; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    std::vector<uint8_t> ring(kRing);
    for (uint32_t i = 0; i < kRing; i++) ring[i] = static_cast<uint8_t>(i * 13 + 7);
    int pfd[2];
    if (pipe2(pfd, O_NONBLOCK) != 0) return 1;
    auto drain = [&] {
        char b[4096];
        while (read(pfd[0], b, sizeof(b)) > 0) {
        }
    };
    frame_reader* r = frame_reader_create(pfd[1], 0);
    if (!r) return 1;
    std::vector<uint8_t> dst(8u << 20);  // the framed buffer's size: same cache behaviour
    uint64_t total = 0, sink = 0;
    for (int i = 0; i < kFrames; i++) total += frame_size(i);

    framed_buf* fb = framed_buf_create(0x600000, sizeof(KivoStreamFrame), 2048);
    framed_buf_set_hold(fb, FRAME_READER_HELD_FRAMES);
    double best_memcpy = 1e9, best_path = 1e9, best_buf = 1e9, best_notify = 1e9, best_syscall = 1e9;
    for (int round = 0; round < 3; round++) {
        // memcpy of the same bytes from the same places (two pieces at the ring end)
        auto t0 = std::chrono::steady_clock::now();
        uint32_t off = 0, doff = 0;
        for (int i = 0; i < kFrames; i++) {
            uint32_t n = frame_size(i), first = std::min(n, kRing - off);
            if (doff + n > dst.size()) doff = 0;
            std::memcpy(&dst[doff], &ring[off], first);
            std::memcpy(&dst[doff + first], &ring[0], n - first);
            sink += dst[doff];
            off = (off + n) % kRing;
            doff += n;
        }
        best_memcpy = std::min(best_memcpy, seconds_since(t0));

        r->frame_reader_clear_buffer(r);  // not started: a no-op, the reader is empty anyway
        drain();
        t0 = std::chrono::steady_clock::now();
        off = 0;
        for (int i = 0; i < kFrames; i++) {
            KivoStreamFrame f{};
            f.SeqNum = i;
            f.Pts = uint64_t(i) * 3000;
            f.Type = i % 30 == 0 ? KIVOSTREAM_FRAME_IDR : KIVOSTREAM_FRAME_P;
            f.Data = &ring[off];
            f.Size = frame_size(i);
            f.BufBase = ring.data();
            f.BufLimit = ring.data() + kRing;
            frame_ready_callback(&f, r);
            frame_desc d{};
            if (r->frame_reader_read_frame(r, &d) != 0) {
                std::fprintf(stderr, "frame %d not stored\n", i);
                return 1;
            }
            sink += d.Data[0];
            off = (off + f.Size) % kRing;
        }
        best_path = std::min(best_path, seconds_since(t0));

        // The framed buffer alone: the same copy-in and take, without the
        // callback's checks and the one-byte pipe write per frame.
        t0 = std::chrono::steady_clock::now();
        off = 0;
        for (int i = 0; i < kFrames; i++) {
            KivoStreamFrame f{};
            uint32_t n = frame_size(i), first = std::min(n, kRing - off);
            framed_buf_piece p[2] = {{&ring[off], first}, {ring.data(), n - first}};
            if (framed_buf_write(fb, 0, p, n > first ? 2 : 1, &f) < 0 || framed_buf_next_frame(fb) != 0)
                return 1;
            framed_buf_frame got;
            framed_buf_get_frame(fb, &got);
            sink += got.data[0];
            off = (off + n) % kRing;
        }
        best_buf = std::min(best_buf, seconds_since(t0));

        // The notification byte alone: one write into the pipe per frame.
        drain();
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; i++) {
            char b = 'd';
            (void)!write(pfd[1], &b, 1);
        }
        best_notify = std::min(best_notify, seconds_since(t0));
        drain();

        // The cheapest system call there is, once per frame.
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; i++) sink += static_cast<uint64_t>(syscall(SYS_getppid)) & 1;
        best_syscall = std::min(best_syscall, seconds_since(t0));
    }
    double mb = total / 1e6;
    std::printf("frame path: %.0f MB/s, memcpy: %.0f MB/s, ratio %.2f (target >= 0.80) [%llu]\n",
                mb / best_path, mb / best_memcpy, best_memcpy / best_path,
                static_cast<unsigned long long>(sink & 1));
    std::printf("framed buffer alone: %.0f MB/s, ratio %.2f to memcpy\n", mb / best_buf,
                best_memcpy / best_buf);
    std::printf("per frame: path %.2f us, memcpy %.2f us, framed buffer %.2f us, pipe byte %.2f us, "
                "empty system call %.2f us\n",
                best_path * 1e6 / kFrames, best_memcpy * 1e6 / kFrames, best_buf * 1e6 / kFrames,
                best_notify * 1e6 / kFrames, best_syscall * 1e6 / kFrames);
    std::printf("bound on this machine for any path with one system call per frame: ratio %.2f; "
                "this path less its pipe byte: ratio %.2f\n",
                best_memcpy / (best_memcpy + best_syscall),
                best_path > best_notify ? best_memcpy / (best_path - best_notify) : 0.0);
    framed_buf_destroy(fb);
    frame_reader_release(r);
    close(pfd[0]);
    close(pfd[1]);
    return 0;
}
