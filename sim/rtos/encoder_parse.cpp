#include "encoder_parse.h"

#include "frame_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace rtos_sim {
namespace {

// A file descriptor closed with its scope.
struct File {
    int fd = -1;
    explicit File(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd >= 0) ::close(fd);
    }
};

bool pread_all(int fd, uint8_t* p, size_t n, uint64_t off) {
    while (n > 0) {
        ssize_t r = pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

// Bit reader over an RBSP (emulation prevention bytes removed).
class Bits {
public:
    Bits(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            if (zeros_ >= 2 && p[i] == 3) {
                zeros_ = 0;
                continue;
            }
            zeros_ = p[i] == 0 ? zeros_ + 1 : 0;
            rbsp_.push_back(p[i]);
        }
    }
    bool ok() const { return pos_ <= rbsp_.size() * 8; }
    uint32_t bit() {
        if (pos_ >= rbsp_.size() * 8) {
            pos_++;
            return 0;
        }
        uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        pos_++;
        return b;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        while (n--) v = v << 1 | bit();
        return v;
    }
    uint32_t ue() {
        int lz = 0;
        while (bit() == 0 && lz < 32 && ok()) lz++;
        if (lz >= 32) return 0;
        return ((1u << lz) - 1) + bits(lz);
    }
    int32_t se() {
        uint32_t k = ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    std::vector<uint8_t> rbsp_;
    size_t pos_ = 0;
    int zeros_ = 0;
};

struct Nal {
    size_t off, len;  // payload after the start code
};

// NAL units of an Annex B stream; trailing zero bytes are not part of a unit.
std::vector<Nal> split_nals(const uint8_t* d, size_t n) {
    std::vector<Nal> nals;
    for (auto [p, len] : frame_digest::nal_units_annexb(d, n)) {
        while (len > 0 && p[len - 1] == 0) len--;
        if (len > 0) nals.push_back({size_t(p - d), len});
    }
    return nals;
}

// Calls `fn(off, nal, len)` for each NAL unit of an Annex B file (`off` the
// file offset of its header byte, `len` without trailing zero bytes),
// reading the file a piece at a time so that no more than a piece and the
// largest unit are held. False when the file cannot be read.
template <class Fn>
bool for_each_nal(const std::string& path, std::string& err, Fn fn) {
    constexpr size_t kPiece = 256 * 1024;
    File file(path);
    if (file.fd < 0) {
        err = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> buf;
    uint64_t base = 0;  // file offset of buf[0]
    for (bool eof = false; !eof;) {
        size_t have = buf.size();
        buf.resize(have + kPiece);
        ssize_t r;
        do r = ::read(file.fd, buf.data() + have, kPiece);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            err = "cannot read " + path;
            return false;
        }
        buf.resize(have + static_cast<size_t>(r));
        eof = r == 0;
        auto units = frame_digest::nal_units_annexb(buf.data(), buf.size());
        // The last unit may go on in the next piece: it waits, start code
        // and all, unless the file has ended.
        size_t done = units.size(), keep = buf.size() > 3 ? buf.size() - 3 : 0;
        if (!eof && done > 0) keep = static_cast<size_t>(units[--done].first - buf.data()) - 3;
        for (size_t i = 0; i < done; i++) {
            auto [p, len] = units[i];
            while (len > 0 && p[len - 1] == 0) len--;
            if (len > 0) fn(base + static_cast<uint64_t>(p - buf.data()), p, len);
        }
        if (eof) break;
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(keep));
        base += keep;
    }
    return true;
}

uint8_t slice_frame_type(const uint8_t* nal, size_t len) {
    uint8_t t = nal[0] & 0x1F;
    if (t == 5) return 1;
    Bits b(nal + 1, len - 1);
    b.ue();  // first_mb_in_slice
    uint32_t st = b.ue() % 5;
    return (st == 2 || st == 4) ? 2 : 3;
}

bool first_mb_is_zero(const uint8_t* nal, size_t len) {
    if (len < 2) return true;
    return (nal[1] & 0x80) != 0;  // ue(v) of 0 is the single bit 1
}

}  // namespace

