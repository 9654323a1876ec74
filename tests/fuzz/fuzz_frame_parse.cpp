// Frame parsing of encoder entries: SPS/PPS capture and the video dispatch
// over arbitrary frame bytes placed in a ring of arbitrary size, so frames
// straddle the ring end. The ring is allocated to its exact size: a read
// past BufLimit or before BufBase is caught.
//
// Input: 2 bytes ring size, 2 bytes start offset, 1 byte flags, 1 byte frame
// type, then the frame bytes (written from the offset, wrapping).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "kivo_stream_internal.h"
#include "netfifo_double.h"

namespace {

int g_frames = 0;
int count_frame(KivoStreamFrame*, void*) {
    g_frames++;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kfz::private_sd0(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return -1;
    const size_t ring_len = 1 + ((data[0] | data[1] << 8) % 2048);
    const size_t start = (data[2] | data[3] << 8) % ring_len;
    const uint8_t flags = data[4];
    const uint8_t type = data[5];
    data += 6;
    size -= 6;

    std::vector<uint8_t> ring(ring_len);
    const size_t frame_len = size < ring_len ? size : ring_len;
    for (size_t i = 0; i < frame_len; i++) ring[(start + i) % ring_len] = data[i];

    uint8_t* base = ring.data();
    netfifo_double_set_ring(base, base + ring_len);
    static bool started = false;
    if (!started) {
        // Started once (its event thread and locks live for the whole run);
        // each input then closes the video FIFO with an end-of-stream event
        // and opens it again on its own ring, as after an encoder restart.
        if (KivoStream_init(1, 0) != 0) std::abort();
        KivoStream_reg_frameReady_callback(KIVOSTREAM_TYPE_VIDEO, count_frame, nullptr);
        KivoStream_enable(KIVOSTREAM_TYPE_VIDEO);
        started = true;
    } else {
        cbFrameReady(netfifo_double_fifo(), KIVO_NETFIFO_EVENT_DATA_EOS);
        if (create_vfifo(1, 0) != 0) std::abort();
    }

    KivoNetFifoEntry entry{};
    entry.FrameType = type;
    entry.pts = 3000;
    entry.Data = base + start;
    entry.Size = static_cast<uint32_t>(frame_len);
    if (flags & 1) entry.Size += flags >> 1;        // a size the ring cannot hold
    if (flags & 0x80) entry.Size = KIVO_NETFIFO_SIZE_EOS;

    uint8_t sps0[64], pps0[32];
    uint32_t sps0_len = 0, pps0_len = 0, profile0 = 0;
    int had = KivoStream_get_SPS_PPS(KIVOSTREAM_TYPE_VIDEO, sps0, &sps0_len, pps0, &pps0_len, &profile0);

    int r = Parse_SPS_PPS(&entry);
    uint8_t sps[64], pps[32];
    uint32_t sps_len = 0, pps_len = 0, profile = 0;
    int got = KivoStream_get_SPS_PPS(KIVOSTREAM_TYPE_VIDEO, sps, &sps_len, pps, &pps_len, &profile);
    if (r == 0) {
        if (got != 1) std::abort();
        if (sps_len > sizeof(sps) || pps_len > sizeof(pps) || sps_len % 4 || pps_len % 4) std::abort();
        if ((sps[4] & 0x1F) != 7) std::abort();  // only an SPS is captured
        if (profile >> 24) std::abort();
    } else if (got != had || (got == 1 && (sps_len != sps0_len || pps_len != pps0_len || profile != profile0 ||
                                           std::memcmp(sps, sps0, sps_len) || std::memcmp(pps, pps0, pps_len)))) {
        std::abort();  // a refusal leaves the configuration as it was
    }

    g_frames = 0;
    process_video_frame(&entry);
    return 0;
}
