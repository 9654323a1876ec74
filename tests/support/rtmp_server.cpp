/*
 * Starts and stops one of three external RTMP servers for end-to-end tests and reads back what
 * they recorded. launch writes a config or a script into the test directory. It spawns nginx, a
 * node script or a bash loop around the ffmpeg tool, optionally under ip netns exec, and for the
 * two non-nginx kinds adds a separate nginx TLS front. It then waits until the ports listen,
 * without connecting where a connection would be taken as a client. stop and kill_hard end both
 * processes; recordings lists the FLV files under rec in time order, and probe parses ffprobe's
 * view of one file.
 */
#include "rtmp_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace kt {

namespace {

// Fixed install paths, checked by rtmp_server_missing before a test uses a kind.
const char* kNginx = "/usr/sbin/nginx";
const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
const char* kStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";
const char* kNode = "/usr/bin/node";
const char* kFfmpeg = "/usr/bin/ffmpeg";

// Where scripts/install_node_media_server.sh put the pinned version.
std::string node_media_server_dir() {
    // KIVO_DEPS_CACHE replaces the cache root when it is set and not empty; the version suffix
    // comes from a macro defined at build time.
    const char* cache = std::getenv("KIVO_DEPS_CACHE");
    return std::string(cache && *cache ? cache : "/var/cache/kivo-deps") + "/node-media-server-" +
           KIVO_NODE_MEDIA_SERVER_VERSION;
}

// The recordings of the ffmpeg tool's listen mode, which does not say which
// stream name it was given, are all named after this one.
const char* kAnyStream = "any";

// Brackets an address with any colon, as IPv6, so that a port can follow it in a URL or a
// proxy_pass.
std::string host_of(const std::string& addr) { return addr.find(':') != std::string::npos ? "[" + addr + "]" : addr; }

// Whether something listens on TCP `port` in the network namespace of
// process `pid` (read from its /proc view, so nothing connects to it: the
// ffmpeg tool's listen mode would take a probe for its one client).
bool listening_in(pid_t pid, int port) {
    // In /proc/<pid>/net/tcp and tcp6 the fourth column is the state in hex, with 0A meaning
    // LISTEN, and the local address ends in the port as four uppercase hex digits. Example: port
    // 1935 matches the suffix ":078F".
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    for (const char* table : {"tcp", "tcp6"}) {
        std::string text = read_file("/proc/" + std::to_string(pid) + "/net/" + table);
        for (const auto& line : split_lines(text)) {
            std::istringstream ss(line);
            std::string sl, local, remote, state;
            if (!(ss >> sl >> local >> remote >> state)) continue;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
        }
    }
    return false;
}

}  // namespace

const char* rtmp_server_name(RtmpServerKind kind) {
    switch (kind) {
        case RtmpServerKind::kNginx: return "Nginx";
        case RtmpServerKind::kNodeMediaServer: return "NodeMediaServer";
        case RtmpServerKind::kFfmpegListen: return "FfmpegListen";
    }
    return "?";
}

std::vector<RtmpServerKind> all_rtmp_server_kinds() {
    return {RtmpServerKind::kNginx, RtmpServerKind::kNodeMediaServer, RtmpServerKind::kFfmpegListen};
}

// An empty string means the kind can run; otherwise the text names what is missing and the script
// that installs it.
std::string rtmp_server_missing(RtmpServerKind kind) {
    switch (kind) {
        case RtmpServerKind::kNginx:
            return file_exists(kNginx) && file_exists(kRtmpModule) ? "" : "nginx with its RTMP module (scripts/install_deps.sh)";
        case RtmpServerKind::kNodeMediaServer:
            if (!file_exists(kNode)) return "node (scripts/install_deps.sh)";
            return file_exists(node_media_server_dir() + "/.complete")
                       ? ""
                       : node_media_server_dir() + " (scripts/install_node_media_server.sh)";
        case RtmpServerKind::kFfmpegListen:
            return file_exists(kFfmpeg) ? "" : "the ffmpeg tool (scripts/install_deps.sh)";
    }
    return "unknown kind";
}

