// Share-preview side of the RTOS and the router of the RPC library.
//
// RPC: host clients open a program and call its procedures; the only RTOS
// program here is the share-preview service. Linux programs register their
// own services, which tests and the demo call through `ctl svc-sum` and
// `ctl svc-echo`.
//
// Share-preview: a regular file (--mem-file) stands in for physical memory,
// the file offset being the physical address. It holds the ShareInfo record
// with three grey frame buffers and, in a page of its own, the ReaderInfo
// record; both start off a 4 KiB boundary, as on the camera.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ipc_wire.h"
#include "sim_core.h"

extern char** environ;

namespace rtos_sim {
namespace {

// The only RTOS program program_offered accepts; kLinuxSvcProg is the Linux service that the svc
// ctl verbs call.
constexpr uint32_t kSharePreviewProg = 0x1000000C;
constexpr uint32_t kLinuxSvcProg = 0x20000003;
constexpr int kErrNoProc = 3;     // error numbers as the host library reports them
constexpr int kErrTimeout = 4;
constexpr int kErrRemote = 5;

constexpr uint32_t kBuffers = 3;
// 4 MiB per buffer: one 8-bit grey frame of up to 2048x2048.
constexpr uint32_t kBufCap = 2048u * 2048u;  // largest frame, bytes
constexpr uint32_t kShareHead = 0x800;       // ShareInfo record, then the buffers
// 0x800 + 3 * 0x400000 = 0xC00800 bytes of ShareInfo and buffers.
constexpr uint32_t kShareSize = kShareHead + kBuffers * kBufCap;
constexpr uint32_t kReaderSize = 0x10;
// E.g. the default ShareInfo at physical 0x80000800 is RTOS address 0x20000800.
constexpr uint32_t kRtosOffset = 0x60000000;  // RTOS address = physical - offset
constexpr uint32_t kDefaultPhys = 0x80000800;

// Little-endian; p[3] is widened first so the shift by 24 is done on an unsigned value.
uint32_t rd32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void wr16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// width * height 8-bit samples, row after row with no padding.
struct grey_picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// Binary PGM with a maxval up to 255; false on anything else.
bool parse_pgm(const std::vector<uint8_t>& d, grey_picture& pic, std::string& why) {
    size_t i = 0;
    // Skips whitespace and '#' comments up to the end of their line, repeating until neither
    // follows.
    auto skip = [&] {
        for (;;) {
            while (i < d.size() && std::isspace(d[i])) i++;
            if (i < d.size() && d[i] == '#') {
                while (i < d.size() && d[i] != '\n') i++;
                continue;
            }
            return;
        }
    };
    auto number = [&](uint32_t& v) {
        skip();
        if (i >= d.size() || !std::isdigit(d[i])) return false;
        uint64_t n = 0;
        while (i < d.size() && std::isdigit(d[i]) && n < 1000000) n = n * 10 + (d[i++] - '0');
        v = static_cast<uint32_t>(n);
        return true;
    };
    uint32_t maxval = 0;
    if (d.size() < 2 || d[0] != 'P' || d[1] != '5') {
        why = "not a binary PGM";
        return false;
    }
    i = 2;
    // Width, height and maxval must be followed by exactly one whitespace byte before the samples
    // start.
    if (!number(pic.width) || !number(pic.height) || !number(maxval) || i >= d.size() ||
        !std::isspace(d[i])) {
        why = "bad PGM header";
        return false;
    }
    i++;
    // maxval 1..255 means one byte per sample.
    if (maxval == 0 || maxval > 255) {
        why = "PGM with more than 8 bits per sample";
        return false;
    }
    // The 64-bit product cannot overflow; bytes past width * height are ignored.
    uint64_t n = static_cast<uint64_t>(pic.width) * pic.height;
    if (n == 0 || d.size() - i < n) {
        why = "PGM shorter than its size";
        return false;
    }
    pic.pixels.assign(d.begin() + i, d.begin() + i + n);
    return true;
}

// Any picture ffmpeg reads, as one grey PGM frame. The path is passed as a
// "file:" URL in an argument vector: no shell, no protocol or option taken
// from the name.
bool convert_with_ffmpeg(const std::string& path, std::vector<uint8_t>& out, std::string& why) {
    int p[2];
    if (pipe(p) != 0) {
        why = std::strerror(errno);
        return false;
    }
    std::string url = "file:" + path;
    const char* argv[] = {"ffmpeg", "-nostdin", "-v", "error", "-i", url.c_str(), "-frames:v", "1",
                          "-pix_fmt", "gray", "-c:v", "pgm", "-f", "image2pipe", "-", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // ffmpeg's stdout becomes the pipe's write end, its copy of the read end is closed, and its
    // stdin is /dev/null.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "ffmpeg", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end so read sees end of file once ffmpeg exits.
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        // posix_spawnp reports its error as the return value, not through errno.
        why = std::string("cannot run ffmpeg: ") + std::strerror(rc);
        return false;
    }
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && out.size() < (64u << 20)) out.insert(out.end(), buf, buf + n);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A nonzero exit, a signal or no output counts as failure even if some bytes arrived.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || out.empty()) {
        why = "ffmpeg cannot read the picture";
        return false;
    }
    return true;
}

