// Lower bounds for the publisher benchmark: what any program pays that
// publishes through Debian's FFmpeg libraries to an RTMP server, with none of
// live_streamer's camera side.
//
//   floor_publisher load
//     Loads the FFmpeg libraries, allocates an FLV output context and touches
//     an 8 MiB buffer (the framed buffer's size); prints "peak_rss_kib N".
//   floor_publisher publish URL SECONDS SOURCE [WxH]
//     Reads the first ten seconds of SOURCE's packets into memory, then sends
//     them in real time (looped, timestamps carried on) through libavformat's
//     FLV muxer and RTMP output for SECONDS; prints "publish_cpu_s X", the
//     user+system CPU of the publishing part alone (reading excluded).
//     WxH: the video size when SOURCE does not tell it without a decoder
//     (the lean FFmpeg has none; the FLV muxer needs the size).
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long status_kib(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t n = std::strlen(key);
    while (std::fgets(line, sizeof(line), f))
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') v = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return v;
}

int load() {
    avformat_network_init();
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "flv", "rtmp://127.0.0.1/live/floor") < 0) return 1;
    OutputPtr out(raw);
    std::vector<unsigned char> framed(8u << 20);
    for (size_t i = 0; i < framed.size(); i += 4096) framed[i] = 1;
    std::printf("peak_rss_kib %ld\n", status_kib("VmHWM"));
    std::printf("rss_anon_kib %ld rss_file_kib %ld\n", status_kib("RssAnon"), status_kib("RssFile"));
    return framed[4096] == 1 ? 0 : 1;
}

int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The source file through a read callback: the FFmpeg build the programs
// load has no file protocol.
struct SourceFile {
    FILE* f = nullptr;
    ~SourceFile() {
        if (f) std::fclose(f);
    }
    static int read(void* opaque, uint8_t* buf, int size) {
        size_t n = std::fread(buf, 1, size, static_cast<SourceFile*>(opaque)->f);
        return n > 0 ? int(n) : AVERROR_EOF;
    }
};
struct IoFree {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

int publish(const char* url, int seconds, const char* source, int width, int height) {
    avformat_network_init();
    SourceFile file;
    file.f = std::fopen(source, "rb");
    const int io_size = 64 * 1024;
    auto* io_buf = static_cast<unsigned char*>(av_malloc(io_size));
    std::unique_ptr<AVIOContext, IoFree> io(
        file.f && io_buf ? avio_alloc_context(io_buf, io_size, 0, &file, SourceFile::read, nullptr, nullptr) : nullptr);
    if (!io) av_free(io_buf);
    AVFormatContext* raw = avformat_alloc_context();
    if (raw && io) raw->pb = io.get();
    if (!io || !raw || avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0) {
        std::fprintf(stderr, "cannot open %s\n", source);
        return 1;
    }
    InputPtr in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return 1;

    // Ten seconds of packets in memory, timestamps in microseconds.
    struct Held {
        PacketPtr pkt;
        int64_t t_us;
    };
    std::vector<Held> held;
    const int64_t span_us = 10 * 1000000LL;
    for (;;) {
        PacketPtr p(av_packet_alloc());
        if (av_read_frame(in.get(), p.get()) < 0) break;
        AVRational tb = in->streams[p->stream_index]->time_base;
        int64_t t = av_rescale_q(p->pts, tb, AVRational{1, 1000000});
        if (t >= span_us) {
            if (p->stream_index == 0) break;
            continue;
        }
        held.push_back({std::move(p), t});
    }
    if (held.empty()) return 1;

    raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "flv", url) < 0) return 1;
    OutputPtr out(raw);
    for (unsigned i = 0; i < in->nb_streams; i++) {
        AVStream* s = avformat_new_stream(out.get(), nullptr);
        if (!s || avcodec_parameters_copy(s->codecpar, in->streams[i]->codecpar) < 0) return 1;
        s->codecpar->codec_tag = 0;
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && s->codecpar->width <= 0) {
            s->codecpar->width = width;
            s->codecpar->height = height;
        }
    }
    double cpu0 = cpu_seconds();
    if (avio_open2(&out->pb, url, AVIO_FLAG_WRITE, nullptr, nullptr) < 0 ||
        avformat_write_header(out.get(), nullptr) < 0) {
        std::fprintf(stderr, "cannot open the output\n");
        return 1;
    }
    const int64_t start = now_us(), end = start + int64_t(seconds) * 1000000;
    PacketPtr send(av_packet_alloc());
    for (int64_t round = 0;; round++) {
        for (const Held& h : held) {
            int64_t due = start + round * span_us + h.t_us;
            if (due >= end) goto done;
            int64_t wait = due - now_us();
            if (wait > 0) {
                timespec ts{time_t(wait / 1000000), long(wait % 1000000) * 1000};
                nanosleep(&ts, nullptr);
            }
            av_packet_ref(send.get(), h.pkt.get());
            AVRational itb = in->streams[send->stream_index]->time_base;
            int64_t shift = av_rescale_q(round * span_us, AVRational{1, 1000000}, itb);
            send->pts += shift;
            send->dts += shift;
            av_packet_rescale_ts(send.get(), itb, out->streams[send->stream_index]->time_base);
            if (av_interleaved_write_frame(out.get(), send.get()) < 0) {
                std::fprintf(stderr, "write failed\n");
                return 1;
            }
        }
    }
done:
    av_write_trailer(out.get());
    std::printf("publish_cpu_s %.3f\n", cpu_seconds() - cpu0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "load") == 0) return load();
    int w = 0, h = 0;
    if ((argc == 5 || (argc == 6 && std::sscanf(argv[5], "%dx%d", &w, &h) == 2)) && std::strcmp(argv[1], "publish") == 0)
        return publish(argv[2], std::atoi(argv[3]), argv[4], w, h);
    std::fprintf(stderr, "usage: floor_publisher load | publish URL SECONDS SOURCE [WxH]\n");
    return 2;
}
