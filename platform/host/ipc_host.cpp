// RPC library over the simulator socket. A client handle is one connection;
// a registered service is another, served by a thread of its own that calls
// the service's procedures when rtos_sim forwards a call from the RTOS side.
#include "kivo_ipc.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "ipc_wire.h"
#include "sim_wire.h"

struct kivoipc_client {
    int fd = -1;
    uint32_t prog = 0;
    uint32_t vers = 0;
    std::mutex mu;  // one call at a time on the connection
};

namespace {

struct service {
    int fd = -1;
    std::mutex send_mu;
    kivoipc_svc_prog_desc_t* desc = nullptr;
    std::thread reader;
};

struct ipc_state {
    std::mutex mu;
    std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<service>> services;
};
// Never destroyed: a service thread may still run while the process exits.
ipc_state& state() {
    static ipc_state* s = new ipc_state;
    return *s;
}

// Waits for readable data; timeout_ms < 0 waits for ever.
bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool request(int fd, uint32_t type, const std::vector<uint8_t>& body, simwire::Message& reply,
             int timeout_ms = -1) {
    return simwire::send_msg(fd, type, body) && wait_readable(fd, timeout_ms) &&
           simwire::recv_msg(fd, reply) && reply.type == simwire::MSG_RESULT &&
           reply.body.size() >= 4;
}

void serve_calls(service* svc) {
    simwire::Message m;
    while (simwire::recv_msg(svc->fd, m)) {
        if (m.type != ipcwire::MSG_SVC_CALL || m.body.size() < 8) continue;
        uint32_t call_id = simwire::get_u32(m.body, 0);
        uint32_t proc = simwire::get_u32(m.body, 4);
        // The input is zero-padded, so a procedure reading a few words or a
        // string from a short input stays inside the buffer.
        std::vector<uint8_t> input(m.body.begin() + 8, m.body.end());
        input.resize(input.size() + 64, 0);
        std::vector<uint8_t> reply_buf(KIVOIPC_SVC_REPLY_MAX, 0);
        kivoipc_svc_reply_t reply{0, reply_buf.data(), 0, 0};
        int ret = -1;
        if (proc >= 1 && static_cast<int>(proc) <= svc->desc->num_procs &&
            svc->desc->procs[proc - 1].proc) {
            ret = svc->desc->procs[proc - 1].proc(input.data(), &reply);
        } else {
            reply.status = -1;
        }
        int len = reply.length;
        if (len < 0 || len > KIVOIPC_SVC_REPLY_MAX) len = 0;
        std::vector<uint8_t> body;
        simwire::put_u32(body, call_id);
        simwire::put_u32(body, static_cast<uint32_t>(ret));
        simwire::put_u32(body, static_cast<uint32_t>(reply.status));
        simwire::put_u32(body, static_cast<uint32_t>(reply.mode));
        simwire::put_bytes(body, reply_buf.data(), static_cast<size_t>(len));
        std::lock_guard<std::mutex> lk(svc->send_mu);
        if (!simwire::send_msg(svc->fd, ipcwire::MSG_SVC_REPLY, body)) break;
    }
}

}  // namespace

extern "C" KIVOIPC_CLIENT kivoipc_clnt_create(int host, uint32_t prog, uint32_t vers) {
    if (host != 1) return nullptr;  // the RTOS is the only remote side
    int fd = simwire::connect_hello("kivoipc_client");
    if (fd < 0) return nullptr;
    std::vector<uint8_t> body;
    simwire::put_u32(body, prog);
    simwire::put_u32(body, vers);
    simwire::Message reply;
    if (!request(fd, ipcwire::MSG_CLNT_OPEN, body, reply) || simwire::get_u32(reply.body, 0) != 0) {
        close(fd);
        return nullptr;
    }
    auto* c = new kivoipc_client;
    c->fd = fd;
    c->prog = prog;
    c->vers = vers;
    return c;
}

