// preview_qr_scanner: provisions the camera from a signed QR code held in
// front of the lens. It asks the RTOS to share its preview frames, maps the
// shared records, scans the newest frame about every 10 ms and, once one
// frame holds exactly one accepted code, writes the provisioning file, tells
// the RTOS and waits until the RTOS asks it to quit.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "durable_file.h"
#include "kivo_event_notify.h"
#include "kivo_ipc.h"
#include "process_guard.h"
#include "provision_file.h"
#include "qr_payload.h"
#include "zbar_pass.h"

// Program and version the IPC client is created with to reach the RTOS preview-sharing service;
// the three RT_SHAREPREVIEW_ numbers are the procedures passed to kivoipc_clnt_call.
#define SHARE_PREVIEW_PROG 0x1000000C
#define SHARE_PREVIEW_VERS 1
// Program and version this process registers its own two procedures under, and unregisters in
// qr_cleanup.
#define LINUX_SVC_PROG 0x20000003
#define LINUX_SVC_VERS 1
#define RT_SHAREPREVIEW_GETMEMINFO 1
#define RT_SHAREPREVIEW_ENABLE 2
#define RT_SHAREPREVIEW_GETSTATUS 3

// Event id qr_notify sends; the QR_STATUS_ values are its 4-byte payload: STARTED once sharing is
// on, OK after an accepted frame, EXIT from the clean-up.
#define RTMP_STATUS_EVENT 0x100000FA
#define QR_STATUS_OK 1
#define QR_STATUS_STARTED 11
#define QR_STATUS_EXIT 12

// Used by do_mmap when env KIVO_MEM_DEVICE is unset or empty.
#define MEM_DEVICE_DEFAULT "/dev/mem"

