// Internals of the stream source shared with its tests: the FIFO event
// handling that runs on the FIFO event thread.
#pragma once

#include <cstdint>

#include "kivo_netfifo.h"
#include "kivo_stream.h"

int create_vfifo(uint8_t video, uint8_t audio);
int cbControl(uint32_t cmd);
int cbFrameReady(void* handle, uint32_t event);
int process_video_frame(KivoNetFifoEntry* entry);
int process_audio_frame(KivoNetFifoEntry* entry);
// 0 captured; -1 not found or refused (the capture is retried on the next IDR frame).
int Parse_SPS_PPS(KivoNetFifoEntry* entry);
int giveEOSFrame(uint32_t s_type);
void dump_bytes(const uint8_t* data, int count);

// For tests: the FIFOs were opened and status 1 reported.
int kivostream_fifo_running(void);

// For tests: an initialised stream source without the FIFO library or its
// event thread. Both streams are wanted; a non-NULL handle is that stream's
// open FIFO over the ring [base, limit). KivoStream_release ends it.
int kivostream_test_attach(void* video_fifo, uint8_t* vbase, uint8_t* vlimit, uint32_t timescale,
                           void* audio_fifo, uint8_t* abase, uint8_t* alimit, int fifo_running);
