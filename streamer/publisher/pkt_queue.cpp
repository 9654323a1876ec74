/*
 * Holds one process-wide reorder queue: a vector kept sorted by pts, with room for `capacity`
 * packets reserved by pkt_queue_init so a push never reallocates. Until a successful init, and
 * after a failed init or a release, capacity is 0 and every push passes its packet straight back.
 * Once full, each push lets out the lowest pts before placing the new packet.
 */
#include "pkt_queue.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

namespace {

struct pkt_reorder_queue {
    int capacity = 0;
    std::vector<AVPacket*> pkts;  // ascending pts, at most `capacity`
};
pkt_reorder_queue g_queue;

}  // namespace

int pkt_queue_init(int capacity) {
    pkt_queue_release();
    if (capacity < 2) {
        fputs("we do not need fifo\r\n", stderr);
        return -1;
    }
    try {
        g_queue.pkts.reserve(capacity);
    } catch (const std::bad_alloc&) {
        fputs("fifo init fail\r\n", stderr);
        return -1;
    }
    g_queue.capacity = capacity;
    return 0;
}

AVPacket* pkt_queue_push(AVPacket* pkt) {
    auto& q = g_queue.pkts;
    if (g_queue.capacity == 0) return pkt;  // no queue: pass straight through
    AVPacket* out = nullptr;
    if (static_cast<int>(q.size()) == g_queue.capacity) {
        out = q.front();
        q.erase(q.begin());
    }
    // upper_bound places the new packet after any held ones with equal pts: held 10, 20, 20 and a
    // new 20 goes last.
    auto at = std::upper_bound(q.begin(), q.end(), pkt->pts,
                               [](int64_t pts, const AVPacket* held) { return held->pts > pts; });
    q.insert(at, pkt);  // capacity reserved: cannot throw
    return out;
}

int pkt_queue_release(void) {
    for (AVPacket* p : g_queue.pkts) av_packet_free(&p);
    g_queue.pkts.clear();
    g_queue.capacity = 0;
    return 0;
}

int pkt_queue_count(void) { return static_cast<int>(g_queue.pkts.size()); }

void pkt_queue_for_each(void (*fn)(AVPacket* pkt, void* user), void* user) {
    for (AVPacket* p : g_queue.pkts) fn(p, user);
}
