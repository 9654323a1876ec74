// The project's FFmpeg hands each RTMP message to TCP in one write; the
// bytes on the wire must stay exactly those of Debian's unpatched FFmpeg of
// the same version. rtmp_wire publishes the same packets through each and
// records the byte stream and every send.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "rtmp_ingest.h"
#include "rtmp_server.h"
#include "test_support.h"

namespace {

struct Wire {
    std::string library;
    long polls = -1;
    std::string bytes;
    std::vector<std::pair<long, long>> sends;  // length, result
};

Wire publish_with(const std::string& tool, int port, const std::string& dir) {
    Wire w;
    std::string out, capture = dir + "/" + tool + ".cap", sends = dir + "/" + tool + ".sends";
    int rc = kt::run({kt::build_path("tests/unit/deps/" + tool), std::to_string(port), capture, sends}, &out, 60000);
    EXPECT_EQ(rc, 0) << tool << ": " << out;
    std::istringstream lines(out);
    for (std::string key, value; lines >> key >> value;) {
        if (key == "library") w.library = value;
        if (key == "polls") w.polls = std::stol(value);
    }
    w.bytes = kt::read_file(capture);
    std::istringstream s(kt::read_file(sends));
    for (long len, r; s >> len >> r;) w.sends.emplace_back(len, r);
    return w;
}

std::vector<kt::RtmpMessage> messages_of(const std::string& bytes) {
    kt::RtmpChunkReader reader;
    auto m = reader.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_FALSE(reader.failed());
    return m;
}

// Writes handed to TCP: a send that continues a partial one is the same write.
long writes_of(const Wire& w) {
    long writes = 0;
    bool continues = false;
    for (const auto& [len, r] : w.sends) {
        if (!continues) writes++;
        continues = r != len;
    }
    return writes;
}

size_t first_difference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    return i;
}

TEST(RtmpWire, OneWritePerMessageAndTheSameBytesAsDebiansFfmpeg) {
    const std::string ours = "rtmp_wire_lean", debian = "rtmp_wire_debian";
    if (!kt::file_exists(kt::build_path("tests/unit/deps/" + ours)) ||
        !kt::file_exists(kt::build_path("tests/unit/deps/" + debian)))
        GTEST_SKIP() << "built only with the lean FFmpeg on the host";
    std::string dir = kt::make_temp_dir("rtmp_wire");
    int port = kt::free_tcp_port();  // both on one port: the connect message names it
    Wire a = publish_with(ours, port, dir), b = publish_with(debian, port, dir);
    ASSERT_NE(a.library, b.library) << "both ran with the same libavformat";
    EXPECT_TRUE(b.library.rfind("/usr/lib/", 0) == 0 || b.library.rfind("/lib/", 0) == 0) << b.library;

    ASSERT_GT(a.bytes.size(), 500000u);
    ASSERT_EQ(a.bytes.size(), b.bytes.size());
    EXPECT_TRUE(a.bytes == b.bytes) << "first difference at byte " << first_difference(a.bytes, b.bytes);

    // What the packets covered: messages of one chunk up to many, exactly at
    // the chunk size and one byte past it, and extended timestamps with
    // continuation chunks behind them.
    auto msgs = messages_of(a.bytes);
    int extended_multi = 0, at_chunk = 0, past_chunk = 0, many = 0;
    for (const auto& m : msgs) {
        extended_multi += m.extended && m.chunks >= 3;
        at_chunk += m.payload.size() == 4096 && m.chunks == 1;
        past_chunk += m.payload.size() == 4097 && m.chunks == 2;
        many += m.chunks >= 10;
    }
    EXPECT_GE(extended_multi, 2);
    EXPECT_GE(at_chunk, 2);
    EXPECT_GE(past_chunk, 2);
    EXPECT_GE(many, 3);

    // Ours: one write per message (plus the two of the handshake). Debian's:
    // a write for the header, each chunk, each continuation header and each
    // repeated extended timestamp.
    long expected_debian = 2;
    for (const auto& m : msgs)
        expected_debian += m.payload.empty() ? 1 : 1 + m.chunks + (m.chunks - 1) * (m.extended ? 2 : 1);
    EXPECT_EQ(writes_of(a), long(msgs.size()) + 2);
    EXPECT_EQ(writes_of(b), expected_debian);
    // Ours tries each write without waiting first; Debian's polls before
    // every send (the few polls left are the waits for the ingest's replies).
    EXPECT_LT(a.polls, long(msgs.size()) / 4);
    EXPECT_GE(b.polls, writes_of(b));
    std::printf("messages %zu, writes: ours %ld, Debian's %ld; polls: ours %ld, Debian's %ld\n", msgs.size(),
                writes_of(a), writes_of(b), a.polls, b.polls);
    kt::run({"/bin/rm", "-rf", dir});
}

}  // namespace
