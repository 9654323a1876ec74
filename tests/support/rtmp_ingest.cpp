/*
 * Runs a scripted RTMP ingest for one client. rtmp_ingest_listen opens the socket.
 * rtmp_ingest_serve accepts one client, answers its handshake and its connect, createStream and
 * publish commands with fixed replies, and passes every byte it reads to an RtmpChunkReader. The
 * reader skips the C0, C1 and C2 bytes itself, then rebuilds messages from chunks, keeping header
 * state per chunk stream so that short headers take over fields from earlier ones. Replies are
 * AMF0 bodies framed by rtmp_chunked.
 */
#include "rtmp_ingest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kt {

namespace {

// Big-endian readers for header fields; le32 reads the message stream id, the one header field
// RTMP stores little-endian.
uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | be24(p + 1); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

int64_t wall_us() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Loops because write may take only part of the buffer; an error or a zero-byte write gives false,
// with an unknown part already sent.
bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// AMF0 values of the replies.
void amf_string(std::vector<uint8_t>& b, const std::string& s) {
    // AMF0 string: marker 0x02, a 16-bit big-endian length, then the bytes; only lengths up to
    // 65535 fit.
    b.push_back(0x02);
    b.push_back(uint8_t(s.size() >> 8));
    b.push_back(uint8_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
void amf_number(std::vector<uint8_t>& b, double v) {
    // AMF0 number: marker 0x00, then the IEEE double's bits with the most significant byte first;
    // memcpy reads the bits without aliasing the double.
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    b.push_back(0x00);
    for (int i = 7; i >= 0; i--) b.push_back(uint8_t(bits >> (8 * i)));
}
void amf_key(std::vector<uint8_t>& b, const std::string& k) {
    b.push_back(uint8_t(k.size() >> 8));
    b.push_back(uint8_t(k.size()));
    b.insert(b.end(), k.begin(), k.end());
}
// An AMF0 object (marker 0x03) of three string properties, with the code repeated as description,
// closed by an empty key and the end marker 0x09.
void amf_status(std::vector<uint8_t>& b, const std::string& code) {
    b.push_back(0x03);
    amf_key(b, "level");
    amf_string(b, "status");
    amf_key(b, "code");
    amf_string(b, code);
    amf_key(b, "description");
    amf_string(b, code);
    b.insert(b.end(), {0x00, 0x00, 0x09});
}

// The transaction number after the command name; 0 when there is none.
double command_transaction(const RtmpMessage& m) {
    // Example: in "connect" the name takes bytes 0 to 9 (marker, two length bytes, seven letters),
    // so at is 10 and the payload needs 19 bytes to hold the number marker and its eight bytes.
    const auto& p = m.payload;
    if (p.size() < 3 || p[0] != 0x02) return 0;
    size_t at = 3 + (size_t(p[1]) << 8 | p[2]);
    if (p.size() < at + 9 || p[at] != 0x00) return 0;
    uint64_t bits = 0;
    for (int i = 1; i <= 8; i++) bits = bits << 8 | p[at + i];
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// One message from the ingest, in chunks of `chunk_size`.
bool send_message(int fd, uint8_t csid, uint8_t type, uint32_t msid, const std::vector<uint8_t>& body,
                  int chunk_size) {
    std::vector<uint8_t> out = rtmp_chunked(csid, type, msid, body, chunk_size);
    return write_all(fd, out.data(), out.size());
}

}  // namespace

std::vector<uint8_t> rtmp_handshake_answer(const std::vector<uint8_t>& c0c1) {
    // S1 keeps zeros in bytes 1 to 8, its time and zero fields, and gets a fixed pattern from
    // index 9, so every answer is the same. S2 echoes C1 without C0's version byte, and it stays
    // zero when fewer than 1537 bytes are given.
    std::vector<uint8_t> s(1 + 1536 + 1536);
    s[0] = 3;
    for (size_t i = 9; i <= 1536; i++) s[i] = uint8_t(i * 7 + 1);
    if (c0c1.size() >= 1537) std::memcpy(s.data() + 1537, c0c1.data() + 1, 1536);
    return s;
}

std::vector<uint8_t> rtmp_chunked(uint8_t csid, uint8_t type, uint32_t msid, const std::vector<uint8_t>& body,
                                  int chunk_size) {
    // A type 0 header: the one basic-header byte is csid itself with format bits 0, so only csid
    // below 64 fits. Then a zero timestamp, a 24-bit big-endian length, the type, and msid
    // little-endian.
    std::vector<uint8_t> out = {csid, 0, 0, 0, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
                                uint8_t(body.size()), type, uint8_t(msid), uint8_t(msid >> 8),
                                uint8_t(msid >> 16), uint8_t(msid >> 24)};
    // Later chunks get a bare type 3 header, 0xC0 | csid. Example: a 300-byte body at chunk size
    // 128 gives 12 + 128 + 1 + 128 + 1 + 44 = 314 bytes.
    for (size_t off = 0; off < body.size(); off += size_t(chunk_size)) {
        if (off) out.push_back(uint8_t(0xC0 | csid));
        size_t n = std::min(body.size() - off, size_t(chunk_size));
        out.insert(out.end(), body.begin() + long(off), body.begin() + long(off + n));
    }
    return out;
}

std::string rtmp_command_name(const RtmpMessage& m) {
    const auto& p = m.payload;
    if ((m.type != 20 && m.type != 18) || p.size() < 3 || p[0] != 0x02) return "";
    size_t len = size_t(p[1]) << 8 | p[2];
    if (p.size() < 3 + len) return "";
    return std::string(p.begin() + 3, p.begin() + 3 + long(len));
}

std::vector<RtmpMessage> RtmpChunkReader::feed(const uint8_t* p, size_t n, int64_t now_us) {
    std::vector<RtmpMessage> done;
    // The first 3073 bytes of the connection are C0, C1 and C2, skipped however they are split
    // across calls.
    size_t skip = std::min(n, handshake_left_);
    handshake_left_ -= skip;
    buf_.insert(buf_.end(), p + skip, p + n);
    while (!failed_ && take_chunk(done, now_us)) {
    }
    return done;
}

bool RtmpChunkReader::take_chunk(std::vector<RtmpMessage>& done, int64_t now_us) {
    const uint8_t* p = buf_.data();
    size_t have = buf_.size(), at = 1;
    if (have < 1) return false;
    // The top two bits choose the header format, and the low six bits the chunk stream id, with 0
    // and 1 escaping to one or two more bytes. Example: 0x00 0x0A gives csid 74, with the message
    // header at byte 2.
    int fmt = p[0] >> 6;
    uint32_t csid = p[0] & 0x3F;
    if (csid == 0) {
        if (have < 2) return false;
        csid = 64 + p[1];
        at = 2;
    } else if (csid == 1) {
        if (have < 3) return false;
        csid = 64 + p[1] + 256u * p[2];
        at = 3;
    }
    static const size_t kHeader[4] = {11, 7, 3, 0};
    if (have < at + kHeader[fmt]) return false;
    Stream& s = streams_[csid];
    const uint8_t* h = p + at;
    // A field of 0xFFFFFF means four extended timestamp bytes follow; format 3 chunks repeat them
    // when the stream's stored field is 0xFFFFFF.
    uint32_t ts_field = fmt <= 2 ? be24(h) : s.ts_field;
    size_t ext = ts_field == 0xFFFFFF ? 4 : 0;
    if (have < at + kHeader[fmt] + ext) return false;
    uint32_t ts_value = ext ? be32(h + kHeader[fmt]) : ts_field;
    // A chunk starts a message when nothing of the stream's previous one is outstanding. Example:
    // a 300-byte message at size 128 takes a format 0 chunk of 1 + 11 + 128 = 140 bytes, then
    // format 3 chunks of 129 and 45.
    bool starts = s.remaining == 0;
    uint32_t length = fmt <= 1 ? be24(h + 3) : s.length;
    uint32_t need = starts ? length : s.remaining;
    size_t n = std::min<size_t>(need, size_t(chunk_size_));
    size_t total = at + kHeader[fmt] + ext + n;
    // Nothing is consumed until the whole chunk is buffered, so it is parsed again from its start
    // on the next feed.
    if (have < total) return false;

    if (starts) {
        // Format 1 keeps msid, format 2 also keeps length and type, and format 3 keeps everything
        // and adds the stored delta again. Format 0 sets an absolute timestamp and clears the
        // delta.
        if (fmt <= 2) s.ts_field = ts_field;
        if (fmt <= 1) {
            s.length = length;
            s.type = h[6];
        }
        if (fmt == 0) {
            s.msid = le32(h + 7);
            s.timestamp = ts_value;
            s.delta = 0;
        } else {
            if (fmt <= 2) s.delta = ts_value;
            s.timestamp += s.delta;
        }
        s.partial = RtmpMessage{};
        s.partial.csid = csid;
        s.partial.type = s.type;
        s.partial.stream_id = s.msid;
        s.partial.timestamp = s.timestamp;
        s.partial.extended = ext != 0;
        s.remaining = s.length;
    } else if (fmt != 3) {
        failed_ = true;  // a new header inside a message: not what a publisher sends
        return false;
    }
    s.partial.payload.insert(s.partial.payload.end(), p + total - n, p + total);
    s.partial.chunks++;
    s.remaining -= uint32_t(n);
    buf_.erase(buf_.begin(), buf_.begin() + long(total));
    if (s.remaining == 0) {
        s.partial.arrival_us = now_us;
        // A set-chunk-size message (type 1) applies at once to the next chunks, including ones
        // already buffered, because feed keeps looping; the top bit is masked off, and a size of 0
        // stops parsing.
        if (s.partial.type == 1 && s.partial.payload.size() >= 4) {
            chunk_size_ = int(be32(s.partial.payload.data()) & 0x7FFFFFFF);
            failed_ = chunk_size_ == 0;
        }
        done.push_back(std::move(s.partial));
        s.partial = RtmpMessage{};
    }
    return true;
}

int rtmp_ingest_listen(const char* addr, int port, int* bound_port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    socklen_t len = sizeof sa;
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    if (bound_port) *bound_port = ntohs(sa.sin_port);
    return fd;
}

int rtmp_ingest_serve(int listen_fd, int chunk_size, std::FILE* capture,
                      const std::function<void(const RtmpMessage&)>& on_message, int idle_ms) {
    // Waits at most idle_ms for a client, and only the first client is served.
    pollfd pl{listen_fd, POLLIN, 0};
    if (poll(&pl, 1, idle_ms) != 1) return -1;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    RtmpChunkReader reader;
    std::vector<uint8_t> c1;  // C0 and C1
    bool answered_handshake = false;
    int out_chunk = 128;
    int result = -1;
    uint8_t buf[65536];
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, idle_ms) != 1) break;
        ssize_t n = read(fd, buf, sizeof buf);
        int64_t now = wall_us();
        if (n == 0) {
            result = 0;
            break;
        }
        if (n < 0) break;
        if (capture) std::fwrite(buf, 1, size_t(n), capture);
        if (!answered_handshake) {
            // Collects exactly the first 1537 bytes (C0 and C1) over any number of reads and
            // answers once, without waiting for C2; the same bytes still reach the reader, which
            // skips them.
            c1.insert(c1.end(), buf, buf + std::min<size_t>(size_t(n), 1537 - std::min<size_t>(c1.size(), 1537)));
            if (c1.size() >= 1537) {
                std::vector<uint8_t> s = rtmp_handshake_answer(c1);
                if (!write_all(fd, s.data(), s.size())) break;
                answered_handshake = true;
            }
        }
        bool ok = true;
        for (const RtmpMessage& m : reader.feed(buf, size_t(n), now)) {
            std::string cmd = rtmp_command_name(m);
            std::vector<uint8_t> body;
            // The Set Chunk Size message goes out at the old size, and out_chunk switches only
            // afterwards, so the client reads every later chunk at the size it was just told. The
            // _result carries a null where a properties object would be, then the status object.
            if (cmd == "connect") {
                std::vector<uint8_t> size = {uint8_t(chunk_size >> 24), uint8_t(chunk_size >> 16),
                                             uint8_t(chunk_size >> 8), uint8_t(chunk_size)};
                ok = send_message(fd, 2, 1, 0, size, out_chunk);
                out_chunk = chunk_size;
                amf_string(body, "_result");
                amf_number(body, command_transaction(m));
                body.push_back(0x05);
                amf_status(body, "NetConnection.Connect.Success");
                ok = ok && send_message(fd, 3, 20, 0, body, out_chunk);
            } else if (cmd == "createStream") {
                amf_string(body, "_result");
                amf_number(body, command_transaction(m));
                body.push_back(0x05);
                // The stream id handed out is always 1, which the publish reply below uses.
                amf_number(body, 1);
                ok = send_message(fd, 3, 20, 0, body, out_chunk);
            } else if (cmd == "publish") {
                amf_string(body, "onStatus");
                amf_number(body, 0);
                body.push_back(0x05);
                amf_status(body, "NetStream.Publish.Start");
                ok = send_message(fd, 5, 20, 1, body, out_chunk);
            }
            // Every completed message reaches on_message, commands included, after any reply to it
            // has been written.
            if (on_message) on_message(m);
            if (!ok) break;
        }
        // A failed write or a chunk stream the reader rejects ends the session with -1.
        if (!ok || reader.failed()) break;
    }
    close(fd);
    return result;
}

}  // namespace kt
