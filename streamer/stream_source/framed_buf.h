// The queue between the encoder side and the publisher: a byte ring that
// stores each frame in one contiguous run, plus a ring of per-frame records
// carrying a fixed-size copy of caller data (the extra info).
//
// One producer thread appends whole frames, one consumer thread takes the
// oldest frame and reads it in place. Every append measures how full the
// queue is and asks the RTOS for a lower or higher live bit rate (codes 48 to
// 50) as it fills or drains.
//
// Errors are negated errno values: -22 missing object or argument, -12 no
// room, -11 no queued frame.
#pragma once

#include <cstdint>

struct framed_buf;

// One contiguous piece of a frame to append.
struct framed_buf_piece {
    const uint8_t* data;
    uint32_t len;
};

// The current frame as framed_buf_get_frame gives it: `data` points at its
// first stored byte (the reserve, then the payload).
struct framed_buf_frame {
    uint8_t* data;
    uint32_t len;
    uint32_t reserve;
};

// Sizes are raised to powers of two. NULL on failure (buffer_size 0, count or
// extra_size 0, no memory).
framed_buf* framed_buf_create(uint32_t buffer_size, uint32_t extra_size, uint32_t count);
void framed_buf_destroy(framed_buf* buf);
// Only while neither side is active.
void framed_buf_reset(framed_buf* buf);

// Keeps the bytes of the `frames` frames taken before the current one held as
// well (at most 15; 0 by default): each taken frame is then released only by
// the (frames + 1)-th framed_buf_next_frame after it. Call while idle.
int framed_buf_set_hold(framed_buf* buf, uint32_t frames);

// Producer. Bytes stored (payload + reserve), -22 or -12.
int framed_buf_write(framed_buf* buf, uint32_t reserve, const framed_buf_piece* pieces, uint32_t n,
                     const void* extra);
// Producer, without reserve, statistics or tail skip: pieces split across the
// ring end. Bytes stored, -22 or -12.
int framed_buf_write_wrap(framed_buf* buf, const framed_buf_piece* pieces, uint32_t n,
                          const void* extra);
// Called by framed_buf_write: statistics line and live bit-rate step.
void framed_buf_update_rate(framed_buf* buf);

// Consumer: makes the oldest queued frame current, releasing the previous
// one (see framed_buf_set_hold). 0, -22, -11 when nothing is queued (the
// current frame stays current).
int framed_buf_next_frame(framed_buf* buf);
int framed_buf_get_frame(framed_buf* buf, framed_buf_frame* out);
void* framed_buf_get_extra_info(framed_buf* buf);
// Copy-out of the current frame in parts (consumers that do not read in
// place). Return the count copied or skipped, or -22, also while a hold is
// set: they work from the first held byte, which is then an earlier frame's.
int framed_buf_read(framed_buf* buf, void* dst, uint32_t count, uint32_t* remaining, int advance);
int framed_buf_read_wrap(framed_buf* buf, void* dst, uint32_t count, uint32_t* remaining,
                         int advance);
int framed_buf_skip(framed_buf* buf, uint32_t count);

uint32_t framed_buf_size(const framed_buf* buf);
uint32_t framed_buf_used(const framed_buf* buf);
uint32_t framed_buf_frame_count(const framed_buf* buf);
int framed_buf_frame_len(const framed_buf* buf);
int framed_buf_remaining(const framed_buf* buf);
// Current live bit-rate step: 0 (2 Mbps), 1 (1.2 Mbps), 2 (800 Kbps); -22.
int framed_buf_rate_step(const framed_buf* buf);