// Binds port 0 on loopback so the kernel picks a port, reads it back and closes the socket; -1
// when any step fails.
int free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

std::string rtmp_server_takes_second_publisher(RtmpServerKind kind) {
    switch (kind) {
        case RtmpServerKind::kNginx: return "";
        case RtmpServerKind::kNodeMediaServer:
            return "node-media-server only half-closes the connection of a second publisher, which goes on "
                   "sending, and the server takes its packets into the stream";
        case RtmpServerKind::kFfmpegListen:
            return "the ffmpeg tool's listen mode takes one publisher at a time: a second one waits until the "
                   "first has gone and is then taken";
    }
    return "unknown kind";
}

RtmpServer::~RtmpServer() { stop(); }

void RtmpServer::enable_tls(const std::string& cert, const std::string& key, int tls_port) {
    tls_cert_ = cert;
    tls_key_ = key;
    tls_port_ = tls_port;
}

bool RtmpServer::start(const std::string& dir, int port, const std::string& on_publish_url,
                       const std::string& listen_addr) {
    return launch({}, dir, port, on_publish_url, listen_addr);
}

bool RtmpServer::start_in_netns(const std::string& netns, const std::string& dir, int port,
                                const std::string& listen_addr, const std::string& on_publish_url) {
    return launch({"/usr/sbin/ip", "netns", "exec", netns}, dir, port, on_publish_url, listen_addr);
}

bool RtmpServer::launch(const std::vector<std::string>& prefix, const std::string& dir, int port,
                        const std::string& on_publish_url, const std::string& listen_addr) {
    dir_ = dir;
    addr_ = listen_addr;
    // A port of 0 is replaced here, so port_ holds the real port for url(). A TLS port picked on
    // the first start stays in tls_port_ and is reused on restarts.
    port_ = port ? port : free_tcp_port();
    mkdir((dir_ + "/rec").c_str(), 0755);
    if (!tls_cert_.empty() && tls_port_ == 0) tls_port_ = free_tcp_port();
    // Only nginx calls on_publish_url; the other kinds refuse here, before any process is spawned.
    if (kind_ != RtmpServerKind::kNginx && !on_publish_url.empty()) return false;
    switch (kind_) {
        case RtmpServerKind::kNginx: return launch_nginx(prefix, on_publish_url);
        case RtmpServerKind::kNodeMediaServer: return launch_node_media_server(prefix);
        case RtmpServerKind::kFfmpegListen: return launch_ffmpeg_listen(prefix);
    }
    return false;
}

bool RtmpServer::launch_nginx(const std::vector<std::string>& prefix, const std::string& on_publish_url) {
    const bool tls = !tls_cert_.empty();
    std::ostringstream conf;
    // With TLS, nginx loads the stream module itself, and its stream block terminates TLS and
    // proxies to the RTMP port, so this kind needs no separate front.
    if (tls) conf << "load_module " << kStreamModule << ";\n";
    // record all with record_unique gives each publish its own file in rec, named with a time
    // suffix that recordings() sorts by.
    conf << "load_module " << kRtmpModule << ";\n"
         << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << dir_ << "/nginx.pid;\n"
         << "error_log " << dir_ << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "rtmp {\n  server {\n    listen " << addr_ << ":" << port_ << ";\n"
         << "    chunk_size 4096;\n"
         << "    application live {\n      live on;\n      record all;\n"
         << "      record_path " << dir_ << "/rec;\n      record_unique on;\n";
    if (!on_publish_url.empty()) conf << "      on_publish " << on_publish_url << ";\n";
    conf << "    }\n  }\n}\n";
    if (tls)
        conf << "stream {\n  server {\n    listen " << addr_ << ":" << tls_port_ << " ssl;\n"
             << "    ssl_certificate " << tls_cert_ << ";\n    ssl_certificate_key " << tls_key_ << ";\n"
             << "    proxy_pass " << addr_ << ":" << port_ << ";\n  }\n}\n";
    if (!write_file(dir_ + "/nginx.conf", conf.str())) return false;

    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {kNginx, "-p", dir_, "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"});
    proc_ = spawn(argv, dir_, "nginx");
    // Inside a namespace the port is out of reach from here, so readiness is a "start worker" line
    // in the error log or the pid file. An exit of the process also ends the wait, and then the
    // result is false.
    if (!prefix.empty()) return wait_until([&] { return proc_.wait(0) ? true : read_file(dir_ + "/error.log").find("start worker") != std::string::npos || file_exists(dir_ + "/nginx.pid"); }, 5000) && !proc_.exited;
    // Outside a namespace, readiness is a TCP connect to the RTMP port and, with TLS, to the TLS
    // port.
    return wait_until([&] { return proc_.wait(0) || (tcp_port_open(addr_, port_) && (!tls || tcp_port_open(addr_, tls_port_))); },
                      5000) &&
           !proc_.exited;
}

