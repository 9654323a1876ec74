// Pieces of the publisher that its unit tests reach directly.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

constexpr int SILENT_FRAME_SIZE = 334;

// Fills `buf` (SILENT_FRAME_SIZE bytes) with the silence track's AAC frame.
void rtmp_fill_silent_frame(uint8_t* buf);

// Wall clock in ms (gettimeofday), 64-bit.
int64_t now_ms(void);

// I/O interrupt callback of every open of the output; `opaque` is the address
// of stop_requested. Non-zero aborts the blocking call.
int rtmp_interrupt_cb(void* opaque);

// Timing words shared by the mux loop and the interrupt callback (both on the
// event loop's thread; atomics because tests and the signal path peek at them).
struct rtmp_send_words {
    std::atomic<int> send_in_progress{0};
    std::atomic<int64_t> send_start_ms{0};
    std::atomic<int> send_block_reported{0};
    std::atomic<int> send_timeout_reported{0};
    // Set while a reconnection closes the broken output: every blocking call
    // of that close is abandoned at once (its goodbye messages are not worth
    // waiting for behind a stalled connection).
    std::atomic<int> closing_broken{0};
};
rtmp_send_words& rtmp_send_state(void);

// The input stream a frame of `type` goes to, or -1 when it has none and must
// be dropped: H.264 video for types 1 to 4, AAC audio for type 8. Any type but
// 1, 2, 3 and 8 logs "Unrecongnized frame type\n" for each stream examined;
// type 4 then takes the H.264 stream (and goes out without the key flag).
int rtmp_pick_stream(const AVFormatContext* ic, uint32_t type);
struct rtmp_payload {
    uint8_t* data;
    int size;
};
// The payload of a frame's packet: the frame's own bytes, except audio in
// AUDIO_SILENCE mode, which carries the silence frame. false when the packet
// must be dropped: silence mode without a silence frame (never the encoder's
// live audio in its place).
bool rtmp_choose_payload(uint32_t type, int audio_mode, rtmp_payload frame, rtmp_payload silent,
                         rtmp_payload* out);
// AV_PKT_FLAG_KEY for types 1, 2 and 8.
bool rtmp_is_key_type(uint32_t type);

// Puts the packet of the frame just taken from the frame reader (its
// `taken`-th successful read; nullptr when that frame gave no packet) into
// the reorder queue and returns the packet let out, or nullptr while the
// queue fills. The reader keeps only the ten frames taken before the current
// one, while the queue lets out the lowest pts, not the oldest packet: a
// packet that a lower pts overtook would outlive its frame's bytes, so each
// held packet whose frame the next read releases gets its own copy first.
AVPacket* rtmp_queue_packet(AVPacket* pkt, uint32_t taken);

// avio_open2 for writing, limited to the protocols of RTMP and RTMPS (rtmp,
// rtmps, tcp, tls); any other URL fails with a negative AVERROR. An rtmps://
// server must present a certificate for its host that chains to
// tls_ca_bundle(); when the TLS layer refuses it, one run log line names the
// host and the library's reason.
int rtmp_open_io(AVIOContext** pb, const char* url, const AVIOInterruptCB* cb);