bool load_picture(const std::string& path, grey_picture& pic, std::string& why) {
    std::vector<uint8_t> data;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    char magic[2] = {0, 0};
    // The first two bytes decide: P5 files are read directly from this descriptor, anything else
    // goes through ffmpeg by path.
    bool pgm = read(fd, magic, 2) == 2 && magic[0] == 'P' && magic[1] == '5';
    if (pgm) {
        // The magic check consumed two bytes, so the file is rewound before reading it whole.
        lseek(fd, 0, SEEK_SET);
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) data.insert(data.end(), buf, buf + n);
    }
    close(fd);
    if (!pgm && !convert_with_ffmpeg(path, data, why)) return false;
    return parse_pgm(data, pic, why);
}

// A Linux-side service, keyed by (program, version) in services_; conn is the connection that
// registered it and receives its MSG_SVC_CALL messages.
struct linux_service {
    ConnPtr conn;
    std::string name;
    uint32_t procs = 0;
};

// Slot in calls_ for one call awaiting MSG_SVC_REPLY; finish_call fills it and sets done.
struct pending_call {
    bool done = false;
    int32_t ret = 0, status = 0, mode = 0;
    std::vector<uint8_t> data;
};

class SharePreview : public Module {
public:
    const char* name() const override { return "share-preview"; }
    std::string usage() const override {
        return "  --mem-file FILE   regular file standing in for physical memory (share-preview)\n"
               "  --preview-sharing on|off   whether the RTOS offers frame sharing (default on)\n"
               "  --preview-phys ADDR        physical address of ShareInfo (default 0x80000800)\n";
    }
    std::string ctl_usage() const override {
        return "  preview FILE [--buffer K]  put a picture (PGM, PNG, JPEG) as a grey frame "
               "into buffer K (1-3) and make it active\n"
               "  clear-preview     no active frame\n"
               "  preview-state     sharing, active and reading buffers, Linux services\n"
               "  svc-sum A B       call procedure 2 of the Linux service 0x20000003\n"
               "  svc-echo TEXT     call procedure 1 of the Linux service 0x20000003\n";
    }
    int parse_option(int argc, char** argv, int i) override {
        std::string o = argv[i];
        if (o != "--mem-file" && o != "--preview-sharing" && o != "--preview-phys") return 0;
        if (i + 1 >= argc) return -1;
        std::string v = argv[i + 1];
        if (o == "--mem-file") {
            mem_path_ = v;
        } else if (o == "--preview-sharing") {
            if (v != "on" && v != "off") return -1;
            sharing_offered_ = v == "on";
        } else {
            char* end = nullptr;
            unsigned long a = std::strtoul(v.c_str(), &end, 0);
            // The whole string must parse (base 0 takes a 0x prefix as hex); the lower bound keeps
            // RTOS addresses from going below zero, and the upper bound keeps the whole layout
            // under 2^32.
            if (!end || *end || a > 0xF0000000ul || a < kRtosOffset) return -1;
            share_phys_ = static_cast<uint32_t>(a);
        }
        return 2;
    }

