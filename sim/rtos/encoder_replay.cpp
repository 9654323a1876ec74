// Encoder replay: plays recorded H.264 and AAC streams into encoder FIFOs the
// way the camera's encoder does. Each track has a ring in shared memory (a
// memfd the library maps read-only); an entry points into it and the bytes
// are freed only when the consumer removes the entry. Removals arrive as a
// count per FIFO in the client's removal page (netfifo_wire.h), read when
// the encoder needs room. In real time a full ring drops frames (video then
// waits for the next IDR frame); with --fast the encoder waits for the
// consumer instead, woken by the library's WAKE.
//
// Off by default, as the camera's encoder does them only at times: SPS/PPS
// only in front of every few IDR frames, video frames typed 4, pts that start
// far from 0, a restart that sets pts back, and an end of stream given as an
// entry of size 0xFFFFFF instead of the FIFO event.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "encoder_parse.h"
#include "frame_digest.h"
#include "netfifo_wire.h"
#include "sim_core.h"

namespace rtos_sim {
namespace {

namespace nw = netfifo_wire;

constexpr uint32_t kEventEos = 0x04000001;
constexpr uint32_t kSizeEos = 0xFFFFFF;  // an entry of this size ends the stream
constexpr uint32_t kCmdStart = 1, kCmdStop = 2, kCmdSwitch = 3;
constexpr int64_t kFastGraceMs = 500;  // fast mode: wait this long for every track's FIFO

struct QueuedEntry {
    uint32_t fifo;
    uint64_t start;  // free-running ring position
    uint32_t len;
    bool removed;
};

struct Ring {
    int fd = -1;
    uint8_t* base = nullptr;
    uint32_t size = 0;
    uint64_t wr = 0;
    std::deque<QueuedEntry> queued;  // write order

    uint64_t rd() const { return queued.empty() ? wr : queued.front().start; }
    uint32_t free_bytes() const { return size - static_cast<uint32_t>(wr - rd()); }
};

// A client's removal page: a memfd it maps read-write, one slot per FIFO.
struct RemovalPage {
    int fd = -1;
    nw::RemovalSlot* slots = nullptr;
    bool used[nw::kRemovalSlots] = {};

    ~RemovalPage() {
        if (slots) munmap(slots, nw::kRemovalPageSize);
        if (fd >= 0) close(fd);
    }
    static std::shared_ptr<RemovalPage> make() {
        auto pg = std::make_shared<RemovalPage>();
        pg->fd = memfd_create("netfifo_removals", MFD_CLOEXEC);
        if (pg->fd < 0 || ftruncate(pg->fd, nw::kRemovalPageSize) != 0) return nullptr;
        void* p = mmap(nullptr, nw::kRemovalPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, pg->fd, 0);
        if (p == MAP_FAILED) return nullptr;
        pg->slots = static_cast<nw::RemovalSlot*>(p);
        return pg;
    }
};

struct Fifo {
    uint32_t id;
    int track;
    int client;
    uint32_t queue_len;
    std::shared_ptr<RemovalPage> page;
    uint32_t slot;
    uint32_t removed_seen;  // the slot's count when last read
    uint32_t queued = 0;    // sent and not seen removed

