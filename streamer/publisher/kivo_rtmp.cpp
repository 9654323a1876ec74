// The RTMP publisher: encoder frames from the frame reader -> packets -> a
// 10-packet reorder queue -> FFmpeg FLV over RTMP, driven by one libev loop.
#include "kivo_rtmp.h"

#include <ev.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include "camera_link/net_session.h"
#include "camera_link/netstatus.h"
#include "frame_reader.h"
#include "kivo_rtmp_internal.h"
#include "kivo_stream.h"
#include "live_log.h"
#include "url_mask.h"
#include "live_streamer.h"
#include "pkt_queue.h"
#include "rtmp_input.h"
#include "rtos_notify.h"
#include "stream_time.h"
#include "tls_trust.h"

volatile int rtmp_status = RTMP_STATUS_NONE;

namespace {

constexpr int kUrlSize = 4096;
constexpr int kQueuePackets = 10;
constexpr int kReportEvery = 250;
constexpr int64_t kSlowSendMs = 5000;
constexpr int64_t kSendFineMs = 2000;
constexpr int64_t kCheckNetworkMs = 10000;
constexpr int64_t kAbortSendMs = 20000;

struct publisher_state {
    AVFormatContext* input = nullptr;
    AVFormatContext* output = nullptr;
    frame_reader* reader = nullptr;
    frame_desc frame{};
    struct ev_loop* loop = nullptr;
    int pipe_fd[2] = {-1, -1};
    uint8_t video_enabled = 0;
    int audio_mode = AUDIO_OFF;
    int silent_frame_size = 0;
    uint8_t* silent_frame = nullptr;
    // Read by rtmp_wake_loop, which may run in a signal handler.
    volatile sig_atomic_t initialised = 0;
    int video_height = 0;
    bool header_written = false;  // on the current output: a trailer may follow
    ev_io read_watcher;
    ev_async wake_watcher;
    char url[kUrlSize] = {0};
};
publisher_state g_pub;

// Statistics of the mux loop (event loop thread only).
struct mux_stats {
    int64_t prev_pts = 0;
    int send_count = 0;
    int send_sum = 0;
    int drop_count = 0;
    uint32_t taken = 0;  // frames taken from the frame reader
    // The record of the packet written last, blank, for the next frame: one
    // allocation less per frame.
    AVPacket* spare = nullptr;
};
mux_stats g_mux;

rtmp_send_words g_send;

// Every open of the output carries this: the callback sees stop_requested.
AVIOInterruptCB interrupt_record() {
    AVIOInterruptCB cb;
    cb.callback = rtmp_interrupt_cb;
    cb.opaque = &stop_requested;
    return cb;
}

void set_nonblock(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void break_loop_cb(struct ev_loop* loop, ev_async*, int) {
    live_log("break loop\r\n");
    ev_break(loop, EVBREAK_ALL);
}

// True when `url` fits the URL field and is one the publisher can open; logs
// and refuses any other rather than cutting it (a cut URL would publish to
// some other stream) or retrying it for ever (no reconnection opens it).
bool store_url(const char* url, const char* who) {
    memset(g_pub.url, 0, sizeof(g_pub.url));
    size_t len = url ? strnlen(url, kUrlSize) : 0;
    if (!url || len >= static_cast<size_t>(kUrlSize)) {
        live_log("%s: RTMP URL refused: %s (at most %d characters)\n", who, url ? "too long" : "missing",
                 kUrlSize - 1);
        return false;
    }
    if (!rtmp_url_supported(url)) {
        live_log("%s: RTMP URL refused: %s is not an rtmp:// or rtmps:// URL\n", who,
                 url_mask_key(url).c_str());
        return false;
    }
    if (!rtmp_url_user_allowed(url)) {
        live_log("%s: RTMP URL refused: %s carries a user name, which this build cannot send over rtmps:// "
                 "safely (its FFmpeg reconnects for authentication without verifying the server)\n",
                 who, url_mask_key(url).c_str());
        return false;
    }
    memcpy(g_pub.url, url, len);
    return true;
}

enum link_step { LINK_OK = 0, LINK_CONTEXT, LINK_STREAM, LINK_COPY };

void free_output(void) {
    if (!g_pub.output) return;
    if (g_pub.output->pb && !(g_pub.output->oformat->flags & AVFMT_NOFILE)) avio_closep(&g_pub.output->pb);
    avformat_free_context(g_pub.output);
    g_pub.output = nullptr;
    g_pub.header_written = false;
}

int write_header(void) {
    int ret = avformat_write_header(g_pub.output, nullptr);
    g_pub.header_written = ret >= 0;
    return ret;
}

// Creates the FLV output context with one stream per input stream, in order.
link_step rtmp_link_output(const char* url) {
    avformat_alloc_output_context2(&g_pub.output, nullptr, "flv", url);
    if (!g_pub.output) return LINK_CONTEXT;
    for (unsigned int i = 0; i < g_pub.input->nb_streams; ++i) {
        AVStream* out = avformat_new_stream(g_pub.output, nullptr);
        if (!out) return LINK_STREAM;
        if (avcodec_parameters_copy(out->codecpar, g_pub.input->streams[i]->codecpar) < 0) return LINK_COPY;
        out->codecpar->codec_tag = 0;
        // Global headers travel as codecpar extradata, which the copy carries.
    }
    // The dump shows the URL: never the stream key.
    av_dump_format(g_pub.output, 0, url_mask_key(url).c_str(), 1);
    return LINK_OK;
}

void log_link_failure(link_step step) {
    if (step == LINK_CONTEXT) live_log("Could not create output context\n");
    if (step == LINK_STREAM) live_log("Failed allocating output stream\n");
    if (step == LINK_COPY) live_log("Failed to copy context from input to output stream codec context\n");
}

int open_output(const char* url) {
    AVIOInterruptCB cb = interrupt_record();
    return rtmp_open_io(&g_pub.output->pb, url, &cb);
}

// The checks shared by rtmpRun and rtmp_publish_thread before the output opens.
bool input_ready(void) {
    if (!g_pub.initialised) {
        live_log("KivoRtmp is not inited. Abort.\n");
        return false;
    }
    return true;
}

int write_failure_reaction(void);
int reconnect_reaction(void);

}  // namespace

// ---------------------------------------------------------------- interrupt

rtmp_send_words& rtmp_send_state(void) { return g_send; }

int64_t now_ms(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int rtmp_interrupt_cb(void* opaque) {
    int stop = static_cast<std::atomic<int>*>(opaque)->load();
    if (stop != 0) {
        live_log("Callback interrupt!flag:%d\n", stop);
        return -1;
    }
    int net = netstatus_get();
    if (net != NETSTATUS_OK) {
        live_log("network off, status=%d, we break\r\n", net);
        return -1;
    }
    if (g_send.closing_broken) return -1;
    if (!g_send.send_in_progress) return 0;
    int64_t age = now_ms() - g_send.send_start_ms;
    if (age > kSlowSendMs && !g_send.send_timeout_reported) {
        live_log("pkt timeout !!!, netstatus=%d\r\n", net);
        g_send.send_timeout_reported = 1;
        rtos_notify(40);
    } else if (age < kSendFineMs && g_send.send_timeout_reported) {
        live_log("pkt ok !!!, netstatus=%d\r\n", net);
        g_send.send_timeout_reported = 0;
        rtos_notify(41);
    }
    if (age > kAbortSendMs && !g_send.send_block_reported) {
        live_log("pkt snd block !!!, netstatus=%d\r\n", net);
        g_send.send_block_reported = 1;
        return -1;
    }
    if (age > kCheckNetworkMs && net_check_requested == 0) {
        net_check_requested = 1;
        live_log("======>We Start to Check Network3!\n");
    }
    return 0;
}

// Rebuilds the output once a second until it is up (0), a stop is requested
// (-2) or the output context cannot be created (-1).
static int rtmp_reconnect(void) {
    for (;;) {
        if (stop_requested == 1) {
            live_log("rtmp already stopped, exit reconnect\r\n");
            return -2;
        }
        sleep(1);
        if (netstatus_get() != NETSTATUS_OK) {
            live_log("network off, exit reconnect\r\n");
            continue;
        }
        // The old connection is closed first, so the server lets go of the
        // stream name. Its unsent bytes are discarded (a failed write brought
        // us here) and the close never waits: after an outage the old TCP
        // connection may take many seconds to move again, or never.
        if (g_pub.output && g_pub.output->pb && !g_pub.output->pb->error) g_pub.output->pb->error = AVERROR(EIO);
        g_send.closing_broken = 1;
        free_output();
        g_send.closing_broken = 0;
        link_step step = rtmp_link_output(g_pub.url);
        if (step == LINK_CONTEXT) {
            live_log("Could not create output context\n");
            return -1;
        }
        if (step != LINK_OK) {
            // An output with fewer streams than the input would take packets
            // on the wrong stream: try again with a fresh one.
            log_link_failure(step);
            free_output();
            continue;
        }
        int ret = open_output(g_pub.url);
        if (ret < 0) {
            live_log("Could not open output file '%s',   pb:%p, ret=%d\n", url_mask_key(g_pub.url).c_str(),
                     static_cast<void*>(g_pub.output->pb), ret);
            continue;
        }
        ret = write_header();
        if (ret < 0) {
            live_log("Error occurred when opening output file\n");
            continue;
        }
        live_log("=============>reconnect ok\r\n");
        stream_time_new_output();
        return ret;
    }
}

// ---------------------------------------------------------------- mux loop

void rtmp_fill_silent_frame(uint8_t* buf) {
    memset(buf, 0, SILENT_FRAME_SIZE);
    static const struct {
        int at;
        uint8_t v;
    } bytes[] = {{0, 0x01}, {1, 0x48}, {2, 0x20}, {3, 0x06}, {4, 0xFF},
                 {5, 0xF0}, {274, 0x0D}, {275, 0xE5}, {276, 0x60}, {333, 0x1C}};
    for (const auto& b : bytes) buf[b.at] = b.v;
}

bool rtmp_choose_payload(uint32_t type, int audio_mode, rtmp_payload frame, rtmp_payload silent,
                         rtmp_payload* out) {
    if (type != KIVOSTREAM_FRAME_AUDIO || audio_mode != AUDIO_SILENCE) {
        *out = frame;
        return true;
    }
    // Silence mode promises that no live sound leaves the camera: without
    // the silence frame (its allocation failed) the audio packet is dropped.
    if (!silent.data) return false;
    *out = silent;
    return true;
}

bool rtmp_is_key_type(uint32_t type) {
    return type == KIVOSTREAM_FRAME_IDR || type == KIVOSTREAM_FRAME_I || type == KIVOSTREAM_FRAME_AUDIO;
}

int rtmp_pick_stream(const AVFormatContext* ic, uint32_t type) {
    bool audio = type == KIVOSTREAM_FRAME_AUDIO;
    bool video = type >= KIVOSTREAM_FRAME_IDR && type <= KIVOSTREAM_FRAME_P;
    // Type 4 is a picture the loop does not know: logged like any other
    // unknown type, then sent on the H.264 stream.
    bool other_picture = type == KIVOSTREAM_FRAME_B;
    for (unsigned int i = 0; i < ic->nb_streams; ++i) {
        const AVCodecParameters* par = ic->streams[i]->codecpar;
        bool h264 = par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_H264;
        if (audio) {
            if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id == AV_CODEC_ID_AAC) return static_cast<int>(i);
        } else if (video) {
            if (h264) return static_cast<int>(i);
        } else {
            live_log("Unrecongnized frame type\n");
            if (other_picture && h264) return static_cast<int>(i);
        }
    }
    // No stream of the frame's own media: it is dropped, never sent on the
    // other media's stream.
    return -1;
}

bool rtmp_url_supported(const char* url) {
    return url && (strncmp(url, "rtmp://", 7) == 0 || strncmp(url, "rtmps://", 8) == 0);
}

bool rtmp_url_user_allowed(const char* url) {
#if KIVO_FFMPEG_RTMP_KEEPS_TLS_OPTIONS
    (void)url;
    return true;
#else
    if (!url || strncmp(url, "rtmps://", 8) != 0) return true;
    // The user part as FFmpeg's rtmp protocol reads it from the URL.
    char auth[256] = "", host[256] = "";
    av_url_split(nullptr, 0, auth, sizeof auth, host, sizeof host, nullptr, nullptr, 0, url);
    return auth[0] == '\0';
#endif
}

namespace {

// What the TLS layer reports while this thread opens an rtmps:// output: its
// error lines, joined. Null outside such an open.
thread_local std::string* t_tls_reason = nullptr;

// FFmpeg's log lines still go to stderr as before; the TLS layer's errors
// are also kept for the run log line of the open that failed.
void tls_reason_log_cb(void* avcl, int level, const char* fmt, va_list vl) {
    if (t_tls_reason && avcl && level <= AV_LOG_ERROR) {
        const AVClass* cls = *static_cast<AVClass**>(avcl);
        if (cls && cls->item_name && strcmp(cls->item_name(avcl), "tls") == 0) {
            char line[512];
            int print_prefix = 0;
            va_list copy;
            va_copy(copy, vl);
            av_log_format_line2(nullptr, level, fmt, copy, line, sizeof line, &print_prefix);
            va_end(copy);
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (!text.empty() && t_tls_reason->size() < 1024) {
                if (!t_tls_reason->empty()) *t_tls_reason += "; ";
                *t_tls_reason += text;
            }
        }
    }
    av_log_default_callback(avcl, level, fmt, vl);
}

// The host of an rtmps:// URL, for the log (no port, no user, no path).
std::string url_host(const char* url) {
    char host[256] = "";
    av_url_split(nullptr, 0, nullptr, 0, host, sizeof host, nullptr, nullptr, 0, url);
    return host;
}

}  // namespace

int rtmp_open_io(AVIOContext** pb, const char* url, const AVIOInterruptCB* cb) {
    // Only the network protocols an RTMP(S) publisher needs: in YouTube mode
    // the address comes from the API's reply, and a "file:" or other URL must
    // not make the streamer write wherever that reply points.
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "rtmp,rtmps,tcp,tls", 0);
    // FFmpeg's TLS accepts any certificate unless told to verify: the stream
    // key would go to whoever answers. The rtmp protocol hands these options
    // to its TLS layer, which checks the chain and the host name.
    const bool tls = strncmp(url, "rtmps://", 8) == 0;
    std::string reason;
    if (tls) {
        static std::once_flag log_hook;
        std::call_once(log_hook, [] { av_log_set_callback(tls_reason_log_cb); });
        av_dict_set(&opts, "tls_verify", "1", 0);
        av_dict_set(&opts, "ca_file", tls_ca_bundle(), 0);
        t_tls_reason = &reason;
    }
    int ret = avio_open2(pb, url, AVIO_FLAG_WRITE, cb, &opts);
    t_tls_reason = nullptr;
    av_dict_free(&opts);
    if (ret < 0 && !reason.empty())
        live_log("rtmps: TLS with %s failed: %s\n", url_host(url).c_str(), reason.c_str());
    return ret;
}

