// Event notifier over the simulator socket. Each Send carries the whole
// 512-byte parameter block and the length the caller gave, and waits for the
// simulator's acknowledgement so events arrive in the order they were sent.
#include "kivo_event_notify.h"

#include <mutex>
#include <unistd.h>

#include "sim_wire.h"

namespace {
struct notifier_state {
    std::mutex mu;
    int fd = -1;
};
notifier_state g_notifier;
}  // namespace

extern "C" int KivoEventNotify_Init(void) {
    std::lock_guard<std::mutex> lk(g_notifier.mu);
    if (g_notifier.fd >= 0) return 0;
    int fd = simwire::connect_hello("event_notifier");
    if (fd < 0) return -1;
    g_notifier.fd = fd;
    return 0;
}

extern "C" int KivoEventNotify_Send(uint32_t event_id, void* param, uint32_t len) {
    std::lock_guard<std::mutex> lk(g_notifier.mu);
    if (g_notifier.fd < 0 || param == nullptr || len > simwire::kEventBlockSize) return -1;
    std::vector<uint8_t> body;
    simwire::put_u32(body, event_id);
    simwire::put_u32(body, len);
    simwire::put_bytes(body, param, simwire::kEventBlockSize);
    simwire::Message reply;
    if (!simwire::send_msg(g_notifier.fd, simwire::MSG_EVENT_SEND, body) ||
        !simwire::recv_msg(g_notifier.fd, reply) || reply.type != simwire::MSG_RESULT) {
        close(g_notifier.fd);
        g_notifier.fd = -1;
        return -1;
    }
    return static_cast<int32_t>(simwire::get_u32(reply.body, 0));
}

extern "C" int KivoEventNotify_Release(void) {
    std::lock_guard<std::mutex> lk(g_notifier.mu);
    if (g_notifier.fd >= 0) close(g_notifier.fd);
    g_notifier.fd = -1;
    return 0;
}
