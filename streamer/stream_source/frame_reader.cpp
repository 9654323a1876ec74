// Frame reader: the stream source's consumer on the FIFO event thread, the
// publisher's frame supplier on the event-loop thread. See frame_reader.h
// for how long a taken frame stays valid.
#include "frame_reader.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "framed_buf.h"
#include "live_log.h"

// Shared by the FIFO event thread, which runs frame_ready_callback, and the publisher thread,
// which takes frames; lock guards waiting, got_key_frame, dropping and each framed_buf_write.
struct frame_reader_ctx {
    framed_buf* buffer;
    // Bytes kept free in front of every stored payload, passed to each framed_buf_write.
    uint32_t reserve;
    int notify_fd;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    // Set by frame_reader_wait_frame under lock while it may sleep, so the callback signals cond
    // only when someone can be waiting.
    uint8_t waiting;
    uint8_t got_key_frame;
    uint8_t dropping;
    uint8_t started;
    uint8_t frame_byte;
    uint8_t end_byte;
};

namespace {

// 0x600000 is not a power of two, so framed_buf_create rounds it up to 0x800000 bytes; 2048
// records is already a power of two.
constexpr uint32_t kBufferSize = 0x600000;  // raised to 8 MiB
constexpr uint32_t kFrameRecords = 2048;

// One byte per event: frame_byte after each stored frame, end_byte per stream that ends.
void notify(frame_reader_ctx* ctx, uint8_t byte) {
    // The pipe is non-blocking and belongs to the publisher; a full pipe only
    // loses a wake-up byte, never the frame.
    (void)!write(ctx->notify_fd, &byte, 1);
}

// Byte `i` of a frame in the encoder's ring.
const uint8_t* ring_at(const KivoStreamFrame* f, uint32_t i) {
    // Bytes from Data to the ring end; with 3 bytes before BufLimit, i = 4 maps to BufBase + 1.
    size_t before = size_t(f->BufLimit - f->Data);
    return i < before ? f->Data + i : f->BufBase + (i - before);
}

// Guards ring_at and the two-piece split below: Data lies inside [BufBase, BufLimit) and Size is
// no larger than the ring.
bool frame_in_ring(const KivoStreamFrame* f) {
    return f->Data && f->BufBase && f->BufLimit > f->BufBase && f->Data >= f->BufBase &&
           f->Data < f->BufLimit && f->Size <= size_t(f->BufLimit - f->BufBase);
}

// On success ctx is set; otherwise -22 and ctx is left untouched.
int ctx_or_fail(frame_reader* r, frame_reader_ctx*& ctx) {
    if (!r || !r->ctx) return -EINVAL;
    ctx = r->ctx;
    return 0;
}

}  // namespace

frame_reader* frame_reader_create(int fd, uint32_t reserve) {
    live_log(">>> frame_reader_create\n");
    // calloc leaves every flag zero, so a new reader is stopped and waits for its first IDR frame.
    frame_reader* r = static_cast<frame_reader*>(std::calloc(1, sizeof(frame_reader)));
    frame_reader_ctx* ctx = static_cast<frame_reader_ctx*>(std::calloc(1, sizeof(frame_reader_ctx)));
    if (!r || !ctx) {
        std::free(r);
        std::free(ctx);
        return nullptr;
    }
    ctx->reserve = reserve;
    ctx->notify_fd = fd;
    ctx->frame_byte = 0x64;
    ctx->end_byte = 0x65;
    ctx->buffer = framed_buf_create(kBufferSize, sizeof(KivoStreamFrame), kFrameRecords);
    if (!ctx->buffer) {
        live_log("create framed buffer for video stream fail\n");
        std::free(r);
        std::free(ctx);
        return nullptr;
    }
    // With frames held, framed_buf_read and framed_buf_skip refuse to work, so frames are only
    // read in place through take_frame.
    framed_buf_set_hold(ctx->buffer, FRAME_READER_HELD_FRAMES);
    r->frame_reader_start = frame_reader_start;
    r->frame_reader_stop = frame_reader_stop;
    r->frame_reader_clear_buffer = frame_reader_clear_buffer;
    r->frame_reader_wait_frame = frame_reader_wait_frame;
    r->frame_reader_read_frame = frame_reader_read_frame;
    r->frame_reader_get_sps_pps = frame_reader_get_sps_pps;
    pthread_mutex_init(&ctx->lock, nullptr);
    pthread_cond_init(&ctx->cond, nullptr);
    r->ctx = ctx;
    live_log("<<< frame_reader_create\n");
    return r;
}