bool parse_sps_size(const uint8_t* nal, size_t len, uint32_t& width, uint32_t& height) {
    if (len < 4 || (nal[0] & 0x1F) != 7) return false;
    Bits b(nal + 1, len - 1);
    uint32_t profile = b.bits(8);
    b.bits(16);  // constraint flags, level
    b.ue();      // seq_parameter_set_id
    uint32_t chroma = 1;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
        chroma = b.ue();
        if (chroma == 3) b.bit();
        b.ue();
        b.ue();
        b.bit();
        if (b.bit()) {  // scaling matrices
            for (int i = 0; i < (chroma != 3 ? 8 : 12); i++) {
                if (!b.bit()) continue;
                int size = i < 6 ? 16 : 64, last = 8, next = 8;
                for (int j = 0; j < size; j++) {
                    if (next != 0) next = (last + b.se() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    b.ue();  // log2_max_frame_num_minus4
    uint32_t poc = b.ue();
    if (poc == 0) {
        b.ue();
    } else if (poc == 1) {
        b.bit();
        b.se();
        b.se();
        uint32_t n = b.ue();
        for (uint32_t i = 0; i < n && i < 256; i++) b.se();
    }
    b.ue();  // max_num_ref_frames
    b.bit();
    uint32_t w_mbs = b.ue() + 1, h_units = b.ue() + 1;
    uint32_t frame_mbs_only = b.bit();
    if (!frame_mbs_only) b.bit();
    b.bit();  // direct_8x8_inference
    uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
    if (b.bit()) {
        cl = b.ue();
        cr = b.ue();
        ct = b.ue();
        cb = b.ue();
    }
    if (!b.ok()) return false;
    uint32_t cux = (chroma == 1 || chroma == 2) ? 2 : 1;
    uint32_t cuy = (chroma == 1 ? 2 : 1) * (2 - frame_mbs_only);
    width = w_mbs * 16 - cux * (cl + cr);
    height = h_units * 16 * (2 - frame_mbs_only) - cuy * (ct + cb);
    return true;
}

bool load_h264(const std::string& path, std::vector<EncodedFrame>& out, VideoInfo& info,
               std::string& err) {
    out.clear();
    EncodedFrame cur;
    bool has_slice = false, has_nal = false;
    auto flush = [&]() {
        if (has_slice) out.push_back(cur);
        cur = EncodedFrame();
        has_slice = has_nal = false;
    };
    bool read = for_each_nal(path, err, [&](uint64_t off, const uint8_t* p, size_t len) {
        uint8_t t = p[0] & 0x1F;
        bool slice = t == 1 || t == 5;
        // A new access unit begins at a delimiter, at parameter sets or SEI
        // after a slice, or at a slice that starts a new picture.
        if (has_slice && (t == 9 || t == 7 || t == 8 || t == 6 || (slice && first_mb_is_zero(p, len))))
            flush();
        if (t == 7 && info.width == 0) parse_sps_size(p, len, info.width, info.height);
        if (slice && !has_slice) {
            cur.type = slice_frame_type(p, len);
            has_slice = true;
        } else if (slice && t == 5) {
            cur.type = 1;
        }
        if (!has_nal) cur.off = off;
        has_nal = true;
        cur.len = static_cast<uint32_t>(off + len - cur.off);
    });
    if (!read) return false;
    flush();
    if (out.empty()) {
        err = path + ": no H.264 access unit found";
        return false;
    }
    return true;
}

bool read_frame(int fd, const EncodedFrame& f, std::vector<uint8_t>& out) {
    if (f.type == 8) {
        out.resize(f.len);
        return pread_all(fd, out.data(), f.len, f.off);
    }
    // The span holds the units with the start codes between them as they
    // are in the file; every unit gets a 4-byte one.
    std::vector<uint8_t> span(3 + size_t(f.len));
    span[0] = 0, span[1] = 0, span[2] = 1;
    if (!pread_all(fd, span.data() + 3, f.len, f.off)) return false;
    out.clear();
    static const uint8_t sc[4] = {0, 0, 0, 1};
    for (const Nal& n : split_nals(span.data(), span.size())) {
        out.insert(out.end(), sc, sc + 4);
        out.insert(out.end(), span.data() + n.off, span.data() + n.off + n.len);
    }
    return !out.empty();
}

bool load_adts(const std::string& path, std::vector<EncodedFrame>& out, AudioInfo& info,
               std::string& err) {
    static const uint32_t rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                       16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    static const uint32_t chans[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    File file(path);
    if (file.fd < 0) {
        err = "cannot open " + path;
        return false;
    }
    out.clear();
    uint64_t i = 0;
    uint8_t h[7];
    while (pread_all(file.fd, h, sizeof h, i)) {
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) {
            err = path + ": lost ADTS sync at byte " + std::to_string(i);
            return false;
        }
        bool crc = !(h[1] & 1);
        uint32_t sf = (h[2] >> 2) & 0xF;
        uint32_t ch = ((h[2] & 1) << 2) | (h[3] >> 6);
        size_t flen = ((h[3] & 3u) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
        size_t hlen = crc ? 9 : 7;
        uint8_t last;
        if (flen <= hlen || !pread_all(file.fd, &last, 1, i + flen - 1)) break;  // truncated tail
        if (info.sample_rate == 0) {
            info.sample_rate = rates[sf];
            info.channels = chans[ch];
        }
        EncodedFrame f;
        f.type = 8;
        f.off = i + hlen;
        f.len = static_cast<uint32_t>(flen - hlen);
        out.push_back(f);
        i += flen;
    }
    if (out.empty() || info.sample_rate == 0) {
        err = path + ": no ADTS frame found";
        return false;
    }
    return true;
}

}  // namespace rtos_sim
