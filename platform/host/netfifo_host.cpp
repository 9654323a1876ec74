// Network FIFO library over the simulator socket.
//
// Requests go over one connection (request, then the MSG_RESULT reply, under
// a mutex); the event loop alone reads a second connection that carries
// entries, FIFO events and encoder commands. Ring memory is a memfd the
// simulator passes once per ring, mapped read-only, so entry pointers are
// valid in this process's own mapping. Entries wait in a queue per FIFO
// until the consumer removes them; a removal frees their ring bytes on the
// encoder side.
#include "kivo_netfifo.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "netfifo_wire.h"
#include "sim_wire.h"

namespace {

namespace nw = netfifo_wire;

struct fifo_obj {
    uint32_t id;
    uint8_t* base;
    uint32_t size;
    std::deque<KivoNetFifoEntry> queue;
};

struct ring_map {
    uint8_t* base = nullptr;
    uint32_t size = 0;
};

struct netfifo_state {
    std::mutex req_mu;  // request connection, one request at a time
    int req_fd = -1;
    std::mutex ev_send_mu;
    int ev_fd = -1;
    uint32_t client_id = 0;

    std::mutex mu;  // FIFOs, rings, callbacks
    std::map<uint32_t, fifo_obj*> fifos;  // by FIFO id
    std::set<fifo_obj*> handles;
    std::map<uint32_t, ring_map> rings;     // by ring id
    std::map<uint32_t, uint32_t> hcodec_ring;  // hCodec -> ring id
    KivoNetFifoEventCb event_cb = nullptr;
    KivoNetFifoControlCb control_cb = nullptr;

