// What the publisher's end-to-end tests share: the fixture streams and
// counting RTOS codes.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"

inline std::string fixture(const std::string& name) { return kt::build_path("fixtures/" + name); }

// The first fixture stream the tests need that is not built, or "".
inline std::string missing_fixture() {
    for (const char* f : {"video_640x360_30.h264", "video_1920x1080_30.h264", "audio_48k_stereo.aac"})
        if (!kt::file_exists(fixture(f))) return f;
    return "";
}

inline int count_of(const std::vector<int>& codes, int code) {
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
}
