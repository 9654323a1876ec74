// Encoder stream source: the streamer's only contact with the RTOS encoders.
// It opens one encoder FIFO for video and one for audio, runs the FIFO
// library's event loop on a thread of its own, answers the RTOS's encoder
// commands and hands every encoder frame to the one consumer registered for
// its stream. One instance per process (g_kivostream).
#pragma once

#include <cstdint>

// Stream types of the per-stream operations (the second code of each pair is
// accepted too, except by KivoStream_reg_bufReady_callback).
enum : uint32_t {
    KIVOSTREAM_TYPE_VIDEO = 0,
    KIVOSTREAM_TYPE_AUDIO = 1,
    KIVOSTREAM_TYPE_VIDEO_ALT = 0x10000000,
    KIVOSTREAM_TYPE_AUDIO_ALT = 0x10000001,
};

// Frame types (KivoStreamFrame::Type, frame_desc::Type).
enum : uint32_t {
    KIVOSTREAM_FRAME_IDR = 1,    // IDR access unit: [AUD] SPS PPS slices
    KIVOSTREAM_FRAME_I = 2,      // other key frame
    KIVOSTREAM_FRAME_P = 3,      // other picture
    KIVOSTREAM_FRAME_B = 4,      // other picture
    KIVOSTREAM_FRAME_AUDIO = 8,  // one raw AAC frame (no ADTS header)
    KIVOSTREAM_FRAME_EOS = 255,  // end of stream: Data NULL, Size 0
};

// Playback command codes of KivoStream_send_PbCmd.
enum : uint32_t {
    KIVOSTREAM_PB_OPEN = 1,
    KIVOSTREAM_SET_LIVE_BITRATE = 12,
    KIVOSTREAM_SET_LIVE_BANDWIDTH = 15,
};

// Video parameters, valid once SpsPpsValid is 1 (after the first IDR frame).
struct KivoStreamVideoConf {
    uint8_t SPS[64];          // SPS NAL with its 4-byte start code, zero-filled to a multiple of 4
    uint32_t SPS_len;         // including start code and fill
    uint8_t PPS[32];          // PPS, same form
    uint32_t PPS_len;
    uint32_t ProfileLevelID;  // profile << 16 | constraint flags << 8 | level
    uint32_t SpsPpsValid;
    uint32_t MediaId;         // video codec of the track
    uint32_t BitRate;         // never filled (0)
    uint32_t TimeScale;       // may be 0 on a broken track: refuse such a configuration
    uint32_t TimePerFrame;
    uint32_t Initdelay;
    uint32_t Width;
    uint32_t Height;
};

// Audio parameters, valid once ConfReady is 1 (the audio FIFO is open).
struct KivoStreamAudioConf {
    uint32_t BitRate;  // never filled (0)
    uint32_t format;   // low 4 bits: codec (1 = AAC)
    uint32_t SampleRate;
    uint32_t channels;
    uint32_t BitsPerSample;
    uint32_t ConfReady;
};

// One encoder frame as handed to a frame-ready callback; lives only for the
// duration of the call. The bytes lie in the encoder's ring: those that would
// lie at or beyond BufLimit continue at BufBase.
struct KivoStreamFrame {
    uint32_t SeqNum;
    uint64_t Pts;     // 1/90000 s (video converted; audio as the encoder gives it)
    uint32_t Type;    // KIVOSTREAM_FRAME_*
    uint8_t* Data;    // NULL for end of stream
    uint32_t Size;    // 0 for end of stream
    uint8_t* BufBase;
    uint8_t* BufLimit;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
// 40 bytes on the camera (ARM EABI aligns 64-bit members to 8).
static_assert(alignof(uint64_t) != 8 || sizeof(KivoStreamFrame) == 40, "frame record layout");
#endif

// Return value is not read.
typedef int (*KivoStreamFrameReadyCb)(KivoStreamFrame* frame, void* user);
// Stored, never invoked.
typedef int (*KivoStreamBufReadyCb)(void* user);

// 0 FIFOs opened; 1 no encoder stream yet (the source is initialised and
// opens them on the encoder's start command); -1 failure.
int KivoStream_init(uint8_t video, uint8_t audio);
int KivoStream_release(void);
int KivoStream_enable(uint32_t s_type);
int KivoStream_disable(uint32_t s_type);
// The callback runs on the FIFO event thread holding the stream's lock: it
// must not call the operations above for its own stream. (NULL, NULL)
// unregisters; once that has returned no callback runs or will start.
int KivoStream_reg_frameReady_callback(uint32_t s_type, KivoStreamFrameReadyCb cb, void* user);
int KivoStream_reg_bufReady_callback(uint32_t s_type, KivoStreamBufReadyCb cb, void* user);
// 0 copied; -1 not ready yet (poll).
int KivoStream_get_VideoConf(KivoStreamVideoConf* conf);
int KivoStream_get_AudioConf(KivoStreamAudioConf* conf);
// SPS buffer of 64 bytes, PPS buffer of 32. 1 copied, 0 not captured yet, -1 error.
int KivoStream_get_SPS_PPS(uint32_t s_type, uint8_t* SPS, uint32_t* SPS_len, uint8_t* PPS,
                           uint32_t* PPS_len, uint32_t* ProfileLevelID);
void KivoStream_stop_waiting_encode(uint32_t s_type);
int KivoStream_set_PbConfig(void* conf);
int KivoStream_send_RRstat(void* stat);
// `value` is a file name (const char*) for KIVOSTREAM_PB_OPEN, a number otherwise.
int KivoStream_send_PbCmd(uint32_t cmd, uintptr_t value);
int KivoStream_set_ServerLink(const char* s_link);