    std::mutex loop_mu;
    std::condition_variable loop_cv;
    bool loop_running = false;
    pthread_t loop_thread{};
    std::atomic<bool> stop{false};
    int wake[2] = {-1, -1};
};

netfifo_state g_fifo;

int request(uint32_t type, const std::vector<uint8_t>& body, simwire::Message& reply) {
    std::lock_guard<std::mutex> lk(g_fifo.req_mu);
    if (g_fifo.req_fd < 0) return -1;
    if (!simwire::send_msg(g_fifo.req_fd, type, body) || !simwire::recv_msg(g_fifo.req_fd, reply) ||
        reply.type != simwire::MSG_RESULT || reply.body.size() < 4)
        return -1;
    return static_cast<int32_t>(simwire::get_u32(reply.body, 0));
}

int request(uint32_t type, const std::vector<uint8_t>& body) {
    simwire::Message reply;
    int r = request(type, body, reply);
    if (reply.fd >= 0) close(reply.fd);
    return r;
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> w) {
    std::vector<uint8_t> b;
    for (uint32_t x : w) simwire::put_u32(b, x);
    return b;
}

void close_all() {
    for (int* fd : {&g_fifo.req_fd, &g_fifo.ev_fd, &g_fifo.wake[0], &g_fifo.wake[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Maps ring `id` once (mu held). False when the simulator does not give it.
bool map_ring(uint32_t id) {
    if (g_fifo.rings.count(id)) return true;
    simwire::Message reply;
    int r = request(nw::RING, words({id}), reply);
    if (r < 0 || reply.fd < 0) {
        if (reply.fd >= 0) close(reply.fd);
        return false;
    }
    uint32_t size = simwire::get_u32(reply.body, 4);
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, reply.fd, 0);
    close(reply.fd);
    if (p == MAP_FAILED) return false;
    g_fifo.rings[id] = ring_map{static_cast<uint8_t*>(p), size};
    return true;
}

// One message of the event connection; false ends the loop.
bool dispatch(const simwire::Message& m) {
    using simwire::get_u32;
    KivoNetFifoEventCb ecb;
    KivoNetFifoControlCb ccb;
    void* handle = nullptr;
    uint32_t event = 0;
    {
        std::lock_guard<std::mutex> lk(g_fifo.mu);
        ecb = g_fifo.event_cb;
        ccb = g_fifo.control_cb;
        if (m.type == nw::EV_ENTRY || m.type == nw::EV_EVENT) {
            auto it = g_fifo.fifos.find(get_u32(m.body, 0));
            if (it == g_fifo.fifos.end()) return true;  // deleted meanwhile
            fifo_obj* f = it->second;
            handle = f;
            if (m.type == nw::EV_ENTRY) {
                uint32_t off = get_u32(m.body, 20), size = get_u32(m.body, 24);
                if (off >= f->size || size > f->size) return true;  // never point outside the ring
                KivoNetFifoEntry e{};
                e.SeqNum = get_u32(m.body, 4);
                e.pts = simwire::get_u64(m.body, 8);
                e.FrameType = static_cast<uint8_t>(get_u32(m.body, 16));
                e.Data = f->base + off;
                e.Size = size;
                f->queue.push_back(e);
                event = KIVO_NETFIFO_EVENT_DATA_READY;
            } else {
                event = get_u32(m.body, 4);
            }
        }
    }
    if (m.type == nw::EV_CMD) {
        if (ccb) ccb(get_u32(m.body, 0));
    } else if (handle && ecb) {
        ecb(handle, event);
    }
    return true;
}

}  // namespace

extern "C" int KivoNetFifo_init(uint32_t* word) {
    if (!word) return -1;
    std::lock_guard<std::mutex> lk(g_fifo.mu);
    if (g_fifo.req_fd >= 0) {
        *word = g_fifo.client_id;
        return 0;
    }
    g_fifo.req_fd = simwire::connect_hello("netfifo");
    if (g_fifo.req_fd < 0) return -1;
    int id = request(nw::HELLO, {});
    g_fifo.ev_fd = id > 0 ? simwire::connect_hello("netfifo_events") : -1;
    simwire::Message ack;  // entries may follow only once the simulator knows this connection
    if (id <= 0 || g_fifo.ev_fd < 0 ||
        !simwire::send_msg(g_fifo.ev_fd, nw::ATTACH, words({static_cast<uint32_t>(id)})) ||
        !simwire::recv_msg(g_fifo.ev_fd, ack) || ack.type != simwire::MSG_RESULT ||
        pipe2(g_fifo.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        close_all();
        return -1;
    }
    g_fifo.client_id = static_cast<uint32_t>(id);
    g_fifo.stop = false;
    *word = g_fifo.client_id;
    return 0;
}

extern "C" int KivoNetFifo_Reg_cbFifoEvent(KivoNetFifoEventCb cb, void* arg) {
    std::lock_guard<std::mutex> lk(g_fifo.mu);
    g_fifo.event_cb = cb;
    return 0;
}

extern "C" int KivoNetFifo_Reg_cbControlEvent(KivoNetFifoControlCb cb, void* arg) {
    std::lock_guard<std::mutex> lk(g_fifo.mu);
    g_fifo.control_cb = cb;
    return 0;
}

extern "C" void* KivoNetFifo_ExecEventProcess(void* arg) {
    int ev_fd, wake_fd;
    {
        std::lock_guard<std::mutex> lk(g_fifo.loop_mu);
        if (g_fifo.loop_running || g_fifo.stop) return nullptr;
        g_fifo.loop_running = true;
        g_fifo.loop_thread = pthread_self();
        ev_fd = g_fifo.ev_fd;
        wake_fd = g_fifo.wake[0];
    }
    simwire::Message m;
    while (!g_fifo.stop && ev_fd >= 0) {
        pollfd p[2] = {{ev_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (g_fifo.stop || p[1].revents) break;
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (!simwire::recv_msg(ev_fd, m)) break;
        if (m.fd >= 0) close(m.fd);
        m.fd = -1;
        if (!dispatch(m)) break;
    }
    std::lock_guard<std::mutex> lk(g_fifo.loop_mu);
    g_fifo.loop_running = false;
    g_fifo.loop_cv.notify_all();
    return nullptr;
}

extern "C" int KivoNetFifo_StopEventProcess(void) {
    std::unique_lock<std::mutex> lk(g_fifo.loop_mu);
    g_fifo.stop = true;
    if (g_fifo.wake[1] >= 0) {
        char b = 's';
        (void)!write(g_fifo.wake[1], &b, 1);
    }
    // From inside a callback the loop ends when the callback returns.
    if (g_fifo.loop_running && pthread_equal(g_fifo.loop_thread, pthread_self())) return 0;
    g_fifo.loop_cv.wait(lk, [] { return !g_fifo.loop_running; });
    return 0;
}

extern "C" int KivoNetFifo_release(void) {
    std::lock_guard<std::mutex> lk(g_fifo.mu);
    for (fifo_obj* f : g_fifo.handles) delete f;
    g_fifo.handles.clear();
    g_fifo.fifos.clear();
    for (auto& kv : g_fifo.rings) munmap(kv.second.base, kv.second.size);
    g_fifo.rings.clear();
    g_fifo.hcodec_ring.clear();
    g_fifo.event_cb = nullptr;
    g_fifo.control_cb = nullptr;
    {
        std::lock_guard<std::mutex> rl(g_fifo.req_mu);
        std::lock_guard<std::mutex> el(g_fifo.ev_send_mu);
        close_all();
    }
    g_fifo.client_id = 0;
    return 0;
}

extern "C" int KivoNetFifo_GetMediaStreamIDList(KivoNetFifoIdList* list) {
    if (!list) return -1;
    simwire::Message reply;
    int r = request(nw::STREAM_IDS, {}, reply);
    if (r < 0 || reply.body.size() < 4 + 4 + 64) return -1;
    list->Count = static_cast<int32_t>(simwire::get_u32(reply.body, 4));
    for (int i = 0; i < KIVO_NETFIFO_MAX_STREAMS; i++) list->Id[i] = simwire::get_u32(reply.body, 8 + 4 * i);
    return 0;
}

extern "C" int KivoNetFifo_GetMediaInfo(uint32_t id, KivoNetFifoMediaInfo* info) {
    if (!info) return -1;
    simwire::Message reply;
    int r = request(nw::MEDIA_INFO, words({id}), reply);
    if (r < 0) return -1;
    uint32_t n = simwire::get_u32(reply.body, 4);
    if (n > KIVO_NETFIFO_MAX_TRACKS || reply.body.size() < 8 + size_t(n) * nw::TW_COUNT * 4) return -1;
    std::memset(info, 0, sizeof(*info));
    std::lock_guard<std::mutex> lk(g_fifo.mu);
    for (uint32_t i = 0; i < n; i++) {
        auto w = [&](uint32_t k) { return simwire::get_u32(reply.body, 8 + (i * nw::TW_COUNT + k) * 4); };
        KivoNetFifoTrack& t = info->Track[i];
        uint32_t ring = w(nw::TW_RING);
        if (!map_ring(ring)) return -1;
        const ring_map& rm = g_fifo.rings[ring];
        t.MediaId = w(nw::TW_MEDIA_OR_FORMAT);
        t.TimeScale = w(nw::TW_TIMESCALE);
        t.TimePerFrame = w(nw::TW_TIME_PER_FRAME);
        t.Initdelay = w(nw::TW_INITDELAY);
        t.hCodec = reinterpret_cast<void*>(static_cast<uintptr_t>(w(nw::TW_HCODEC)));
        t.BufBase = rm.base;
        t.BufLimit = rm.base + rm.size;
        t.SampleRate = w(nw::TW_SAMPLE_RATE);
        t.channels = static_cast<uint8_t>(w(nw::TW_CHANNELS));
        t.BitsPerSample = static_cast<uint8_t>(w(nw::TW_BITS));
        t.Width = static_cast<uint16_t>(w(nw::TW_WIDTH));
        t.Height = static_cast<uint16_t>(w(nw::TW_HEIGHT));
        t.TrackType = static_cast<uint8_t>(w(nw::TW_TYPE));
        if (w(nw::TW_HCODEC)) g_fifo.hcodec_ring[w(nw::TW_HCODEC)] = ring;
    }
    info->TrackCount = static_cast<uint8_t>(n);
    return 0;
}

extern "C" int KivoNetFifo_GetDefaultCFG(KivoNetFifoCfg* cfg) {
    if (!cfg) return -1;
    std::memset(cfg, 0, sizeof(*cfg));
    cfg->QueueLen = 256;
    cfg->Flags = 1;
    return 0;
}

extern "C" void* KivoNetFifo_Create(KivoNetFifoCfg* cfg) {
    if (!cfg) return nullptr;
    uint32_t hc = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cfg->hCodec));
    std::lock_guard<std::mutex> lk(g_fifo.mu);
    auto ring = g_fifo.hcodec_ring.find(hc);
    if (ring == g_fifo.hcodec_ring.end()) return nullptr;  // not a track this process has seen
    int id = request(nw::CREATE, words({hc, cfg->QueueLen, cfg->InitWord}));
    if (id <= 0) return nullptr;
    const ring_map& rm = g_fifo.rings[ring->second];
    fifo_obj* f = new fifo_obj{static_cast<uint32_t>(id), rm.base, rm.size, {}};
    g_fifo.fifos[f->id] = f;
    g_fifo.handles.insert(f);
    return f;
}

extern "C" int KivoNetFifo_Delete(void* hndlr) {
    fifo_obj* f = static_cast<fifo_obj*>(hndlr);
    uint32_t id;
    {
        std::lock_guard<std::mutex> lk(g_fifo.mu);
        if (!g_fifo.handles.count(f)) return -1;
        id = f->id;
        g_fifo.handles.erase(f);
        g_fifo.fifos.erase(id);
        delete f;
    }
    return request(nw::DELETE, words({id})) < 0 ? -1 : 0;
}

extern "C" int KivoNetFifo_PeekEntry(KivoNetFifoRequest* req, KivoNetFifoEntry* entry) {
    if (!req || !entry) return -1;
    std::lock_guard<std::mutex> lk(g_fifo.mu);
    fifo_obj* f = static_cast<fifo_obj*>(req->hndlr);
    if (!g_fifo.handles.count(f) || f->queue.empty()) return -1;
    *entry = f->queue.front();
    return 0;
}

extern "C" int KivoNetFifo_RemoveEnrty(KivoNetFifoRequest* req, uint32_t count) {
    if (!req) return -1;
    uint32_t id, n = 0;
    {
        std::lock_guard<std::mutex> lk(g_fifo.mu);
        fifo_obj* f = static_cast<fifo_obj*>(req->hndlr);
        if (!g_fifo.handles.count(f)) return -1;
        while (n < count && !f->queue.empty()) {
            f->queue.pop_front();
            n++;
        }
        id = f->id;
    }
    if (n == 0) return -1;
    std::lock_guard<std::mutex> lk(g_fifo.ev_send_mu);
    if (g_fifo.ev_fd < 0 || !simwire::send_msg(g_fifo.ev_fd, nw::REMOVE, words({id, n}))) return -1;
    return 0;
}

extern "C" int KivoNetFifo_ReportStatus(int status) {
    return request(nw::STATUS, words({static_cast<uint32_t>(status)})) < 0 ? -1 : 0;
}

extern "C" int KivoNetFifo_PlayBack_OP(KivoNetFifoPbRequest* req, KivoNetFifoPbReply* reply) {
    if (!req || !reply) return -1;
    std::vector<uint8_t> body(KIVO_NETFIFO_PB_SIZE);
    std::memcpy(body.data(), req, KIVO_NETFIFO_PB_SIZE);
    simwire::Message m;
    int r = request(nw::PLAYBACK, body, m);
    if (r < 0 || m.body.size() < 4 + KIVO_NETFIFO_PB_SIZE) return -1;
    std::memcpy(reply, m.body.data() + 4, KIVO_NETFIFO_PB_SIZE);
    return r;
}