namespace {

const char kSource[] = "share_preview";

// One mapping of a shared region; the all-zero value means not mapped, and unmap_region resets to
// it.
struct mem_map {
    uint8_t* addr;  // none when not mapped
    size_t len;
    // Example: record at physical 0x10000234 mapped from base 0x10000000 at local A gives delta =
    // A + 0x234 - rtos, so the record's RTOS address plus delta is A + 0x234; frame_of uses the
    // same delta for frame addresses.
    intptr_t delta;  // RTOS address inside the region + delta = local pointer
};

// Six words in the order the GetMemInfo reply holds them: for each record its RTOS address,
// physical address and size.
struct mem_info {
    uint32_t share_info;
    uint32_t share_info_phys;
    uint32_t share_info_size;
    uint32_t reader_info;
    uint32_t reader_info_phys;
    uint32_t reader_info_size;
};

// All process state in one global so the atexit clean-up can reach it.
struct scanner_state {
    int interval_us = 10000;
    int debug = 0;
    KIVOIPC_CLIENT clnt = nullptr;
    mem_info info{};
    mem_map share{};
    mem_map reader{};
    volatile uint8_t* share_rec = nullptr;   // the ShareInfo record
    volatile uint8_t* reader_rec = nullptr;  // the ReaderInfo record
    // Kept here for as long as the registration lasts; qr_cleanup resets the descriptor when it
    // unregisters.
    kivoipc_svc_proc_entry_t procs[2]{};
    kivoipc_svc_prog_desc_t desc{};
    // Tells qr_cleanup whether there is a registration to undo.
    bool svc_registered = false;
};
scanner_state g_qr;

// Set by the second service procedure on the library's thread, polled here.
std::atomic<int> quit_requested{0};
// The handler only records the signal; the message and the clean-up run
// from normal code.
volatile sig_atomic_t g_signal = 0;

// Little-endian read one byte at a time through volatile, so every call reads the shared memory;
// the cast keeps a top byte of 0x80 or more out of a signed int shift.
uint32_t rd32(const volatile uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint32_t rd16(const volatile uint8_t* p) { return p[0] | p[1] << 8; }
// Little-endian write, low byte first.
void wr32(volatile uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Only a sig_atomic_t store, which a handler may do.
void on_signal(int sig) { g_signal = sig; }

// True (after the exit message) when a signal asked the process to end.
bool signalled() {
    // g_signal is never reset, so once set every later check also ends its loop.
    if (!g_signal) return false;
    std::printf("%s: Got signal %d, program exits!\r\n", kSource, static_cast<int>(g_signal));
    return true;
}

void usage(const char* prog) {
    std::fprintf(stderr, "Usage: %s [Options]\r\n", prog);
    std::fputs("Options:\r\n", stderr);
    std::fputs("\t-d: run as background daemon\r\n", stderr);
    std::fputs("\t-v: enable more debug message\r\n", stderr);
    std::fputs("\t-i [us]: interval (in us) to do frame processing\r\n", stderr);
}

// First registered procedure; prints `input` as a zero-terminated string.
int svc_echo(void* input, kivoipc_svc_reply_t* reply) {
    std::fprintf(stderr, "<<<service echo: [%s]>>>\n", static_cast<const char*>(input));
    reply->status = 0;
    reply->mode = 1;
    return 0;
}

// Second registered procedure: two 32-bit numbers in, status 2 when either is above 255, otherwise
// their sum in reply->buf (3 and 4 give 7, length 4).
int svc_sum(void* input, kivoipc_svc_reply_t* reply) {
    int32_t ab[2];
    std::memcpy(ab, input, sizeof(ab));
    if (ab[0] > 255 || ab[1] > 255) {
        reply->status = 2;
    } else {
        // Two 32-bit numbers from the RTOS: add them as 32-bit words, so a
        // large negative pair wraps instead of overflowing.
        int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(ab[0]) + static_cast<uint32_t>(ab[1]));
        std::memcpy(reply->buf, &sum, sizeof(sum));
        reply->length = sizeof(sum);
        reply->status = 0;
        std::fprintf(stderr, "sum is %d\n", sum);
    }
    reply->mode = 0;
    // Set on both paths: any call to this procedure is how the RTOS makes frame_loop end.
    quit_requested = 1;
    return 0;
}

// Opens the event channel for each call, sends the code's 4 bytes in host order and releases it;
// returns the send result, or -1 when the channel cannot open.
int qr_notify(int code) {
    if (KivoEventNotify_Init() < 0) {
        std::fputs("@@ Fail to do KivoEventNotify_Init()\n", stderr);
        return -1;
    }
    uint8_t buf[512] = {0};
    int32_t c = code;
    std::memcpy(buf, &c, sizeof(c));
    int r = KivoEventNotify_Send(RTMP_STATUS_EVENT, buf, 4);
    KivoEventNotify_Release();
    return r;
}

// Creates the client on first need and reuses it afterwards; `what` names the caller in the
// failure line.
bool ensure_client(const char* what) {
    if (!g_qr.clnt) g_qr.clnt = kivoipc_clnt_create(1, SHARE_PREVIEW_PROG, SHARE_PREVIEW_VERS);
    if (!g_qr.clnt) {
        std::fprintf(stderr, "%s: Fail to create client.\n", what);
        return false;
    }
    return true;
}

// Result of the call; `status` gets the RTOS's answer.
int RT_SharePreview_GetStatus(int* status) {
    int r = kivoipc_clnt_call(g_qr.clnt, RT_SHAREPREVIEW_GETSTATUS, nullptr, 0, status,
                              sizeof(*status), -1);
    if (r != 0)
        std::fprintf(stderr, "%s: fail to do kivoipc_clnt_call(). %d\n", "RT_SharePreview_GetStatus", r);
    return r;
}

int RT_SharePreview_GetMemInfo(mem_info* info) {
    if (!ensure_client("RT_SharePreview_GetMemInfo")) return -1;
    uint32_t words[6] = {0};
    int r = kivoipc_clnt_call(g_qr.clnt, RT_SHAREPREVIEW_GETMEMINFO, nullptr, 0, words,
                              sizeof(words), -1);
    if (r != 0) {
        std::fprintf(stderr, "%s: fail to do kivoipc_clnt_call(). %d\n", "RT_SharePreview_GetMemInfo", r);
        return -1;
    }
    *info = mem_info{words[0], words[1], words[2], words[3], words[4], words[5]};
    return 0;
}

// On success returns the RTOS's reply word rather than 0.
int RT_SharePreview_Enable(int on) {
    if (!ensure_client("RT_SharePreview_Enable")) return -1;
    int32_t in = on, out = 0;
    int r = kivoipc_clnt_call(g_qr.clnt, RT_SHAREPREVIEW_ENABLE, &in, sizeof(in), &out, sizeof(out), -1);
    if (r != 0) {
        std::fprintf(stderr, "%s: fail to do kivoipc_clnt_call(). %d\n", "RT_SharePreview_Enable", r);
        return -1;
    }
    return out;
}

// The descriptor is closed after mmap because a POSIX mapping stays valid without it; the offset
// must be page-aligned, which map_region ensures.
uint8_t* do_mmap(uint32_t phy_addr, uint32_t size) {
    std::printf("%s: phy_addr=0x%08x, size=%u\n", "do_mmap", phy_addr, size);
    const char* dev = std::getenv("KIVO_MEM_DEVICE");
    if (!dev || !*dev) dev = MEM_DEVICE_DEFAULT;
    int fd = open(dev, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        std::perror("Fail to open /dev/mem");
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(phy_addr));
    if (p == MAP_FAILED) {
        std::perror("Fail to do mmap");
        close(fd);
        return nullptr;
    }
    std::printf("Successfull! mmap 0x%08x to 0x%08x, size=%u\n", phy_addr,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)), size);
    close(fd);
    return static_cast<uint8_t*>(p);
}

