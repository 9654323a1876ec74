// Stream source facade and frame parsing (the FIFO event handling).
//
// One state record per process. The video lock guards the video FIFO handle,
// the video configuration, the enabled flag and the callbacks (the audio lock
// the same for audio); where both are held the video lock comes first. A
// frame is dispatched holding its stream's lock, so once a consumer has been
// disabled or unregistered no callback into it runs.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivo_stream_internal.h"
#include "live_log.h"

namespace {

// The one state record, allocated zeroed with calloc by KivoStream_init or kivostream_test_attach
// and freed by KivoStream_release; every null pointer, zero flag and empty callback below starts
// from that zeroing.
struct KivoStreamState {
    pthread_t event_thread;
    // Filled by KivoNetFifo_init and handed to every FIFO created later as its InitWord.
    uint32_t lib_word;
    // Which streams the caller asked for at init; kept so the encoder's start command can reopen
    // the same FIFOs and the stop commands close only those.
    uint8_t video_wanted;
    uint8_t audio_wanted;

    KivoStreamVideoConf video_conf;
    void* video_fifo;
    // Start and end of the encoder's ring for this stream, copied from the track; FrameBytes and
    // the frame callbacks use them to follow bytes that wrap from BufLimit back to BufBase.
    uint8_t* video_BufBase;
    uint8_t* video_BufLimit;
    uint8_t video_enabled;
    KivoStreamFrameReadyCb video_frame_cb;
    void* video_frame_user;
    KivoStreamBufReadyCb video_buf_cb;
    void* video_buf_user;
    pthread_mutex_t video_lock;

    KivoStreamAudioConf audio_conf;
    void* audio_fifo;
    uint8_t* audio_BufBase;
    uint8_t* audio_BufLimit;
    uint8_t audio_enabled;
    KivoStreamFrameReadyCb audio_frame_cb;
    void* audio_frame_user;
    KivoStreamBufReadyCb audio_buf_cb;
    void* audio_buf_user;
    pthread_mutex_t audio_lock;

