// The FIFO library reduced to what KivoStream_init and release ask of it:
// one video encoder with a ring given by the target, no event thread.
#include "netfifo_double.h"

#include <cstring>

#include "kivo_netfifo.h"

namespace {
uint8_t* g_base = nullptr;
uint8_t* g_limit = nullptr;
int g_codec = 0;  // its address stands for the encoder handle
int g_fifo = 0;   // and this one for the FIFO handle
}  // namespace

void netfifo_double_set_ring(uint8_t* base, uint8_t* limit) {
    g_base = base;
    g_limit = limit;
}

void* netfifo_double_fifo() { return &g_fifo; }

extern "C" {

int KivoNetFifo_init(uint32_t* word) {
    *word = 0x4b49564f;
    return 0;
}
int KivoNetFifo_Reg_cbFifoEvent(KivoNetFifoEventCb, void*) { return 0; }
int KivoNetFifo_Reg_cbControlEvent(KivoNetFifoControlCb, void*) { return 0; }
void* KivoNetFifo_ExecEventProcess(void*) { return nullptr; }
int KivoNetFifo_StopEventProcess(void) { return 0; }
int KivoNetFifo_release(void) { return 0; }
int KivoNetFifo_GetMediaStreamIDList(KivoNetFifoIdList* list) {
    std::memset(list, 0, sizeof(*list));
    list->Count = 1;
    return 0;
}
int KivoNetFifo_GetMediaInfo(uint32_t, KivoNetFifoMediaInfo* info) {
    std::memset(info, 0, sizeof(*info));
    info->TrackCount = 1;
    KivoNetFifoTrack& t = info->Track[0];
    t.TrackType = KIVO_NETFIFO_TRACK_VIDEO;
    t.TimeScale = 90000;
    t.TimePerFrame = 3000;
    t.Width = 1280;
    t.Height = 720;
    t.hCodec = &g_codec;
    t.BufBase = g_base;
    t.BufLimit = g_limit;
    return 0;
}
int KivoNetFifo_GetDefaultCFG(KivoNetFifoCfg* cfg) {
    std::memset(cfg, 0, sizeof(*cfg));
    return 0;
}
void* KivoNetFifo_Create(KivoNetFifoCfg*) { return &g_fifo; }
int KivoNetFifo_Delete(void*) { return 0; }
int KivoNetFifo_PeekEntry(KivoNetFifoRequest*, KivoNetFifoEntry*) { return -1; }
int KivoNetFifo_RemoveEnrty(KivoNetFifoRequest*, uint32_t) { return 0; }
int KivoNetFifo_ReportStatus(int) { return 0; }
int KivoNetFifo_PlayBack_OP(KivoNetFifoPbRequest*, KivoNetFifoPbReply*) { return -1; }

}  // extern "C"