bool RtmpServer::launch_node_media_server(const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    // The helper script gets the install directory, the address, the port and the test directory,
    // and prints a line when it listens (see wait_listening).
    argv.insert(argv.end(), {kNode, source_path("tests/support/rtmp_nms.js"), node_media_server_dir(), addr_,
                             std::to_string(port_), dir_});
    proc_ = spawn(argv, dir_, "node_media_server");
    return launch_tls_front(prefix) && wait_listening(!prefix.empty());
}

bool RtmpServer::launch_ffmpeg_listen(const std::vector<std::string>& prefix) {
    // One ffmpeg per publisher, each writing a recording of its own. A stop
    // asks the running one to close its file; a second SIGINT ends a read
    // that waits on a connected publisher sending nothing.
    const std::string url = "rtmp://" + host_of(addr_) + ":" + std::to_string(port_) + "/live";
    // ffmpeg runs in the background and the shell waits on it with the wait builtin, because bash
    // runs a trap during wait but not while a foreground command runs. On stop's SIGTERM the trap
    // sends SIGINT and polls ten times at 0.1 s for an exit. It then sends a second SIGINT and
    // exits 0. Files are named any-<milliseconds>.flv, so each publisher gets its own file in
    // order.
    const std::string script =
        "trap 'kill -INT $ff 2>/dev/null; for i in 1 2 3 4 5 6 7 8 9 10; do kill -0 $ff 2>/dev/null || exit 0; "
        "sleep 0.1; done; kill -INT $ff 2>/dev/null; wait $ff; exit 0' TERM\n"
        "while :; do\n"
        "  " + std::string(kFfmpeg) + " -nostdin -hide_banner -loglevel warning -listen 1 -i '" + url +
        "' -c copy -copyts -flush_packets 1 -f flv \"" + dir_ + "/rec/" + kAnyStream + "-$(date +%s%3N).flv\" &\n"
        "  ff=$!\n  wait $ff\n  sleep 0.05\ndone\n";
    if (!write_file(dir_ + "/ffmpeg_listen.sh", script)) return false;
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/bin/bash", dir_ + "/ffmpeg_listen.sh"});
    proc_ = spawn(argv, dir_, "ffmpeg_listen");
    return launch_tls_front(prefix) && wait_listening(!prefix.empty());
}

