// The frame reader: what the publisher sees of the encoder side.
//
// It registers itself as the frame consumer of both streams of the stream
// source, copies each accepted frame once from the encoder's ring into its
// framed buffer and writes one byte into the notification pipe: 'd' (0x64)
// per stored frame, 'e' (0x65) per stream that ends. It waits for the first
// IDR frame, drops frames after an overflow until the next key frame and
// strips access unit delimiters from video frames.
//
// Lifetime of a taken frame (zero-copy): the reader keeps the bytes of the
// last ten frames taken before the current one held. A frame's Data, taken
// by frame_reader_read_frame or frame_reader_wait_frame, stays valid while
// the next ten frames are taken and is released by the eleventh read after
// it (or by frame_reader_clear_buffer / frame_reader_stop+start). So a
// consumer may keep pointers to up to ten earlier frames plus the current
// one, e.g. a 10-packet reorder queue that lets out its oldest packet when
// the eleventh is pushed, without copying the payload.
#pragma once

#include <cstdint>

#include "kivo_stream.h"

struct frame_reader_ctx;

// Frames held behind the current one (see above).
constexpr uint32_t FRAME_READER_HELD_FRAMES = 10;

// One frame as taken by the publisher.
struct frame_desc {
    uint8_t* Data;     // first stored byte (reserve, then payload); see lifetime above
    uint32_t Size;     // payload bytes
    uint32_t Reserve;  // bytes in front of the payload (0 in the streamer)
    uint32_t SeqNum;
    int64_t Pts;       // 1/90000 s, never negative
    uint32_t Type;     // KIVOSTREAM_FRAME_*; filled by frame_reader_read_frame only
};

struct frame_reader {
    int (*frame_reader_start)(frame_reader* reader);
    int (*frame_reader_stop)(frame_reader* reader);
    int (*frame_reader_clear_buffer)(frame_reader* reader);
    int (*frame_reader_wait_frame)(frame_reader* reader, frame_desc* desc);
    int (*frame_reader_read_frame)(frame_reader* reader, frame_desc* desc);
    int (*frame_reader_get_sps_pps)(frame_reader* reader, uint8_t* SPS, uint32_t* SPS_len,
                                    uint8_t* PPS, uint32_t* PPS_len, uint32_t* ProfileLevelID);
    frame_reader_ctx* ctx;
};

// `fd`: write end of the (non-blocking) notification pipe, owned by the
// caller. NULL on failure.
frame_reader* frame_reader_create(int fd, uint32_t reserve);
// Stops, then frees; the pipe stays open. NULL ignored.
void frame_reader_release(frame_reader* reader);

// The same operations as the record's; 0 or -22 for no reader.
int frame_reader_start(frame_reader* reader);
int frame_reader_stop(frame_reader* reader);
int frame_reader_clear_buffer(frame_reader* reader);
// Does not wait: 0, -11 nothing queued (the previous frames stay valid), -22.
int frame_reader_read_frame(frame_reader* reader, frame_desc* desc);
// Waits for a frame; leaves desc->Type as it was. 0 or -22.
int frame_reader_wait_frame(frame_reader* reader, frame_desc* desc);
// As KivoStream_get_SPS_PPS for video, with the 4-byte start codes removed
// (lengths reduced by 4; zero fill stays counted).
int frame_reader_get_sps_pps(frame_reader* reader, uint8_t* SPS, uint32_t* SPS_len, uint8_t* PPS,
                             uint32_t* PPS_len, uint32_t* ProfileLevelID);

// The frame-ready callback it registers for both streams (user = the reader).
int frame_ready_callback(KivoStreamFrame* frame, void* user);