extern "C" int kivoipc_clnt_call(KIVOIPC_CLIENT clnt, uint32_t proc, void* in, int in_len,
                                 void* out, int out_len, int timeout) {
    if (!clnt || in_len < 0 || out_len < 0 || (in_len > 0 && !in) || (out_len > 0 && !out) ||
        static_cast<uint32_t>(in_len) > ipcwire::kMaxData ||
        static_cast<uint32_t>(out_len) > ipcwire::kMaxData)
        return KIVOIPC_ERR_ARG;
    std::lock_guard<std::mutex> lk(clnt->mu);
    if (clnt->fd < 0) return KIVOIPC_ERR_IO;
    std::vector<uint8_t> body;
    simwire::put_u32(body, clnt->prog);
    simwire::put_u32(body, clnt->vers);
    simwire::put_u32(body, proc);
    simwire::put_u32(body, static_cast<uint32_t>(out_len));
    if (in_len > 0) simwire::put_bytes(body, in, static_cast<size_t>(in_len));
    if (!simwire::send_msg(clnt->fd, ipcwire::MSG_CLNT_CALL, body)) return KIVOIPC_ERR_IO;
    if (!wait_readable(clnt->fd, timeout)) {
        // A late answer would be taken for the next call's: drop the connection.
        close(clnt->fd);
        clnt->fd = -1;
        return KIVOIPC_ERR_TIMEOUT;
    }
    simwire::Message reply;
    if (!simwire::recv_msg(clnt->fd, reply) || reply.type != simwire::MSG_RESULT ||
        reply.body.size() < 4) {
        close(clnt->fd);
        clnt->fd = -1;
        return KIVOIPC_ERR_IO;
    }
    int err = static_cast<int32_t>(simwire::get_u32(reply.body, 0));
    if (err != 0) return err;
    size_t got = reply.body.size() - 4;
    size_t n = got < static_cast<size_t>(out_len) ? got : static_cast<size_t>(out_len);
    if (n > 0) std::memcpy(out, reply.body.data() + 4, n);
    if (n < static_cast<size_t>(out_len)) std::memset(static_cast<uint8_t*>(out) + n, 0, out_len - n);
    return 0;
}

extern "C" int kivoipc_clnt_destroy(KIVOIPC_CLIENT clnt) {
    if (!clnt) return -1;
    if (clnt->fd >= 0) close(clnt->fd);
    delete clnt;
    return 0;
}

extern "C" int kivoipc_svc_register(uint32_t prog, uint32_t vers, const char* name,
                                    kivoipc_svc_prog_desc_t* desc, int flag) {
    if (!name || !desc || desc->num_procs < 0 || (desc->num_procs > 0 && !desc->procs)) return -1;
    std::lock_guard<std::mutex> lk(state().mu);
    auto key = std::make_pair(prog, vers);
    if (state().services.count(key)) return -1;
    int fd = simwire::connect_hello("kivoipc_svc");
    if (fd < 0) return -1;
    std::vector<uint8_t> body;
    simwire::put_u32(body, prog);
    simwire::put_u32(body, vers);
    simwire::put_u32(body, static_cast<uint32_t>(desc->num_procs));
    simwire::put_bytes(body, name, std::strlen(name));
    simwire::Message reply;
    if (!request(fd, ipcwire::MSG_SVC_REGISTER, body, reply) ||
        simwire::get_u32(reply.body, 0) != 0) {
        close(fd);
        return -1;
    }
    auto svc = std::make_unique<service>();
    svc->fd = fd;
    svc->desc = desc;
    svc->reader = std::thread(serve_calls, svc.get());
    pthread_setname_np(svc->reader.native_handle(), "ipc_reader");
    state().services[key] = std::move(svc);
    return 0;
}

extern "C" int kivoipc_svc_unregister(uint32_t prog, uint32_t vers) {
    std::unique_ptr<service> svc;
    {
        std::lock_guard<std::mutex> lk(state().mu);
        auto it = state().services.find(std::make_pair(prog, vers));
        if (it == state().services.end()) return -1;
        svc = std::move(it->second);
        state().services.erase(it);
    }
    std::vector<uint8_t> body;
    simwire::put_u32(body, prog);
    simwire::put_u32(body, vers);
    {
        std::lock_guard<std::mutex> lk(svc->send_mu);
        simwire::send_msg(svc->fd, ipcwire::MSG_SVC_UNREGISTER, body);
    }
    shutdown(svc->fd, SHUT_RDWR);  // ends the reader's recv
    if (svc->reader.get_id() == std::this_thread::get_id()) {
        // Withdrawn from inside one of its own procedures: the reader still
        // sends this call's reply and then ends on the shut-down socket, so
        // it keeps its record and descriptor.
        svc->reader.detach();
        svc.release();
        return 0;
    }
    if (svc->reader.joinable()) svc->reader.join();
    close(svc->fd);
    return 0;
}
