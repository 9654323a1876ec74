// Publishes a fixed set of packets through libavformat's FLV muxer and RTMP
// output to an ingest of its own on loopback and records what the library
// put on the wire. Built twice: against the project's FFmpeg and against
// Debian's, so a test can hold the two byte streams against each other.
//
//   rtmp_wire PORT CAPTURE SENDS
//     CAPTURE: every byte the client sent, handshake included.
//     SENDS:   one line per send(2) the library made: "LENGTH RESULT".
//   Prints "library PATH" (the libavformat it ran with), "messages N" and
//   "polls N" (the polls of the publishing thread: a waiting write polls
//   before it sends).
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "rtmp_ingest.h"

namespace {

std::mutex g_sends_mu;
std::vector<std::pair<size_t, long>> g_sends;
pthread_t g_publisher = pthread_self();
std::atomic<long> g_polls{0};

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
    static auto real = reinterpret_cast<int (*)(pollfd*, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
    if (pthread_equal(pthread_self(), g_publisher)) g_polls++;
    return real(fds, n, timeout);
}

// Every send of the process passes here (libavformat's TCP layer calls
// send; the ingest thread uses read and write), so the tool sees how many
// system calls each message cost.
extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    long r = syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
    std::lock_guard<std::mutex> lock(g_sends_mu);
    g_sends.emplace_back(len, r);
    return r;
}

namespace {

// Payload bytes without zero bytes, so no start code appears by chance.
void fill(uint8_t* p, size_t n, uint32_t seed) {
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        p[i] = uint8_t(1 + (seed >> 16) % 255);
    }
}

int add_streams(AVFormatContext* oc) {
    static const uint8_t sps_pps[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8,
                                      0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    static const uint8_t asc[] = {0x11, 0x90};  // AAC LC, 48 kHz, stereo
    AVStream* v = avformat_new_stream(oc, nullptr);
    AVStream* a = avformat_new_stream(oc, nullptr);
    if (!v || !a) return -1;
    v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codecpar->codec_id = AV_CODEC_ID_H264;
    v->codecpar->width = 1280;
    v->codecpar->height = 720;
    a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codecpar->codec_id = AV_CODEC_ID_AAC;
    a->codecpar->sample_rate = 48000;
    a->codecpar->frame_size = 1024;
    av_channel_layout_default(&a->codecpar->ch_layout, 2);
    for (auto [st, data, size] : {std::tuple{v, sps_pps, sizeof sps_pps}, std::tuple{a, asc, sizeof asc}}) {
        st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!st->codecpar->extradata) return -1;
        std::memcpy(st->codecpar->extradata, data, size);
        st->codecpar->extradata_size = int(size);
        st->time_base = AVRational{1, 1000};
    }
    return 0;
}

// Packet sizes that put the FLV tag (5 bytes more for video, 2 for audio)
// below, at and just past one and two 4096-byte chunks, and well past them.
const int kVideoSizes[] = {20000, 300, 4091, 4092, 8187, 8188, 1200, 60000, 50, 9000};
const int kAudioSizes[] = {200, 371, 4094, 4095, 8190, 8191, 12};

int write_packet(AVFormatContext* oc, int stream, int64_t ms, int size, bool key, uint32_t seed) {
    AVPacket* pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, size) < 0) {
        av_packet_free(&pkt);
        return AVERROR(ENOMEM);
    }
    fill(pkt->data, size_t(size), seed);
    if (stream == 0) {
        // One IDR or non-IDR slice NAL unit behind a 4-byte start code.
        std::memcpy(pkt->data, "\0\0\0\1", 4);
        pkt->data[4] = key ? 0x65 : 0x41;
    }
    pkt->stream_index = stream;
    pkt->pts = pkt->dts = ms;
    if (key) pkt->flags |= AV_PKT_FLAG_KEY;
    int ret = av_interleaved_write_frame(oc, pkt);
    av_packet_free(&pkt);
    return ret;
}

// Three seconds of 30 fps video and 48 kHz audio starting just past the
// largest plain RTMP timestamp (0xFFFFFF ms), with a jump of 0x1000000 ms
// half-way: the first frame after the headers (at 0) and the frame after the
// jump carry their delta as an extended timestamp, with continuation chunks
// behind them; the frames between carry plain deltas.
int publish(const char* url) {
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "flv", url) < 0 || add_streams(oc) < 0) return 1;
    int ret = avio_open2(&oc->pb, url, AVIO_FLAG_WRITE, nullptr, nullptr);
    if (ret >= 0) ret = avformat_write_header(oc, nullptr);
    const int64_t base = 0xFFFFFF + 10;
    int64_t v_ms = base, a_ms = base;
    int vi = 0, ai = 0;
    while (ret >= 0 && vi < 90) {
        int64_t jump = vi >= 45 ? 0x1000000 : 0;
        if (a_ms <= v_ms) {
            ret = write_packet(oc, 1, a_ms + jump, kAudioSizes[ai % 7], true, 7000u + ai);
            ai++;
            a_ms = base + ai * 1024 * 1000 / 48000;
        } else {
            ret = write_packet(oc, 0, v_ms + jump, kVideoSizes[vi % 10], vi % 30 == 0, 1000u + vi);
            vi++;
            v_ms = base + vi * 100 / 3;
        }
    }
    if (ret >= 0) ret = av_write_trailer(oc);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    if (ret < 0) std::fprintf(stderr, "rtmp_wire: publishing failed: %d\n", ret);
    return ret < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: rtmp_wire PORT CAPTURE SENDS\n");
        return 2;
    }
    int port = 0;
    int lfd = kt::rtmp_ingest_listen("127.0.0.1", std::atoi(argv[1]), &port);
    std::FILE* capture = std::fopen(argv[2], "wb");
    if (lfd < 0 || !capture) {
        std::fprintf(stderr, "rtmp_wire: cannot listen on port %s or write %s\n", argv[1], argv[2]);
        return 1;
    }
    int messages = 0, served = -1;
    std::thread ingest([&] { served = kt::rtmp_ingest_serve(lfd, 4096, capture, [&](const kt::RtmpMessage&) { messages++; }); });
    avformat_network_init();
    char url[64];
    std::snprintf(url, sizeof url, "rtmp://127.0.0.1:%d/live/wire", port);
    int rc = publish(url);
    ingest.join();
    std::fclose(capture);
    close(lfd);

    std::FILE* sends = std::fopen(argv[3], "w");
    if (!sends) return 1;
    {
        std::lock_guard<std::mutex> lock(g_sends_mu);
        for (const auto& [len, r] : g_sends) std::fprintf(sends, "%zu %ld\n", len, r);
    }
    std::fclose(sends);
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&avformat_version), &info);
    std::printf("library %s\nmessages %d\npolls %ld\n", info.dli_fname ? info.dli_fname : "?", messages,
                g_polls.load());
    return rc != 0 || served != 0 ? 1 : 0;
}
