// An RTMP ingest server behind real TLS (OpenSSL) that asks a publisher to
// authenticate, as servers with "authmod=adobe" do: it answers a connect
// without credentials with the challenge (salt, opaque), which makes the
// client open a new connection and send its response there. Each connection
// can present another certificate, so a test can see what a client does when
// the server it reconnects to is not the one it verified.
//
// It answers just enough of RTMP for a publisher to reach the publishing
// state (connect, createStream, publish) and records, per connection, the
// TLS outcome, the commands and every byte the client sent after the TLS
// handshake.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt {

class RtmpAuthPeer {
public:
    struct Identity {
        std::string name;  // for the record
        std::string cert;  // PEM file
        std::string key;   // PEM file
    };
    struct Connection {
        std::string identity;               // name of the certificate presented
        bool tls_ok = false;                // the TLS handshake completed
        std::vector<std::string> commands;  // "name(first string argument)", "connect(app)"
        bool challenged = false;            // got the authentication challenge
        bool authenticated = false;         // sent the right response for user and password
        std::string received;               // bytes sent by the client after TLS (the first 256 KiB)
        bool closed = false;                // the connection has ended
    };

    // The publisher must authenticate as `user` with `password`.
    RtmpAuthPeer(std::string user, std::string password);
    ~RtmpAuthPeer();
    RtmpAuthPeer(const RtmpAuthPeer&) = delete;
    RtmpAuthPeer& operator=(const RtmpAuthPeer&) = delete;

    // Listens on 127.0.0.1:port (0 picks a free one) of the calling thread's
    // network namespace; connection k presents identities[k % size].
    bool start(const std::vector<Identity>& identities, int port = 0, std::string* err = nullptr);
    void stop();
    int port() const { return port_; }
    // "rtmps://USER:PASSWORD@127.0.0.1:PORT/live/KEY"
    std::string url(const std::string& key) const;
    // A copy of the record, in the order the connections were accepted.
    std::vector<Connection> connections() const;

private:
    struct Impl;  // one TLS context per identity
    void accept_loop();
    void serve(size_t index, int fd);

    std::string user_, password_;
    std::unique_ptr<Impl> impl_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<Connection> conns_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
};

}  // namespace kt