// Does nothing when unmapped; on failure the mapping is kept, so a later call may retry.
int unmap_region(mem_map* m) {
    if (!m->addr) return 0;
    if (munmap(m->addr, m->len) != 0) {
        std::perror("Fail to do munmap:");
        return -1;
    }
    *m = mem_map{};
    return 0;
}

// Maps one region by the 4 KiB rule; returns the local pointer to its record.
volatile uint8_t* map_region(const char* name, uint32_t phys, uint32_t rtos, uint32_t size,
                             mem_map* m) {
    // Rounds the size up to whole 4 KiB pages, e.g. 0x1234 becomes 0x2000.
    uint64_t len = (static_cast<uint64_t>(size) + 0xFFF) & ~0xFFFull;
    uint32_t base = phys & ~0xFFFu;
    if (phys != base) {
        std::printf("%s: %s addr is not aligned to 4K (0x%08x to 0x%08x)!!", "main", name, phys, base);
        // A record starting inside its page may spill into one more: phys 0x10000F00 with size
        // 0x200 spans 0xF00 to 0x1100 of a 0x2000 mapping.
        len += 0x1000;
    }
    std::printf("%sPhyAddr=0x%x, %s=0x%x, b_addr=0x%x\r\n", name, phys, name, rtos, base);
    // A zero size, or 0xFFFFFFFF rounded up to 2^32, cannot be handed to do_mmap's 32-bit length.
    if (len == 0 || len > 0xFFFFFFFFull) return nullptr;
    uint8_t* addr = do_mmap(base, static_cast<uint32_t>(len));
    if (!addr) return nullptr;
    m->addr = addr;
    m->len = static_cast<size_t>(len);
    m->delta = reinterpret_cast<intptr_t>(addr) + (phys - base) - static_cast<intptr_t>(rtos);
    return addr + (phys - base);
}

long long now_ms() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Returns 0 only when the scan succeeds, the walk is not broken off and exactly one accepted QR
// symbol was written; with two codes the file is written twice and the result is still -1.
int qr_scan_frame(const uint8_t* frame, unsigned width, unsigned height) {
    long long start = now_ms();
    int result = -1;
    {
        // The inner block destroys the zbar pass before the timing line, so the time includes its
        // teardown.
        zbar_pass pass(frame, width, height);
        int r = pass.scan();
        if (r < 0) {
            std::fprintf(stderr, "zbar_scan_image Failed! scan_result:%d\n", r);
        } else {
            int count = 0;
            bool walked = true;
            for (auto* sym = pass.first(); sym; sym = zbar_pass::next(sym)) {
                const char* data = zbar_pass::data(sym);
                int type = zbar_pass::type(sym);
                std::fprintf(stderr, "data = %s, decoded = %s, %d, %d\n", qr_shown_payload(data).c_str(),
                             zbar_pass::type_name(type), type & 0xff, zbar_pass::kQrCode);
                // Symbols of other types or with empty data neither count nor stop the walk.
                if ((type & 0xff) != zbar_pass::kQrCode || data[0] == '\0') continue;
                // Static so the roughly 5 KB of fields is not on the stack each frame;
                // qr_check_code fills it for each code.
                static qr_fields f;
                const char* msg = nullptr;
                if (qr_check_code(data, &f, &msg) != 0) {
                    std::fputs(msg, stderr);
                    // A refused code ends the frame without the count messages below.
                    walked = false;
                    break;
                }
                if (provision_write_preview(f.ssid, f.pwd, f.res, f.rate, f.url) != 0) {
                    std::fputs("can't open rtmp_info.conf!\n", stderr);
                    walked = false;
                    break;
                }
                count++;
            }
            if (walked) {
                if (count == 0)
                    std::fputs("there is no data in pic!\n", stderr);
                else if (count > 1)
                    std::fputs("there is more than one data in pic!\n", stderr);
                else
                    result = 0;
            }
        }
    }
    std::fprintf(stderr, "time diff = %lld ms\r\n", now_ms() - start);
    return result;
}

