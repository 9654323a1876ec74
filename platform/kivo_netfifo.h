/* Encoder network FIFO of the SoC: the RTOS encoders hand their bitstreams to
   Linux through one FIFO per encoder stream. Entries point into a ring in
   memory shared with the RTOS; bytes reaching BufLimit continue at BufBase.
   C linkage; every operation returns a negative value on failure. */
#ifndef KIVO_NETFIFO_H
#define KIVO_NETFIFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Events passed to the FIFO event callback. */
#define KIVO_NETFIFO_EVENT_DATA_EOS 0x04000001u
#define KIVO_NETFIFO_EVENT_DATA_READY 0x04000002u

/* Commands passed to the control callback (6 acts as STOPENC). */
#define KIVO_NETFIFO_CMD_STARTENC 1u
#define KIVO_NETFIFO_CMD_STOPENC 2u
#define KIVO_NETFIFO_CMD_SWITCHENCSESSION 3u
#define KIVO_NETFIFO_CMD_STOPENC_ALT 6u

/* Status reported with KivoNetFifo_ReportStatus. */
#define KIVO_NETFIFO_STATUS_OPEN 1
#define KIVO_NETFIFO_STATUS_END 2
#define KIVO_NETFIFO_STATUS_SWITCHED 3

/* Track types. */
#define KIVO_NETFIFO_TRACK_VIDEO 1
#define KIVO_NETFIFO_TRACK_AUDIO 2

/* An entry whose size is this value marks the end of the stream. */
#define KIVO_NETFIFO_SIZE_EOS 0xFFFFFFu

#define KIVO_NETFIFO_MAX_TRACKS 4
#define KIVO_NETFIFO_MAX_STREAMS 16

/* One encoder track (60 bytes on the 32-bit camera). */
typedef struct {
    union {
        uint32_t MediaId; /*  0: video codec */
        uint32_t format;  /*  0: audio format */
    };
    uint32_t TimeScale;    /*  4: video pts units per second */
    uint32_t TimePerFrame; /*  8 */
    uint32_t Initdelay;    /* 12 */
    void *hCodec;          /* 16: 0 while the encoder is idle */
    uint8_t *BufBase;      /* 20: the ring, in the caller's own mapping */
    uint8_t *BufLimit;     /* 24: one past its last byte */
    uint32_t SampleRate;   /* 28 */
    uint8_t Reserved0;     /* 32 */
    uint8_t channels;      /* 33 */
    uint8_t BitsPerSample; /* 34 */
    uint8_t Reserved1[9];  /* 35 */
    uint16_t Width;        /* 44 */
    uint16_t Height;       /* 46 */
    uint8_t Reserved2[8];  /* 48 */
    uint8_t TrackType;     /* 56: 1 video, 2 audio */
    uint8_t Reserved3[3];  /* 57 */
} KivoNetFifoTrack;

typedef struct {
    KivoNetFifoTrack Track[KIVO_NETFIFO_MAX_TRACKS]; /*   0 */
    uint8_t TrackCount;                              /* 240 */
    uint8_t Reserved[7];                             /* 241 */
} KivoNetFifoMediaInfo;

/* One queued frame (28 bytes on the camera). */
#pragma pack(push, 4)
typedef struct {
    uint32_t SeqNum;      /*  0 */
    uint32_t Reserved0;   /*  4 */
    uint64_t pts;         /*  8 */
    uint8_t FrameType;    /* 16 */
    uint8_t Reserved1[3]; /* 17 */
    uint8_t *Data;        /* 20: first byte, in the ring between BufBase and BufLimit */
    uint32_t Size;        /* 24: KIVO_NETFIFO_SIZE_EOS for end of stream */
} KivoNetFifoEntry;
#pragma pack(pop)

typedef struct {
    int32_t Count; /* 0 or less: no encoder stream */
    uint32_t Id[KIVO_NETFIFO_MAX_STREAMS];
} KivoNetFifoIdList;

/* FIFO creation settings: words 0 to 3 are set by the caller. */
typedef struct {
    void *hCodec;        /* word 0: the encoder to attach to */
    uint32_t QueueLen;   /* word 1: entries the FIFO may hold (256) */
    uint32_t Flags;      /* word 2: 1 = raise DATA_READY per entry */
    uint32_t InitWord;   /* word 3: the word KivoNetFifo_init left */
    uint32_t Reserved[12];
} KivoNetFifoCfg;

