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
#include <cstdlib>
#include <map>
#include <sstream>

namespace kt {

namespace {

const char* kNginx = "/usr/sbin/nginx";
const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
const char* kStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";

}  // namespace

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
    port_ = port ? port : free_tcp_port();
    mkdir((dir_ + "/rec").c_str(), 0755);
    const bool tls = !tls_cert_.empty();
    if (tls && tls_port_ == 0) tls_port_ = free_tcp_port();
    std::ostringstream conf;
    if (tls) conf << "load_module " << kStreamModule << ";\n";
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
    if (!prefix.empty()) return wait_until([&] { return proc_.wait(0) ? true : read_file(dir_ + "/error.log").find("start worker") != std::string::npos || file_exists(dir_ + "/nginx.pid"); }, 5000) && !proc_.exited;
    return wait_until([&] { return proc_.wait(0) || (tcp_port_open(addr_, port_) && (!tls || tcp_port_open(addr_, tls_port_))); },
                      5000) &&
           !proc_.exited;
}

void RtmpServer::stop() {
    if (proc_.pid <= 0 || proc_.exited) return;
    proc_.signal(SIGQUIT);  // graceful: closes the recordings
    if (!proc_.wait(3000)) kill_hard();
}

void RtmpServer::kill_hard() {
    if (proc_.pid <= 0 || proc_.exited) return;
    kill(-proc_.pid, SIGKILL);
    proc_.signal(SIGKILL);
    proc_.wait(5000);
}

bool RtmpServer::running() { return proc_.pid > 0 && !proc_.wait(0); }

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
    std::string prefix = stream + "-";
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".flv") != 0)
            continue;
        std::string stamp = name.substr(prefix.size(), name.size() - 4 - prefix.size());
        if (stamp.find_first_not_of("0123456789") != std::string::npos) continue;
        found.emplace_back(std::atoll(stamp.c_str()), recdir + "/" + name);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

const ProbeStream* Probe::first(const std::string& codec_type) const {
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
    while (std::getline(ss, kv, '|')) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos) m[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return m;
}
long long ms(const std::string& t) {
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
    if (rc != 0) {
        p.error = out;
        return p;
    }
    for (const auto& line : split_lines(out)) {
        auto f = fields(line);
        if (f.count("stream_index")) {
            ProbePacket k;
            k.stream_index = std::atoi(f["stream_index"].c_str());
            k.pts_ms = ms(f["pts_time"]);
            k.dts_ms = ms(f["dts_time"]);
            k.size = std::atoi(f["size"].c_str());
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
    p.ok = !p.streams.empty();
    if (!p.ok) p.error = "no streams: " + out.substr(0, 500);
    return p;
}

}  // namespace kt
