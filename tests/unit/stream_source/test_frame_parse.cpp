// Frame parsing of the stream source on a synthetic encoder ring: SPS/PPS
// capture, timestamp conversion, frame types, end-of-stream frames and the
// end-of-streaming report. The state is attached without the FIFO library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame_reader.h"
#include "kivo_stream.h"
#include "kivo_stream_internal.h"
#include "live_log.h"
#include "log_helper.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Four-byte and three-byte start codes, and a four-byte start code followed by an H.264 access
// unit delimiter (NAL header 0x09 plus one payload byte), so kAud is 6 bytes.
const Bytes kSc4 = {0, 0, 0, 1};
const Bytes kSc3 = {0, 0, 1};
const Bytes kAud = {0, 0, 0, 1, 0x09, 0xF0};

// Joins the parts in order into one buffer, so a frame is built as a list of start codes and
// units.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A NAL unit of `len` bytes (header included) that holds no zero byte, so no
// start code appears inside it by accident.
Bytes nal(uint8_t header, size_t len, uint8_t seed = 0x11) {
    Bytes b(len);
    b[0] = header;
    // The filler is 0x20 plus a value from 0 to 199, so it never drops below 0x20 and can never
    // form a 00 00 01 pattern.
    for (size_t i = 1; i < len; i++) b[i] = static_cast<uint8_t>(0x20 + (seed + i * 5) % 200);
    return b;
}

// SPS: header 0x67, profile 0x64, constraints 0x00, level 0x28, then filler.
Bytes sps(size_t len) {
    // Bytes 1 to 3 are fixed so the tests can expect ProfileLevelID 0x640028, which is these three
    // bytes packed in order.
    Bytes b = nal(0x67, len);
    b[1] = 0x64;
    b[2] = 0x00;
    b[3] = 0x28;
    return b;
}
Bytes pps(size_t len) { return nal(0x68, len, 0x33); }
Bytes idr_slice() { return nal(0x65, 40, 0x55); }

// One dispatched frame as the callbacks saw it; only whether Data was null is kept, because the
// pointer itself points into a ring the test reuses.
struct Got {
    uint32_t seq;
    uint64_t pts;
    uint32_t type;
    bool data_null;
    uint32_t size;
    bool video;
};

// Both callbacks append to the same vector, so its order is the dispatch order across video and
// audio.
struct Recorder {
    std::vector<Got> frames;
};

int record_video(KivoStreamFrame* f, void* user) {
    static_cast<Recorder*>(user)->frames.push_back(
        {f->SeqNum, f->Pts, f->Type, f->Data == nullptr, f->Size, true});
    return 0;
}
int record_audio(KivoStreamFrame* f, void* user) {
    static_cast<Recorder*>(user)->frames.push_back(
        {f->SeqNum, f->Pts, f->Type, f->Data == nullptr, f->Size, false});
    return 0;
}

// Dummy FIFO handles: only compared, never dereferenced.
char g_vfifo_tag, g_afifo_tag;
// Distinct addresses used only as handles: cbFrameReady tells the two FIFOs apart by comparing
// against these values.
void* const kVideoFifo = &g_vfifo_tag;
void* const kAudioFifo = &g_afifo_tag;

class FrameParse : public ::testing::Test {
protected:
    // A small ring makes offsets such as kRing - 3 easy to reach, so units can straddle the ring
    // end.
    static constexpr uint32_t kRing = 4096;

