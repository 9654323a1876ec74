// Test double of the encoder network FIFO library for the frame parsing
// target: one video track whose ring the target sets before each init.
#pragma once

#include <cstdint>

void netfifo_double_set_ring(uint8_t* base, uint8_t* limit);
// The handle KivoNetFifo_Create hands out.
void* netfifo_double_fifo();
