// What the publisher's end-to-end tests share: the fixture streams, counting
// RTOS codes and holding the recordings against rtos_sim's sent log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame_accounting.h"
#include "rtmp_server.h"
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

// The video frames the server recorded of stream `key`, matched against the
// sent log.
inline kt::Accounting account_recordings(const kt::RtmpServer& server, const std::string& key,
                                         const std::string& sent_log, const std::vector<kt::Outage>& outages,
                                         long long until_ms) {
    std::vector<kt::RecordedFrame> got;
    std::vector<std::string> recordings = server.recordings(key);
    for (size_t k = 0; k < recordings.size(); k++) {
        std::string err;
        if (!kt::read_flv_video(recordings[k], k, got, &err)) ADD_FAILURE() << err;
    }
    return kt::account_frames(kt::read_sent_log(sent_log), got, outages, until_ms);
}