    void SetUp() override {
        KT_REQUIRE_SD0();
        live_log_close();
        // The rings are prefilled with 0xEE, so any bytes a frame does not overwrite are nonzero
        // and cannot look like a start code.
        vring_.assign(kRing, 0xEE);
        aring_.assign(kRing, 0xEE);
        // SetUp attaches at 90000, so tests that do not re-attach get unconverted video pts.
        attach(90000);
    }
    void TearDown() override {
        KivoStream_release();
        live_log_close();
    }
    // Each call releases the previous state first, so an SPS/PPS capture and once-per-state log
    // messages start over; the case loops rely on this for independent cases.
    void attach(uint32_t timescale, int running = 1) {
        KivoStream_release();
        ASSERT_EQ(kivostream_test_attach(kVideoFifo, vring_.data(), vring_.data() + kRing, timescale,
                                         kAudioFifo, aring_.data(), aring_.data() + kRing, running),
                  0);
        ASSERT_EQ(KivoStream_reg_frameReady_callback(0, record_video, &rec_), 0);
        ASSERT_EQ(KivoStream_reg_frameReady_callback(1, record_audio, &rec_), 0);
        ASSERT_EQ(KivoStream_enable(0), 0);
        ASSERT_EQ(KivoStream_enable(1), 0);
    }
    // Writes `bytes` into `ring` from offset `off`, continuing at its start.
    static KivoNetFifoEntry place(std::vector<uint8_t>& ring, const Bytes& bytes, uint32_t off,
                                  uint8_t type, uint64_t pts = 0, uint32_t seq = 0) {
        // Bytes past the ring end wrap to its start, but Data still points at ring+off; the parser
        // must wrap using the ring limits given at attach.
        for (size_t i = 0; i < bytes.size(); i++) ring[(off + i) % ring.size()] = bytes[i];
        KivoNetFifoEntry e{};
        e.SeqNum = seq;
        e.pts = pts;
        e.FrameType = type;
        e.Data = ring.data() + off;
        e.Size = static_cast<uint32_t>(bytes.size());
        return e;
    }
    int video(const Bytes& bytes, uint32_t off, uint8_t type, uint64_t pts = 0) {
        KivoNetFifoEntry e = place(vring_, bytes, off, type, pts);
        return process_video_frame(&e);
    }
    // Audio always goes at offset 100, which is far from both ring ends.
    int audio(const Bytes& bytes, uint8_t type, uint64_t pts = 0) {
        KivoNetFifoEntry e = place(aring_, bytes, 100, type, pts);
        return process_audio_frame(&e);
    }
    // The tests treat a zero return from KivoStream_get_VideoConf as a completed SPS/PPS capture.
    bool valid() {
        KivoStreamVideoConf c;
        return KivoStream_get_VideoConf(&c) == 0;
    }
    std::vector<uint8_t> vring_, aring_;
    Recorder rec_;
};

struct SpsCase {
    const char* name;
    Bytes frame;
    uint32_t offset;     // ring offset of the frame's first byte
    bool captured;
    Bytes want_sps;      // with start code, before zero fill
    uint32_t sps_len;
    Bytes want_pps;
    uint32_t pps_len;
    const char* message;  // in the run log ("" for none)
};

