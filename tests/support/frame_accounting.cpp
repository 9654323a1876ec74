#include "frame_accounting.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "frame_digest.h"
#include "test_support.h"

namespace kt {

namespace {

long long pts_to_ms(unsigned long long pts, long long timescale) {
    // As the stream source converts to 90 kHz (double, truncated) and the
    // muxer rescales to 1/1000 rounding to nearest.
    if (timescale <= 0) timescale = 90000;
    auto pts90 = static_cast<unsigned long long>(static_cast<double>(pts) * (90000.0 / static_cast<double>(timescale)));
    return static_cast<long long>((pts90 + 45) / 90);
}

uint32_t be(const std::string& d, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | static_cast<uint8_t>(d[at + static_cast<size_t>(i)]);
    return v;
}

std::string frame_name(const SentFrame& f) {
    return "frame " + std::to_string(f.n) + " (pts " + std::to_string(f.pts_ms) + " ms, sent at " +
           std::to_string(f.t_ms) + ")";
}

// How well `offset` places one recording, frames [begin, end) of `recorded`,
// on the sent frames: the frames it matches byte-exact, and the sent frame
// the first of them matches (-1 when none).
struct Placement {
    long long votes = 0;
    long long first = -1;
};
Placement place(const std::vector<SentFrame>& sent, const std::multimap<long long, size_t>& by_pts,
                const std::vector<RecordedFrame>& recorded, size_t begin, size_t end, long long offset) {
    Placement p;
    for (size_t i = begin; i < end; i++) {
        long long hit = -1;
        for (long long d : {0LL, -1LL, 1LL}) {
            auto range = by_pts.equal_range(recorded[i].pts_ms + offset + d);
            for (auto it = range.first; it != range.second && hit < 0; ++it)
                if (sent[it->second].digest == recorded[i].digest) hit = static_cast<long long>(it->second);
            if (hit >= 0) break;
        }
        if (hit < 0) continue;
        if (p.votes++ == 0) p.first = hit;
    }
    return p;
}

// The offset from a recording's timestamps (stream time, from its origin) to
// the encoder's clock: the one under which most of its frames find their
// sent frame. A looping source repeats its frames, so several offsets may do
// equally well; then the one that goes on right after the last frame matched
// so far wins (or, when all of them repeat frames, the nearest to it). That
// is the previous recording's offset after a reconnection (stream time goes
// on), and the frames sent next after a renewal (a new origin).
long long recording_offset(const std::vector<SentFrame>& sent, const std::multimap<long long, size_t>& by_pts,
                           const std::multimap<std::string, size_t>& by_digest,
                           const std::vector<RecordedFrame>& recorded, size_t begin, size_t end, long long previous,
                           long long last_matched) {
    const size_t sample_end = std::min(end, begin + 600);  // 20 s at 30 fps: a loop of the fixtures
    std::set<long long> candidates = {previous};
    for (size_t i = begin; i < std::min(end, begin + 5); i++) {
        auto range = by_digest.equal_range(recorded[i].digest);
        for (auto it = range.first; it != range.second; ++it)
            candidates.insert(sent[it->second].pts_ms - recorded[i].pts_ms);
    }
    const long long n = static_cast<long long>(sent.size());
    // Forward from the last match first, then backward (a repeat).
    auto rank = [&](long long k) { return k > last_matched ? k - last_matched : last_matched - k + n; };
    long long best = previous;
    Placement top;
    for (long long off : candidates) {
        Placement p = place(sent, by_pts, recorded, begin, sample_end, off);
        if (p.votes > top.votes || (p.votes == top.votes && p.votes > 0 && rank(p.first) < rank(top.first)))
            best = off, top = p;
    }
    return best;
}

void add_capped(std::vector<std::string>& v, const std::string& s) {
    if (v.size() < 20) v.push_back(s);
    else if (v.size() == 20) v.push_back("...");
}

}  // namespace

std::vector<SentFrame> read_sent_log(const std::string& path) {
    std::vector<SentFrame> out;
    for (const std::string& line : split_lines(read_file(path))) {
        SentFrame f;
        f.n = json_int(line, "n");
        f.t_ms = json_int(line, "t_ms", 0);
        if (f.n < 0 || f.t_ms == 0) continue;
        f.dropped = json_str(line, "dropped");
        if (f.dropped.empty()) {
            f.digest = json_str(line, "digest");
            long long pts = json_int(line, "pts");
            if (f.digest.size() != 32 || pts < 0) continue;
            f.pts_ms = pts_to_ms(static_cast<unsigned long long>(pts), json_int(line, "timescale", 90000));
            f.type = static_cast<int>(json_int(line, "type", 0));
        }
        out.push_back(f);
    }
    return out;
}

bool read_flv_video(const std::string& path, size_t recording, std::vector<RecordedFrame>& out, std::string* err) {
    std::string d = read_file(path);
    if (d.size() < 13 || d.compare(0, 3, "FLV") != 0) {
        if (err) *err = path + ": not an FLV file";
        return false;
    }
    int len_size = 4;
    size_t i = be(d, 5, 4) + 4;  // header, then the first previous-tag size
    while (i + 11 <= d.size()) {
        uint8_t type = static_cast<uint8_t>(d[i]) & 0x1F;
        size_t size = be(d, i + 1, 3);
        long long ts = static_cast<long long>(be(d, i + 4, 3) | be(d, i + 7, 1) << 24);
        size_t body = i + 11;
        if (body + size > d.size()) break;  // cut short
        i = body + size + 4;
        if (type != 9 || size < 5 || (static_cast<uint8_t>(d[body]) & 0x0F) != 7) continue;
        uint8_t packet = static_cast<uint8_t>(d[body + 1]);
        const auto* p = reinterpret_cast<const uint8_t*>(d.data()) + body + 5;
        size_t n = size - 5;
        if (packet == 0) {  // AVC decoder configuration: the length size
            if (n >= 5) len_size = (p[4] & 3) + 1;
            continue;
        }
        if (packet != 1) continue;
        int32_t ct = static_cast<int32_t>(be(d, body + 2, 3) << 8) >> 8;
        std::vector<frame_digest::Span> nals;
        if (!frame_digest::nal_units_avcc(p, n, len_size, nals)) nals = frame_digest::nal_units_annexb(p, n);
        RecordedFrame f;
        f.pts_ms = ts + ct;
        f.key = (static_cast<uint8_t>(d[body]) >> 4) == 1;
        f.digest = frame_digest::digest(nals);
        f.recording = recording;
        out.push_back(f);
    }
    return true;
}

Accounting account_frames(const std::vector<SentFrame>& all_sent, const std::vector<RecordedFrame>& recorded,
                          const std::vector<Outage>& outages, long long until_ms, long long before_ms,
                          long long after_ms) {
    Accounting a;
    for (const Outage& o : outages) {
        OutageLoss l;
        l.name = o.name;
        a.per_outage.push_back(l);
    }
    // Where windows overlap, a frame goes to the latest fault before it.
    auto outage_of = [&](long long t) -> int {
        int found = -1;
        for (size_t k = 0; k < outages.size(); k++)
            if (t >= outages[k].start_ms - before_ms && t <= outages[k].end_ms + after_ms &&
                (found < 0 || outages[k].start_ms > outages[static_cast<size_t>(found)].start_ms))
                found = static_cast<int>(k);
        return found;
    };

    // Sent frames from the first key frame on; drops by the encoder apart.
    std::vector<SentFrame> sent;
    bool begun = false;
    for (const SentFrame& f : all_sent) {
        if (!f.dropped.empty()) {
            if (!begun || f.t_ms > until_ms) continue;
            int k = outage_of(f.t_ms);
            if (k >= 0) a.per_outage[static_cast<size_t>(k)].dropped_by_encoder++;
            else add_capped(a.lost_outside, "frame " + std::to_string(f.n) + " dropped by the encoder (" + f.dropped +
                                                ") at " + std::to_string(f.t_ms));
            continue;
        }
        begun = begun || f.type == 1;
        if (begun) sent.push_back(f);
    }
    for (const SentFrame& f : sent) a.sent += f.t_ms <= until_ms;
    a.recorded = static_cast<long long>(recorded.size());

    std::multimap<long long, size_t> by_pts;
    for (size_t k = 0; k < sent.size(); k++) by_pts.emplace(sent[k].pts_ms, k);
    std::multimap<std::string, size_t> by_digest;
    for (size_t k = 0; k < sent.size(); k++) by_digest.emplace(sent[k].digest, k);
    std::vector<int> times(sent.size(), 0);
    long long last = -1;  // index of the last sent frame matched
    long long offset = 0;  // encoder time minus stream time, of the current recording
    for (size_t i = 0; i < recorded.size(); i++) {
        const RecordedFrame& r = recorded[i];
        if (i == 0 || r.recording != recorded[i - 1].recording) {
            size_t end = i;
            while (end < recorded.size() && recorded[end].recording == r.recording) end++;
            offset = recording_offset(sent, by_pts, by_digest, recorded, i, end, offset, last);
        }
        // Candidates: the same millisecond, else one either side (rounding).
        // Preferred: the first not yet matched after the last match, then
        // any not yet matched, then one matched before (a repeat).
        long long pick = -1;
        int best = 4;
        bool any = false;
        for (long long d : {0LL, -1LL, 1LL}) {
            auto range = by_pts.equal_range(r.pts_ms + offset + d);
            for (auto it = range.first; it != range.second; ++it) {
                any = true;
                long long k = static_cast<long long>(it->second);
                int rank = times[it->second] > 0 ? 3 : k > last ? 1 : 2;
                if (rank < best || (rank == best && k < pick)) best = rank, pick = k;
            }
            if (any) break;
        }
        std::string where = "recorded frame at " + std::to_string(r.pts_ms) + " ms (recording " +
                            std::to_string(r.recording) + ")";
        if (!any) {
            add_capped(a.unknown, where + ": no frame with that timestamp was sent");
            continue;
        }
        const SentFrame& s = sent[static_cast<size_t>(pick)];
        if (s.digest != r.digest) {
            add_capped(a.corrupted, where + " differs from " + frame_name(s));
            continue;
        }
        if (times[static_cast<size_t>(pick)]++ > 0) {
            add_capped(a.duplicated, where + " repeats " + frame_name(s));
            continue;
        }
        if (pick < last) add_capped(a.out_of_order, where + ": " + frame_name(s) + " after " +
                                                         frame_name(sent[static_cast<size_t>(last)]));
        a.matched++;
        a.arrived.push_back({s.n, s.type});
        last = std::max(last, pick);
    }

    for (size_t k = 0; k < sent.size(); k++) {
        if (times[k] > 0 || sent[k].t_ms > until_ms) continue;
        int o = outage_of(sent[k].t_ms);
        if (o < 0) {
            add_capped(a.lost_outside, frame_name(sent[k]) + " never arrived");
            continue;
        }
        OutageLoss& l = a.per_outage[static_cast<size_t>(o)];
        if (l.lost++ == 0) l.first_lost_ms = sent[k].t_ms;
        l.last_lost_ms = sent[k].t_ms;
        if (k > 0 && times[k - 1] == 0 && !l.runs.empty() && l.runs.back().second == sent[k - 1].n)
            l.runs.back().second = sent[k].n;
        else
            l.runs.push_back({sent[k].n, sent[k].n});
    }
    return a;
}

std::string Accounting::report() const {
    std::ostringstream s;
    s << "video frames: " << sent << " sent, " << recorded << " recorded, " << matched
      << " arrived byte-exact in order\n";
    for (const OutageLoss& l : per_outage) {
        s << "outage " << l.name << ": " << l.lost << " frames lost";
        if (l.lost) {
            s << " (sent over " << (l.last_lost_ms - l.first_lost_ms) << " ms; frames";
            for (size_t k = 0; k < l.runs.size() && k < 8; k++)
                s << " " << l.runs[k].first << "-" << l.runs[k].second;
            s << (l.runs.size() > 8 ? " ...)" : ")");
        }
        s << ", " << l.dropped_by_encoder << " dropped by the encoder\n";
    }
    auto list = [&](const char* what, const std::vector<std::string>& v) {
        if (v.empty()) return;
        s << what << ":\n";
        for (const std::string& x : v) s << "  " << x << "\n";
    };
    list("OUT OF ORDER", out_of_order);
    list("DUPLICATED", duplicated);
    list("NOT BYTE-EXACT", corrupted);
    list("NEVER SENT", unknown);
    list("LOST OUTSIDE ANY OUTAGE", lost_outside);
    return s.str();
}

}  // namespace kt