AVPacket* rtmp_queue_packet(AVPacket* pkt, uint32_t taken) {
    AVPacket* out = nullptr;
    if (pkt) {
        pkt->opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(taken));
        out = pkt_queue_push(pkt);
    }
    // Zero-copy as long as the queue lets packets out in the order they were
    // taken; a packet that stays longer gets its own payload while its frame
    // is still held (the next read lets the oldest held frame go).
    pkt_queue_for_each(
        [](AVPacket* held, void* user) {
            uint32_t now = *static_cast<const uint32_t*>(user);
            auto at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(held->opaque));
            if (held->buf || now - at < FRAME_READER_HELD_FRAMES) return;
            int ret = av_packet_make_refcounted(held);
            if (ret < 0) live_log("%s: cannot copy a queued packet, ret=%d\n", "rtmp_queue_packet", ret);
        },
        &taken);
    return out;
}

namespace {

// Builds the packet of the current frame; nullptr when it is dropped.
AVPacket* frame_to_packet(void) {
    const frame_desc& f = g_pub.frame;
    int idx = rtmp_pick_stream(g_pub.input, f.Type);
    if (idx < 0) return nullptr;
    // Zero-copy: the frame reader keeps the bytes of the ten frames taken
    // before the current one, and rtmp_queue_packet copies the payload of a
    // packet that stays queued longer; the muxer copies a payload it does not
    // own when the packet is written.
    rtmp_payload payload;
    if (!rtmp_choose_payload(f.Type, g_pub.audio_mode, {f.Data + f.Reserve, static_cast<int>(f.Size)},
                             {g_pub.silent_frame, g_pub.silent_frame_size}, &payload))
        return nullptr;
    AVPacket* pkt = g_mux.spare ? std::exchange(g_mux.spare, nullptr) : av_packet_alloc();
    if (!pkt) return nullptr;
    pkt->pts = pkt->dts = f.Pts;
    pkt->stream_index = idx;
    pkt->data = payload.data;
    pkt->size = payload.size;
    if (rtmp_is_key_type(f.Type)) pkt->flags |= AV_PKT_FLAG_KEY;
    const AVStream* in = g_pub.input->streams[idx];
    const AVStream* out = g_pub.output->streams[idx];
    auto rnd = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    pkt->pts = av_rescale_q_rnd(pkt->pts, in->time_base, out->time_base, rnd);
    pkt->dts = av_rescale_q_rnd(pkt->dts, in->time_base, out->time_base, rnd);
    pkt->duration = av_rescale_q(pkt->duration, in->time_base, out->time_base);
    pkt->pos = -1;
    return pkt;
}

// One network write under the interrupt callback's watch: a slow send is
// reported (codes 40/41) and one blocked too long is given up.
template <class Write>
int watched_write(Write write) {
    g_send.send_start_ms = now_ms();
    g_send.send_in_progress = 1;
    g_send.send_block_reported = 0;
    int ret = write();
    g_send.send_in_progress = 0;
    return ret;
}

// Ends the stream in order (trailer, then the close that tells the server)
// and starts a new one on a new connection to the same URL, before stream
// time reaches what an FLV timestamp can carry. A planned renewal is no fault
// and sends no RTOS code; only when it fails does the reconnection of a
// failed write (codes 39, 113) take over. True when there is an output to
// send the packet in hand on: the first of the new stream.
bool renew_output(void) {
    long long at_ms = static_cast<long long>(stream_time_last());
    // A trailer stuck behind a stalled link is given up like a write.
    int ret = watched_write([] { return av_write_trailer(g_pub.output); });
    g_pub.header_written = false;
    free_output();
    stream_time_renewed();
    const char* failed = nullptr;
    if (ret < 0) failed = "trailer";
    else if (rtmp_link_output(g_pub.url) != LINK_OK) failed = "output", ret = AVERROR_UNKNOWN;
    else if ((ret = open_output(g_pub.url)) < 0) failed = "open";
    else if ((ret = write_header()) < 0) failed = "header";
    if (!failed) {
        live_log("=============>stream renewed at stream time %lld ms (FLV timestamps end at 2^31 ms): "
                 "new connection, stream time from 0\r\n", at_ms);
        return true;
    }
    live_log("stream renewal at stream time %lld ms failed (%s), ret=%d\n", at_ms, failed, ret);
    return reconnect_reaction() == 0;
}

// Gives the packet its stream time, renewing the output first when FLV's
// limit is near. False when there is no output to send it on.
bool to_stream_time(AVPacket* pkt) {
    const AVRational ms = {1, 1000};
    AVRational tb = g_pub.output->streams[pkt->stream_index]->time_base;
    int64_t enc_ms = av_rescale_q(pkt->pts, tb, ms);
    // A new stream starts at a key frame of the first stream (the video when
    // there is video).
    bool key = pkt->stream_index == 0 && (pkt->flags & AV_PKT_FLAG_KEY);
    if (stream_time_check(enc_ms, key) == STREAM_TIME_RENEW && !renew_output()) return false;
    tb = g_pub.output->streams[pkt->stream_index]->time_base;
    int64_t shift = av_rescale_q(enc_ms - stream_time_stamp(enc_ms), ms, tb);
    pkt->pts -= shift;
    pkt->dts -= shift;
    return true;
}

// 64-bit: seconds * 1000 overflows a 32-bit time_t's long on the camera.
int64_t tv_ms(const struct timeval& tv) { return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000; }

// A packet done with: its record is kept for the next frame.
void recycle_packet(AVPacket* pkt) {
    av_packet_unref(pkt);
    if (g_mux.spare)
        av_packet_free(&pkt);
    else
        g_mux.spare = pkt;
}

void send_packet(AVPacket* pkt) {
    if (pkt->pts < g_mux.prev_pts)
        live_log("Error !!!!!!prev pts=%lld, cur pts=%lld#########\r\n", static_cast<long long>(g_mux.prev_pts),
                 static_cast<long long>(pkt->pts));
    g_mux.prev_pts = pkt->pts;

    struct timeval t0, t1;
    gettimeofday(&t0, nullptr);
    int net = netstatus_get();
    if (net != NETSTATUS_OK) {
        recycle_packet(pkt);
        if (++g_mux.drop_count >= kReportEvery) {
            live_log("network status=%d\r\n", net);
            g_mux.drop_count = 0;
        }
        usleep(10000);
        return;
    }
    if (!to_stream_time(pkt)) {
        recycle_packet(pkt);
        return;
    }
    // The watch starts here: a renewal of the output above may have taken a while.
    int ret = watched_write([pkt] { return av_interleaved_write_frame(g_pub.output, pkt); });
    recycle_packet(pkt);
    if (ret < 0) {
        live_log("Error muxing packet, ret=%d\n", ret);
        write_failure_reaction();
        return;
    }
    gettimeofday(&t1, nullptr);
    g_mux.send_sum += static_cast<int>(tv_ms(t1) - tv_ms(t0));
    if (++g_mux.send_count >= kReportEvery) {
        live_log("***pkt snd avg time=%d, sum time=%d\r\n", g_mux.send_sum / kReportEvery, g_mux.send_sum);
        g_mux.send_count = 0;
        g_mux.send_sum = 0;
    }
}

// After a failed packet write: reconnect unless the network is down.
int write_failure_reaction(void) {
    if (netstatus_get() != NETSTATUS_OK) {
        live_log("we do not reconnect when network off\r\n");
        return 0;
    }
    return reconnect_reaction();
}

// Codes 39 and 113 around a reconnection after a failure.
int reconnect_reaction(void) {
    rtos_notify(39);
    rtmp_status = RTMP_STATUS_RECONNECTING;
    int r = rtmp_reconnect();
    if (r == 0) {
        rtos_notify(113);
        rtmp_status = RTMP_STATUS_ENDED;
    } else if (r == -2) {
        rtmp_status = RTMP_STATUS_ENDED;
        live_log("user end rtmp live, quit\n");
        user_end = 1;
    } else {
        live_log("Error reconnected, ret=%d,we exit_loop\n", r);
        rtmp_status = RTMP_STATUS_FAILED;
        rtmp_wake_loop();
        user_end = 1;
    }
    return r;
}

void read_avail_cb(struct ev_loop*, ev_io* w, int) {
    char byte;
    ssize_t n = read(w->fd, &byte, 1);
    if (n == 0) {
        live_log("error when read the pipe %s:%s\n", "kivo_rtmp", "read_avail_cb");
        return;
    }
    if (n < 0) return;
    if (byte == 'e') {
        live_log("EOS\n");
        rtmp_wake_loop();
        stop_requested = 1;
        user_end = 1;
        rtmp_status = RTMP_STATUS_ENDED;
        return;
    }
    if (byte != 'd' || user_end) return;
    if (frame_reader_read_frame(g_pub.reader, &g_pub.frame) != 0) {
        live_log("error when read frame %s:%s\n", "kivo_rtmp", "read_avail_cb");
        return;
    }
    AVPacket* pkt = rtmp_queue_packet(frame_to_packet(), ++g_mux.taken);
    if (pkt) send_packet(pkt);
}

}  // namespace

