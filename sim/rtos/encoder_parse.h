// Loading of the streams the encoder replays: H.264 Annex B split into access
// units with 4-byte start codes before every NAL unit, AAC split out of ADTS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtos_sim {

struct EncodedFrame {
    std::vector<uint8_t> bytes;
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

// Exposed for the simulator's own checks.
bool parse_sps_size(const uint8_t* nal, size_t len, uint32_t& width, uint32_t& height);

}  // namespace rtos_sim
