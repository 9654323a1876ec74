// Fingerprint of a video frame as it survives the trip to the ingest
// server. The streamer strips the access unit delimiter, and the FLV muxer
// turns start codes into 4-byte lengths (the zero bytes in front of a start
// code go with them). What is left, and compared, is the frame's other NAL
// units in order, each without trailing zero bytes. The encoder simulator
// logs this fingerprint for every frame it sends; the tests compute it from
// the server's recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace frame_digest {

using Span = std::pair<const uint8_t*, size_t>;  // one NAL unit, header byte first

// NAL units of an Annex B access unit (3- or 4-byte start codes).
std::vector<Span> nal_units_annexb(const uint8_t* p, size_t n);
// NAL units of a length-prefixed access unit (`len_size` bytes, big endian);
// false when the lengths do not tile the buffer exactly.
bool nal_units_avcc(const uint8_t* p, size_t n, int len_size, std::vector<Span>& out);

// Lower-case hex MD5 over every NAL unit but delimiters (type 9), each as a
// 4-byte big-endian length and its bytes without trailing zeros.
std::string digest(const std::vector<Span>& nals);
std::string digest_annexb(const uint8_t* p, size_t n);

}  // namespace frame_digest
