// Framed buffer: byte ring + frame record ring, one producer, one consumer.
//
// Ordering: the producer copies a frame's bytes and its record, then
// advances the list's write count with release; the consumer reads that count
// with acquire before it touches the record or the bytes. In the other
// direction the consumer moves rd and the list's read count with release once
// it no longer needs the bytes or the record; the producer reads both with
// acquire before it reuses them.
#include "framed_buf.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "live_log.h"
#include "rtos_notify.h"

namespace {

constexpr uint32_t kMaxHold = 15;

struct frame_info {
    uint32_t start;      // write position at which the frame's stored bytes begin
    uint32_t reserve;    // bytes kept free in front of the payload
    uint32_t length;     // payload bytes
    uint32_t remaining;  // payload bytes not yet consumed by the copy-out operations
};
static_assert(sizeof(frame_info) == 16, "frame record header is 16 bytes");

struct frame_info_list {
    std::atomic<uint32_t> rd_count{0};
    std::atomic<uint32_t> wr_count{0};
    uint32_t mask = 0;
    uint32_t header_size = sizeof(frame_info);
    uint32_t count = 0;
    uint32_t extra_size = 0;
    std::unique_ptr<uint8_t[]> items;  // count * (header_size + extra_size)

    uint8_t* item(uint32_t n) { return items.get() + size_t(n & mask) * (header_size + extra_size); }
};

// Process-wide count of append attempts, for the statistics line.
std::atomic<uint32_t> g_write_attempts{0};

uint32_t round_pow2(uint32_t v) {
    v--;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return v + 1;
}

bool is_pow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

struct framed_buf {
    uint32_t size = 0;
    uint32_t mask = 0;
    std::unique_ptr<uint8_t[]> data;
    std::atomic<uint32_t> rd{0};
    std::atomic<uint32_t> wr{0};
    std::unique_ptr<frame_info_list> frame_info_list_;
    std::unique_ptr<uint8_t[]> cur_frame_extra_info;
    uint32_t extra_size = 0;
    frame_info cur{};
    uint32_t rate_step = 0;
    // Starts of the current frame and of up to `hold` frames taken before it.
    uint32_t hold = 0;
    uint32_t held[kMaxHold + 1] = {};
    uint32_t held_first = 0;
    uint32_t held_count = 0;
};

framed_buf* framed_buf_create(uint32_t buffer_size, uint32_t extra_size, uint32_t count) {
    if (buffer_size == 0) {
        live_log("framed_buf_create: buffer_size<=0\n");
        return nullptr;
    }
    std::unique_ptr<framed_buf> thiz(new (std::nothrow) framed_buf());
    if (!thiz) {
        live_log("framed_buf_create: thiz is NULL\n");
        return nullptr;
    }
    uint32_t size = is_pow2(buffer_size) ? buffer_size : round_pow2(buffer_size);
    if (size == 0) {  // above 2^31: no power of two fits in 32 bits
        live_log("framed_buf_create: thiz->data is NULL\n");
        return nullptr;
    }
    thiz->size = size;
    thiz->mask = size - 1;
    thiz->data.reset(new (std::nothrow) uint8_t[size]());
    if (!thiz->data) {
        live_log("framed_buf_create: thiz->data is NULL\n");
        return nullptr;
    }
    thiz->cur_frame_extra_info.reset(new (std::nothrow) uint8_t[extra_size < 4 ? 4 : extra_size]());
    if (!thiz->cur_frame_extra_info) {
        live_log("framed_buf_create: thiz->cur_frame_extra_info is NULL\n");
        return nullptr;
    }
    thiz->extra_size = extra_size;
    if (count != 0 && extra_size != 0) {
        uint32_t n = is_pow2(count) ? count : round_pow2(count);
        std::unique_ptr<frame_info_list> list(new (std::nothrow) frame_info_list());
        if (list && n != 0) {
            list->count = n;
            list->mask = n - 1;
            list->extra_size = extra_size;
            list->items.reset(new (std::nothrow)
                                  uint8_t[size_t(n) * (sizeof(frame_info) + extra_size)]());
            if (list->items) thiz->frame_info_list_ = std::move(list);
        }
    }
    if (!thiz->frame_info_list_) {
        live_log("framed_buf_create: thiz->frame_info_list is NULL\n");
        return nullptr;
    }
    return thiz.release();
}

void framed_buf_destroy(framed_buf* buf) { delete buf; }

void framed_buf_reset(framed_buf* buf) {
    if (!buf) return;
    buf->rd.store(0, std::memory_order_relaxed);
    buf->wr.store(0, std::memory_order_relaxed);
    buf->rate_step = 0;
    std::memset(buf->cur_frame_extra_info.get(), 0, buf->extra_size);
    buf->cur = frame_info{};
    buf->held_first = buf->held_count = 0;
    buf->frame_info_list_->rd_count.store(0, std::memory_order_relaxed);
    buf->frame_info_list_->wr_count.store(0, std::memory_order_release);
}

int framed_buf_set_hold(framed_buf* buf, uint32_t frames) {
    if (!buf || frames > kMaxHold) return -EINVAL;
    buf->hold = frames;
    return 0;
}

void framed_buf_update_rate(framed_buf* buf) {
    if (!buf) return;
    frame_info_list* list = buf->frame_info_list_.get();
    uint32_t used = buf->wr.load(std::memory_order_relaxed) - buf->rd.load(std::memory_order_acquire);
    uint32_t free_bytes = buf->size - used;
    uint32_t queued = list->wr_count.load(std::memory_order_relaxed) -
                      list->rd_count.load(std::memory_order_acquire);
    uint32_t free_slots = list->count - queued;

    uint32_t n = g_write_attempts.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n >= 250) {
        g_write_attempts.store(0, std::memory_order_relaxed);
        live_log("Fifo Stat : %d / %d [Bytes], %d\r\n", free_bytes, buf->size,
                 static_cast<uint32_t>(uint64_t(free_bytes) * 100 / buf->size));
    }