/* {handle, 0} to peek, {handle, 1} to remove. */
typedef struct {
    void *hndlr;
    uint32_t Op;
} KivoNetFifoRequest;

/* Playback and live-rate operation: 132-byte request and reply. */
#define KIVO_NETFIFO_PB_SIZE 132
typedef struct {
    uint32_t Cmd;
    uint8_t Param[128];
} KivoNetFifoPbRequest;
typedef struct {
    uint32_t Result;
    uint8_t Data[128];
} KivoNetFifoPbReply;

typedef int (*KivoNetFifoEventCb)(void *hndlr, uint32_t event);
typedef int (*KivoNetFifoControlCb)(uint32_t cmd);

int KivoNetFifo_init(uint32_t *word);
int KivoNetFifo_Reg_cbFifoEvent(KivoNetFifoEventCb cb, void *arg);
int KivoNetFifo_Reg_cbControlEvent(KivoNetFifoControlCb cb, void *arg);
/* Thread entry: runs the event loop until KivoNetFifo_StopEventProcess. */
void *KivoNetFifo_ExecEventProcess(void *arg);
/* May be called from inside a callback; no callback runs after it returns
   (other than the one it is called from). */
int KivoNetFifo_StopEventProcess(void);
int KivoNetFifo_release(void);
int KivoNetFifo_GetMediaStreamIDList(KivoNetFifoIdList *list);
int KivoNetFifo_GetMediaInfo(uint32_t id, KivoNetFifoMediaInfo *info);
int KivoNetFifo_GetDefaultCFG(KivoNetFifoCfg *cfg);
void *KivoNetFifo_Create(KivoNetFifoCfg *cfg);
int KivoNetFifo_Delete(void *hndlr);
/* 0: the oldest entry copied into `entry`, still queued. */
int KivoNetFifo_PeekEntry(KivoNetFifoRequest *req, KivoNetFifoEntry *entry);
int KivoNetFifo_RemoveEnrty(KivoNetFifoRequest *req, uint32_t count);
int KivoNetFifo_ReportStatus(int status);
int KivoNetFifo_PlayBack_OP(KivoNetFifoPbRequest *req, KivoNetFifoPbReply *reply);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define KIVO_NETFIFO_ASSERT static_assert
#else
#define KIVO_NETFIFO_ASSERT _Static_assert
#endif
#include <stddef.h>
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoTrack, TimeScale) == 4, "track layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoTrack, Initdelay) == 12, "track layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoTrack, hCodec) == 16, "track layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoEntry, pts) == 8, "entry layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoEntry, FrameType) == 16, "entry layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoEntry, Data) == 20, "entry layout");
KIVO_NETFIFO_ASSERT(sizeof(KivoNetFifoIdList) == 68, "id list layout");
KIVO_NETFIFO_ASSERT(sizeof(KivoNetFifoPbRequest) == KIVO_NETFIFO_PB_SIZE, "playback request");
KIVO_NETFIFO_ASSERT(sizeof(KivoNetFifoPbReply) == KIVO_NETFIFO_PB_SIZE, "playback reply");
#if UINTPTR_MAX == 0xFFFFFFFFu
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoTrack, BufBase) == 20, "track layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoTrack, BufLimit) == 24, "track layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoTrack, SampleRate) == 28, "track layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoTrack, channels) == 33, "track layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoTrack, BitsPerSample) == 34, "track layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoTrack, Width) == 44, "track layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoTrack, Height) == 46, "track layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoTrack, TrackType) == 56, "track layout");
KIVO_NETFIFO_ASSERT(sizeof(KivoNetFifoTrack) == 60, "track layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoMediaInfo, TrackCount) == 240, "media info layout");
KIVO_NETFIFO_ASSERT(sizeof(KivoNetFifoMediaInfo) == 248, "media info layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoEntry, Size) == 24, "entry layout");
KIVO_NETFIFO_ASSERT(sizeof(KivoNetFifoEntry) == 28, "entry layout");
KIVO_NETFIFO_ASSERT(offsetof(KivoNetFifoCfg, InitWord) == 12, "cfg layout");
#endif
#undef KIVO_NETFIFO_ASSERT

#endif