void frame_reader_release(frame_reader* r) {
    if (!r) return;
    live_log(">>> frame_reader_release\n");
    frame_reader_stop(r);
    KivoStream_stop_waiting_encode(0);
    // The buffer and context are freed only after frame_reader_stop has unregistered both
    // callbacks.
    if (frame_reader_ctx* ctx = r->ctx) {
        pthread_mutex_destroy(&ctx->lock);
        pthread_cond_destroy(&ctx->cond);
        framed_buf_destroy(ctx->buffer);
        std::free(ctx);
    }
    std::free(r);
    live_log("<<< frame_reader_release\n");
}

int frame_reader_start(frame_reader* r) {
    frame_reader_ctx* ctx;
    if (int e = ctx_or_fail(r, ctx)) return e;
    live_log(">>> frame_reader_start\n");
    if (ctx->started) return 0;
    // No callback is registered yet, so the buffer is idle.
    pthread_mutex_lock(&ctx->lock);
    framed_buf_reset(ctx->buffer);
    ctx->got_key_frame = 0;
    ctx->dropping = 0;
    pthread_mutex_unlock(&ctx->lock);
    // Each stream's callback is registered before that stream is enabled, so no frame can arrive
    // without a consumer.
    KivoStream_reg_frameReady_callback(KIVOSTREAM_TYPE_VIDEO, frame_ready_callback, r);
    KivoStream_enable(KIVOSTREAM_TYPE_VIDEO);
    KivoStream_reg_frameReady_callback(KIVOSTREAM_TYPE_AUDIO, frame_ready_callback, r);
    KivoStream_enable(KIVOSTREAM_TYPE_AUDIO);
    ctx->started = 1;
    return 0;
}

int frame_reader_stop(frame_reader* r) {
    frame_reader_ctx* ctx;
    if (int e = ctx_or_fail(r, ctx)) return e;
    live_log(">>> frame_reader_stop\n");
    if (!ctx->started) return 0;
    KivoStream_disable(KIVOSTREAM_TYPE_VIDEO);
    KivoStream_disable(KIVOSTREAM_TYPE_AUDIO);
    ctx->started = 0;
    // Clearing the callbacks leaves the buffer as it was; the next start resets it.
    KivoStream_reg_frameReady_callback(KIVOSTREAM_TYPE_VIDEO, nullptr, nullptr);
    KivoStream_reg_frameReady_callback(KIVOSTREAM_TYPE_AUDIO, nullptr, nullptr);
    return 0;
}

int frame_reader_clear_buffer(frame_reader* r) {
    frame_reader_ctx* ctx;
    if (int e = ctx_or_fail(r, ctx)) return e;
    live_log(">>> frame_reader_clear_buffer\n");
    if (!ctx->started) return 0;
    pthread_mutex_lock(&ctx->lock);
    // Drops every queued and held frame, so Data pointers taken earlier are no longer valid; the
    // next stored frame must again be an IDR frame.
    framed_buf_reset(ctx->buffer);
    ctx->got_key_frame = 0;
    ctx->dropping = 0;
    pthread_mutex_unlock(&ctx->lock);
    return 0;
}

int frame_ready_callback(KivoStreamFrame* frame, void* user) {
    frame_reader* r = static_cast<frame_reader*>(user);
    if (!frame || !r || !r->ctx) return -EINVAL;
    frame_reader_ctx* ctx = r->ctx;
    // Size 0 marks end of stream; one end byte is written for each stream that ends.
    if (frame->Size == 0) {
        live_log("%s: Got EOS. type=%u\n", __func__, frame->Type);
        notify(ctx, ctx->end_byte);
        return 0;
    }
    const uint32_t type = frame->Type;
    if (!frame_in_ring(frame)) return -EINVAL;  // never read outside the encoder's ring

    // Delimiter and pieces are worked out before taking the lock.
    const uint8_t* start = frame->Data;
    uint32_t size = frame->Size;
    // Byte 4 is the NAL header after a 4-byte start code; type 9 is an H.264 access unit
    // delimiter, which with its start code takes 6 bytes. For 00 00 00 01 09 F0 00 00 00 01 67 …,
    // storing starts at the second start code and size drops by 6.
    if (type >= KIVOSTREAM_FRAME_IDR && type <= KIVOSTREAM_FRAME_B && size > 6 &&
        (*ring_at(frame, 4) & 0x1F) == 9) {
        start = ring_at(frame, 6);
        size -= 6;
    }
    framed_buf_piece pieces[2];
    uint32_t n = 1;
    // Bytes from start to the ring end; a ring of 1000 bytes with start at offset 990 and size 30
    // gives pieces of 10 and 20 bytes.
    size_t before = size_t(frame->BufLimit - start);
    if (size > before) {
        pieces[0] = {start, static_cast<uint32_t>(before)};
        pieces[1] = {frame->BufBase, static_cast<uint32_t>(size - before)};
        n = 2;
    } else {
        pieces[0] = {start, size};
    }

    pthread_mutex_lock(&ctx->lock);
    // Nothing is stored before the first IDR frame, audio included.
    if (!ctx->got_key_frame) {
        if (type != KIVOSTREAM_FRAME_IDR) {
            pthread_mutex_unlock(&ctx->lock);
            return 0;
        }
        ctx->got_key_frame = 1;
    }
    if (ctx->dropping) {
        if (type != KIVOSTREAM_FRAME_IDR && type != KIVOSTREAM_FRAME_I) {
            pthread_mutex_unlock(&ctx->lock);
            return 0;
        }
        ctx->dropping = 0;
    }
    // The whole KivoStreamFrame is stored as the record's extra info; take_frame later reads
    // SeqNum, Pts and Type from that copy.
    int w = framed_buf_write(ctx->buffer, ctx->reserve, pieces, n, frame);
    if (w >= 0 && ctx->waiting) pthread_cond_signal(&ctx->cond);
    // Only "no room" starts dropping; -22 is ignored.
    if (w == -ENOMEM) ctx->dropping = 1;
    pthread_mutex_unlock(&ctx->lock);

    // The pipe byte is written after unlocking, so a full pipe never delays the waiting consumer.
    if (w >= 0)
        notify(ctx, ctx->frame_byte);
    else if (w == -ENOMEM)
        live_log("framed buffer is full\n");
    return 0;
}