// ---------------------------------------------------------------- lifecycle

int rtmp_format_label(char* buf, size_t size) { return snprintf(buf, size, "%dp", g_pub.video_height); }

// May run in a signal handler: only ev_async_send (async-signal-safe) or
// _exit. _exit loses nothing: the run log is flushed after every message.
void rtmp_wake_loop(void) {
    if (g_pub.initialised)
        ev_async_send(g_pub.loop, &g_pub.wake_watcher);
    else
        _exit(1);
}

int KivoRtmp_init(int video, int audio_mode) {
    live_log("%s entry\n", "KivoRtmp_init");
    int ret = net_session_start();
    if (ret < 0) {
        live_log("failed to Start Net Session %d\n", ret);
        return -1;
    }
    ret = net_session_monitor_init();
    if (ret < 0) {
        live_log("failed to Start Net Session Monitor%d\n", ret);
        return -1;
    }
    ret = rtos_notify_init();
    if (ret < 0) {
        live_log("failed to init KivoRtmp Notify! %d\n", ret);
        return -1;
    }
    ret = pkt_queue_init(kQueuePackets);
    if (ret < 0) {
        live_log("failed to init fifo! %d\n", ret);
        return -1;
    }
    g_pub.video_enabled = video == 1 ? 1 : 0;
    g_pub.audio_mode = audio_mode;
    if (video != 1 && audio_mode == AUDIO_OFF) {
        live_log("Both video/audio are disabled, nothing to do. Abort. \n");
        return -1;
    }
    ret = KivoStream_init(g_pub.video_enabled, audio_mode != AUDIO_OFF ? 1 : 0);
    if (ret < 0) {
        live_log("failed to init KivoStream! %d\n", ret);
        return -1;
    }
    net_session_wait_vf();
    // A loop of our own rather than the default one: the default loop reaps
    // every child of the process (SIGCHLD), including the commands other
    // threads run and wait for themselves.
    g_pub.loop = ev_loop_new(EVFLAG_AUTO);
    if (!g_pub.loop || pipe2(g_pub.pipe_fd, O_CLOEXEC) != 0) {  // children of other threads must not hold it
        live_log("Error: %s,%d\n", "KivoRtmp_init", __LINE__);
        return -1;
    }
    set_nonblock(g_pub.pipe_fd[0]);
    set_nonblock(g_pub.pipe_fd[1]);
    g_pub.reader = frame_reader_create(g_pub.pipe_fd[1], 0);
    if (!g_pub.reader) {
        live_log("Error: %s,%d\n", "KivoRtmp_init", __LINE__);
        close(g_pub.pipe_fd[0]);
        close(g_pub.pipe_fd[1]);
        g_pub.pipe_fd[0] = g_pub.pipe_fd[1] = -1;
        return -1;
    }
    ev_io_init(&g_pub.read_watcher, read_avail_cb, g_pub.pipe_fd[0], EV_READ);
    ev_io_start(g_pub.loop, &g_pub.read_watcher);
    ev_async_init(&g_pub.wake_watcher, break_loop_cb);
    ev_async_start(g_pub.loop, &g_pub.wake_watcher);
    frame_reader_start(g_pub.reader);
    avformat_network_init();

    g_pub.silent_frame = static_cast<uint8_t*>(av_malloc(SILENT_FRAME_SIZE));
    if (g_pub.silent_frame) {
        rtmp_fill_silent_frame(g_pub.silent_frame);
        g_pub.silent_frame_size = SILENT_FRAME_SIZE;
    } else {
        live_log("!!! malloc silence track frame fail !  %s[%u]\n", "KivoRtmp_init", __LINE__);
    }

    // The input context has no I/O and is never read; the "h264" format only
    // names it in the dump. Its streams come from rtmp_read_header.
    g_pub.input = avformat_alloc_context();
    if (!g_pub.input) {
        live_log("Error: %s,%d\n", "KivoRtmp_init", __LINE__);
        return -1;
    }
    g_pub.input->iformat = av_find_input_format("h264");
    ret = rtmp_read_header(g_pub.input, video, audio_mode, &g_pub.video_height);
    if (ret < 0) {
        live_log("Header infomation provided from RTOS is not completed. Abort.\n");
        return ret;
    }
    live_log("%s leave\n", "KivoRtmp_init");
    g_pub.initialised = 1;
    return 0;
}