bool RtmpServer::launch_tls_front(const std::vector<std::string>& prefix) {
    // Without enable_tls this succeeds at once; otherwise it only spawns the front, and
    // wait_listening checks that it listens.
    if (tls_cert_.empty()) return true;
    // The front's nginx runs in its own directory so that its pid file and log stay apart from the
    // server's files.
    const std::string fdir = dir_ + "/tls_front";
    mkdir(fdir.c_str(), 0755);
    std::ostringstream conf;
    conf << "load_module " << kStreamModule << ";\n"
         << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << fdir << "/nginx.pid;\n"
         << "error_log " << fdir << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "stream {\n  server {\n    listen " << addr_ << ":" << tls_port_ << " ssl;\n"
         << "    ssl_certificate " << tls_cert_ << ";\n    ssl_certificate_key " << tls_key_ << ";\n"
         << "    proxy_pass " << host_of(addr_) << ":" << port_ << ";\n  }\n}\n";
    if (!write_file(fdir + "/nginx.conf", conf.str())) return false;
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {kNginx, "-p", fdir, "-e", fdir + "/error.log", "-c", fdir + "/nginx.conf"});
    front_ = spawn(argv, fdir, "nginx");
    return true;
}

bool RtmpServer::wait_listening(bool in_netns) {
    const bool tls = front_.pid > 0 && !front_.exited;
    auto up = [&] {
        // node-media-server's readiness is the line its helper script prints. The others are
        // checked through /proc, which opens no connection the ffmpeg listener would take as its
        // one client. The front may be checked by connecting unless it is inside a namespace.
        bool server = kind_ == RtmpServerKind::kNodeMediaServer
                          ? proc_.out().find("listening\n") != std::string::npos
                          : listening_in(proc_.pid, port_);
        bool front = !tls || (in_netns ? listening_in(front_.pid, tls_port_) : tcp_port_open(addr_, tls_port_));
        return server && front;
    };
    // Up to 10 s; an exit of the server or of the front ends the wait early and makes the result
    // false.
    bool ok = wait_until([&] { return proc_.wait(0) || (tls && front_.wait(0)) || up(); }, 10000);
    return ok && !proc_.exited && !(tls && front_.exited);
}

void RtmpServer::stop() {
    if (proc_.pid > 0 && !proc_.exited) {
        // nginx: SIGQUIT is graceful and closes the recordings; the others
        // close theirs on SIGTERM.
        proc_.signal(kind_ == RtmpServerKind::kNginx ? SIGQUIT : SIGTERM);
        // The server gets 8 s to close its recordings before both processes get SIGKILL.
        if (!proc_.wait(8000)) kill_hard();
    }
    if (front_.pid > 0 && !front_.exited) {
        front_.signal(SIGQUIT);
        if (!front_.wait(3000)) kill_hard();
    }
}

void RtmpServer::kill_hard() {
    for (Proc* p : {&proc_, &front_}) {
        if (p->pid <= 0 || p->exited) continue;
        // A negative pid sends SIGKILL to the process group whose id is the child's pid, which
        // also reaches processes it started in that group.
        kill(-p->pid, SIGKILL);
        p->signal(SIGKILL);
        p->wait(5000);
    }
}

bool RtmpServer::running() { return proc_.pid > 0 && !proc_.wait(0); }

std::string RtmpServer::error_log() const {
    std::string log;
    switch (kind_) {
        case RtmpServerKind::kNginx: log = read_file(dir_ + "/error.log"); break;
        case RtmpServerKind::kNodeMediaServer:
            log = proc_.out() + proc_.err() + read_file(dir_ + "/recorder.log");
            break;
        case RtmpServerKind::kFfmpegListen: log = proc_.out() + proc_.err(); break;
    }
    // front_ is spawned only for the non-nginx kinds, so nginx with TLS has a single log.
    if (front_.pid > 0) log += read_file(dir_ + "/tls_front/error.log");
    return log;
}

std::string RtmpServer::url(const std::string& stream) const {
    return "rtmp://" + addr_ + ":" + std::to_string(port_) + "/live/" + stream;
}

std::string RtmpServer::rtmps_url(const std::string& stream) const {
    return "rtmps://" + addr_ + ":" + std::to_string(tls_port_) + "/live/" + stream;
}