namespace {

// framed_buf_next_frame makes the oldest queued frame current and releases the one taken ten
// frames earlier; -11 when the queue is empty.
int take_frame(frame_reader_ctx* ctx, frame_desc* desc, bool with_type) {
    int r = framed_buf_next_frame(ctx->buffer);
    if (r != 0) return r;
    framed_buf_frame f;
    r = framed_buf_get_frame(ctx->buffer, &f);
    if (r < 0) return r;
    KivoStreamFrame extra;
    // Copied into a local record so its fields are read from the raw byte buffer.
    std::memcpy(&extra, framed_buf_get_extra_info(ctx->buffer), sizeof(extra));
    desc->Data = f.data;
    desc->Size = f.len;
    desc->Reserve = f.reserve;
    desc->SeqNum = extra.SeqNum;
    desc->Pts = static_cast<int64_t>(extra.Pts);
    if (with_type) desc->Type = extra.Type;
    return 0;
}

}  // namespace

// Does not block.
int frame_reader_read_frame(frame_reader* r, frame_desc* desc) {
    frame_reader_ctx* ctx;
    if (int e = ctx_or_fail(r, ctx)) return e;
    if (!desc) return -EINVAL;
    return take_frame(ctx, desc, true);
}

// Never returns -11: it sleeps until a frame is queued, then retries.
int frame_reader_wait_frame(frame_reader* r, frame_desc* desc) {
    frame_reader_ctx* ctx;
    if (int e = ctx_or_fail(r, ctx)) return e;
    if (!desc) return -EINVAL;
    for (;;) {
        int res = take_frame(ctx, desc, false);
        if (res != -EAGAIN) return res;
        pthread_mutex_lock(&ctx->lock);
        ctx->waiting = 1;
        // Counting under lock before waiting avoids a lost wake-up: a write finished before the
        // lock is seen here, and a later one signals because waiting is set. The loop also absorbs
        // spurious wake-ups.
        if (framed_buf_frame_count(ctx->buffer) == 0) pthread_cond_wait(&ctx->cond, &ctx->lock);
        ctx->waiting = 0;
        pthread_mutex_unlock(&ctx->lock);
    }
}

int frame_reader_get_sps_pps(frame_reader* r, uint8_t* SPS, uint32_t* SPS_len, uint8_t* PPS,
                             uint32_t* PPS_len, uint32_t* ProfileLevelID) {
    if (!r) return -EINVAL;
    int res = KivoStream_get_SPS_PPS(KIVOSTREAM_TYPE_VIDEO, SPS, SPS_len, PPS, PPS_len, ProfileLevelID);
    // Only 1 counts as success; anything else is passed back unchanged.
    if (res != 1) return res;
    static const uint8_t sc[4] = {0, 0, 0, 1};
    // A leading 00 00 00 01 is removed in place, e.g. a 14-byte SPS becomes 10 bytes; shorter
    // units or ones without it stay as they are.
    for (auto unit : {std::make_pair(SPS, SPS_len), std::make_pair(PPS, PPS_len)}) {
        if (*unit.second >= 4 && std::memcmp(unit.first, sc, 4) == 0) {
            std::memmove(unit.first, unit.first + 4, *unit.second - 4);
            *unit.second -= 4;
        }
    }
    return res;
}