    bool start() override {
        if (mem_path_.empty()) return true;  // no share-preview program
        // First 4 KiB boundary at or past the end of the buffers, plus 0x404; with the default,
        // 0x80000800 + 0xC00800 = 0x80C01000 is already aligned, giving ReaderInfo at 0x80C01404.
        reader_phys_ = ((share_phys_ + kShareSize + 0xFFF) & ~0xFFFu) + 0x404;
        // mmap needs a page-aligned offset, so the mapping starts at the page holding ShareInfo
        // (0x80000000 by default).
        map_base_ = share_phys_ & ~0xFFFu;
        uint64_t end = reader_phys_ + kReaderSize;
        // Whole pages up to the end of ReaderInfo; by default 0x80C01414 - 0x80000000 = 0xC01414
        // rounds up to 0xC02000.
        map_len_ = ((end - map_base_) + 0xFFF) & ~0xFFFull;
        int fd = open(mem_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            say("share-preview: cannot open %s: %s", mem_path_.c_str(), std::strerror(errno));
            return false;
        }
        struct stat st;
        // Only a regular file: a device such as /dev/mem would be real memory.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            say("share-preview: %s is not a regular file", mem_path_.c_str());
            close(fd);
            return false;
        }
        // Since the file offset is the physical address, the file is grown to map_base_ +
        // map_len_, about 2 GiB for the default address.
        if (static_cast<uint64_t>(st.st_size) < map_base_ + map_len_ &&
            ftruncate(fd, static_cast<off_t>(map_base_ + map_len_)) != 0) {
            say("share-preview: cannot size %s: %s", mem_path_.c_str(), std::strerror(errno));
            close(fd);
            return false;
        }
        void* m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                       static_cast<off_t>(map_base_));
        // The mapping stays valid after the descriptor is closed.
        close(fd);
        if (m == MAP_FAILED) {
            say("share-preview: cannot map %s: %s", mem_path_.c_str(), std::strerror(errno));
            return false;
        }
        mem_ = static_cast<uint8_t*>(m);
        // Only the ShareInfo head and ReaderInfo are cleared; the frame buffers keep their old
        // bytes.
        std::memset(at(share_phys_), 0, kShareHead);
        std::memset(at(reader_phys_), 0, kReaderSize);
        // Address table at ShareInfo offsets 44, 48 and 52 holds each buffer's RTOS address;
        // buffer 1 at physical 0x80001000 becomes 0x20001000.
        for (uint32_t k = 1; k <= kBuffers; k++)
            wr32(at(share_phys_ + 40 + 4 * k), buffer_phys(k) - kRtosOffset);
        say("share-preview: ShareInfo at 0x%08x, ReaderInfo at 0x%08x in %s", share_phys_,
            reader_phys_, mem_path_.c_str());
        return true;
    }
    void stop() override {
        if (mem_) munmap(mem_, map_len_);
        mem_ = nullptr;
    }

    bool handles(uint32_t type) const override {
        // All 256 types from MSG_IPC_BASE are claimed; an unknown one reaches default and closes
        // the connection.
        return type >= simwire::MSG_IPC_BASE && type <= simwire::MSG_IPC_BASE + 0xFF;
    }

    bool on_message(const ConnPtr& c, simwire::Message& m) override {
        const auto& b = m.body;
        switch (m.type) {
        case ipcwire::MSG_CLNT_OPEN:
            // Short bodies return false, which ends the connection.
            if (b.size() < 8) return false;
            return c->send_result(program_offered(simwire::get_u32(b, 0), simwire::get_u32(b, 4))
                                      ? 0 : -kErrNoProc);
        case ipcwire::MSG_CLNT_CALL:
            if (b.size() < 16) return false;
            return client_call(c, b);
        case ipcwire::MSG_SVC_REGISTER:
            if (b.size() < 12) return false;
            return c->send_result(register_service(c, b) ? 0 : -1);
        case ipcwire::MSG_SVC_UNREGISTER:
            if (b.size() < 8) return false;
            // No reply is sent for an unregister.
            withdraw(c, simwire::get_u32(b, 0), simwire::get_u32(b, 4));
            return true;
        case ipcwire::MSG_SVC_REPLY:
            if (b.size() < 16) return false;
            // Runs on the service's connection thread and wakes the ctl thread waiting in
            // call_service.
            finish_call(b);
            return true;
        default:
            return false;
        }
    }

    // Services registered over the closing connection are dropped; calls already sent to them are
    // left to time out in call_service.
    void on_disconnect(const ConnPtr& c) override {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto it = services_.begin(); it != services_.end();) {
            if (it->second.conn == c) {
                say("service %s: connection closed", it->second.name.c_str());
                it = services_.erase(it);
            } else {
                ++it;
            }
        }
    }

    bool on_ctl(const std::vector<std::string>& args, int& status, std::string& out) override {
        const std::string& verb = args[0];
        if (verb == "preview") return ctl_preview(args, status, out);
        if (verb == "clear-preview") {
            if (!mem_) return no_memory(status, out);
            // Word 4 of ShareInfo is the active buffer number, and 0 means none.
            wr32(at(share_phys_ + 4), 0);
            say("share-preview: no active frame");
            status = 0;
            out = "no active frame\n";
            return true;
        }
        if (verb == "preview-state") {
            char line[256];
            std::lock_guard<std::mutex> lk(mu_);
            std::snprintf(line, sizeof(line),
                          "offered=%d enabled=%d enable_calls=%d active=%u reading=%u services=%zu\n",
                          sharing_offered_ ? 1 : 0, enabled_.load(), enable_calls_.load(),
                          mem_ ? rd32(at(share_phys_ + 4)) : 0,
                          mem_ ? rd32(at(reader_phys_ + 4)) : 0, services_.size());
            out = line;
            status = 0;
            return true;
        }
        if (verb == "svc-sum" || verb == "svc-echo") return ctl_svc(args, status, out);
        return false;
    }