    const uint32_t tb = buf->size / 10;
    const uint32_t ts = list->count / 10;
    uint32_t next = buf->rate_step;
    switch (buf->rate_step) {
    case 0:
        if (free_bytes < 6 * tb || free_slots < 6 * ts) next = 1;
        break;
    case 1:
        if (free_bytes < 4 * tb || free_slots < 4 * ts)
            next = 2;
        else if (free_bytes > 8 * tb && free_slots > 8 * ts)
            next = 0;
        break;
    default:
        if (free_bytes > 6 * tb && free_slots > 6 * ts) next = 1;
        break;
    }
    if (next == buf->rate_step) return;
    static const char* const lines[3] = {
        "Rtmp Live : 2Mbps Stream Setting\r\n",
        "Rtmp Live : 1.2Mbps Stream Setting\r\n",
        "Rtmp Live : 800Kbps Stream Setting\r\n",
    };
    live_log("%s", lines[next]);
    rtos_notify(static_cast<int>(48 + next));
    buf->rate_step = next;
}

namespace {

// Appends the record and its extra info; -12 when the list is full.
int push_record(framed_buf* buf, const frame_info& fi, const void* extra) {
    frame_info_list* list = buf->frame_info_list_.get();
    uint32_t w = list->wr_count.load(std::memory_order_relaxed);
    if (w - list->rd_count.load(std::memory_order_acquire) >= list->count) {
        live_log("no space to store frame info\n");
        return -ENOMEM;
    }
    uint8_t* item = list->item(w);
    std::memcpy(item, &fi, sizeof(fi));
    std::memcpy(item + list->header_size, extra, list->extra_size);
    list->wr_count.store(w + 1, std::memory_order_release);
    return 0;
}

bool sum_pieces(const framed_buf_piece* pieces, uint32_t n, uint64_t& payload) {
    payload = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (!pieces[i].data && pieces[i].len) return false;
        payload += pieces[i].len;
    }
    return true;
}

}  // namespace

