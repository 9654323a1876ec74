/*
 * Splits an H.264 access unit into NAL units and hashes them into a fingerprint that is the same
 * for the Annex B and length-prefixed forms. Both splitters return Spans pointing into the
 * caller's buffer, which must outlive them. digest skips delimiter units and trailing zero bytes,
 * so the leading zero of a 4-byte start code, which nal_units_annexb leaves at the end of the
 * previous unit, does not change the result.
 */
#include "frame_digest.h"

#include <mhash.h>

#include <cstdio>

namespace frame_digest {

std::vector<Span> nal_units_annexb(const uint8_t* p, size_t n) {
    std::vector<Span> out;
    // start stays SIZE_MAX until the first start code, so bytes before it belong to no unit.
    size_t start = SIZE_MAX, i = 0;
    auto close_at = [&](size_t end) {
        if (start != SIZE_MAX && end > start) out.push_back({p + start, end - start});
    };
    while (i + 2 < n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            close_at(i);
            start = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    close_at(n);
    return out;
}

bool nal_units_avcc(const uint8_t* p, size_t n, int len_size, std::vector<Span>& out) {
    out.clear();
    if (len_size < 1 || len_size > 4) return false;
    size_t i = 0;
    while (i < n) {
        if (n - i < static_cast<size_t>(len_size)) return false;
        size_t len = 0;
        for (int k = 0; k < len_size; k++) len = len << 8 | p[i + k];
        i += static_cast<size_t>(len_size);
        // A zero length or one running past the buffer makes the whole split fail.
        if (len == 0 || len > n - i) return false;
        out.push_back({p + i, len});
        i += len;
    }
    return !out.empty();
}

std::string digest(const std::vector<Span>& nals) {
    MHASH td = mhash_init(MHASH_MD5);
    // Returns an empty string when MD5 cannot be set up.
    if (td == MHASH_FAILED) return "";
    for (const Span& s : nals) {
        size_t len = s.second;
        while (len > 0 && s.first[len - 1] == 0) len--;
        // The low five bits of the header byte are the NAL unit type; a unit made only of zeros is
        // skipped as well.
        if (len == 0 || (s.first[0] & 0x1F) == 9) continue;
        uint8_t be[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
        mhash(td, be, 4);
        mhash(td, s.first, static_cast<mutils_word32>(len));
    }
    unsigned char md[16];
    mhash_deinit(td, md);
    char hex[33];
    for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return std::string(hex, 32);
}

std::string digest_annexb(const uint8_t* p, size_t n) { return digest(nal_units_annexb(p, n)); }

}  // namespace frame_digest