int rtmpRun(const char* url, int) {
    live_log("%s entry\n", "rtmpRun");
    int result = 0;
    if (!store_url(url, "rtmpRun")) {
        result = AVERROR(EINVAL);
    } else if (!input_ready()) {
        result = -1;
    } else if ((result = rtmp_check_input(g_pub.input)) < 0) {
        live_log("Failed to retrieve input stream information");
    } else {
        av_dump_format(g_pub.input, 0, "kivo_stream", 0);
        stream_time_reset(stream_time_start_setting());
        link_step step = rtmp_link_output(g_pub.url);
        if (step != LINK_OK) {
            log_link_failure(step);
            if (step != LINK_CONTEXT) live_log("Failed to link input to output stream!\n");
            result = AVERROR_UNKNOWN;
        } else {
            result = open_output(g_pub.url);
            bool header_written = false;
            if (result < 0) {
                live_log("Could not open output file '%s',   pb:%p\n", url_mask_key(g_pub.url).c_str(),
                         static_cast<void*>(g_pub.output->pb));
                if (result == -1) {
                    live_log("Other camera already live\r\n");
                    rtos_notify(144);
                    rtmp_status = RTMP_STATUS_ENDED;
                } else {
                    rtos_notify(39);
                    rtmp_status = RTMP_STATUS_RECONNECTING;
                    int r = rtmp_reconnect();
                    if (r == 0) {
                        rtmp_status = RTMP_STATUS_ENDED;
                        header_written = true;
                        result = 0;
                    } else if (r == -2) {
                        live_log("@1 user end rtmp live, quit, ret=%d\r\n", r);
                        rtmp_status = RTMP_STATUS_ENDED;
                        result = -2;
                    } else {
                        live_log("Error reconnected, ret=%d\n", r);
                        rtmp_status = RTMP_STATUS_FAILED;
                        result = r;
                    }
                }
            } else {
                result = write_header();
                if (result < 0)
                    live_log("Error occurred when opening output file\n");
                else
                    header_written = true;
            }
            if (header_written) {
                live_log("===============KivoRtmp Running================\n\r");
                rtos_notify(5);
                ev_run(g_pub.loop, 0);
                result = 0;
            }
        }
    }
    live_log("%s leave\n", "rtmpRun");
    return result;
}