// The frame of buffer `k` when it lies wholly inside the ShareInfo mapping.
const uint8_t* frame_of(uint32_t addr, uint64_t bytes) {
    // Unsigned addition wraps modulo the pointer width, so a negative delta still translates.
    uintptr_t p = static_cast<uintptr_t>(addr) + static_cast<uintptr_t>(g_qr.share.delta);
    uintptr_t lo = reinterpret_cast<uintptr_t>(g_qr.share.addr);
    uintptr_t hi = lo + g_qr.share.len;
    // Compares `bytes` with the room left instead of computing p + bytes, which cannot overflow:
    // with 0x100 bytes left, a 0x200-byte frame is refused.
    if (p < lo || p > hi || bytes > hi - p) return nullptr;
    return reinterpret_cast<const uint8_t*>(p);
}

// Scans until an accepted frame, a quit request or a signal; always returns 0.
int frame_loop() {
    for (;;) {
        if (signalled()) return 0;
        // The buffer the RTOS marks active is written back into the ReaderInfo word printed as
        // "reading".
        uint32_t active = rd32(g_qr.share_rec + 4);
        wr32(g_qr.reader_rec + 4, active);
        // Only buffers 1 to 3 have entries; any other value is skipped this round.
        if (active >= 1 && active <= 3) {
            // Entries are 12 bytes from offset 8 and addresses 4 bytes from offset 44: buffer 2
            // has its entry at 20 and its address at 48; only width and height shape the scan,
            // pitch and size are printed.
            const volatile uint8_t* e = g_qr.share_rec + 8 + 12 * (active - 1);
            uint32_t pitch = rd16(e), width = rd16(e + 2), height = rd16(e + 4), size = rd32(e + 8);
            uint32_t addr = rd32(g_qr.share_rec + 40 + 4 * active);
            uintptr_t rp = static_cast<uintptr_t>(addr) + static_cast<uintptr_t>(g_qr.share.delta);
            std::puts("Process Data:");
            std::printf("active: %u\n", active);
            std::printf("reading: %u\n", rd32(g_qr.reader_rec + 4));
            std::printf("size: %u\n", size);
            std::printf("pitch: %u\n", pitch);
            std::printf("width: %u\n", width);
            std::printf("height: %u\n", height);
            std::printf("rp: %p\n", reinterpret_cast<void*>(rp));
            const uint8_t* frame = frame_of(addr, static_cast<uint64_t>(width) * height);
            if (!frame) {
                std::fprintf(stderr, "frame of buffer %u lies outside the shared region, skipped\n",
                             active);
            } else if (width > 0 && height > 0 && qr_scan_frame(frame, width, height) == 0) {
                std::fputs("@@@qr scan ok\r\n", stderr);
                qr_notify(QR_STATUS_OK);
                // After success the frames are no longer scanned: the loop waits in 10 ms steps
                // for the quit procedure or a signal.
                while (!quit_requested) {
                    if (signalled()) return 0;
                    usleep(10000);
                }
                std::fputs("@@@qr scan quit2\r\n", stderr);
                return 0;
            }
        }
        if (quit_requested) {
            std::fputs("@@@qr scan quit\r\n", stderr);
            return 0;
        }
        // An interval of 0 makes a round follow the last with no pause.
        usleep(static_cast<useconds_t>(g_qr.interval_us));
    }
}

// Disables sharing while the records are still mapped; RT_SharePreview_Enable may create a client,
// which the next line destroys, and the client is forgotten only when its destroy succeeds.
void qr_cleanup() {
    RT_SharePreview_Enable(0);
    if (g_qr.clnt && kivoipc_clnt_destroy(g_qr.clnt) == 0) g_qr.clnt = nullptr;
    unmap_region(&g_qr.share);
    unmap_region(&g_qr.reader);
    g_qr.share_rec = g_qr.reader_rec = nullptr;
    // Sent on every exit after atexit registration, including start-up failures where nothing was
    // mapped.
    qr_notify(QR_STATUS_EXIT);
    if (g_qr.svc_registered) {
        kivoipc_svc_unregister(LINUX_SVC_PROG, LINUX_SVC_VERS);
        g_qr.desc = kivoipc_svc_prog_desc_t{};
        g_qr.svc_registered = false;
    }
    qr_key_table_clear();
    std::fflush(stdout);
}