TEST_F(FrameParse, SpsPpsCapture) {
    const Bytes s13 = sps(13), p4 = pps(4);
    const Bytes s60 = sps(60), s61 = sps(61), p28 = pps(28), p29 = pps(29);
    const Bytes au = cat({kAud, kSc4, s13, kSc4, p4, kSc4, idr_slice()});
    // The stored length is the start code plus the unit, rounded up to a multiple of 4. For
    // example, 4+13=17 becomes 20, 4+60=64 stays 64, and 4+61=65 becomes 68, which exceeds 64.
    // Likewise, a PPS of 4+29=33 becomes 36, which exceeds 32.
    const SpsCase cases[] = {
        {"delimiter, 17-byte SPS padded to 20", au, 0, true, cat({kSc4, s13}), 20, cat({kSc4, p4}), 8, ""},
        {"no delimiter", cat({kSc4, s13, kSc4, p4, kSc4, idr_slice()}), 0, true, cat({kSc4, s13}), 20,
         cat({kSc4, p4}), 8, ""},
        {"delimiter across the ring end", au, kRing - 3, true, cat({kSc4, s13}), 20, cat({kSc4, p4}), 8, ""},
        {"SPS start code across the ring end", au, kRing - 8, true, cat({kSc4, s13}), 20, cat({kSc4, p4}), 8, ""},
        {"64-byte SPS and 32-byte PPS fit exactly", cat({kSc4, s60, kSc4, p28, kSc4, idr_slice()}), 0, true,
         cat({kSc4, s60}), 64, cat({kSc4, p28}), 32, ""},
        {"SPS over 64 bytes refused", cat({kSc4, s61, kSc4, p4, kSc4, idr_slice()}), 0, false, {}, 0, {}, 0,
         "Parse_SPS_PPS: SPS of 68 bytes does not fit in 64, not stored\n"},
        {"PPS over 32 bytes refused", cat({kSc4, s13, kSc4, p29, kSc4, idr_slice()}), 0, false, {}, 0, {}, 0,
         "Parse_SPS_PPS: PPS of 36 bytes does not fit in 32, not stored\n"},
        {"first unit not an SPS", cat({kAud, kSc4, p4, kSc4, s13, kSc4, idr_slice()}), 0, false, {}, 0, {}, 0,
         "Parse_SPS_PPS: cannot find SPS\ndata length,64 :\n"},
        {"3-byte start codes only: no SPS end", cat({kSc4, s13, kSc3, p4, kSc3, idr_slice()}), 0, false, {}, 0,
         {}, 0, "CANNOT find sps\ndata length,67 :\n"},
        {"3-byte code before the PPS: the SPS runs on, no PPS end",
         cat({kSc4, s13, kSc3, p4, kSc4, idr_slice()}), 0, false, {}, 0, {}, 0, "CANNOT find pps\n"},
        {"next start code within the last 6 bytes does not count",
         cat({kSc4, s13, kSc4, p4, kSc4, Bytes{0x65, 0x88}}), 0, false, {}, 0, {}, 0, "CANNOT find pps\n"},
    };
    for (const SpsCase& c : cases) {
        SCOPED_TRACE(c.name);
        attach(90000);
        // The run log accumulates across tests and earlier runs, so each message is counted before
        // and after rather than searched for once.
        size_t before = c.message[0] ? count_of(run_log_text(), c.message) : 0;
        rec_.frames.clear();
        ASSERT_EQ(video(c.frame, c.offset, 1, 0), 0);
        // The frame is dispatched whatever the capture's outcome.
        ASSERT_EQ(rec_.frames.size(), 1u);
        // The dispatched size is the whole frame, delimiter included: capture reads the frame but
        // does not shorten what is dispatched.
        EXPECT_EQ(rec_.frames[0].size, c.frame.size());
        EXPECT_EQ(valid(), c.captured);
        if (c.message[0]) {
            EXPECT_EQ(count_of(run_log_text(), c.message), before + 1);
        }
        if (!c.captured) continue;
        KivoStreamVideoConf conf;
        ASSERT_EQ(KivoStream_get_VideoConf(&conf), 0);
        EXPECT_EQ(conf.SPS_len, c.sps_len);
        EXPECT_EQ(conf.PPS_len, c.pps_len);
        Bytes sps_field(conf.SPS, conf.SPS + conf.SPS_len), pps_field(conf.PPS, conf.PPS + conf.PPS_len);
        Bytes want_sps = c.want_sps, want_pps = c.want_pps;
        // The SPS and PPS fields hold the captured bytes followed by zeros up to the rounded
        // length, for example three zeros after the 17 SPS bytes.
        want_sps.resize(c.sps_len, 0);  // zero fill
        want_pps.resize(c.pps_len, 0);
        EXPECT_EQ(sps_field, want_sps);
        EXPECT_EQ(pps_field, want_pps);
        EXPECT_EQ(conf.ProfileLevelID, 0x640028u);
        EXPECT_EQ(conf.SpsPpsValid, 1u);
    }
}

