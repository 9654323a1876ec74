// The simulator's fixture reading: frames come out of the file exactly as the
// encoder hands them over (4-byte start codes, no trailing zeros, AAC without
// its ADTS header), and the simulator's memory does not grow with the file.
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "encoder_parse.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes sc3() { return {0, 0, 1}; }
Bytes sc4() { return {0, 0, 0, 1}; }
Bytes fill(size_t n, uint8_t v) { return Bytes(n, v); }

std::string write_temp(const std::string& dir, const std::string& name, const Bytes& b) {
    std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return p;
}

std::vector<Bytes> read_all_frames(const std::string& path, const std::vector<rtos_sim::EncodedFrame>& fr) {
    std::vector<Bytes> out(fr.size());
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    for (size_t i = 0; i < fr.size(); i++) EXPECT_TRUE(rtos_sim::read_frame(fd, fr[i], out[i])) << "frame " << i;
    close(fd);
    return out;
}

// Unit headers: delimiter, SPS, PPS, IDR slice and P slice (both first in
// their picture: first_mb_in_slice 0).
const Bytes kAud = {0x09, 0xF0}, kSps = {0x67, 0x42, 0x00, 0x1E}, kPps = {0x68, 0xCE};
const Bytes kIdr = {0x65, 0x88}, kP = {0x41, 0x9A};

struct H264Case {
    const char* name;
    Bytes file;
    std::vector<uint8_t> types;
    std::vector<Bytes> frames;
};

TEST(FixtureReading, H264FramesComeOutWithFourByteStartCodesAndNoTrailingZeros) {
    std::string dir = kt::make_temp_dir("fixture_h264");
    // A slice larger than the loader's read piece: the unit spans pieces.
    Bytes big = cat({kIdr, fill(700 * 1024, 0x11)});
    std::vector<H264Case> cases = {
        {"mixed start codes, zeros after units",
         cat({sc4(), kAud, sc3(), kSps, {0, 0}, sc3(), kPps, sc4(), kIdr, {0x21, 0x22, 0}, sc4(), kAud, sc3(), kP,
              {0x33}, sc3(), kP, {0x44, 0, 0}}),
         {1, 3, 3},
         {cat({sc4(), kAud, sc4(), kSps, sc4(), kPps, sc4(), kIdr, {0x21, 0x22}}),
          cat({sc4(), kAud, sc4(), kP, {0x33}}), cat({sc4(), kP, {0x44}})}},
        {"unit larger than a read piece",
         cat({sc4(), kAud, sc4(), kSps, sc4(), kPps, sc4(), big, {0, 0, 0}, sc4(), kAud, sc3(), kP, {0x55}}),
         {1, 3},
         {cat({sc4(), kAud, sc4(), kSps, sc4(), kPps, sc4(), big}), cat({sc4(), kAud, sc4(), kP, {0x55}})}},
        {"junk before the first start code, parameter sets without a slice at the end",
         cat({{0x12, 0x34, 0x56}, sc3(), kIdr, {0x66}, sc3(), kSps}),
         {1},
         {cat({sc4(), kIdr, {0x66}})}},
    };
    for (const H264Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write_temp(dir, "v.h264", c.file);
        std::vector<rtos_sim::EncodedFrame> fr;
        rtos_sim::VideoInfo vi;
        std::string err;
        ASSERT_TRUE(rtos_sim::load_h264(path, fr, vi, err)) << err;
        ASSERT_EQ(fr.size(), c.frames.size());
        std::vector<Bytes> got = read_all_frames(path, fr);
        for (size_t i = 0; i < fr.size(); i++) {
            EXPECT_EQ(fr[i].type, c.types[i]) << "frame " << i;
            EXPECT_TRUE(got[i] == c.frames[i]) << "frame " << i << ": " << got[i].size() << " bytes, want "
                                               << c.frames[i].size();
        }
    }
}

