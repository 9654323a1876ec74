// Messages of the network FIFO library between platform/host/netfifo_host.cpp
// and rtos_sim's encoder module (sim/rtos/encoder_replay.cpp).
//
// The library keeps two connections: a request socket (request, then one
// MSG_RESULT reply) and an event socket that only the library's event loop
// reads (entries, FIFO events, encoder commands). Ring memory travels as a
// memfd with the MSG_NETFIFO_RING reply and is mapped read-only.
//
// Removals travel through memory, not messages: the ATTACH reply carries a
// memfd with one RemovalSlot per FIFO the client may hold, which the library
// maps read-write. KivoNetFifo_RemoveEnrty adds to the FIFO's free-running
// `removed` count (release); the encoder reads it (acquire) when it needs
// ring room. Entries leave a FIFO in order, so a count says which ones. Only
// when the encoder waits for room (replay at the consumer's pace) does it set
// `waiting`; the next removal then clears it and sends one WAKE.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sim_wire.h"

namespace netfifo_wire {

enum : uint32_t {
    // request socket
    HELLO = simwire::MSG_NETFIFO_BASE + 0x01,        // -> result: client id
    STREAM_IDS = simwire::MSG_NETFIFO_BASE + 0x02,   // -> result, i32 count, 16 x u32 id
    MEDIA_INFO = simwire::MSG_NETFIFO_BASE + 0x03,   // u32 id -> result, u32 n, n x track
    RING = simwire::MSG_NETFIFO_BASE + 0x04,         // u32 ring -> result, u32 size; fd
    CREATE = simwire::MSG_NETFIFO_BASE + 0x05,       // u32 hCodec, u32 queue, u32 init word -> result: fifo id, u32 removal slot
    DELETE = simwire::MSG_NETFIFO_BASE + 0x06,       // u32 fifo -> result
    STATUS = simwire::MSG_NETFIFO_BASE + 0x07,       // i32 status -> result
    PLAYBACK = simwire::MSG_NETFIFO_BASE + 0x08,     // 132 bytes -> result, 132 bytes
    // event socket, library -> simulator
    ATTACH = simwire::MSG_NETFIFO_BASE + 0x10,       // u32 client id -> result, u32 page size; fd: removal page
    WAKE = simwire::MSG_NETFIFO_BASE + 0x11,         // u32 fifo (no reply): removed while the encoder waited
    // event socket, simulator -> library (no descriptor ever rides along)
    EV_ENTRY = simwire::MSG_NETFIFO_BASE + 0x20,     // u32 fifo, u32 seq, u64 pts, u32 type, u32 offset, u32 size
    EV_EVENT = simwire::MSG_NETFIFO_BASE + 0x21,     // u32 fifo, u32 event
    EV_CMD = simwire::MSG_NETFIFO_BASE + 0x22,       // u32 command
};

// One track in a MEDIA_INFO reply: 13 u32 words in this order.
enum TrackWord : uint32_t {
    TW_TYPE, TW_MEDIA_OR_FORMAT, TW_TIMESCALE, TW_TIME_PER_FRAME, TW_INITDELAY, TW_HCODEC,
    TW_RING, TW_RING_SIZE, TW_SAMPLE_RATE, TW_CHANNELS, TW_BITS, TW_WIDTH, TW_HEIGHT, TW_COUNT
};

// One FIFO's share of the removal page, a cache line of its own.
struct RemovalSlot {
    std::atomic<uint32_t> removed;  // entries removed so far, free-running (wraps)
    std::atomic<uint32_t> waiting;  // 1: the encoder waits for room, send WAKE
    uint8_t pad[56];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the page is shared between processes");
static_assert(sizeof(RemovalSlot) == 64, "removal slot layout");

constexpr uint32_t kRemovalSlots = 64;  // FIFOs one client may hold at once
constexpr size_t kRemovalPageSize = kRemovalSlots * sizeof(RemovalSlot);

}  // namespace netfifo_wire
