// frame_account: which video frames of an rtos_sim sent log reached the
// ingest server, and how many each outage cost.
//   frame_account --sent FILE --until MS [--outage NAME:START_MS:END_MS]... REC.flv...
// Recordings in the order they were made. Prints the report; exit status 0
// when every frame outside the outages arrived once, in order, byte-exact,
// 1 when not, 2 on bad arguments or unreadable files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame_accounting.h"

int main(int argc, char** argv) {
    std::string sent_path;
    long long until_ms = -1;
    std::vector<kt::Outage> outages;
    std::vector<std::string> recs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--sent" && i + 1 < argc) {
            sent_path = argv[++i];
        } else if (a == "--until" && i + 1 < argc) {
            until_ms = std::atoll(argv[++i]);
        } else if (a == "--outage" && i + 1 < argc) {
            std::string v = argv[++i];
            size_t c1 = v.find(':'), c2 = v.rfind(':');
            if (c1 == std::string::npos || c1 == c2) {
                std::fprintf(stderr, "frame_account: --outage wants NAME:START_MS:END_MS, got '%s'\n", v.c_str());
                return 2;
            }
            outages.push_back({v.substr(0, c1), std::atoll(v.c_str() + c1 + 1), std::atoll(v.c_str() + c2 + 1)});
        } else if (!a.empty() && a[0] != '-') {
            recs.push_back(a);
        } else {
            std::fprintf(stderr, "usage: frame_account --sent FILE --until MS [--outage NAME:START_MS:END_MS]... REC.flv...\n");
            return 2;
        }
    }
    if (sent_path.empty() || until_ms < 0) {
        std::fprintf(stderr, "frame_account: --sent and --until are needed\n");
        return 2;
    }
    std::vector<kt::SentFrame> sent = kt::read_sent_log(sent_path);
    std::vector<kt::RecordedFrame> recorded;
    for (size_t k = 0; k < recs.size(); k++) {
        std::string err;
        if (!kt::read_flv_video(recs[k], k, recorded, &err)) {
            std::fprintf(stderr, "frame_account: %s\n", err.c_str());
            return 2;
        }
    }
    kt::Accounting a = kt::account_frames(sent, recorded, outages, until_ms);
    std::fputs(a.report().c_str(), stdout);
    return a.ok() ? 0 : 1;
}