Bytes adts(size_t payload, uint8_t v) {
    size_t len = payload + 7;
    // MPEG-4, no CRC, AAC LC, 48 kHz (index 3), 2 channels.
    Bytes h = {0xFF, 0xF1, 0x4C, static_cast<uint8_t>(0x80 | (len >> 11)), static_cast<uint8_t>(len >> 3),
               static_cast<uint8_t>((len & 7) << 5 | 0x1F), 0xFC};
    return cat({h, fill(payload, v)});
}

TEST(FixtureReading, AdtsFramesAreTheirPayloadsAndATruncatedTailIsLeftOut) {
    std::string dir = kt::make_temp_dir("fixture_adts");
    Bytes tail = adts(40, 0x03);
    tail.resize(20);
    std::string path = write_temp(dir, "a.aac", cat({adts(10, 0x01), adts(300, 0x02), tail}));
    std::vector<rtos_sim::EncodedFrame> fr;
    rtos_sim::AudioInfo ai;
    std::string err;
    ASSERT_TRUE(rtos_sim::load_adts(path, fr, ai, err)) << err;
    EXPECT_EQ(ai.sample_rate, 48000u);
    EXPECT_EQ(ai.channels, 2u);
    ASSERT_EQ(fr.size(), 2u);
    std::vector<Bytes> got = read_all_frames(path, fr);
    EXPECT_TRUE(got[0] == fill(10, 0x01));
    EXPECT_TRUE(got[1] == fill(300, 0x02));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr long kIndexAllowanceKib = 2048;
#else
constexpr long kIndexAllowanceKib = 1024;
#endif

long hwm_kib(pid_t pid) {
    for (const std::string& l : kt::split_lines(kt::read_file("/proc/" + std::to_string(pid) + "/status")))
        if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
    return -1;
}

// On a camera the encoder's memory is the RTOS's: the stand-in must not take
// the Linux side's, whatever the fixture's length. The old loader held every
// frame (a 30 MB fixture took 30 MB).
TEST(FixtureReading, SimulatorMemoryDoesNotGrowWithTheFixture) {
    std::string fx = kt::build_path("fixtures/video_640x360_30.h264");
    ASSERT_TRUE(kt::file_exists(fx)) << "build the fixtures target";
    std::string dir = kt::make_temp_dir("fixture_long");
    std::string one = kt::read_file(fx), longer;
    for (int i = 0; i < 16; i++) longer += one;
    std::string long_fx = dir + "/long.h264";
    ASSERT_TRUE(kt::write_file(long_fx, longer));
    // Under ASan freed blocks wait in a quarantine instead of being reused,
    // so the frames read and freed would add up: the simulator runs without
    // one (the variable means nothing to a build without ASan).
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string saved = asan ? asan : "";
    setenv("ASAN_OPTIONS", (saved.empty() ? std::string() : saved + ":").append("quarantine_size_mb=0").c_str(), 1);
    long peak[2];
    const std::string files[2] = {fx, long_fx};
    for (int i = 0; i < 2; i++) {
        kt::RtosSim sim;
        ASSERT_TRUE(sim.start(kt::make_temp_dir("fixture_mem"), {"--video", files[i], "--loop"}));
        usleep(300 * 1000);  // it replays (nobody takes the frames)
        peak[i] = hwm_kib(sim.proc().pid);
        sim.stop();
    }
    if (asan)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    long grown = peak[1] - peak[0];
    long file_kib = static_cast<long>(longer.size() - one.size()) / 1024;
    RecordProperty("rtos_sim_peak_kib_short", std::to_string(peak[0]));
    RecordProperty("rtos_sim_peak_kib_long", std::to_string(peak[1]));
    // A 16-byte index entry a frame is all that may grow (the old loader
    // grew by the whole 29 MB); under ASan the index also has its shadow.
    EXPECT_LT(grown, kIndexAllowanceKib) << "peak RSS " << peak[0] << " KiB with " << one.size() / 1024 << " KiB of fixture, "
                           << peak[1] << " KiB with " << file_kib << " KiB more";
}

}  // namespace