    nw::RemovalSlot& counters() const { return page->slots[slot]; }
};

struct Track {
    uint32_t kind = 0;  // 1 video, 2 audio
    std::vector<EncodedFrame> frames;  // where they lie in the file
    int file = -1;                     // read as the frames are sent
    std::vector<uint8_t> bytes;        // frame `bytes_of` as read
    uint64_t bytes_of = UINT64_MAX;    // a value of `n`
    size_t next = 0;
    uint64_t n = 0;  // frames produced since start-up (the clock of the replay)
    uint64_t n_restart = 0;  // n when the encoder last restarted: pts count from there
    uint64_t idr = 0, nonkey = 0;  // IDR and non-key frames sent
    Ring ring;
    uint32_t fifo = 0;  // live FIFO of the current session, 0 none
    bool need_key = false;
    bool ended = false;
    uint32_t seq = 0;
    uint64_t sent = 0, dropped = 0;
};

struct Client {
    ConnPtr rpc, ev;
    std::shared_ptr<RemovalPage> page;
};

class EncoderReplay : public Module {
public:
    const char* name() const override { return "encoder"; }
    std::string usage() const override {
        return "  --video FILE      H.264 Annex B stream the video encoder replays\n"
               "  --audio FILE      AAC (ADTS) stream the audio encoder replays\n"
               "  --fps N           video frame rate (default 30)\n"
               "  --timescale N     video pts units per second (default 90000)\n"
               "  --ring-size N     bytes of each encoder ring (default 4194304)\n"
               "  --loop            restart the streams at their end instead of ending\n"
               "  --fast            as fast as the consumer removes entries (default real time)\n"
               "  --idle            no encoder stream until `ctl start`\n"
               "  --sent-log FILE   one JSON line per video frame put into the ring or dropped\n"
               "  --headers-every K SPS/PPS only in front of every K-th IDR frame (the first K-1 without)\n"
               "  --type4-every N   every N-th non-key video frame has type 4\n"
               "  --pts-start S     pts start S seconds from 0\n"
               "  --eos-entry       end a stream with an entry of size 0xFFFFFF instead of the FIFO event\n";
    }
    std::string ctl_usage() const override {
        return "  start|stop|switch send that encoder command (start also starts the encoder)\n"
               "  eos               end both encoder streams (FIFO end-of-stream events, or entries\n"
               "                    of size 0xFFFFFF with --eos-entry)\n"
               "  restart           the encoder restarts: pts start over, video from the next IDR frame\n"
               "  encoder           encoder state as one JSON line\n";
    }

    int parse_option(int argc, char** argv, int i) override {
        std::string o = argv[i];
        auto value = [&](std::string& dst) {
            if (i + 1 >= argc) return -1;
            dst = argv[i + 1];
            return 2;
        };
        auto number = [&](uint32_t& dst) {
            if (i + 1 >= argc) return -1;
            char* end = nullptr;
            unsigned long v = std::strtoul(argv[i + 1], &end, 0);
            if (!end || *end || v > 0xFFFFFFFFul) return -1;
            dst = static_cast<uint32_t>(v);
            return 2;
        };
        if (o == "--video") return value(video_path_);
        if (o == "--audio") return value(audio_path_);
        if (o == "--fps") return number(fps_) == 2 && fps_ > 0 ? 2 : -1;
        if (o == "--timescale") return number(timescale_);
        if (o == "--ring-size") return number(ring_size_) == 2 && ring_size_ >= 4096 ? 2 : -1;
        if (o == "--loop") return loop_ = true, 1;
        if (o == "--fast") return fast_ = true, 1;
        if (o == "--idle") return idle_ = true, 1;
        if (o == "--sent-log") return value(sent_log_path_);
        if (o == "--headers-every") return number(headers_every_) == 2 && headers_every_ > 0 ? 2 : -1;
        if (o == "--type4-every") return number(type4_every_) == 2 && type4_every_ > 0 ? 2 : -1;
        if (o == "--pts-start") return number(pts_start_s_);
        if (o == "--eos-entry") return eos_entry_ = true, 1;
        return 0;
    }

    bool start() override {
        std::string err;
        if (!sent_log_path_.empty()) {
            sent_log_ = std::fopen(sent_log_path_.c_str(), "w");
            if (!sent_log_) return say("encoder: cannot write %s", sent_log_path_.c_str()), false;
        }
        if (!video_path_.empty()) {
            Track t;
            t.kind = 1;
            if (!load_h264(video_path_, t.frames, vinfo_, err)) return say("encoder: %s", err.c_str()), false;
            if (!open_fixture(t, video_path_)) return false;
            tracks_.push_back(std::move(t));
        }
        if (!audio_path_.empty()) {
            Track t;
            t.kind = 2;
            if (!load_adts(audio_path_, t.frames, ainfo_, err)) return say("encoder: %s", err.c_str()), false;
            if (!open_fixture(t, audio_path_)) return false;
            tracks_.push_back(std::move(t));
        }
        for (Track& t : tracks_) {
            t.ring.size = ring_size_;
            t.ring.fd = memfd_create(t.kind == 1 ? "video_ring" : "audio_ring", MFD_CLOEXEC);
            if (t.ring.fd < 0 || ftruncate(t.ring.fd, ring_size_) != 0) return say("encoder: no ring memory"), false;
            void* p = mmap(nullptr, ring_size_, PROT_READ | PROT_WRITE, MAP_SHARED, t.ring.fd, 0);
            if (p == MAP_FAILED) return say("encoder: cannot map ring"), false;
            t.ring.base = static_cast<uint8_t*>(p);
            say("encoder: %s %s, %zu frames", t.kind == 1 ? "video" : "audio",
                t.kind == 1 ? video_path_.c_str() : audio_path_.c_str(), t.frames.size());
        }
        if (!tracks_.empty()) {
            say("encoder: %ux%u, audio %u Hz %u ch, %s, %s", vinfo_.width, vinfo_.height,
                ainfo_.sample_rate, ainfo_.channels, fast_ ? "fast" : "real time",
                idle_ ? "idle" : "running");
            running_ = !idle_;
            session_ = 1;
            start_ms_ = now_ms();
            thread_ = std::thread([this] { produce(); });
        }
        return true;
    }

