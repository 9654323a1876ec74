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