TEST_F(FrameParse, RefusedCaptureIsRetriedOnTheNextIdrAndNeverRepeatedOnceDone) {
    // sps(70) gives 4+70=74, which rounds to 76 and is over 64, so this IDR is refused.
    const Bytes too_long = cat({kSc4, sps(70), kSc4, pps(4), kSc4, idr_slice()});
    const Bytes good = cat({kAud, kSc4, sps(13), kSc4, pps(4), kSc4, idr_slice()});
    Bytes other = cat({kSc4, sps(21), kSc4, pps(8), kSc4, idr_slice()});
    ASSERT_EQ(video(too_long, 0, 1), 0);
    EXPECT_FALSE(valid());
    // Offset 200 lies past the 126-byte frame above; frame type 3 with an IDR-looking slice still
    // does not trigger capture.
    ASSERT_EQ(video(cat({kSc4, idr_slice()}), 200, 3), 0);  // a P frame never captures
    EXPECT_FALSE(valid());
    ASSERT_EQ(video(good, 400, 1), 0);
    ASSERT_TRUE(valid());
    // This SPS would be 4+21=25, rounded to 28, and the PPS 12. Because the lengths stay at 20 and
    // 8, the capture from 400 was kept.
    ASSERT_EQ(video(other, 800, 1), 0);
    KivoStreamVideoConf conf;
    ASSERT_EQ(KivoStream_get_VideoConf(&conf), 0);
    EXPECT_EQ(conf.SPS_len, 20u);  // still the first capture
    EXPECT_EQ(conf.PPS_len, 8u);
    // The oversized unit never reached the fields: nothing past them changed.
    EXPECT_EQ(conf.MediaId, 0u);
    EXPECT_EQ(conf.TimeScale, 90000u);
}

TEST_F(FrameParse, CaptureRunsForADisabledStreamWithoutDispatching) {
    // With stream 0 disabled, the IDR is still parsed for SPS/PPS but no callback runs.
    ASSERT_EQ(KivoStream_disable(0), 0);
    ASSERT_EQ(video(cat({kSc4, sps(13), kSc4, pps(4), kSc4, idr_slice()}), 0, 1), 0);
    EXPECT_TRUE(valid());
    EXPECT_TRUE(rec_.frames.empty());
    ASSERT_EQ(KivoStream_enable(0), 0);
    // The stream is enabled again, but with a null callback, so nothing is recorded.
    ASSERT_EQ(KivoStream_reg_frameReady_callback(0, nullptr, nullptr), 0);
    ASSERT_EQ(video(cat({kSc4, idr_slice()}), 0, 3), 0);
    EXPECT_TRUE(rec_.frames.empty());
}

TEST_F(FrameParse, ReaderSpsPpsWithoutStartCodesAndUntouchedBeforeCapture) {
    // Reads SPS/PPS through the frame reader, which sees the stream-source state attached in
    // SetUp.
    frame_reader* r = frame_reader_create(-1, 0);
    ASSERT_NE(r, nullptr);
    uint8_t s[64], p[32];
    std::memset(s, 0xAB, sizeof(s));
    std::memset(p, 0xAB, sizeof(p));
    // The 777 and 0xAB sentinels show that a call made before capture returns 0 and writes
    // nothing.
    uint32_t sl = 777, pl = 777, plid = 777;
    EXPECT_EQ(r->frame_reader_get_sps_pps(r, s, &sl, p, &pl, &plid), 0);
    EXPECT_EQ(sl, 777u);
    EXPECT_EQ(pl, 777u);
    EXPECT_EQ(plid, 777u);
    EXPECT_EQ(s[0], 0xAB);
    EXPECT_EQ(p[0], 0xAB);

    const Bytes s13 = sps(13), p4 = pps(4);
    ASSERT_EQ(video(cat({kAud, kSc4, s13, kSc4, p4, kSc4, idr_slice()}), 0, 1), 0);
    EXPECT_EQ(r->frame_reader_get_sps_pps(r, s, &sl, p, &pl, &plid), 1);
    // The reader strips the 4-byte start code from the stored 20 bytes, leaving 13 SPS bytes and 3
    // zero fill bytes; the PPS goes from 8 to 4.
    EXPECT_EQ(sl, 16u);  // 20 less the start code, zero fill still counted
    EXPECT_EQ(pl, 4u);
    EXPECT_EQ(Bytes(s, s + 13), s13);
    EXPECT_EQ(Bytes(s + 13, s + 16), Bytes(3, 0));
    EXPECT_EQ(Bytes(p, p + 4), p4);
    EXPECT_EQ(plid, 0x640028u);
    // A null SPS buffer gives -1.
    EXPECT_EQ(r->frame_reader_get_sps_pps(r, nullptr, &sl, p, &pl, &plid), -1);
    frame_reader_release(r);
}

struct PtsCase {
    uint32_t timescale;
    uint64_t pts;
    uint64_t want;
};

