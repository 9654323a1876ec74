// A real RTMP ingest server for end-to-end tests, of one of three kinds, and
// ffprobe of what it recorded.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace kt {

enum class RtmpServerKind {
    // nginx with its RTMP module (Debian's): records every publish itself.
    kNginx,
    // node-media-server (npm, installed by scripts/install_node_media_server.sh):
    // what arrives is taken back through the server's own playback by an
    // ffmpeg client that copies it to a file (tests/support/rtmp_nms.js). The
    // server keeps a publish open for 30 s after its publisher has gone, and
    // the same client coming back within that time continues it (timestamps
    // shifted on): one recording then spans several connections.
    kNodeMediaServer,
    // The ffmpeg tool's own listen mode (`ffmpeg -listen 1 -i rtmp://...`),
    // copying what it receives to a file: one publisher per process, started
    // again after each. It takes any application and stream name, and takes
    // no second publisher while one is connected (the port is closed then).
    kFfmpegListen,
};
const char* rtmp_server_name(RtmpServerKind kind);  // "Nginx", "NodeMediaServer", "FfmpegListen"
// For gtest: a parametrized test shows the kind by its name.
inline void PrintTo(RtmpServerKind kind, std::ostream* os) { *os << rtmp_server_name(kind); }
// Every kind, for parametrized tests.
std::vector<RtmpServerKind> all_rtmp_server_kinds();
// Why `kind` cannot run on this machine; "" when it can.
std::string rtmp_server_missing(RtmpServerKind kind);
// Why `kind` does not refuse a second publisher of a stream that is being
// published; "" when it refuses it (nginx).
std::string rtmp_server_takes_second_publisher(RtmpServerKind kind);

// An RTMP server on loopback (or an address inside a network namespace),
// files in a directory of the test's, application "live". Every publish is
// recorded to <dir>/rec/<stream>-<unix time>.flv; recordings() lists them in
// order. The same interface for every kind; on_publish_url only for nginx.
class RtmpServer {
public:
    explicit RtmpServer(RtmpServerKind kind = RtmpServerKind::kNginx) : kind_(kind) {}
    RtmpServerKind kind() const { return kind_; }
    ~RtmpServer();
    RtmpServer(const RtmpServer&) = delete;
    RtmpServer& operator=(const RtmpServer&) = delete;

    // A TLS front for every later start: nginx's stream module terminates
    // TLS with this certificate and key on `tls_port` (0 picks a free one,
    // kept across restarts) and passes the bytes on to the RTMP port. For
    // nginx it runs in the server's own process; for the other kinds it is
    // an nginx of its own, started, stopped and killed with the server.
    void enable_tls(const std::string& cert, const std::string& key, int tls_port = 0);
    // port 0 picks a free port. on_publish_url, when set, is called by nginx
    // (HTTP POST) for each publish, which it refuses unless the answer is 2xx;
    // other kinds refuse to start with one.
    bool start(const std::string& dir, int port = 0, const std::string& on_publish_url = "",
               const std::string& listen_addr = "127.0.0.1");
    // The same, with nginx started inside network namespace `netns`.
    bool start_in_netns(const std::string& netns, const std::string& dir, int port,
                        const std::string& listen_addr, const std::string& on_publish_url = "");
    void stop();       // orderly: recordings are closed
    void kill_hard();  // SIGKILL, as a crash
    bool running();
    int port() const { return port_; }
    std::string url(const std::string& stream) const;
    int tls_port() const { return tls_port_; }
    // rtmps:// URL of the TLS front (enable_tls first).
    std::string rtmps_url(const std::string& stream) const;
    std::vector<std::string> recordings(const std::string& stream) const;
    // The server's log (nginx: its error log), then the TLS front's when it
    // has one of its own.
    std::string error_log() const;

private:
    bool launch(const std::vector<std::string>& prefix, const std::string& dir, int port,
                const std::string& on_publish_url, const std::string& listen_addr);
    bool launch_nginx(const std::vector<std::string>& prefix, const std::string& on_publish_url);
    bool launch_node_media_server(const std::vector<std::string>& prefix);
    bool launch_ffmpeg_listen(const std::vector<std::string>& prefix);
    bool launch_tls_front(const std::vector<std::string>& prefix);
    // Waits until the server (and its TLS front) listen, or the server exits.
    bool wait_listening(bool in_netns);
    RtmpServerKind kind_;
    Proc proc_;
    Proc front_;
    std::string dir_;
    std::string addr_;
    int port_ = 0;
    std::string tls_cert_, tls_key_;
    int tls_port_ = 0;
};

// A free TCP port on 127.0.0.1 (free when asked; tests use it at once).
int free_tcp_port();

struct ProbeStream {
    int index = -1;
    std::string codec_type, codec_name;
    int width = 0, height = 0;
    int sample_rate = 0, channels = 0;
};
struct ProbePacket {
    int stream_index = -1;
    long long pts_ms = 0, dts_ms = 0;
    int size = 0;
    bool key = false;
};
struct Probe {
    bool ok = false;
    std::string error;
    std::vector<ProbeStream> streams;
    std::vector<ProbePacket> packets;
    const ProbeStream* first(const std::string& codec_type) const;
    std::vector<ProbePacket> packets_of(int stream_index) const;
};
// Streams and every packet of a media file, as ffprobe sees them.
Probe probe(const std::string& path);

}  // namespace kt
