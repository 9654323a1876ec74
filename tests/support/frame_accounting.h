// Frame accounting: holds the video frames the encoder simulator sent (its
// --sent-log) against the frames the ingest server recorded, and tells
// which arrived, in what order, byte-exact or not, and which were lost in
// which outage. Frames are matched by their timestamp in milliseconds and
// compared by the fingerprint of frame_digest.h. A server records stream time,
// which starts at 0 with the stream's first packet: each recording's
// timestamps are placed on the encoder's clock by the offset that matches
// its frames (kept across reconnections, found anew after a renewal).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kt {

struct SentFrame {
    long long n = -1;        // frame number of the encoder since start-up
    long long t_ms = 0;      // wall clock when it went into the ring (or was dropped)
    long long pts_ms = 0;    // its pts on the encoder's clock, in ms as the muxer rounds it
    int type = 0;
    std::string digest;      // "" for a dropped frame
    std::string dropped;     // why the encoder dropped it, "" when sent
};

struct RecordedFrame {
    long long pts_ms = 0;  // FLV timestamp plus composition time: stream time
    bool key = false;
    std::string digest;
    size_t recording = 0;  // index of the recording it came from
};

// The lines of a sent log; malformed lines are skipped.
std::vector<SentFrame> read_sent_log(const std::string& path);
// The video frames of one FLV file; a tag cut short at the end (a server
// killed while writing) ends the list. False when the file is not FLV.
bool read_flv_video(const std::string& path, size_t recording, std::vector<RecordedFrame>& out,
                    std::string* err = nullptr);

struct Outage {
    std::string name;
    long long start_ms = 0, end_ms = 0;  // wall clock of the fault and of its repair
};

struct OutageLoss {
    std::string name;
    long long lost = 0;           // sent into the ring, never recorded
    long long dropped_by_encoder = 0;  // dropped on a full ring or until the next key frame
    long long first_lost_ms = 0, last_lost_ms = 0;  // send times of the frames lost (0 when none)
    std::vector<std::pair<long long, long long>> runs;  // frame numbers, first and last, of each gap
};

struct Accounting {
    long long sent = 0;      // frames sent from the first key frame to `until_ms`
    long long recorded = 0;  // video frames in the recordings
    long long matched = 0;   // recorded frames that are sent frames, byte-exact
    std::vector<OutageLoss> per_outage;
    // Frame number and type of each recorded frame that arrived intact, in
    // the order recorded.
    std::vector<std::pair<long long, int>> arrived;
    // Faults; all empty when every frame outside the outages arrived once,
    // in order and byte-exact.
    std::vector<std::string> out_of_order, duplicated, corrupted, unknown, lost_outside;
    bool ok() const {
        return out_of_order.empty() && duplicated.empty() && corrupted.empty() && unknown.empty() &&
               lost_outside.empty();
    }
    std::string report() const;  // a few lines for a human
};

// Frames sent from the first key frame on and no later than `until_ms` are
// accounted. A frame lost counts against an outage when it was sent between
// `before_ms` ahead of the fault and `after_ms` past the repair (the frames in
// the streamer's queues when the fault struck, and the reconnection).
Accounting account_frames(const std::vector<SentFrame>& sent, const std::vector<RecordedFrame>& recorded,
                          const std::vector<Outage>& outages, long long until_ms, long long before_ms = 3000,
                          long long after_ms = 8000);

}  // namespace kt