TEST_F(FrameParse, VideoPtsConvertedTo90kHzAudioPassedThrough) {
    // The expected value is pts * 90000 / timescale. For example, 33 * 90000 / 1000 = 2970, and
    // 1001 * 90000 / 30000 = 3003. The 2^40 case gives about 9.9e16 in the intermediate product,
    // which still fits in 64 bits.
    const PtsCase cases[] = {
        {90000, 123456789, 123456789},
        {1000, 33, 2970},
        {1000, 1ull << 40, (1ull << 40) * 90},
        {30000, 1001, 3003},
        {0, 4242, 4242},  // no time scale: passed unconverted, never divided by
    };
    for (const PtsCase& c : cases) {
        SCOPED_TRACE(c.timescale);
        attach(c.timescale);
        rec_.frames.clear();
        ASSERT_EQ(video(cat({kSc4, idr_slice()}), 0, 3, c.pts), 0);
        // Audio type 8 gets the same pts and must come back unchanged, whatever the video time
        // scale.
        ASSERT_EQ(audio(nal(0x21, 20), 8, c.pts), 0);
        ASSERT_EQ(rec_.frames.size(), 2u);
        EXPECT_EQ(rec_.frames[0].pts, c.want);
        EXPECT_EQ(rec_.frames[1].pts, c.pts);
    }
    // The missing time scale is reported once per stream-source state.
    attach(0);
    const std::string msg = "process_video_frame: TimeScale is 0, video pts passed unconverted\n";
    size_t before = count_of(run_log_text(), msg);
    // Three frames in the same state must produce the warning only once.
    for (int i = 0; i < 3; i++) ASSERT_EQ(video(cat({kSc4, idr_slice()}), 0, 3, i), 0);
    EXPECT_EQ(count_of(run_log_text(), msg), before + 1);
}

struct TypeCase {
    bool video;
    uint8_t type;
    uint32_t size;  // 0xFFFFFF: end of stream whatever the type
    int result;
    uint32_t want_type;  // 0: nothing dispatched
    const char* message;
};

TEST_F(FrameParse, FrameTypesAndTheEndOfStreamSize) {
    // Video accepts types 1 to 4 and 255, and rejects 0, 5 and 8 with -1, logging the rejection
    // and dispatching nothing. Audio accepts 8 and 255 only. A size of 0xFFFFFF turns either frame
    // into type 255 whatever its type.
    const TypeCase cases[] = {
        {true, 1, 50, 0, 1, ""},
        {true, 2, 50, 0, 2, ""},
        {true, 3, 50, 0, 3, ""},
        {true, 4, 50, 0, 4, ""},
        {true, 8, 50, -1, 0, "process_video_frame: Unsupported video frame type 8\n"},
        {true, 0, 50, -1, 0, "process_video_frame: Unsupported video frame type 0\n"},
        {true, 5, 50, -1, 0, "process_video_frame: Unsupported video frame type 5\n"},
        {true, 255, 50, 0, 255, ""},
        {true, 3, 0xFFFFFF, 0, 255, ""},
        {true, 8, 0xFFFFFF, 0, 255, ""},
        {false, 8, 50, 0, 8, ""},
        {false, 1, 50, -1, 0, "process_audio_frame: Unsupported audio frame type 1\n"},
        {false, 3, 50, -1, 0, "process_audio_frame: Unsupported audio frame type 3\n"},
        {false, 255, 50, 0, 255, ""},
        {false, 1, 0xFFFFFF, 0, 255, ""},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(std::string(c.video ? "video" : "audio") + " type " + std::to_string(c.type) +
                     " size " + std::to_string(c.size));
        rec_.frames.clear();
        size_t before = c.message[0] ? count_of(run_log_text(), c.message) : 0;
        std::vector<uint8_t>& ring = c.video ? vring_ : aring_;
        // Every case uses the same 50-byte unit with pts 900 and seq 7. The size is overwritten
        // next, so the end-of-stream marker can be tested with real bytes behind it.
        KivoNetFifoEntry e = place(ring, nal(0x41, 50), 10, c.type, 900, 7);
        e.Size = c.size;
        int r = c.video ? process_video_frame(&e) : process_audio_frame(&e);
        EXPECT_EQ(r, c.result);
        if (c.message[0]) {
            EXPECT_EQ(count_of(run_log_text(), c.message), before + 1);
        }
        if (!c.want_type) {
            EXPECT_TRUE(rec_.frames.empty());
            continue;
        }
        ASSERT_EQ(rec_.frames.size(), 1u);
        const Got& g = rec_.frames[0];
        EXPECT_EQ(g.video, c.video);
        EXPECT_EQ(g.type, c.want_type);
        EXPECT_EQ(g.seq, 7u);
        // An end-of-stream dispatch carries a null Data pointer and size 0, but keeps the entry's
        // SeqNum.
        if (c.want_type == 255) {
            EXPECT_TRUE(g.data_null);
            EXPECT_EQ(g.size, 0u);
        } else {
            EXPECT_FALSE(g.data_null);
            EXPECT_EQ(g.size, 50u);
        }
    }
}

