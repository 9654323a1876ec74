// A minimal RTMP ingest for tools that look at what a publisher puts on the
// wire: it answers the handshake, connect, createStream and publish of one
// client the same way every time (so the client's bytes are reproducible),
// parses the client's chunk stream into messages and notes when the last
// byte of each one arrived. No FFmpeg: the tools that use it link the
// library they examine themselves.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kt {

struct RtmpMessage {
    uint32_t csid = 0;       // chunk stream id
    uint8_t type = 0;        // message type (8 audio, 9 video, 18/20 data/command)
    uint32_t stream_id = 0;  // message stream id
    uint32_t timestamp = 0;  // absolute, from the headers and their deltas
    bool extended = false;   // its header carried an extended timestamp
    int chunks = 0;          // chunks it was split into
    std::vector<uint8_t> payload;
    int64_t arrival_us = 0;  // wall clock (gettimeofday) of the read that completed it
};

// Parses the client's side of a connection: C0, C1 and C2 of the handshake
// (skipped), then the chunk stream. Feed it the bytes as they come.
class RtmpChunkReader {
public:
    // Appends bytes and returns the messages they completed, in order.
    std::vector<RtmpMessage> feed(const uint8_t* p, size_t n, int64_t now_us = 0);
    // Chunk size of the client's chunks (it announces changes itself).
    int chunk_size() const { return chunk_size_; }
    bool failed() const { return failed_; }

private:
    struct Stream {
        uint32_t ts_field = 0, length = 0, msid = 0, timestamp = 0, delta = 0;
        uint8_t type = 0;
        RtmpMessage partial;
        uint32_t remaining = 0;
    };
    // One chunk at the front of buf_ into its message; false when incomplete.
    bool take_chunk(std::vector<RtmpMessage>& done, int64_t now_us);

    std::vector<uint8_t> buf_;
    size_t handshake_left_ = 1 + 1536 + 1536;
    int chunk_size_ = 128;
    bool failed_ = false;
    std::map<uint32_t, Stream> streams_;
};

// The first AMF0 string of a command message ("connect", "publish", ...);
// empty for anything else.
std::string rtmp_command_name(const RtmpMessage& m);

// The server's S0, S1 and S2 for a client's C0 and C1 (the first 1537 bytes
// of `c0c1`): version 3, an S1 of time 0, zero version and a fixed pattern,
// and C1 echoed as S2.
std::vector<uint8_t> rtmp_handshake_answer(const std::vector<uint8_t>& c0c1);

// One message with a type 0 header (timestamp 0) on chunk stream `csid`, in
// chunks of `chunk_size` bytes.
std::vector<uint8_t> rtmp_chunked(uint8_t csid, uint8_t type, uint32_t msid, const std::vector<uint8_t>& body,
                                  int chunk_size);

// A listening socket on addr:port (port 0: any free one); -1 on failure.
int rtmp_ingest_listen(const char* addr, int port, int* bound_port);

// Accepts one client on `listen_fd` and serves it until it closes: every
// byte it sends goes to `capture` (when set) and every message it completes
// to `on_message`. The ingest asks for chunks of `chunk_size` bytes, as
// servers do. Returns 0 when the client closed, -1 on an error or after
// `idle_ms` without a byte.
int rtmp_ingest_serve(int listen_fd, int chunk_size, std::FILE* capture,
                      const std::function<void(const RtmpMessage&)>& on_message, int idle_ms = 10000);

}  // namespace kt