int framed_buf_write(framed_buf* buf, uint32_t reserve, const framed_buf_piece* pieces, uint32_t n,
                     const void* extra) {
    if (!buf || !pieces || !extra || n == 0) return -EINVAL;
    uint64_t payload;
    if (!sum_pieces(pieces, n, payload)) return -EINVAL;
    uint64_t total = payload + reserve;

    framed_buf_update_rate(buf);

    uint32_t rd = buf->rd.load(std::memory_order_acquire);
    uint32_t wr = buf->wr.load(std::memory_order_relaxed);
    uint32_t free_bytes = buf->size - (wr - rd);
    if (free_bytes < total) {
        live_log("unused(%d) < total_length (%d)\n", free_bytes, static_cast<uint32_t>(total));
        return -ENOMEM;
    }
    // A frame is never split across the ring end: skip the tail when it is
    // too short, provided the frame then fits in front of rd.
    uint32_t tail = buf->size - (wr & buf->mask);
    if (tail < total) {
        if ((rd & buf->mask) < total) return -ENOMEM;
        wr += tail;
    }
    frame_info fi{wr, reserve, static_cast<uint32_t>(payload), static_cast<uint32_t>(payload)};
    wr += reserve;
    for (uint32_t i = 0; i < n; i++) {
        if (pieces[i].len) std::memcpy(buf->data.get() + (wr & buf->mask), pieces[i].data, pieces[i].len);
        wr += pieces[i].len;
    }
    buf->wr.store(wr, std::memory_order_release);
    int r = push_record(buf, fi, extra);
    if (r < 0) return r;  // the bytes are passed over when rd next moves
    return static_cast<int>(total);
}

int framed_buf_write_wrap(framed_buf* buf, const framed_buf_piece* pieces, uint32_t n,
                          const void* extra) {
    if (!buf || !pieces || !extra || n == 0) return -EINVAL;
    uint64_t payload;
    if (!sum_pieces(pieces, n, payload)) return -EINVAL;
    uint32_t rd = buf->rd.load(std::memory_order_acquire);
    uint32_t wr = buf->wr.load(std::memory_order_relaxed);
    if (buf->size - (wr - rd) < payload) return -ENOMEM;
    frame_info fi{wr, 0, static_cast<uint32_t>(payload), static_cast<uint32_t>(payload)};
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* src = pieces[i].data;
        uint32_t left = pieces[i].len;
        while (left) {
            uint32_t off = wr & buf->mask;
            uint32_t run = buf->size - off < left ? buf->size - off : left;
            std::memcpy(buf->data.get() + off, src, run);
            src += run;
            left -= run;
            wr += run;
        }
    }
    buf->wr.store(wr, std::memory_order_release);
    int r = push_record(buf, fi, extra);
    if (r < 0) return r;
    return static_cast<int>(payload);
}

int framed_buf_next_frame(framed_buf* buf) {
    if (!buf) return -EINVAL;
    frame_info_list* list = buf->frame_info_list_.get();
    uint32_t r = list->rd_count.load(std::memory_order_relaxed);
    if (r == list->wr_count.load(std::memory_order_acquire)) return -EAGAIN;
    const uint8_t* item = list->item(r);
    std::memcpy(&buf->cur, item, sizeof(frame_info));
    std::memcpy(buf->cur_frame_extra_info.get(), item + list->header_size, list->extra_size);
    list->rd_count.store(r + 1, std::memory_order_release);

    // The oldest frame still held starts the bytes kept from the producer.
    buf->held[(buf->held_first + buf->held_count) % (kMaxHold + 1)] = buf->cur.start;
    buf->held_count++;
    while (buf->held_count > buf->hold + 1) {
        buf->held_first = (buf->held_first + 1) % (kMaxHold + 1);
        buf->held_count--;
    }
    buf->rd.store(buf->held[buf->held_first], std::memory_order_release);
    return 0;
}

