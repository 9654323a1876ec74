// The packet reorder queue of the mux loop: holds a few packets sorted by pts
// (equal pts keep their arrival order) and lets out the lowest once full.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
}

// 0, or -1 for a capacity below 2 or no memory.
int pkt_queue_init(int capacity);
// Takes ownership of `pkt`. Returns the packet let out (the caller owns it),
// or nullptr while the queue is still filling. When the queue is full the
// oldest leaves before the new one is placed, so a new packet lower than all
// held ones leaves only at the next push.
AVPacket* pkt_queue_push(AVPacket* pkt);
// Frees the held packets unsent. Always 0.
int pkt_queue_release(void);
int pkt_queue_count(void);
// Calls `fn` on every held packet, lowest pts first.
void pkt_queue_for_each(void (*fn)(AVPacket* pkt, void* user), void* user);
