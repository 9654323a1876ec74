// The streams the encoder replays: H.264 Annex B split into access units
// with 4-byte start codes before every NAL unit, AAC split out of ADTS.
// Loading only indexes a file (where each frame lies, 16 bytes a frame); a
// frame's bytes are read from the file when it is sent, so the simulator's
// memory does not grow with the fixture (on a camera the encoder's memory is
// the RTOS's, not the Linux side's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtos_sim {

// Where one frame lies in its file: video from the first NAL unit's header
// byte to the end of its last one, audio the ADTS payload.
struct EncodedFrame {
    uint64_t off = 0;
    uint32_t len = 0;
    uint8_t type = 0;  // 1 IDR, 2 other I, 3 other, 8 audio
};

struct VideoInfo {
    uint32_t width = 0, height = 0;
};

struct AudioInfo {
    uint32_t sample_rate = 0, channels = 0;
};

// False with `err` set when the file cannot be read or holds no access unit.
bool load_h264(const std::string& path, std::vector<EncodedFrame>& out, VideoInfo& info,
               std::string& err);
bool load_adts(const std::string& path, std::vector<EncodedFrame>& out, AudioInfo& info,
               std::string& err);

// Reads frame `f` of the file open on `fd` into `out`: an access unit with a
// 4-byte start code before each NAL unit and no trailing zero bytes, or the
// AAC payload. False when the file no longer holds it.
bool read_frame(int fd, const EncodedFrame& f, std::vector<uint8_t>& out);

// Exposed for the simulator's own checks.
bool parse_sps_size(const uint8_t* nal, size_t len, uint32_t& width, uint32_t& height);

}  // namespace rtos_sim