int framed_buf_get_frame(framed_buf* buf, framed_buf_frame* out) {
    if (!buf || !out) return -EINVAL;
    out->data = buf->data.get() + (buf->cur.start & buf->mask);
    out->len = buf->cur.length;
    out->reserve = buf->cur.reserve;
    return 0;
}

void* framed_buf_get_extra_info(framed_buf* buf) {
    return buf ? buf->cur_frame_extra_info.get() : nullptr;
}

namespace {

// The copy-out operations work from rd, which is the current frame's start
// only while no earlier frame is held: with a hold set, rd is the oldest held
// frame, so they would read it and, advancing, hand its bytes back to the
// producer while the publisher still points at them. They are refused then.
int copy_out(framed_buf* buf, void* dst, uint32_t count, uint32_t* remaining, int advance,
             bool wrap) {
    if (!buf || (!dst && count) || buf->hold) return -EINVAL;
    uint32_t n = count < buf->cur.remaining ? count : buf->cur.remaining;
    uint32_t rd = buf->rd.load(std::memory_order_relaxed);
    uint32_t off = (rd + (wrap ? 0 : buf->cur.reserve)) & buf->mask;
    uint32_t first = buf->size - off;
    if (!wrap && n > first) n = first;  // a stored frame never crosses the ring end
    uint8_t* d = static_cast<uint8_t*>(dst);
    if (n <= first) {
        if (n) std::memcpy(d, buf->data.get() + off, n);
    } else {
        std::memcpy(d, buf->data.get() + off, first);
        std::memcpy(d + first, buf->data.get(), n - first);
    }
    buf->cur.remaining -= n;
    if (remaining) *remaining = buf->cur.remaining;
    if (advance) buf->rd.store(rd + n, std::memory_order_release);
    return static_cast<int>(n);
}

}  // namespace

int framed_buf_read(framed_buf* buf, void* dst, uint32_t count, uint32_t* remaining, int advance) {
    return copy_out(buf, dst, count, remaining, advance, false);
}

int framed_buf_read_wrap(framed_buf* buf, void* dst, uint32_t count, uint32_t* remaining,
                         int advance) {
    return copy_out(buf, dst, count, remaining, advance, true);
}

int framed_buf_skip(framed_buf* buf, uint32_t count) {
    if (!buf || buf->hold) return -EINVAL;  // as copy_out: rd is not the current frame
    uint32_t n = count < buf->cur.remaining ? count : buf->cur.remaining;
    buf->cur.remaining -= n;
    buf->rd.store(buf->rd.load(std::memory_order_relaxed) + n, std::memory_order_release);
    return static_cast<int>(n);
}

uint32_t framed_buf_size(const framed_buf* buf) { return buf ? buf->size : 0; }

uint32_t framed_buf_used(const framed_buf* buf) {
    if (!buf) return 0;
    return buf->wr.load(std::memory_order_acquire) - buf->rd.load(std::memory_order_acquire);
}

uint32_t framed_buf_frame_count(const framed_buf* buf) {
    if (!buf) return 0;
    const frame_info_list* list = buf->frame_info_list_.get();
    return list->wr_count.load(std::memory_order_acquire) -
           list->rd_count.load(std::memory_order_acquire);
}

int framed_buf_frame_len(const framed_buf* buf) {
    return buf ? static_cast<int>(buf->cur.length) : -EINVAL;
}

int framed_buf_remaining(const framed_buf* buf) {
    return buf ? static_cast<int>(buf->cur.remaining) : -EINVAL;
}

int framed_buf_rate_step(const framed_buf* buf) {
    return buf ? static_cast<int>(buf->rate_step) : -EINVAL;
}