namespace {

// The publisher thread's work: open the output and run the loop until the
// stream ends; returns early when the output cannot be set up.
void publish_on_thread(const char* url) {
    if (!store_url(url, "rtmp_publish_thread") || !input_ready()) return;
    stream_time_reset(stream_time_start_setting());
    if (rtmp_check_input(g_pub.input) < 0) {
        live_log("Failed to retrieve input stream information");
        return;
    }
    av_dump_format(g_pub.input, 0, "kivo_stream", 0);
    link_step step = rtmp_link_output(g_pub.url);
    if (step != LINK_OK) {
        log_link_failure(step);
        return;
    }
    if (open_output(g_pub.url) < 0) {
        live_log("Could not open output file '%s'", url_mask_key(g_pub.url).c_str());
        return;
    }
    if (write_header() < 0) {
        live_log("Error occurred when opening output file\n");
        return;
    }
    live_log("===============KivoRtmp Running================\n\r");
    ev_run(g_pub.loop, 0);
}

}  // namespace

void* rtmp_publish_thread(void* arg) {
    publish_on_thread(static_cast<const char*>(arg));
    // Also after an early end (an output that never opened): the control
    // server hears message 258 and the encoder FIFO its end status, as when a
    // resumed run's rtmpRun returns.
    if (g_pub.initialised) KivoRtmp_release();
    return nullptr;
}

int KivoRtmp_release(void) {
    live_log("%s entry\n", "KivoRtmp_release");
    netstatus_monitor_exit();
    pkt_queue_release();
    av_packet_free(&g_mux.spare);
    if (g_pub.loop) ev_io_stop(g_pub.loop, &g_pub.read_watcher);
    frame_reader_release(g_pub.reader);
    g_pub.reader = nullptr;
    net_session_monitor_exit();
    net_session_close();
    KivoStream_release();
    av_freep(&g_pub.silent_frame);
    g_pub.silent_frame_size = 0;
    if (g_pub.input) {
        rtmp_read_close(g_pub.input);
        g_pub.input->iformat = nullptr;  // it was only a name
        avformat_free_context(g_pub.input);
        g_pub.input = nullptr;
    }
    if (g_pub.output) {
        // With stop_requested set the interrupt callback aborts these network
        // writes at once; their results are not needed.
        if (g_pub.output->pb && g_pub.header_written) av_write_trailer(g_pub.output);
        free_output();
    }
    rtos_notify_release();
    avformat_network_deinit();
    g_pub.initialised = 0;
    live_log("%s leave\n", "KivoRtmp_release");
    return 0;
}
