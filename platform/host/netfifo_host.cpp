// Network FIFO library over the simulator socket.
//
// Requests go over one connection (request, then the MSG_RESULT reply, under
// a mutex); the event loop alone reads a second connection that carries
// entries, FIFO events and encoder commands, several per read when they
// queue up. Ring memory is a memfd the simulator passes once per ring,
// mapped read-only, so entry pointers are valid in this process's own
// mapping. Entries wait in a queue per FIFO until the consumer removes them;
// a removal advances the FIFO's count in the shared removal page, which frees
// their ring bytes on the encoder side without a message (see netfifo_wire.h).
// A request names its operation: peek with op 0, remove with op 1; any other
// op is refused and leaves the queue as it was.
#include "kivo_netfifo.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
    nw::RemovalSlot* slot;  // its counters in the removal page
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
    nw::RemovalSlot* removal = nullptr;  // the removal page, kRemovalSlots slots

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
    for (int* fd : {&g_fifo.req_fd, &g_fifo.ev_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (g_fifo.removal) munmap(g_fifo.removal, nw::kRemovalPageSize);
    g_fifo.removal = nullptr;
}

// Maps the removal page that came with the ATTACH reply; false when there is
// none or it is too small.
bool map_removal_page(simwire::Message& ack) {
    if (ack.fd < 0) return false;
    void* p = MAP_FAILED;
    if (simwire::get_u32(ack.body, 4) >= nw::kRemovalPageSize)
        p = mmap(nullptr, nw::kRemovalPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, ack.fd, 0);
    close(ack.fd);
    ack.fd = -1;
    if (p == MAP_FAILED) return false;
    g_fifo.removal = static_cast<nw::RemovalSlot*>(p);
    return true;
}

// A message body in the receive buffer; little-endian words, 0 past the end.
struct body_view {
    const uint8_t* p;
    size_t n;
    uint32_t u32(size_t off) const {
        if (off > n || n - off < 4) return 0;
        return uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 |
               uint32_t(p[off + 3]) << 24;
    }
    uint64_t u64(size_t off) const { return uint64_t(u32(off)) | uint64_t(u32(off + 4)) << 32; }
};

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

// One message of the event connection.
void dispatch(uint32_t type, body_view m) {
    KivoNetFifoEventCb ecb;
    KivoNetFifoControlCb ccb;
    void* handle = nullptr;
    uint32_t event = 0;
    {
        std::lock_guard<std::mutex> lk(g_fifo.mu);
        ecb = g_fifo.event_cb;
        ccb = g_fifo.control_cb;
        if (type == nw::EV_ENTRY || type == nw::EV_EVENT) {
            auto it = g_fifo.fifos.find(m.u32(0));
            if (it == g_fifo.fifos.end()) return;  // deleted meanwhile
            fifo_obj* f = it->second;
            handle = f;
            if (type == nw::EV_ENTRY) {
                uint32_t off = m.u32(20), size = m.u32(24);
                // Never point outside the ring; an end-of-stream entry has no bytes.
                if (off >= f->size || (size > f->size && size != KIVO_NETFIFO_SIZE_EOS)) return;
                KivoNetFifoEntry e{};
                e.SeqNum = m.u32(4);
                e.pts = m.u64(8);
                e.FrameType = static_cast<uint8_t>(m.u32(16));
                e.Data = f->base + off;
                e.Size = size;
                f->queue.push_back(e);
                event = KIVO_NETFIFO_EVENT_DATA_READY;
            } else {
                event = m.u32(4);
            }
        }
    }
    if (type == nw::EV_CMD) {
        if (ccb) ccb(m.u32(0));
    } else if (handle && ecb) {
        ecb(handle, event);
    }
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
    // Entries follow only once the simulator knows this connection; its
    // reply, the only message on it that carries a descriptor, brings the
    // removal page.
    simwire::Message ack;
    bool attached = id > 0 && g_fifo.ev_fd >= 0 &&
                    simwire::send_msg(g_fifo.ev_fd, nw::ATTACH, words({static_cast<uint32_t>(id)})) &&
                    simwire::recv_msg(g_fifo.ev_fd, ack) && ack.type == simwire::MSG_RESULT &&
                    simwire::get_u32(ack.body, 0) == 0;
    if (!attached || !map_removal_page(ack)) {
        if (ack.fd >= 0) close(ack.fd);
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

// The loop reads the event connection into a buffer, as much as is there,
// and dispatches every complete message in it in order before reading
// again; a read blocks only when no complete message is left. Nothing on
// this connection carries a descriptor once the ATTACH reply is in (one
// sent anyway is closed by the kernel, as the reads take no control data).
// KivoNetFifo_StopEventProcess shuts the connection's receive side, which
// ends a blocked read at once.
extern "C" void* KivoNetFifo_ExecEventProcess(void* arg) {
    int ev_fd;
    {
        std::lock_guard<std::mutex> lk(g_fifo.loop_mu);
        if (g_fifo.loop_running || g_fifo.stop) return nullptr;
        g_fifo.loop_running = true;
        g_fifo.loop_thread = pthread_self();
        ev_fd = g_fifo.ev_fd;
    }
    constexpr size_t kHeader = 8;
    std::vector<uint8_t> buf(4096);  // holds 113 entries; grows for a larger message
    size_t head = 0, tail = 0;       // unread bytes are buf[head, tail)
    while (!g_fifo.stop && ev_fd >= 0) {
        if (tail - head >= kHeader) {
            body_view h{buf.data() + head, kHeader};
            uint32_t type = h.u32(0), len = h.u32(4);
            if (len > simwire::kMaxBody) break;
            if (tail - head >= kHeader + len) {
                head += kHeader + len;
                dispatch(type, body_view{buf.data() + head - len, len});
                continue;
            }
            if (kHeader + len > buf.size()) buf.resize(kHeader + len);
        }
        if (head == tail) {
            head = tail = 0;
        } else if (head > 0) {  // keep the partial message at the front
            std::memmove(buf.data(), buf.data() + head, tail - head);
            tail -= head;
            head = 0;
        }
        ssize_t r = recv(ev_fd, buf.data() + tail, buf.size() - tail, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // the simulator went away, or stopped
        tail += static_cast<size_t>(r);
    }
    std::lock_guard<std::mutex> lk(g_fifo.loop_mu);
    g_fifo.loop_running = false;
    g_fifo.loop_cv.notify_all();
    return nullptr;
}

extern "C" int KivoNetFifo_StopEventProcess(void) {
    std::unique_lock<std::mutex> lk(g_fifo.loop_mu);
    g_fifo.stop = true;
    // A read in progress returns 0; the loop then sees `stop`. Messages still
    // buffered are not dispatched, as the loop tests `stop` before each one.
    if (g_fifo.ev_fd >= 0) shutdown(g_fifo.ev_fd, SHUT_RD);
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
    if (!g_fifo.removal) return nullptr;
    simwire::Message reply;
    int id = request(nw::CREATE, words({hc, cfg->QueueLen, cfg->InitWord}), reply);
    if (reply.fd >= 0) close(reply.fd);
    if (id <= 0) return nullptr;
    uint32_t slot = simwire::get_u32(reply.body, 4);
    if (reply.body.size() < 8 || slot >= nw::kRemovalSlots) {  // unusable: give it back
        request(nw::DELETE, words({static_cast<uint32_t>(id)}));
        return nullptr;
    }
    const ring_map& rm = g_fifo.rings[ring->second];
    fifo_obj* f = new fifo_obj{static_cast<uint32_t>(id), rm.base, rm.size, &g_fifo.removal[slot], {}};
    g_fifo.fifos[f->id] = f;
    g_fifo.handles.insert(f);
    return f;
}

extern "C" int KivoNetFifo_Delete(void* hndlr) {
    fifo_obj* f = static_cast<fifo_obj*>(hndlr);
    uint32_t id;
    {  // after this no removal touches the FIFO's slot, which the simulator then reuses
        std::lock_guard<std::mutex> lk(g_fifo.mu);
        if (!g_fifo.handles.count(f)) return -1;
        id = f->id;
        g_fifo.handles.erase(f);
        g_fifo.fifos.erase(id);
        delete f;
    }
    return request(nw::DELETE, words({id})) < 0 ? -1 : 0;
}

constexpr uint32_t kOpPeek = 0, kOpRemove = 1;

extern "C" int KivoNetFifo_PeekEntry(KivoNetFifoRequest* req, KivoNetFifoEntry* entry) {
    if (!req || !entry || req->Op != kOpPeek) return -1;
    std::lock_guard<std::mutex> lk(g_fifo.mu);
    fifo_obj* f = static_cast<fifo_obj*>(req->hndlr);
    if (!g_fifo.handles.count(f) || f->queue.empty()) return -1;
    *entry = f->queue.front();
    return 0;
}

extern "C" int KivoNetFifo_RemoveEnrty(KivoNetFifoRequest* req, uint32_t count) {
    if (!req || req->Op != kOpRemove) return -1;
    uint32_t id, n = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(g_fifo.mu);
        fifo_obj* f = static_cast<fifo_obj*>(req->hndlr);
        if (!g_fifo.handles.count(f)) return -1;
        while (n < count && !f->queue.empty()) {
            f->queue.pop_front();
            n++;
        }
        if (n == 0) return -1;
        id = f->id;
        // The consumer is done with the entries' bytes: publish the count.
        // The fence pairs with the encoder's between setting `waiting` and
        // reading `removed`: either it sees this removal or this sees it
        // waiting, never neither.
        f->slot->removed.fetch_add(n, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        wake = f->slot->waiting.load(std::memory_order_relaxed) != 0 &&
               f->slot->waiting.exchange(0, std::memory_order_relaxed) != 0;
    }
    if (!wake) return 0;
    std::lock_guard<std::mutex> lk(g_fifo.ev_send_mu);
    if (g_fifo.ev_fd >= 0) simwire::send_msg(g_fifo.ev_fd, nw::WAKE, words({id}));
    return 0;  // removed either way; a lost wake-up only delays a waiting encoder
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