private:
    // Buffers follow the 0x800-byte head; with the default, k = 2 is at 0x80000800 + 0x800 +
    // 0x400000 = 0x80401000.
    uint32_t buffer_phys(uint32_t k) const { return share_phys_ + kShareHead + (k - 1) * kBufCap; }
    // Only valid while mem_ is mapped and for addresses within map_base_ .. map_base_ + map_len_.
    uint8_t* at(uint32_t phys) const { return mem_ + (phys - map_base_); }

    bool program_offered(uint32_t prog, uint32_t vers) const {
        // Offered only once start has mapped the memory file; sharing_offered_ affects nothing but
        // GetStatus.
        return prog == kSharePreviewProg && vers == 1 && mem_;
    }

    bool client_call(const ConnPtr& c, const std::vector<uint8_t>& b) {
        uint32_t prog = simwire::get_u32(b, 0), vers = simwire::get_u32(b, 4);
        // out_len is the most reply bytes the client accepts; the payload is cut to it below.
        uint32_t proc = simwire::get_u32(b, 8), out_len = simwire::get_u32(b, 12);
        std::vector<uint8_t> in(b.begin() + 16, b.end());
        if (!program_offered(prog, vers)) return c->send_result(kErrNoProc);
        std::vector<uint8_t> out;
        switch (proc) {
        case 1:  // RT_SharePreview_GetMemInfo
            // Six words: RTOS address, physical address and size, first of ShareInfo, then of
            // ReaderInfo.
            simwire::put_u32(out, share_phys_ - kRtosOffset);
            simwire::put_u32(out, share_phys_);
            simwire::put_u32(out, kShareSize);
            simwire::put_u32(out, reader_phys_ - kRtosOffset);
            simwire::put_u32(out, reader_phys_);
            simwire::put_u32(out, kReaderSize);
            break;
        case 2: {  // RT_SharePreview_Enable
            // A missing argument counts as off; enabled_ is only recorded and shown by
            // preview-state.
            int on = in.size() >= 4 ? static_cast<int32_t>(simwire::get_u32(in, 0)) : 0;
            enabled_ = on ? 1 : 0;
            enable_calls_++;
            say("share-preview: sharing %s", on ? "on" : "off");
            simwire::put_u32(out, 0);
            break;
        }
        case 3:  // RT_SharePreview_GetStatus
            // Reports the --preview-sharing setting.
            simwire::put_u32(out, sharing_offered_ ? 1 : 0);
            break;
        default:
            return c->send_result(kErrNoProc);
        }
        if (out.size() > out_len) out.resize(out_len);
        return c->send_result(0, out);
    }

    bool register_service(const ConnPtr& c, const std::vector<uint8_t>& b) {
        linux_service s;
        auto key = std::make_pair(simwire::get_u32(b, 0), simwire::get_u32(b, 4));
        s.conn = c;
        s.procs = simwire::get_u32(b, 8);
        // The name is every body byte after the third word, with no terminator needed.
        s.name.assign(b.begin() + 12, b.end());
        std::lock_guard<std::mutex> lk(mu_);
        // The first registration of a (program, version) wins; a duplicate gets result -1.
        if (services_.count(key)) return false;
        say("service %s registered (0x%08x v%u, %u procedures)", s.name.c_str(), key.first,
            key.second, s.procs);
        services_[key] = s;
        return true;
    }

    void withdraw(const ConnPtr& c, uint32_t prog, uint32_t vers) {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = services_.find(std::make_pair(prog, vers));
        // Only the connection that registered a service can withdraw it.
        if (it == services_.end() || it->second.conn != c) return;
        say("service %s withdrawn", it->second.name.c_str());
        services_.erase(it);
    }

    void finish_call(const std::vector<uint8_t>& b) {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = calls_.find(simwire::get_u32(b, 0));
        // Unknown ids, including calls already given up after a timeout, are ignored.
        if (it == calls_.end()) return;
        pending_call& p = it->second;
        p.ret = static_cast<int32_t>(simwire::get_u32(b, 4));
        p.status = static_cast<int32_t>(simwire::get_u32(b, 8));
        p.mode = static_cast<int32_t>(simwire::get_u32(b, 12));
        p.data.assign(b.begin() + 16, b.end());
        p.done = true;
        // notify_all because several ctl threads may wait on cv_ for different ids.
        cv_.notify_all();
    }

    // Calls procedure `proc` of a Linux service and waits for its reply.
    int call_service(uint32_t prog, uint32_t proc, const std::vector<uint8_t>& in,
                     pending_call& result) {
        std::unique_lock<std::mutex> lk(mu_);
        // Only version 1 of the program is looked up.
        auto it = services_.find(std::make_pair(prog, 1u));
        if (it == services_.end()) return kErrNoProc;
        ConnPtr conn = it->second.conn;
        uint32_t id = next_call_++;
        calls_[id] = pending_call{};
        std::vector<uint8_t> body;
        simwire::put_u32(body, id);
        simwire::put_u32(body, proc);
        body.insert(body.end(), in.begin(), in.end());
        // The lock is released around the send, which may block on the socket, so finish_call on
        // another thread can still take mu_.
        lk.unlock();
        bool sent = conn->send(ipcwire::MSG_SVC_CALL, body);
        lk.lock();
        // Waits at most 5 s for done; after a failed send there is no wait and the result is a
        // timeout. calls_[id] exists until this function erases it.
        bool done = sent && cv_.wait_for(lk, std::chrono::seconds(5), [&] { return calls_[id].done; });
        // The slot is copied even on timeout and then erased, so a late reply finds no entry in
        // finish_call.
        result = calls_[id];
        calls_.erase(id);
        return done ? 0 : kErrTimeout;
    }

    bool ctl_svc(const std::vector<std::string>& args, int& status, std::string& out) {
        std::vector<uint8_t> in;
        uint32_t proc;
        if (args[0] == "svc-sum") {
            if (args.size() != 3) {
                status = 2;
                out = "usage: svc-sum A B\n";
                return true;
            }
            // atoi turns non-numeric text into 0; each number travels as a 32-bit word.
            simwire::put_u32(in, static_cast<uint32_t>(std::atoi(args[1].c_str())));
            simwire::put_u32(in, static_cast<uint32_t>(std::atoi(args[2].c_str())));
            proc = 2;
        } else {
            if (args.size() != 2) {
                status = 2;
                out = "usage: svc-echo TEXT\n";
                return true;
            }
            simwire::put_bytes(in, args[1].data(), args[1].size());
            // The echo text is sent with a terminating NUL.
            in.push_back(0);
            proc = 1;
        }
        pending_call r;
        int err = call_service(kLinuxSvcProg, proc, in, r);
        if (err != 0) {
            status = 1;
            out = err == kErrNoProc ? "no Linux service 0x20000003 registered\n"
                                    : "the Linux service did not answer\n";
            return true;
        }
        char line[160];
        int n = std::snprintf(line, sizeof(line), "result=%d status=%d mode=%d length=%zu", r.ret,
                              r.status, r.mode, r.data.size());
        // The sum is shown only for procedure 2 when the reply holds at least one word.
        if (proc == 2 && r.data.size() >= 4)
            std::snprintf(line + n, sizeof(line) - n, " sum=%d",
                          static_cast<int32_t>(simwire::get_u32(r.data, 0)));
        out = std::string(line) + "\n";
        say("svc call %s: %s", args[0].c_str(), line);
        // Success only when both the remote status and return value are 0; anything else gives
        // kErrRemote.
        status = r.status == 0 && r.ret == 0 ? 0 : kErrRemote;
        return true;
    }

    bool no_memory(int& status, std::string& out) {
        status = 1;
        out = "share-preview is off: start rtos_sim with --mem-file FILE\n";
        return true;
    }

    bool ctl_preview(const std::vector<std::string>& args, int& status, std::string& out) {
        if (!mem_) return no_memory(status, out);
        std::string file;
        uint32_t k = 0;
        for (size_t i = 1; i < args.size(); i++) {
            if (args[i] == "--buffer" && i + 1 < args.size()) {
                // atoi yields 0 for non-numeric text, which the range check rejects.
                k = static_cast<uint32_t>(std::atoi(args[++i].c_str()));
                if (k < 1 || k > kBuffers) {
                    status = 2;
                    out = "buffer must be 1, 2 or 3\n";
                    return true;
                }
            } else if (file.empty()) {
                file = args[i];
            } else {
                status = 2;
                out = "usage: preview FILE [--buffer K]\n";
                return true;
            }
        }
        if (file.empty()) {
            status = 2;
            out = "usage: preview FILE [--buffer K]\n";
            return true;
        }
        grey_picture pic;
        std::string why;
        if (!load_picture(file, pic, why)) {
            status = 1;
            out = why + "\n";
            return true;
        }
        // Width and height must fit the 16-bit descriptor fields, and the pixels must fit one
        // buffer.
        if (pic.width > 0xFFFF || pic.height > 0xFFFF || pic.pixels.size() > kBufCap) {
            status = 1;
            out = "picture too large for a preview buffer (at most 4 MiB of pixels)\n";
            return true;
        }
        // frame_mu_ keeps two preview calls from choosing and filling the same buffer at once.
        std::lock_guard<std::mutex> lk(frame_mu_);
        uint32_t active = rd32(at(share_phys_ + 4));
        uint32_t reading = rd32(at(reader_phys_ + 4));
        // E.g. active 2, reading 3: k = 3, which equals reading, so k = 1; with no active frame
        // (0) k starts at 1.
        if (k == 0) {  // the next buffer that the reader is not holding
            k = active % kBuffers + 1;
            if (k == reading) k = k % kBuffers + 1;
        }
        // Descriptors are 12-byte entries from ShareInfo offset 8 (8, 20, 32): 16-bit pitch, width
        // and height, then the 32-bit byte size at +8.
        uint8_t* e = at(share_phys_ + 8 + 12 * (k - 1));
        std::memcpy(at(buffer_phys(k)), pic.pixels.data(), pic.pixels.size());
        wr16(e + 0, pic.width);  // pitch: rows are packed
        wr16(e + 2, pic.width);
        wr16(e + 4, pic.height);
        wr32(e + 8, static_cast<uint32_t>(pic.pixels.size()));
        // Orders the pixel and descriptor stores before the store that publishes the new active
        // buffer number.
        std::atomic_thread_fence(std::memory_order_release);
        wr32(at(share_phys_ + 4), k);
        say("share-preview: %ux%u frame from %s in buffer %u", pic.width, pic.height, file.c_str(), k);
        char line[96];
        std::snprintf(line, sizeof(line), "frame %ux%u in buffer %u\n", pic.width, pic.height, k);
        out = line;
        status = 0;
        return true;
    }

    std::string mem_path_;
    bool sharing_offered_ = true;
    uint32_t share_phys_ = kDefaultPhys;
    // Set by start; reader_phys_ is ReaderInfo's physical address, map_base_ and map_len_ describe
    // the mapping.
    uint32_t reader_phys_ = 0;
    uint32_t map_base_ = 0;
    uint64_t map_len_ = 0;
    // Null means share-preview is off: no --mem-file, or start failed.
    uint8_t* mem_ = nullptr;
    // Atomic because connection threads write these and ctl threads read them.
    std::atomic<int> enabled_{0};
    std::atomic<int> enable_calls_{0};

    std::mutex mu_;  // services and calls
    std::condition_variable cv_;
    std::map<std::pair<uint32_t, uint32_t>, linux_service> services_;
    std::map<uint32_t, pending_call> calls_;
    uint32_t next_call_ = 1;
    // Guards only the choice and filling of a preview buffer.
    std::mutex frame_mu_;
};

SharePreview g_share_preview;
Registrar g_reg(&g_share_preview);

}  // namespace
}  // namespace rtos_sim
