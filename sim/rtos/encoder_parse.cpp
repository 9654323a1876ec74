#include "encoder_parse.h"

#include "frame_digest.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace rtos_sim {
namespace {

bool read_all(const std::string& path, std::vector<uint8_t>& data, std::string& err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        err = "cannot open " + path;
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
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
std::vector<Nal> split_nals(const std::vector<uint8_t>& d) {
    std::vector<Nal> nals;
    for (auto [p, len] : frame_digest::nal_units_annexb(d.data(), d.size())) {
        while (len > 0 && p[len - 1] == 0) len--;
        if (len > 0) nals.push_back({size_t(p - d.data()), len});
    }
    return nals;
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
    std::vector<uint8_t> d;
    if (!read_all(path, d, err)) return false;
    out.clear();
    EncodedFrame cur;
    bool has_slice = false;
    auto flush = [&]() {
        if (has_slice) out.push_back(std::move(cur));
        cur = EncodedFrame();
        has_slice = false;
    };
    for (const Nal& n : split_nals(d)) {
        const uint8_t* p = d.data() + n.off;
        uint8_t t = p[0] & 0x1F;
        bool slice = t == 1 || t == 5;
        // A new access unit begins at a delimiter, at parameter sets or SEI
        // after a slice, or at a slice that starts a new picture.
        if (has_slice && (t == 9 || t == 7 || t == 8 || t == 6 || (slice && first_mb_is_zero(p, n.len))))
            flush();
        if (t == 7 && info.width == 0) parse_sps_size(p, n.len, info.width, info.height);
        if (slice && !has_slice) {
            cur.type = slice_frame_type(p, n.len);
            has_slice = true;
        } else if (slice && t == 5) {
            cur.type = 1;
        }
        static const uint8_t sc[4] = {0, 0, 0, 1};
        cur.bytes.insert(cur.bytes.end(), sc, sc + 4);
        cur.bytes.insert(cur.bytes.end(), p, p + n.len);
    }
    flush();
    if (out.empty()) {
        err = path + ": no H.264 access unit found";
        return false;
    }
    return true;
}

bool load_adts(const std::string& path, std::vector<EncodedFrame>& out, AudioInfo& info,
               std::string& err) {
    static const uint32_t rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                       16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    static const uint32_t chans[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    std::vector<uint8_t> d;
    if (!read_all(path, d, err)) return false;
    out.clear();
    size_t i = 0;
    while (i + 7 <= d.size()) {
        const uint8_t* h = d.data() + i;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) {
            err = path + ": lost ADTS sync at byte " + std::to_string(i);
            return false;
        }
        bool crc = !(h[1] & 1);
        uint32_t sf = (h[2] >> 2) & 0xF;
        uint32_t ch = ((h[2] & 1) << 2) | (h[3] >> 6);
        size_t flen = ((h[3] & 3u) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
        size_t hlen = crc ? 9 : 7;
        if (flen <= hlen || i + flen > d.size()) break;  // truncated tail
        if (info.sample_rate == 0) {
            info.sample_rate = rates[sf];
            info.channels = chans[ch];
        }
        EncodedFrame f;
        f.type = 8;
        f.bytes.assign(h + hlen, h + flen);
        out.push_back(std::move(f));
        i += flen;
    }
    if (out.empty() || info.sample_rate == 0) {
        err = path + ": no ADTS frame found";
        return false;
    }
    return true;
}

}  // namespace rtos_sim