TEST_F(FrameParse, EndOfStreamEventsCloseEachFifoAndReportTheEndOnce) {
    const std::string report = "ReportStatus(KIVO_NETFIFO_STATUS_END)\n";
    size_t before = count_of(run_log_text(), report);
    const size_t lines_before = count_of(run_log_text(), "cbFrameReady[");
    // An end-of-stream event for one FIFO dispatches a type-255 frame for that stream only. The
    // end is reported only once both FIFOs have closed.
    ASSERT_EQ(cbFrameReady(kVideoFifo, KIVO_NETFIFO_EVENT_DATA_EOS), 0);
    ASSERT_EQ(rec_.frames.size(), 1u);
    EXPECT_TRUE(rec_.frames[0].video);
    EXPECT_EQ(rec_.frames[0].type, 255u);
    EXPECT_EQ(count_of(run_log_text(), report), before);  // audio still open
    EXPECT_EQ(kivostream_fifo_running(), 1);
    // A repeated event for the closed FIFO is an unknown handle now.
    testing::internal::CaptureStderr();
    ASSERT_EQ(cbFrameReady(kVideoFifo, KIVO_NETFIFO_EVENT_DATA_EOS), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cbFrameReady: Unknown hdlr "), std::string::npos) << err;
    EXPECT_EQ(rec_.frames.size(), 1u);

    ASSERT_EQ(cbFrameReady(kAudioFifo, KIVO_NETFIFO_EVENT_DATA_EOS), 0);
    ASSERT_EQ(rec_.frames.size(), 2u);
    EXPECT_FALSE(rec_.frames[1].video);
    EXPECT_EQ(rec_.frames[1].type, 255u);
    EXPECT_TRUE(rec_.frames[1].data_null);
    std::string log = run_log_text();
    EXPECT_EQ(count_of(log, report), before + 1);
    // Lines starting with "cbFrameReady[" are counted: one for each FIFO closed and one for the
    // report.
    EXPECT_EQ(count_of(log, "cbFrameReady[") - lines_before, 3u) << "two deletes and one report";
    EXPECT_EQ(kivostream_fifo_running(), 0);

    // Without fifo_running the last close reports nothing.
    attach(90000, 0);
    before = count_of(run_log_text(), report);
    ASSERT_EQ(cbFrameReady(kVideoFifo, KIVO_NETFIFO_EVENT_DATA_EOS), 0);
    ASSERT_EQ(cbFrameReady(kAudioFifo, KIVO_NETFIFO_EVENT_DATA_EOS), 0);
    EXPECT_EQ(count_of(run_log_text(), report), before);
}

TEST_F(FrameParse, DumpBytesLineLayout) {
    Bytes b(40);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i);
    dump_bytes(b.data(), 40);
    std::string want = "data length,40 :\n";
    for (int i = 0; i < 40; i++) {
        char h[4];
        std::snprintf(h, sizeof(h), "%02x ", i);
        want += h;
        // The line break follows index 16 and index 32, giving 17 bytes, then 16, then the last 7;
        // the dump ends with a blank line.
        if (i == 16 || i == 32) want += "\n";  // 17 bytes on the first line, then 16
    }
    want += "\n\n";
    EXPECT_NE(run_log_text().find(want), std::string::npos);
}

}  // namespace