    void stop() override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (sent_log_) std::fclose(sent_log_);
        sent_log_ = nullptr;
        for (Track& t : tracks_)
            if (t.file >= 0) close(t.file), t.file = -1;
    }

    bool handles(uint32_t type) const override {
        return type >= simwire::MSG_NETFIFO_BASE && type < simwire::MSG_NETFIFO_BASE + 0x100;
    }

    bool on_message(const ConnPtr& c, simwire::Message& m) override {
        using simwire::get_u32;
        std::unique_lock<std::mutex> lk(mu_);
        switch (m.type) {
        case nw::HELLO: {
            auto page = RemovalPage::make();
            if (!page) {
                say("encoder: no memory for a removal page");
                return c->send_result(-1);
            }
            clients_[c->id()].rpc = c;
            clients_[c->id()].page = page;
            return c->send_result(c->id());
        }
        case nw::ATTACH: {
            auto it = clients_.find(static_cast<int>(get_u32(m.body, 0)));
            if (it == clients_.end()) return false;
            it->second.ev = c;
            ev_owner_[c->id()] = it->first;
            // Entries are sent holding mu_; the event connection must take
            // every message a FIFO can have outstanding (its queue length)
            // without blocking, or a library that makes a request from inside
            // a callback would wait on us while we wait on it.
            int sz = 8 << 20;
            if (setsockopt(c->fd(), SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof(sz)) != 0)
                setsockopt(c->fd(), SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
            // The library waits for this before going on.
            std::vector<uint8_t> b;
            simwire::put_u32(b, 0);
            simwire::put_u32(b, static_cast<uint32_t>(nw::kRemovalPageSize));
            return c->send(simwire::MSG_RESULT, b, it->second.page->fd);
        }
        case nw::STREAM_IDS: {
            std::vector<uint8_t> p;
            bool live = running_ && !tracks_.empty();
            simwire::put_u32(p, live ? 1 : 0);
            for (int i = 0; i < 16; i++) simwire::put_u32(p, live && i == 0 ? session_ : 0);
            return c->send_result(0, p);
        }
        case nw::MEDIA_INFO:
            return media_info(c, get_u32(m.body, 0));
        case nw::RING: {
            uint32_t r = get_u32(m.body, 0);
            if (r >= tracks_.size()) return c->send_result(-1);
            std::vector<uint8_t> b;
            simwire::put_u32(b, 0);
            simwire::put_u32(b, tracks_[r].ring.size);
            return c->send(simwire::MSG_RESULT, b, tracks_[r].ring.fd);
        }
        case nw::CREATE: {
            int32_t id = create(c, get_u32(m.body, 0), get_u32(m.body, 4), get_u32(m.body, 8));
            std::vector<uint8_t> p;
            if (id > 0) simwire::put_u32(p, fifos_[static_cast<uint32_t>(id)].slot);
            return c->send_result(id, p);
        }
        case nw::DELETE:
            return c->send_result(delete_fifo(get_u32(m.body, 0), "deleted"));
        case nw::WAKE:  // entries were removed while the encoder waited for room
            cv_.notify_all();
            return true;
        case nw::STATUS: {
            int32_t s = static_cast<int32_t>(get_u32(m.body, 0));
            statuses_.push_back(s);
            say("encoder: status %d reported", s);
            return c->send_result(0);
        }
        case nw::PLAYBACK:
            return playback(c, m.body);
        default:
            return false;
        }
    }

    void on_disconnect(const ConnPtr& c) override {
        std::lock_guard<std::mutex> lk(mu_);
        auto ev = ev_owner_.find(c->id());
        if (ev != ev_owner_.end()) {
            auto it = clients_.find(ev->second);
            if (it != clients_.end()) it->second.ev.reset();
            ev_owner_.erase(ev);
        }
        if (clients_.count(c->id())) {
            std::vector<uint32_t> gone;
            for (auto& kv : fifos_)
                if (kv.second.client == c->id()) gone.push_back(kv.first);
            for (uint32_t f : gone) delete_fifo(f, "closed with its client");
            clients_.erase(c->id());
        }
    }

    bool on_ctl(const std::vector<std::string>& args, int& status, std::string& out) override {
        const std::string& v = args[0];
        if (v != "start" && v != "stop" && v != "switch" && v != "eos" && v != "restart" && v != "encoder")
            return false;
        std::lock_guard<std::mutex> lk(mu_);
        status = 0;
        if (tracks_.empty() && v != "encoder") {
            status = 1;
            out = "no encoder stream configured (--video/--audio)\n";
            return true;
        }
        if (v == "start") {
            if (!running_) {
                running_ = true;
                session_++;
                begin_session();
            }
            send_cmd(kCmdStart);
            out = "encoder started, session " + std::to_string(session_) + "\n";
        } else if (v == "stop") {
            running_ = false;
            send_cmd(kCmdStop);
            out = "encoder stopped\n";
        } else if (v == "switch") {
            session_++;
            for (Track& t : tracks_) t.fifo = 0;  // old FIFOs get nothing more
            begin_session();
            send_cmd(kCmdSwitch);
            out = "encoder session switched to " + std::to_string(session_) + "\n";
        } else if (v == "eos") {
            for (Track& t : tracks_) end_track(t);
            out = "encoder streams ended\n";
        } else if (v == "restart") {
            for (Track& t : tracks_) {
                t.n_restart = t.n;
                t.need_key = t.kind == 1;
            }
            say("encoder: restarted, pts start over");
            out = "encoder restarted\n";
        } else {
            out = state_json() + "\n";
        }
        cv_.notify_all();
        return true;
    }

private:
    static bool open_fixture(Track& t, const std::string& path) {
        t.file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (t.file < 0) say("encoder: cannot open %s", path.c_str());
        return t.file >= 0;
    }

    // The bytes of the frame the track is at, read from its file once.
    const std::vector<uint8_t>* frame_bytes(Track& t) {
        if (t.bytes_of != t.n) {
            if (!read_frame(t.file, t.frames[t.next], t.bytes)) {
                say("encoder: %s frame %zu could not be read from its file", kind_name(t), t.next);
                return nullptr;
            }
            t.bytes_of = t.n;
        }
        return &t.bytes;
    }

    // ---- requests (mu_ held) ----

    bool media_info(const ConnPtr& c, uint32_t id) {
        if (tracks_.empty() || id != session_) return c->send_result(-1);
        std::vector<uint8_t> p;
        simwire::put_u32(p, static_cast<uint32_t>(tracks_.size()));
        for (size_t i = 0; i < tracks_.size(); i++) {
            const Track& t = tracks_[i];
            uint32_t w[nw::TW_COUNT] = {};
            w[nw::TW_TYPE] = t.kind;
            w[nw::TW_HCODEC] = running_ ? hcodec(i) : 0;
            w[nw::TW_RING] = static_cast<uint32_t>(i);
            w[nw::TW_RING_SIZE] = t.ring.size;
            if (t.kind == 1) {
                w[nw::TW_MEDIA_OR_FORMAT] = 1;  // H.264
                w[nw::TW_TIMESCALE] = timescale_;
                w[nw::TW_TIME_PER_FRAME] = timescale_ / fps_;
                w[nw::TW_WIDTH] = vinfo_.width;
                w[nw::TW_HEIGHT] = vinfo_.height;
            } else {
                w[nw::TW_MEDIA_OR_FORMAT] = 1;  // AAC
                w[nw::TW_SAMPLE_RATE] = ainfo_.sample_rate;
                w[nw::TW_CHANNELS] = ainfo_.channels;
                w[nw::TW_BITS] = 16;
            }
            for (uint32_t x : w) simwire::put_u32(p, x);
        }
        return c->send_result(0, p);
    }

    uint32_t hcodec(size_t track) const { return session_ << 8 | static_cast<uint32_t>(track + 1); }

    int32_t create(const ConnPtr& c, uint32_t hc, uint32_t queue_len, uint32_t init_word) {
        if (!clients_.count(c->id()) || init_word != static_cast<uint32_t>(c->id())) {
            say("encoder: create refused: init word %u is not this client's", init_word);
            return -1;
        }
        for (size_t i = 0; i < tracks_.size(); i++) {
            if (!running_ || hc != hcodec(i)) continue;
            Track& t = tracks_[i];
            if (t.fifo) {
                say("encoder: create refused: %s already has FIFO %u", kind_name(t), t.fifo);
                return -1;
            }
            if (queue_len == 0) {
                say("encoder: create refused: queue length 0");
                return -1;
            }
            const std::shared_ptr<RemovalPage>& page = clients_[c->id()].page;
            uint32_t slot = 0;
            while (slot < nw::kRemovalSlots && page->used[slot]) slot++;
            if (slot == nw::kRemovalSlots) {
                say("encoder: create refused: the client holds %u FIFOs", nw::kRemovalSlots);
                return -1;
            }
            // The slot's count goes on from where its last FIFO left it: only
            // what is removed from now on counts for this one.
            nw::RemovalSlot& sl = page->slots[slot];
            sl.waiting.store(0, std::memory_order_relaxed);
            uint32_t seen = sl.removed.load(std::memory_order_acquire);
            page->used[slot] = true;
            uint32_t id = next_fifo_++;
            fifos_[id] = Fifo{id, static_cast<int>(i), c->id(), queue_len, page, slot, seen};
            t.fifo = id;
            if (first_fifo_ms_ == 0) first_fifo_ms_ = now_ms();
            say("encoder: FIFO %u created for %s", id, kind_name(t));
            cv_.notify_all();
            return static_cast<int32_t>(id);
        }
        say("encoder: create refused: hCodec 0x%x is not a running encoder", hc);
        return -1;
    }

    int32_t delete_fifo(uint32_t id, const char* how) {
        auto it = fifos_.find(id);
        if (it == fifos_.end()) return -1;
        Track& t = tracks_[it->second.track];
        for (QueuedEntry& e : t.ring.queued)
            if (e.fifo == id) e.removed = true;
        trim(t.ring);
        if (t.fifo == id) t.fifo = 0;
        it->second.page->used[it->second.slot] = false;  // the library no longer touches it
        fifos_.erase(it);
        say("encoder: FIFO %u %s", id, how);
        cv_.notify_all();
        return 0;
    }

    // Frees the ring bytes of the entries the consumer removed from `f`
    // since the last look: they are its oldest ones still queued.
    void collect(Fifo& f) {
        uint32_t now = f.counters().removed.load(std::memory_order_acquire);
        uint32_t count = now - f.removed_seen;  // free-running: wraps
        if (count == 0) return;
        f.removed_seen = now;
        if (count > f.queued) {  // never more than were sent: the rest is ignored
            say("encoder: FIFO %u: %u removals reported, %u entries queued", f.id, count, f.queued);
            count = f.queued;
        }
        Ring& r = tracks_[f.track].ring;
        for (QueuedEntry& e : r.queued) {
            if (count == 0) break;
            if (e.fifo == f.id && !e.removed) {
                e.removed = true;
                f.queued--;
                count--;
            }
        }
        trim(r);
    }

    // Every FIFO of track `track` (after a session switch the ring may still
    // hold entries of the previous session's FIFO).
    void collect_track(int track) {
        for (auto& kv : fifos_)
            if (kv.second.track == track) collect(kv.second);
    }

    void set_waiting(int track, uint32_t v) {
        for (auto& kv : fifos_)
            if (kv.second.track == track) kv.second.counters().waiting.store(v, std::memory_order_relaxed);
    }

    static void trim(Ring& r) {
        while (!r.queued.empty() && r.queued.front().removed) r.queued.pop_front();
    }

    bool playback(const ConnPtr& c, const std::vector<uint8_t>& body) {
        if (body.size() != 132) return false;
        uint32_t cmd = simwire::get_u32(body, 0), value = simwire::get_u32(body, 4);
        std::vector<uint8_t> reply(132, 0);
        int32_t word0 = -1;  // no playback on this encoder
        if (cmd == 12 || cmd == 15) {
            word0 = 0;
            playback_log_ += (playback_log_.empty() ? "" : ",") + std::to_string(cmd) + ":" +
                             std::to_string(value);
            say("encoder: live %s request %u", cmd == 12 ? "bit-rate" : "bandwidth", value);
        } else {
            say("encoder: playback command %u not supported", cmd);
        }
        std::memcpy(reply.data(), &word0, 4);
        return c->send_result(0, reply);
    }

    // ---- encoder (mu_ held) ----

    static const char* kind_name(const Track& t) { return t.kind == 1 ? "video" : "audio"; }

    void begin_session() {
        first_fifo_ms_ = 0;
        for (Track& t : tracks_) t.need_key = t.kind == 1;
        start_ms_ = now_ms() - static_cast<int64_t>(next_time() * 1000);
    }

    void send_cmd(uint32_t cmd) {
        std::vector<uint8_t> b;
        simwire::put_u32(b, cmd);
        for (auto& kv : clients_)
            if (kv.second.ev) send_event(*kv.second.ev, nw::EV_CMD, b);
        say("encoder: command %u sent", cmd);
    }

    void end_track(Track& t) {
        if (t.ended) return;
        t.ended = true;
        auto it = fifos_.find(t.fifo);
        if (it == fifos_.end()) return;
        if (eos_entry_) {
            send_eos_entry(t, it->second);
            return;
        }
        std::vector<uint8_t> b;
        simwire::put_u32(b, t.fifo);
        simwire::put_u32(b, kEventEos);
        ConnPtr ev = clients_[it->second.client].ev;
        if (ev) send_event(*ev, nw::EV_EVENT, b);
        say("encoder: %s stream ended", kind_name(t));
    }

    // Queues an entry of `bytes` ring bytes at the write index and announces
    // it to the consumer with `size` (the end-of-stream entry holds no bytes).
    void queue_entry(Track& t, Fifo& fifo, Conn& ev, uint32_t type, uint32_t bytes, uint32_t size) {
        Ring& r = t.ring;
        r.queued.push_back({fifo.id, r.wr, bytes, false});
        fifo.queued++;
        std::vector<uint8_t> b;
        simwire::put_u32(b, fifo.id);
        simwire::put_u32(b, t.seq++);
        simwire::put_u64(b, frame_pts(t));
        simwire::put_u32(b, type);
        simwire::put_u32(b, static_cast<uint32_t>(r.wr % r.size));
        simwire::put_u32(b, size);
        send_event(ev, nw::EV_ENTRY, b);
    }

    // An entry of size 0xFFFFFF and no bytes; the FIFO stays open.
    void send_eos_entry(Track& t, Fifo& fifo) {
        ConnPtr ev = clients_[fifo.client].ev;
        if (!ev) return;
        queue_entry(t, fifo, *ev, t.kind == 1 ? 3 : 8, 0, kSizeEos);
        say("encoder: %s stream ended by an entry of size 0x%x", kind_name(t), kSizeEos);
    }

    double frame_time(const Track& t) const {
        if (t.kind == 1) return double(t.n) / fps_;
        return double(t.n) * 1024.0 / ainfo_.sample_rate;
    }

    uint64_t frame_pts(const Track& t) const {
        uint64_t n = t.n - t.n_restart;
        if (t.kind == 1) {
            uint64_t scale = timescale_ ? timescale_ : 90000;
            return uint64_t(pts_start_s_) * scale + (timescale_ ? n * (timescale_ / fps_) : n * 90000 / fps_);
        }
        return uint64_t(pts_start_s_) * 90000 + n * 1024 * 90000 / ainfo_.sample_rate;  // audio: 1/90000 s
    }

    // The bytes and type the encoder gives frame `f` of video track `t`.
    // Counts nothing: the frame may have to wait for room and come again.
    const std::vector<uint8_t>& shape_video(const Track& t, const EncodedFrame& f,
                                            const std::vector<uint8_t>& fbytes, uint32_t& type,
                                            std::vector<uint8_t>& scratch) const {
        type = f.type;
        if (f.type == 1) {
            bool headers = t.idr % headers_every_ == headers_every_ - 1;
            if (headers) return fbytes;
            scratch.clear();
            for (const auto& nal : frame_digest::nal_units_annexb(fbytes.data(), fbytes.size())) {
                uint8_t nt = nal.first[0] & 0x1F;
                if (nt == 7 || nt == 8) continue;
                scratch.insert(scratch.end(), {0, 0, 0, 1});
                scratch.insert(scratch.end(), nal.first, nal.first + nal.second);
            }
            return scratch;
        }
        if (f.type == 3 && type4_every_ && t.nonkey % type4_every_ == type4_every_ - 1) type = 4;
        return fbytes;
    }

    Track* next_track() {
        Track* best = nullptr;
        for (Track& t : tracks_)
            if (!t.ended && (!best || frame_time(t) < frame_time(*best))) best = &t;
        return best;
    }

    double next_time() {
        Track* t = next_track();
        return t ? frame_time(*t) : 0;
    }

    void advance(Track& t) {
        t.n++;
        if (++t.next < t.frames.size()) return;
        t.next = 0;
        if (!loop_) end_track(t);
    }

    void produce() {
        std::unique_lock<std::mutex> lk(mu_);
        while (!quit_) {
            Track* t = running_ ? next_track() : nullptr;
            if (!t) {
                cv_.wait(lk);
                continue;
            }
            if (!fast_) {
                int64_t due = start_ms_ + static_cast<int64_t>(frame_time(*t) * 1000);
                int64_t wait = due - now_ms();
                if (wait > 0) {
                    cv_.wait_for(lk, std::chrono::milliseconds(wait));
                    continue;
                }
            } else if (!fast_ready(*t)) {
                cv_.wait_for(lk, std::chrono::milliseconds(50));
                continue;
            }
            if (!emit(*t)) {  // fast mode: no room yet
                cv_.wait_for(lk, std::chrono::milliseconds(50));
                continue;
            }
            advance(*t);
        }
    }

    // Fast mode produces once every track has its FIFO (or a grace period
    // after the first one has passed; later frames of a track without a
    // FIFO are discarded as nobody takes them). With no FIFO left it waits
    // for one rather than spin through the stream holding mu_.
    bool fast_ready(const Track& t) {
        if (first_fifo_ms_ == 0) return false;
        if (t.fifo) return true;
        bool any = false;
        for (const Track& o : tracks_) any = any || o.fifo != 0;
        return any && now_ms() - first_fifo_ms_ >= kFastGraceMs;
    }

    // False only in fast mode when the frame has to wait for room.
    bool emit(Track& t) {
        const EncodedFrame& f = t.frames[t.next];
        auto it = fifos_.find(t.fifo);
        if (t.need_key && f.type != 1) {  // waiting for an IDR frame
            if (it != fifos_.end()) log_dropped(t, "until key frame");
            return true;
        }
        t.need_key = false;
        if (it == fifos_.end()) return true;  // nobody listens
        Fifo& fifo = it->second;
        ConnPtr ev = clients_[fifo.client].ev;
        if (!ev) return true;  // the client has no event connection: nobody listens
        const std::vector<uint8_t>* fbytes = frame_bytes(t);
        if (!fbytes) return true;  // lost as a frame the encoder failed to make
        Ring& r = t.ring;
        uint32_t type = f.type;
        std::vector<uint8_t> scratch;
        const std::vector<uint8_t>& bytes = t.kind == 1 ? shape_video(t, f, *fbytes, type, scratch) : *fbytes;
        uint32_t len = static_cast<uint32_t>(bytes.size());
        int track = static_cast<int>(&t - tracks_.data());
        auto room = [&] { return r.free_bytes() >= len && fifo.queued < fifo.queue_len; };
        collect_track(track);
        if (!room() && fast_) {
            // Ask for a WAKE with the next removal, then look once more: a
            // removal made before the request was visible shows up here.
            set_waiting(track, 1);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            collect_track(track);
            if (!room()) return false;
            set_waiting(track, 0);
        }
        if (!room()) {
            t.dropped++;
            log_dropped(t, "ring full");
            if (t.kind == 1) t.need_key = true;
            say("encoder: %s ring full, frame %llu dropped%s", kind_name(t),
                static_cast<unsigned long long>(t.n), t.kind == 1 ? " (until the next IDR frame)" : "");
            return true;
        }
        uint32_t off = static_cast<uint32_t>(r.wr % r.size);
        uint32_t first = std::min(len, r.size - off);
        std::memcpy(r.base + off, bytes.data(), first);
        std::memcpy(r.base, bytes.data() + first, len - first);
        queue_entry(t, fifo, *ev, type, len, len);
        r.wr += len;
        t.sent++;
        t.idr += f.type == 1;
        t.nonkey += f.type == 3;
        log_sent(t, type, bytes, t.seq - 1);
        return true;
    }

    // The sent log: what the tests hold against the server's recording.
    void log_sent(const Track& t, uint32_t type, const std::vector<uint8_t>& bytes, uint32_t seq) {
        if (!sent_log_ || t.kind != 1) return;
        std::fprintf(sent_log_,
                     "{\"n\":%llu,\"t_ms\":%lld,\"seq\":%u,\"pts\":%llu,\"timescale\":%u,\"type\":%u,"
                     "\"size\":%zu,\"digest\":\"%s\"}\n",
                     static_cast<unsigned long long>(t.n), static_cast<long long>(now_ms()), seq,
                     static_cast<unsigned long long>(frame_pts(t)), timescale_ ? timescale_ : 90000,
                     type, bytes.size(), frame_digest::digest_annexb(bytes.data(), bytes.size()).c_str());
        std::fflush(sent_log_);
    }
    void log_dropped(const Track& t, const char* why) {
        if (!sent_log_ || t.kind != 1) return;
        std::fprintf(sent_log_, "{\"n\":%llu,\"t_ms\":%lld,\"pts\":%llu,\"dropped\":\"%s\"}\n",
                     static_cast<unsigned long long>(t.n), static_cast<long long>(now_ms()),
                     static_cast<unsigned long long>(frame_pts(t)), why);
        std::fflush(sent_log_);
    }

    // A message to a library's event connection in one write, header and
    // body together, so its reader wakes once per message. Every message to
    // an event connection is sent holding mu_ (only the ATTACH reply goes
    // through Conn::send, before any other), so none interleave.
    static bool send_event(Conn& c, uint32_t type, const std::vector<uint8_t>& body) {
        std::vector<uint8_t> m;
        m.reserve(8 + body.size());
        simwire::put_u32(m, type);
        simwire::put_u32(m, static_cast<uint32_t>(body.size()));
        m.insert(m.end(), body.begin(), body.end());
        const uint8_t* p = m.data();
        size_t n = m.size();
        while (n > 0) {
            ssize_t w = ::send(c.fd(), p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    std::string state_json() {
        for (auto& kv : fifos_) collect(kv.second);
        std::string s = "{\"session\":" + std::to_string(session_) +
                        ",\"running\":" + std::to_string(running_ ? 1 : 0);
        for (const Track& t : tracks_) {
            std::string k = kind_name(t);
            s += ",\"" + k + "_sent\":" + std::to_string(t.sent) + ",\"" + k +
                 "_dropped\":" + std::to_string(t.dropped) + ",\"" + k +
                 "_fifo\":" + std::to_string(t.fifo) + ",\"" + k +
                 "_queued\":" + std::to_string(t.ring.queued.size());
        }
        std::string st;
        for (int x : statuses_) st += (st.empty() ? "" : ",") + std::to_string(x);
        s += ",\"statuses\":\"" + st + "\",\"playback\":\"" + playback_log_ + "\"}";
        return s;
    }

    std::string video_path_, audio_path_;
    uint32_t fps_ = 30, timescale_ = 90000, ring_size_ = 4u << 20;
    bool loop_ = false, fast_ = false, idle_ = false;
    std::string sent_log_path_;
    uint32_t headers_every_ = 1, type4_every_ = 0, pts_start_s_ = 0;
    bool eos_entry_ = false;
    std::FILE* sent_log_ = nullptr;

    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    bool quit_ = false, running_ = false;
    uint32_t session_ = 0, next_fifo_ = 1;
    int64_t start_ms_ = 0, first_fifo_ms_ = 0;
    VideoInfo vinfo_;
    AudioInfo ainfo_;
    std::vector<Track> tracks_;
    std::map<int, Client> clients_;
    std::map<int, int> ev_owner_;  // event connection id -> client id
    std::map<uint32_t, Fifo> fifos_;
    std::vector<int> statuses_;
    std::string playback_log_;
};

EncoderReplay g_encoder;
Registrar g_reg(&g_encoder);

}  // namespace
}  // namespace rtos_sim