std::vector<std::string> RtmpServer::recordings(const std::string& stream) const {
    std::vector<std::pair<long long, std::string>> found;
    std::string recdir = dir_ + "/rec";
    DIR* d = opendir(recdir.c_str());
    if (!d) return {};
    // The ffmpeg listener never learns the stream name, so all its files are listed whatever
    // stream is asked for.
    std::string prefix = (kind_ == RtmpServerKind::kFfmpegListen ? std::string(kAnyStream) : stream) + "-";
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Example with prefix "a-": "a-12.flv" gives stamp 12, while "a-b-12.flv" gives "b-12" and
        // is skipped, so stream a does not list the recordings of stream a-b. A name with no stamp
        // fails the length check.
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".flv") != 0)
            continue;
        std::string stamp = name.substr(prefix.size(), name.size() - 4 - prefix.size());
        if (stamp.find_first_not_of("0123456789") != std::string::npos) continue;
        found.emplace_back(std::atoll(stamp.c_str()), recdir + "/" + name);
    }
    closedir(d);
    // Pairs sort by the numeric stamp first, so the oldest recording comes first.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

const ProbeStream* Probe::first(const std::string& codec_type) const {
    // Returns the first stream of that type in ffprobe's order, or nullptr when there is none.
    for (const auto& s : streams)
        if (s.codec_type == codec_type) return &s;
    return nullptr;
}

std::vector<ProbePacket> Probe::packets_of(int stream_index) const {
    std::vector<ProbePacket> v;
    for (const auto& p : packets)
        if (p.stream_index == stream_index) v.push_back(p);
    return v;
}

namespace {
std::map<std::string, std::string> fields(const std::string& line) {
    std::map<std::string, std::string> m;
    std::istringstream ss(line);
    std::string kv;
    // ffprobe's compact output with p=0 gives key=value pairs joined by '|', with no section name.
    // A pair without '=' is skipped, and a repeated key keeps its last value.
    while (std::getline(ss, kv, '|')) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos) m[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return m;
}
long long ms(const std::string& t) {
    // Turns seconds written as text into rounded milliseconds; an empty time or N/A gives 0.
    // Example: "0.04" gives 40.
    if (t.empty() || t == "N/A") return 0;
    return std::llround(std::atof(t.c_str()) * 1000.0);
}
}  // namespace

Probe probe(const std::string& path) {
    Probe p;
    std::string out;
    int rc = run({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                  "stream=index,codec_type,codec_name,width,height,sample_rate,channels:"
                  "packet=stream_index,pts_time,dts_time,size,flags",
                  "-of", "compact=p=0", path},
                 &out, 60000);
    // A nonzero exit puts the captured output in error and leaves ok false.
    if (rc != 0) {
        p.error = out;
        return p;
    }
    for (const auto& line : split_lines(out)) {
        auto f = fields(line);
        // Packet lines carry stream_index and stream lines carry index, which tells them apart. A
        // field missing from a line reads as an empty string, so atoi gives 0, as for the width of
        // an audio stream.
        if (f.count("stream_index")) {
            ProbePacket k;
            k.stream_index = std::atoi(f["stream_index"].c_str());
            k.pts_ms = ms(f["pts_time"]);
            k.dts_ms = ms(f["dts_time"]);
            k.size = std::atoi(f["size"].c_str());
            // A 'K' in flags marks a keyframe.
            k.key = f["flags"].find('K') != std::string::npos;
            p.packets.push_back(k);
        } else if (f.count("index")) {
            ProbeStream s;
            s.index = std::atoi(f["index"].c_str());
            s.codec_type = f["codec_type"];
            s.codec_name = f["codec_name"];
            s.width = std::atoi(f["width"].c_str());
            s.height = std::atoi(f["height"].c_str());
            s.sample_rate = std::atoi(f["sample_rate"].c_str());
            s.channels = std::atoi(f["channels"].c_str());
            p.streams.push_back(s);
        }
    }
    // A run that exits 0 but lists no streams still fails, with the start of its output as the
    // error.
    p.ok = !p.streams.empty();
    if (!p.ok) p.error = "no streams: " + out.substr(0, 500);
    return p;
}

}  // namespace kt
