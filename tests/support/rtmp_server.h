// A real RTMP ingest server for end-to-end tests (nginx with its RTMP module,
// from Debian), and ffprobe of what it recorded.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace kt {

// nginx on loopback (or an address inside a network namespace), config in a
// directory of the test's, application "live". Every publish is recorded to
// <dir>/rec/<stream>-<unix time>.flv; recordings() lists them in order.
class RtmpServer {
public:
    RtmpServer() = default;
    ~RtmpServer();
    RtmpServer(const RtmpServer&) = delete;
    RtmpServer& operator=(const RtmpServer&) = delete;

    // A TLS front for every later start: nginx's stream module terminates
    // TLS with this certificate and key on `tls_port` (0 picks a free one,
    // kept across restarts) and passes the bytes on to the RTMP port.
    void enable_tls(const std::string& cert, const std::string& key, int tls_port = 0);
    // port 0 picks a free port. on_publish_url, when set, is called by nginx
    // (HTTP POST) for each publish, which it refuses unless the answer is 2xx.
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
    std::string error_log() const { return read_file(dir_ + "/error.log"); }

private:
    bool launch(const std::vector<std::string>& prefix, const std::string& dir, int port,
                const std::string& on_publish_url, const std::string& listen_addr);
    Proc proc_;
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