int run(int argc, char** argv) {
    static const option longopts[] = {
        {"en_daemon", no_argument, nullptr, 'd'},
        {"en_debug", no_argument, nullptr, 'v'},
        {"interval", required_argument, nullptr, 'i'},
        {nullptr, 0, nullptr, 0},
    };
    bool as_daemon = false;
    int c;
    while ((c = getopt_long(argc, argv, "dvi:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'd':
            as_daemon = true;
            break;
        case 'v':
            g_qr.debug = 1;
            break;
        case 'i':
            // A value that is not a number gives 0.
            g_qr.interval_us = std::atoi(optarg);
            std::printf("Set interval as %d. (%s)\n", g_qr.interval_us, optarg);
            if (g_qr.interval_us < 0) g_qr.interval_us = 0;  // usleep takes no negative pause
            break;
        default:
            // This exit comes before atexit registration, so no clean-up or EXIT event follows.
            usage(argv[0]);
            std::exit(1);
        }
    }
    // daemon(0, 1) moves to / and keeps the standard streams; it runs before the handlers and
    // registrations below so they belong to the process that stays.
    if (as_daemon && daemon(0, 1) != 0) std::perror("daemon");

    std::atexit(qr_cleanup);
    // No SA_RESTART: a signal cuts usleep short so the loops see it at once.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGQUIT, SIGINT}) sigaction(sig, &sa, nullptr);

    quit_requested = 0;
    g_qr.procs[0] = {svc_echo, 1};
    g_qr.procs[1] = {svc_sum, 0};
    g_qr.desc = {2, g_qr.procs};
    kivoipc_svc_register(LINUX_SVC_PROG, LINUX_SVC_VERS, "linux_svc_test", &g_qr.desc, 1);
    g_qr.svc_registered = true;

    // The issuer's keys are a setting; without them no code can be accepted.
    // Like every start-up failure from here on, the clean-up at exit tells
    // the RTOS that the scanner is leaving.
    std::string why;
    if (qr_key_table_load(qr_key_table_path(), &why) != 0) {
        std::fprintf(stderr, "%s: %s; no code can be checked without it, exiting\n", kSource, why.c_str());
        return -1;
    }

    g_qr.share = mem_map{};
    g_qr.reader = mem_map{};
    g_qr.info = mem_info{};
    // A failure here is not fatal: RT_SharePreview_GetMemInfo tries again through ensure_client.
    g_qr.clnt = kivoipc_clnt_create(1, SHARE_PREVIEW_PROG, SHARE_PREVIEW_VERS);
    if (!g_qr.clnt) {
        std::fprintf(stderr, "%s: Fail to create client.\n", "RT_SharePreview_GetStatus");
    } else {
        int status = 0;
        // A successful call answering 0 means the RTOS service is off; the process then ends with
        // status 0. A failed call does not stop start-up.
        if (RT_SharePreview_GetStatus(&status) == 0 && status == 0) {
            std::fprintf(stderr, "RTOS Did not enable the SharePreview service! Please check it! %d\n",
                         status);
            return 0;
        }
    }
    if (signalled()) return 0;
    if (RT_SharePreview_GetMemInfo(&g_qr.info) != 0) {
        std::fprintf(stderr, "Fail to do RT_SharePreview_GetMemInfo! %d\n", -1);
        return -1;
    }
    const mem_info& mi = g_qr.info;
    g_qr.share_rec = map_region("ShareInfo", mi.share_info_phys, mi.share_info, mi.share_info_size,
                                &g_qr.share);
    if (!g_qr.share_rec) return -1;
    g_qr.reader_rec = map_region("ReaderInfo", mi.reader_info_phys, mi.reader_info,
                                 mi.reader_info_size, &g_qr.reader);
    if (!g_qr.reader_rec) return -1;
    // The records are read at fixed offsets: the ShareInfo record reaches to
    // the address of buffer 3, ReaderInfo to its reading word.
    if (mi.share_info_size < 56 || mi.reader_info_size < 8) {
        std::fprintf(stderr, "%s: shared regions too small (%u, %u)\n", kSource,
                     mi.share_info_size, mi.reader_info_size);
        return -1;
    }
    // Sharing is switched on only after both records are mapped and checked; the reply of this
    // call is not looked at.
    RT_SharePreview_Enable(1);
    qr_notify(QR_STATUS_STARTED);
    return frame_loop();
}

}  // namespace

int main(int argc, char** argv) {
    process_guard_init();  // before the key table is loaded
    remove_stale_copies(PROVISION_FILE_PATH);  // left by a write that was interrupted
    setvbuf(stdout, nullptr, _IOLBF, 0);  // a daemon's log is read while it runs
    // run's -1 reaches the shell as exit status 255.
    return run(argc, argv);
}