    // Not part of the camera's record: which locks exist (for a failed
    // init's release) and whether the TimeScale 0 warning was given.
    bool video_lock_ok;
    bool audio_lock_ok;
    bool timescale_warned;
};

// Null until init publishes a record and again after release; each entry point loads it once and
// returns early when it is null.
std::atomic<KivoStreamState*> g_kivostream{nullptr};
// Written only on the FIFO event thread once it runs; atomic so that a
// test may watch it from another thread.
std::atomic<int> fifo_running{0};
// Per-stream counters that log one pts line every 250 dispatched frames; they are process-wide, so
// kivostream_test_attach resets them for each attach.
uint32_t video_frame_count = 0;
uint32_t audio_frame_count = 0;

enum class Stream { none, video, audio };

// Maps both the primary and the ALT code of a stream to the same stream; any other value gives
// none, which the callers reject.
Stream stream_of(uint32_t s_type) {
    if (s_type == KIVOSTREAM_TYPE_VIDEO || s_type == KIVOSTREAM_TYPE_VIDEO_ALT) return Stream::video;
    if (s_type == KIVOSTREAM_TYPE_AUDIO || s_type == KIVOSTREAM_TYPE_AUDIO_ALT) return Stream::audio;
    return Stream::none;
}

// Acquire pairs with the release store in set_flag: a caller that reads 1 also sees the
// configuration fields written before the flag was set, so it can poll without taking the lock.
uint32_t load_flag(const uint32_t& f) { return __atomic_load_n(&f, __ATOMIC_ACQUIRE); }
void set_flag(uint32_t& f) { __atomic_store_n(&f, 1u, __ATOMIC_RELEASE); }

// Holds the mutex from construction to the end of the enclosing scope, so every early return in
// dispatch and in the setters still unlocks.
struct Locked {
    explicit Locked(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Locked() { pthread_mutex_unlock(&m_); }
    pthread_mutex_t& m_;
};

// The bytes of one entry in stream order: those at or past BufLimit continue
// at BufBase. Reads outside the entry's own size give 0.
class FrameBytes {
public:
    // A rejected entry is kept with size 0, so every index then reads as 0 and the parsers fail
    // their checks instead of reading outside the ring.
    FrameBytes(const KivoNetFifoEntry* e, uint8_t* base, uint8_t* limit)
        : data_(e->Data), n_(e->Size), base_(base), limit_(limit) {
        // The ring length is 0 when there is no base or the limit does not lie above it, which
        // makes the entry be refused below.
        size_t ring = (base && limit > base) ? size_t(limit - base) : 0;
        // An entry must lie in its ring and be shorter than it.
        if (!data_ || !ring || data_ < base || data_ >= limit || n_ > ring) n_ = 0;
    }
    uint32_t size() const { return n_; }
    uint8_t operator[](int64_t i) const {
        if (i < 0 || i >= n_) return 0;
        // Bytes left between the entry's start and the ring's end. For example, with base 1000,
        // limit 1100, data 1090 and size 20, before is 10, so index 12 reads base + 2.
        size_t before = size_t(limit_ - data_);
        return size_t(i) < before ? data_[i] : base_[size_t(i) - before];
    }

private:
    const uint8_t* data_;
    uint32_t n_;
    const uint8_t* base_;
    const uint8_t* limit_;
};

// Offset (relative to `s`) of the next 4-byte start code found from `from`,
// or -1: only 00 00 00 01 counts, and the byte after it must lie below n - 6.
int64_t find_start_code(const FrameBytes& d, int64_t s, int64_t from) {
    // With 40 bytes, bound is 34, so the scan stops at index 33 and a code whose last byte is at
    // index 33 is not accepted, because index 34 would not lie below the bound.
    const int64_t bound = int64_t(d.size()) - 6;
    uint32_t reg = 0;
    for (int64_t i = from; i < bound; i++) {
        // A 32-bit shift register of the last four bytes read; it equals 1 only after 00 00 00 01,
        // and because it starts from `from` the code found begins at or after that offset.
        reg = reg << 8 | d[s + i];
        if (reg == 1 && i + 1 < bound) return i - 3;
    }
    return -1;
}

// Copies through FrameBytes so that wrapped bytes come out in stream order, capped at both the
// entry's size and the 256-byte scratch buffer.
void dump_frame(const FrameBytes& d, uint32_t want) {
    uint8_t tmp[256];
    uint32_t n = want < d.size() ? want : d.size();
    if (n > sizeof(tmp)) n = sizeof(tmp);
    for (uint32_t i = 0; i < n; i++) tmp[i] = d[i];
    dump_bytes(tmp, static_cast<int>(n));
}

// Rounds up to a multiple of 4: 13 gives 16, while 16 stays 16.
uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

// Builds the frame record for one entry and calls the stream's frame callback, all under that
// stream's lock. Entries go to the callback only while the stream is enabled and has a callback;
// otherwise they are dropped silently.
void dispatch(KivoStreamState* st, KivoNetFifoEntry* entry, uint32_t type, bool video) {
    pthread_mutex_t& lock = video ? st->video_lock : st->audio_lock;
    // The lock is held through the callback call, so enable, disable or unregister from another
    // thread waits until a running callback returns.
    Locked lk(lock);
    uint8_t enabled = video ? st->video_enabled : st->audio_enabled;
    KivoStreamFrameReadyCb cb = video ? st->video_frame_cb : st->audio_frame_cb;
    if (!enabled || !cb) return;
    uint32_t& count = video ? video_frame_count : audio_frame_count;
    if (++count == 250) {
        live_log(video ? "desc pts=%lld\r\n" : "audio desc pts=%lld\r\n",
                 static_cast<long long>(entry->pts));
        count = 0;
    }
    KivoStreamFrame f{};
    f.SeqNum = entry->SeqNum;
    f.Pts = entry->pts;
    if (video) {
        uint32_t ts = st->video_conf.TimeScale;
        if (ts == 0) {
            // Nothing to convert with: pass the encoder's pts through; the
            // publisher refuses a configuration without a time scale.
            if (!st->timescale_warned) {
                live_log("%s: TimeScale is 0, video pts passed unconverted\n", "process_video_frame");
                st->timescale_warned = true;
            }
        } else {
            // Rescales the encoder's pts to 90 kHz: with TimeScale 1000, a pts of 40 becomes 3600,
            // and with TimeScale 90000 it stays unchanged.
            f.Pts = static_cast<uint64_t>(static_cast<double>(entry->pts) * (90000.0 / ts));
        }
    }
    f.Type = type;
    // For end of stream, Data and Size keep the zeros of the value-initialised record, matching
    // the header's NULL/0 rule.
    if (type != KIVOSTREAM_FRAME_EOS) {
        f.Data = entry->Data;
        f.Size = entry->Size;
    }
    f.BufBase = video ? st->video_BufBase : st->audio_BufBase;
    f.BufLimit = video ? st->video_BufLimit : st->audio_BufLimit;
    cb(&f, video ? st->video_frame_user : st->audio_frame_user);
}

}  // namespace

int kivostream_fifo_running(void) { return fifo_running; }

// Installs a state record over caller-given FIFO handles and ring bounds without the FIFO library,
// refusing if one already exists. Both locks are marked created so KivoStream_release can destroy
// them; SpsPpsValid stays 0 until an IDR frame is parsed.
int kivostream_test_attach(void* video_fifo, uint8_t* vbase, uint8_t* vlimit, uint32_t timescale,
                           void* audio_fifo, uint8_t* abase, uint8_t* alimit, int running) {
    if (g_kivostream.load()) return -1;
    KivoStreamState* st = static_cast<KivoStreamState*>(std::calloc(1, sizeof(KivoStreamState)));
    if (!st) return -1;
    st->video_wanted = st->audio_wanted = 1;
    pthread_mutex_init(&st->video_lock, nullptr);
    pthread_mutex_init(&st->audio_lock, nullptr);
    st->video_lock_ok = st->audio_lock_ok = true;
    st->video_fifo = video_fifo;
    st->video_BufBase = vbase;
    st->video_BufLimit = vlimit;
    st->video_conf.TimeScale = timescale;
    st->audio_fifo = audio_fifo;
    st->audio_BufBase = abase;
    st->audio_BufLimit = alimit;
    if (audio_fifo) st->audio_conf.ConfReady = 1;
    fifo_running = running;
    video_frame_count = audio_frame_count = 0;
    g_kivostream.store(st);
    return 0;
}

// ---------------------------------------------------------------- facade

int KivoStream_init(uint8_t video, uint8_t audio) {
    // A second init leaves the existing record and its FIFOs untouched and reports success.
    if (g_kivostream.load()) {
        live_log("%s: already inited()\n", __func__);
        return 0;
    }
    KivoStreamState* st = static_cast<KivoStreamState*>(std::calloc(1, sizeof(KivoStreamState)));
    if (!st) {
        live_log("%s: fail to create g_kivostream!!\n", __func__);
        return -1;
    }
    // Published before the library is set up so that KivoStream_release, called on any failure
    // below, can find the record, undo what was done and free it.
    g_kivostream.store(st);
    const char* fail = nullptr;
    int r = 0;
    if (KivoNetFifo_init(&st->lib_word) < 0) {
        fail = "%s: Fail to do KivoNetFifo_init()\n";
    } else {
        st->video_wanted = video;
        st->audio_wanted = audio;
        KivoNetFifo_Reg_cbFifoEvent(cbFrameReady, nullptr);
        KivoNetFifo_Reg_cbControlEvent(cbControl, nullptr);
        if (pthread_mutex_init(&st->video_lock, nullptr) != 0) {
            fail = "%s: Fail to create video mutex!!\n";
        } else if (st->video_lock_ok = true, pthread_mutex_init(&st->audio_lock, nullptr) != 0) {
            fail = "%s: Fail to create audio mutex!!\n";
        } else if (st->audio_lock_ok = true, (r = create_vfifo(video, audio)) < 0) {
            fail = "%s: Fail to do create_vfifo()\n";
        } else if (pthread_create(&st->event_thread, nullptr, KivoNetFifo_ExecEventProcess, nullptr) != 0) {
            fail = "%s: Fail to create KivoNetFifo_ExecEventProcess!!\n";
        } else {
            pthread_setname_np(st->event_thread, "fifo_events");
            pthread_detach(st->event_thread);  // never joined
        }
    }
    if (fail) {
        live_log(fail, __func__);
        KivoStream_release();
        return -1;
    }
    return r;
}

// Queries the first media stream the library lists, copies each wanted track's parameters into the
// configuration, and opens a FIFO for every wanted track that has a codec handle. It returns 0
// when a FIFO was opened (and then reports the FIFO open and marks it running), 1 when no stream
// exists yet and -1 on failure.
int create_vfifo(uint8_t video, uint8_t audio) {
    KivoStreamState* st = g_kivostream.load();
    if (!st) return -1;
    // A FIFO already open for a wanted stream makes the whole call fail, so the start command
    // cannot open a second one over it.
    if (video && st->video_fifo) {
        live_log("%s: Already create video fifo!??\n", __func__);
        return -1;
    }
    if (audio && st->audio_fifo) {
        live_log("%s: Already create audio fifo!??\n", __func__);
        return -1;
    }
    KivoNetFifoIdList ids{};
    if (KivoNetFifo_GetMediaStreamIDList(&ids) < 0) {
        live_log("%s: Fail to do KivoNetFifo_GetMediaStreamIDList()\n", __func__);
        return -1;
    }
    if (ids.Count <= 0) {
        live_log("%s: There is no valid stream. Maybe video record does not started yet.\n", __func__);
        return 1;
    }
    KivoNetFifoMediaInfo info{};
    if (KivoNetFifo_GetMediaInfo(ids.Id[0], &info) < 0) {
        live_log("%s: Fail to do KivoNetFifo_GetMediaInfo()\n", __func__);
        return -1;
    }
    KivoNetFifoCfg cfg{};
    // result starts as this call's return and is overwritten with 0 only when a FIFO is created;
    // if no track has a codec handle it keeps this value, and the open status is reported only
    // when that value is 0.
    int result = KivoNetFifo_GetDefaultCFG(&cfg);
    if (result < 0) {
        live_log("%s: Fail to do KivoNetFifo_GetDefaultCFG()\n", __func__);
        return -1;
    }
    if (info.TrackCount != 0) {
        // Both locks in the file's order, video first, because one track loop writes both
        // configurations and both FIFO handles.
        pthread_mutex_lock(&st->video_lock);
        pthread_mutex_lock(&st->audio_lock);
        // Clamped so a track count above the library's array size never reads past Track.
        int n = info.TrackCount < KIVO_NETFIFO_MAX_TRACKS ? info.TrackCount : KIVO_NETFIFO_MAX_TRACKS;
        for (int i = 0; i < n; i++) {
            const KivoNetFifoTrack& t = info.Track[i];
            bool is_video = t.TrackType == KIVO_NETFIFO_TRACK_VIDEO && video;
            bool is_audio = t.TrackType == KIVO_NETFIFO_TRACK_AUDIO && audio;
            if (!is_video && !is_audio) continue;
            if (is_video) {
                KivoStreamVideoConf& c = st->video_conf;
                c.MediaId = t.MediaId;
                c.TimeScale = t.TimeScale;
                c.TimePerFrame = t.TimePerFrame;
                c.Initdelay = t.Initdelay;
                c.Width = t.Width;
                c.Height = t.Height;
                st->video_BufBase = t.BufBase;
                st->video_BufLimit = t.BufLimit;
                live_log("@@@@@@@ MediaId = %d\n", c.MediaId);
                live_log("@@@@@@@ TimeScale = %d\n", c.TimeScale);
                live_log("@@@@@@@ TimePerFrame = %d\n", c.TimePerFrame);
                live_log("@@@@@@@ Initdelay = %d\n", c.Initdelay);
                live_log("@@@@@@@ Width = %d\n", c.Width);
                live_log("@@@@@@@ Height = %d\n", c.Height);
            } else {
                KivoStreamAudioConf& c = st->audio_conf;
                st->audio_BufBase = t.BufBase;
                st->audio_BufLimit = t.BufLimit;
                c.format = t.format;
                c.SampleRate = t.SampleRate;
                c.channels = t.channels;
                c.BitsPerSample = t.BitsPerSample;
                live_log("@@@@@@@ format = %d\n", c.format);
                live_log("@@@@@@@ SampleRate = %d\n", c.SampleRate);
                live_log("@@@@@@@ channels = %d\n", c.channels);
                live_log("@@@@@@@ BitsPerSample = %d\n", c.BitsPerSample);
            }
            // A track without a codec handle still has its configuration copied, but no FIFO is
            // opened for it.
            if (!t.hCodec) continue;
            cfg.hCodec = t.hCodec;
            cfg.QueueLen = 256;
            cfg.Flags = 1;
            cfg.InitWord = st->lib_word;
            void* h = KivoNetFifo_Create(&cfg);
            if (!h) {
                live_log("%s: Fail to do KivoNetFifo_Create()\n", __func__);
                result = -1;
                break;
            }
            live_log("%s: Create new fifo %p for hCodec %p success!\n", __func__, h, t.hCodec);
            if (is_video) {
                st->video_fifo = h;
            } else {
                st->audio_fifo = h;
                // The audio configuration becomes readable through KivoStream_get_AudioConf only
                // once its FIFO exists; the video one waits for the first parsed IDR frame.
                set_flag(st->audio_conf.ConfReady);
            }
            result = 0;
        }
        pthread_mutex_unlock(&st->audio_lock);
        pthread_mutex_unlock(&st->video_lock);
    }
    if (result == 0) {
        KivoNetFifo_ReportStatus(KIVO_NETFIFO_STATUS_OPEN);
        fifo_running = 1;
    }
    return result;
}

// Handles the encoder's commands: start opens the FIFOs unless they are already running, stop
// closes them and sends each consumer an end-of-stream frame, and a session switch closes them
// without one and clears the running flag so the next start reopens them.
int cbControl(uint32_t cmd) {
    live_log("%s: cmd=%u\n", __func__, cmd);
    KivoStreamState* st = g_kivostream.load();
    if (!st) return 0;
    switch (cmd) {
    case KIVO_NETFIFO_CMD_STARTENC:
        if (fifo_running) {
            live_log("RTMP Server is running...skip this request\n");
        } else if (create_vfifo(st->video_wanted, st->audio_wanted) >= 0) {
            fifo_running = 1;
        } else {
            live_log("%s: Fail to do create_vfifo()\n", __func__);
            // A failed start tears down the whole source, so later calls see no state until
            // KivoStream_init runs again.
            KivoStream_release();
            return -1;
        }
        break;
    case KIVO_NETFIFO_CMD_STOPENC:
    case KIVO_NETFIFO_CMD_STOPENC_ALT: {
        bool audio_closed = false, video_closed = false;
        if (st->audio_wanted) {
            Locked lk(st->audio_lock);
            if (st->audio_fifo) {
                KivoNetFifo_Delete(st->audio_fifo);
                st->audio_fifo = nullptr;
                audio_closed = true;
            }
        }
        // The end-of-stream frame is sent after the lock is released, because dispatch takes the
        // same lock again.
        if (audio_closed) giveEOSFrame(KIVOSTREAM_TYPE_AUDIO);
        if (st->video_wanted) {
            Locked lk(st->video_lock);
            if (st->video_fifo) {
                KivoNetFifo_Delete(st->video_fifo);
                st->video_fifo = nullptr;
                video_closed = true;
            }
        }
        if (video_closed) giveEOSFrame(KIVOSTREAM_TYPE_VIDEO);
        bool any_enabled;
        {
            // Read under both locks, video first, so the answer reflects both streams together;
            // the end status is reported only when no consumer is still enabled.
            Locked v(st->video_lock);
            Locked a(st->audio_lock);
            any_enabled = st->video_enabled || st->audio_enabled;
        }
        if (!any_enabled) {
            live_log("%s[KIVO_NETFIFO_CMD_STOPENC]: ReportStatus(KIVO_NETFIFO_STATUS_END)\n", __func__);
            KivoNetFifo_ReportStatus(KIVO_NETFIFO_STATUS_END);
        }
        break;
    }
    case KIVO_NETFIFO_CMD_SWITCHENCSESSION:
        if (st->audio_wanted) {
            Locked lk(st->audio_lock);
            if (st->audio_fifo) {
                std::printf("%s[%d]: Delete audio fifo %p\n", __func__, __LINE__, st->audio_fifo);
                KivoNetFifo_Delete(st->audio_fifo);
                st->audio_fifo = nullptr;
            }
        }
        if (st->video_wanted) {
            Locked lk(st->video_lock);
            if (st->video_fifo) {
                std::printf("%s[%d]: Delete video fifo %p\n", __func__, __LINE__, st->video_fifo);
                KivoNetFifo_Delete(st->video_fifo);
                st->video_fifo = nullptr;
            }
        }
        std::fflush(stdout);
        // fifo_running goes to 0 only here, on end of stream in cbFrameReady, and through
        // create_vfifo's caller; clearing it lets the next start command pass the running check.
        if (fifo_running) {
            live_log("%s[KIVO_NETFIFO_CMD_SWITCHENCSESSION]: ReportStatus(KIVO_NETFIFO_STATUS_END)\n",
                     __func__);
            KivoNetFifo_ReportStatus(KIVO_NETFIFO_STATUS_SWITCHED);
            fifo_running = 0;
        }
        break;
    default:
        live_log("%s: unhandled cmd %d\n", __func__, static_cast<int>(cmd));
        break;
    }
    return 0;
}

// Tears down in an order the callbacks rely on: the event loop stops first so no FIFO callback
// runs, the FIFOs are deleted under both locks, the library is released, and only then are the
// locks destroyed and the record freed.
int KivoStream_release(void) {
    KivoStreamState* st = g_kivostream.load();
    if (!st) return 0;
    live_log("*Before KivoNetFifo_StopEventProcess\r\n");
    KivoNetFifo_StopEventProcess();
    live_log("*After KivoNetFifo_StopEventProcess\r\n");
    // Only locks that were created are taken, since a failed init may reach here with one or
    // neither.
    if (st->video_lock_ok) pthread_mutex_lock(&st->video_lock);
    if (st->audio_lock_ok) pthread_mutex_lock(&st->audio_lock);
    // The end status is reported only when a FIFO was still open, so a release after stop or end
    // of stream does not report it again.
    if (st->video_fifo || st->audio_fifo) {
        KivoNetFifo_ReportStatus(KIVO_NETFIFO_STATUS_END);
        for (void** h : {&st->video_fifo, &st->audio_fifo}) {
            if (!*h) continue;
            live_log("%s[%d]: Delete fifo %p\n", __func__, __LINE__, *h);
            KivoNetFifo_Delete(*h);
            *h = nullptr;
        }
    }
    if (st->audio_lock_ok) pthread_mutex_unlock(&st->audio_lock);
    if (st->video_lock_ok) pthread_mutex_unlock(&st->video_lock);
    KivoNetFifo_release();
    if (st->audio_lock_ok) pthread_mutex_destroy(&st->audio_lock);
    if (st->video_lock_ok) pthread_mutex_destroy(&st->video_lock);
    // Cleared before the free so an entry point that loads the pointer afterwards sees null and
    // returns early.
    g_kivostream.store(nullptr);
    std::free(st);
    return 0;
}

// Shared by enable and disable; after it returns, dispatch, which reads the flag under the same
// lock, sees the new value for the next frame.
static int set_enabled(const char* fn, uint32_t s_type, uint8_t on) {
    KivoStreamState* st = g_kivostream.load();
    if (!st) return -1;
    Stream s = stream_of(s_type);
    if (s == Stream::none) {
        live_log("%s: Not supported StreamType %d!!\n", fn, static_cast<int>(s_type));
        return -1;
    }
    Locked lk(s == Stream::video ? st->video_lock : st->audio_lock);
    (s == Stream::video ? st->video_enabled : st->audio_enabled) = on;
    return 0;
}

int KivoStream_enable(uint32_t s_type) { return set_enabled(__func__, s_type, 1); }
int KivoStream_disable(uint32_t s_type) { return set_enabled(__func__, s_type, 0); }

int KivoStream_reg_frameReady_callback(uint32_t s_type, KivoStreamFrameReadyCb cb, void* user) {
    KivoStreamState* st = g_kivostream.load();
    if (!st) return -1;
    Stream s = stream_of(s_type);
    if (s == Stream::none) {
        live_log("%s: Not supported StreamType %d!!\n", __func__, static_cast<int>(s_type));
        return -1;
    }
    bool v = s == Stream::video;
    Locked lk(v ? st->video_lock : st->audio_lock);
    (v ? st->video_frame_cb : st->audio_frame_cb) = cb;
    (v ? st->video_frame_user : st->audio_frame_user) = user;
    return 0;
}

int KivoStream_reg_bufReady_callback(uint32_t s_type, KivoStreamBufReadyCb cb, void* user) {
    KivoStreamState* st = g_kivostream.load();
    if (!st) return -1;
    // Unlike the other per-stream calls, only the primary codes are accepted here, so the ALT
    // codes return -1.
    if (s_type != KIVOSTREAM_TYPE_VIDEO && s_type != KIVOSTREAM_TYPE_AUDIO) {
        live_log("%s: Not supported StreamType %08x!!\n", __func__, s_type);
        return -1;
    }
    bool v = s_type == KIVOSTREAM_TYPE_VIDEO;
    Locked lk(v ? st->video_lock : st->audio_lock);
    (v ? st->video_buf_cb : st->audio_buf_cb) = cb;
    (v ? st->video_buf_user : st->audio_buf_user) = user;
    return 0;
}

int KivoStream_get_VideoConf(KivoStreamVideoConf* conf) {
    KivoStreamState* st = g_kivostream.load();
    if (!st || !conf) return -1;
    // The flag is polled before locking; the copy is then taken under the lock so it cannot mix an
    // old and a new SPS.
    if (!load_flag(st->video_conf.SpsPpsValid)) {
        live_log("%s: video config is not ready!!\n", __func__);
        return -1;
    }
    Locked lk(st->video_lock);
    std::memcpy(conf, &st->video_conf, sizeof(*conf));
    return 0;
}

int KivoStream_get_AudioConf(KivoStreamAudioConf* conf) {
    KivoStreamState* st = g_kivostream.load();
    if (!st || !conf) return -1;
    if (!load_flag(st->audio_conf.ConfReady)) {
        live_log("%s: audio config is not ready!!\n", __func__);
        return -1;
    }
    Locked lk(st->audio_lock);
    std::memcpy(conf, &st->audio_conf, sizeof(*conf));
    return 0;
}

int KivoStream_get_SPS_PPS(uint32_t s_type, uint8_t* SPS, uint32_t* SPS_len, uint8_t* PPS,
                           uint32_t* PPS_len, uint32_t* ProfileLevelID) {
    KivoStreamState* st = g_kivostream.load();
    if (!st) return -1;
    if (!SPS || !SPS_len || !PPS || !PPS_len || !ProfileLevelID) {
        live_log("%s: invalid parameter! SPS=%p, SPS_len=%p, PPS=%p, PPS_len=%p, ProfileLevelID=%p\n",
                 __func__, SPS, SPS_len, PPS, PPS_len, ProfileLevelID);
        return -1;
    }
    if (s_type != KIVOSTREAM_TYPE_VIDEO) {
        live_log("%s: Not supported Stream Type %08x!!\n", __func__, s_type);
        return -1;
    }
    // Not yet captured returns 0 rather than -1, so callers can tell waiting apart from bad
    // arguments.
    if (!load_flag(st->video_conf.SpsPpsValid)) {
        live_log("%s: SPS and PPS is not valid yet\n", __func__);
        return 0;
    }
    Locked lk(st->video_lock);
    const KivoStreamVideoConf& c = st->video_conf;
    // SPS_len and PPS_len are at most 64 and 32, because Parse_SPS_PPS refuses longer units, so
    // the copies fit the buffer sizes the header asks for.
    std::memcpy(SPS, c.SPS, c.SPS_len);
    std::memcpy(PPS, c.PPS, c.PPS_len);
    *SPS_len = c.SPS_len;
    *PPS_len = c.PPS_len;
    *ProfileLevelID = c.ProfileLevelID;
    return 1;
}

void KivoStream_stop_waiting_encode(uint32_t s_type) {
    live_log("%s: dummy operation. s_type=%d !!\n", __func__, static_cast<int>(s_type));
}

int KivoStream_set_PbConfig(void* conf) {
    live_log("%s: Not supported yet!!\n", __func__);
    return -1;
}

int KivoStream_send_RRstat(void* stat) {
    live_log("%s: Not supported yet!!\n", __func__);
    return -1;
}

int KivoStream_set_ServerLink(const char* s_link) {
    live_log("%s: dummy operation!!\n", __func__);
    live_log("s_link: %s\n", s_link ? s_link : "(null)");
    return 0;
}

int KivoStream_send_PbCmd(uint32_t cmd, uintptr_t value) {
    KivoNetFifoPbRequest req;
    KivoNetFifoPbReply reply;
    std::memset(&req, 0, sizeof(req));
    std::memset(&reply, 0, sizeof(reply));
    req.Cmd = cmd;
    // Truncated to 32 bits; for KIVOSTREAM_PB_OPEN the full value is used as a pointer instead.
    uint32_t word = static_cast<uint32_t>(value);
    switch (cmd) {
    case KIVOSTREAM_PB_OPEN: {
        const char* name = reinterpret_cast<const char*>(value);
        if (!name) {
            live_log("%s: KIVOSTREAM_PB_OPEN, invalid filename.\n", __func__);
            return -1;
        }
        // strnlen stops at the field's size, so a name that fills the whole field without a
        // terminator is refused; a shorter one is copied with its terminator.
        size_t len = strnlen(name, sizeof(req.Param));
        if (len > sizeof(req.Param) - 1) {
            live_log("%s: KIVOSTREAM_PB_OPEN, filename too long.\n", __func__);
            return -1;
        }
        std::memcpy(req.Param, name, len + 1);
        break;
    }
    // A zero value sends an all-zero parameter, which matches the cleared request.
    case 2:
        if (word) std::memcpy(req.Param, &word, 4);
        break;
    // These commands go to the library with no parameter.
    case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 13: case 14:
        break;
    case KIVOSTREAM_SET_LIVE_BITRATE:
    case KIVOSTREAM_SET_LIVE_BANDWIDTH:
        if (word == 0) {
            live_log(cmd == KIVOSTREAM_SET_LIVE_BITRATE
                         ? "%s: KIVOSTREAM_SET_LIVE_BITRATE, invalid bitrate(%d).\n"
                         : "%s: KIVOSTREAM_SET_LIVE_BITRATE, invalid bandwidth(%d).\n",
                     __func__, static_cast<int>(word));
            return -1;
        }
        std::memcpy(req.Param, &word, 4);
        break;
    // An unknown command is not sent and returns 0.
    default:
        live_log("%s: Not supported yet!! type=%d, value=%08x\n", __func__, static_cast<int>(cmd), word);
        return 0;
    }
    int r = KivoNetFifo_PlayBack_OP(&req, &reply);
    if (r < 0) {
        live_log("%s: fail to do KivoNetFifo_PlayBack_OP(0x%08x), %d\n", __func__, cmd, r);
        return r;
    }
    // The reply's result is reinterpreted as signed, so a library error code comes back negative.
    return static_cast<int32_t>(reply.Result);
}

// ---------------------------------------------------------- frame parsing

int cbFrameReady(void* handle, uint32_t event) {
    // Runs on the FIFO event thread. A data event peeks one entry, routes it by comparing the
    // handle with the open FIFOs and then removes it; an end-of-stream event deletes the matching
    // FIFO and sends its consumer an end-of-stream frame. When the last FIFO closes this way, the
    // end status is reported and the running flag is cleared.
    KivoStreamState* st = g_kivostream.load();
    if (!st) return 0;
    bool closed = false;
    if (event == KIVO_NETFIFO_EVENT_DATA_READY) {
        KivoNetFifoRequest req{handle, 0};
        KivoNetFifoEntry entry{};
        int r = KivoNetFifo_PeekEntry(&req, &entry);
        if (r != 0) {
            live_log("%s: KivoNetFifo_PeekEntry fail, ret=%d\n", __func__, r);
            return 0;
        }
        if (handle == st->video_fifo)
            process_video_frame(&entry);
        else if (handle == st->audio_fifo)
            process_audio_frame(&entry);
        else
            live_log("%s: Unknown hdlr %p, frame type %d. Skip\n", __func__, handle, entry.FrameType);
        // The entry is removed whether it was dispatched, rejected or unknown, so one bad entry
        // does not stall the queue.
        req.Op = 1;
        KivoNetFifo_RemoveEnrty(&req, 1);
    } else if (event == KIVO_NETFIFO_EVENT_DATA_EOS) {
        live_log("Got KIVO_NETFIFO_EVENT_DATA_EOS handler=%p, Event=%x\n", handle, event);
        // The null check keeps a null handle from matching a stream whose FIFO is already closed.
        if (handle && handle == st->video_fifo) {
            {
                Locked lk(st->video_lock);
                KivoNetFifo_Delete(handle);
                live_log("%s[%d]: Delete video fifo %p\n", __func__, __LINE__, handle);
                st->video_fifo = nullptr;
            }
            // Sent after the block's lock is released, because dispatch locks the video stream
            // again.
            giveEOSFrame(KIVOSTREAM_TYPE_VIDEO);
            closed = true;
        } else if (handle && handle == st->audio_fifo) {
            {
                Locked lk(st->audio_lock);
                KivoNetFifo_Delete(handle);
                live_log("%s[%d]: Delete audio fifo %p\n", __func__, __LINE__, handle);
                st->audio_fifo = nullptr;
            }
            giveEOSFrame(KIVOSTREAM_TYPE_AUDIO);
            closed = true;
        } else {
            std::fprintf(stderr, "%s: Unknown hdlr %p. Skip\n", __func__, handle);
        }
    } else {
        live_log("%s: unhandled event (%08x)\n", __func__, event);
    }
    if (closed && fifo_running && !st->video_fifo && !st->audio_fifo) {
        live_log("%s[%d]: ReportStatus(KIVO_NETFIFO_STATUS_END)\n", __func__, __LINE__);
        KivoNetFifo_ReportStatus(KIVO_NETFIFO_STATUS_END);
        fifo_running = 0;
    }
    return 0;
}

int process_video_frame(KivoNetFifoEntry* entry) {
    KivoStreamState* st = g_kivostream.load();
    if (!st || !entry) return 0;
    uint32_t type = entry->FrameType;
    // The FIFO's EOS size marker turns any entry into an end-of-stream frame, whatever its
    // FrameType says.
    if (entry->Size == KIVO_NETFIFO_SIZE_EOS) {
        type = KIVOSTREAM_FRAME_EOS;
    } else if ((type < 1 || type > 4) && type != KIVOSTREAM_FRAME_EOS) {
        live_log("%s: Unsupported video frame type %d\n", __func__, static_cast<int>(type));
        return -1;
    }
    // SPS and PPS are captured from the first IDR frame only, since the flag stays set afterwards.
    // Parse_SPS_PPS takes the video lock and releases it before dispatch takes it again.
    if (type == KIVOSTREAM_FRAME_IDR && !load_flag(st->video_conf.SpsPpsValid)) Parse_SPS_PPS(entry);
    dispatch(st, entry, type, true);
    return 0;
}

int process_audio_frame(KivoNetFifoEntry* entry) {
    KivoStreamState* st = g_kivostream.load();
    if (!st || !entry) return 0;
    uint32_t type = entry->FrameType;
    if (entry->Size == KIVO_NETFIFO_SIZE_EOS) {
        type = KIVOSTREAM_FRAME_EOS;
    } else if (type != KIVOSTREAM_FRAME_AUDIO && type != KIVOSTREAM_FRAME_EOS) {
        live_log("%s: Unsupported audio frame type %d\n", __func__, static_cast<int>(type));
        return -1;
    }
    dispatch(st, entry, type, false);
    return 0;
}

// Extracts SPS and PPS from an IDR entry laid out as [AUD] SPS PPS slices, stores each with its
// start code, zero-filled to a multiple of 4, and sets SpsPpsValid. It returns -1 and leaves the
// configuration unchanged when the layout does not match or a unit is too large.
int Parse_SPS_PPS(KivoNetFifoEntry* entry) {
    KivoStreamState* st = g_kivostream.load();
    if (!st || !entry) return -1;
    FrameBytes d(entry, st->video_BufBase, st->video_BufLimit);
    // The first NAL header sits after a 4-byte start code at index 4; type 9 means a six-byte
    // delimiter (start code, header, one byte) comes first, so s skips it.
    const int64_t s = (d[4] & 0x1F) == 9 ? 6 : 0;  // access unit delimiter first
    if ((d[s + 4] & 0x1F) != 7) {
        live_log("%s: cannot find SPS\n", __func__);
        dump_frame(d, 64);
        return -1;
    }
    // Searching from 4 skips the SPS's own start code, so k is the offset of the PPS start code
    // and thus the SPS length, start code included.
    int64_t k = find_start_code(d, s, 4);
    if (k < 0) {
        live_log("CANNOT find sps\n");
        dump_frame(d, 128);
        return -1;
    }
    int64_t m = find_start_code(d, s, k + 4);
    if (m < 0) {
        live_log("CANNOT find pps\n");
        dump_frame(d, 256);
        return -1;
    }
    // Padded lengths are checked and stored, while only k and m - k bytes are copied; the memsets
    // supply the zero fill. An SPS of 61 bytes pads to 64 and fits, while one of 65 pads to 68 and
    // is refused.
    uint32_t sps_len = pad4(static_cast<uint32_t>(k));
    uint32_t pps_len = pad4(static_cast<uint32_t>(m - k));
    KivoStreamVideoConf& c = st->video_conf;
    // The fields hold 64 and 32 bytes: a longer unit is refused, not cut.
    if (sps_len > sizeof(c.SPS)) {
        live_log("%s: SPS of %u bytes does not fit in %u, not stored\n", __func__, sps_len,
                 static_cast<uint32_t>(sizeof(c.SPS)));
        return -1;
    }
    if (pps_len > sizeof(c.PPS)) {
        live_log("%s: PPS of %u bytes does not fit in %u, not stored\n", __func__, pps_len,
                 static_cast<uint32_t>(sizeof(c.PPS)));
        return -1;
    }
    Locked lk(st->video_lock);
    std::memset(c.SPS, 0, sizeof(c.SPS));
    std::memset(c.PPS, 0, sizeof(c.PPS));
    for (int64_t i = 0; i < k; i++) c.SPS[i] = d[s + i];
    for (int64_t i = k; i < m; i++) c.PPS[i - k] = d[s + i];
    c.SPS_len = sps_len;
    c.PPS_len = pps_len;
    // The three bytes after the SPS NAL header, each read through FrameBytes so a wrapped entry
    // still gives the right values.
    c.ProfileLevelID = uint32_t(d[s + 5]) << 16 | uint32_t(d[s + 6]) << 8 | d[s + 7];
    // Set last, after the fields are filled, so readers polling with load_flag never see the flag
    // before the data.
    set_flag(c.SpsPpsValid);
    return 0;
}

int giveEOSFrame(uint32_t s_type) {
    live_log("%s: Stream_type=0x%08x\n", __func__, s_type);
    // A zeroed entry whose Size is 0 and FrameType is EOS, so the frame passes the type check and
    // is dispatched with no data.
    KivoNetFifoEntry e{};
    e.FrameType = KIVOSTREAM_FRAME_EOS;
    if (s_type == KIVOSTREAM_TYPE_VIDEO) return process_video_frame(&e);
    if (s_type == KIVOSTREAM_TYPE_AUDIO) return process_audio_frame(&e);
    live_log("%s: Not supported Stream Type %08x\n", __func__, s_type);
    return -1;
}

void dump_bytes(const uint8_t* data, int count) {
    live_log("data length,%d :\n", count);
    std::string s;
    char hex[4];
    // Each byte takes three characters plus the terminator, which fits hex; a null data pointer
    // prints nothing but the length line.
    for (int i = 0; data && i < count; i++) {
        std::snprintf(hex, sizeof(hex), "%02x ", data[i]);
        s += hex;
        if (i != 0 && i % 16 == 0) s += "\n";
    }
    s += "\n\n";
    live_log("%s", s.c_str());
}
