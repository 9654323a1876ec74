// Messages of the RPC library between its host stand-in and rtos_sim, in the
// RPC range of sim_wire. Bodies are little-endian words, then bytes.
#pragma once

#include <cstdint>

#include "sim_wire.h"

namespace ipcwire {

enum : uint32_t {
    // client -> sim: u32 prog, u32 vers. MSG_RESULT 0 when the program exists.
    MSG_CLNT_OPEN = simwire::MSG_IPC_BASE + 0x00,
    // client -> sim: u32 prog, u32 vers, u32 proc, u32 out_len, input bytes.
    // MSG_RESULT: error number (0 ok), then at most out_len output bytes.
    MSG_CLNT_CALL = simwire::MSG_IPC_BASE + 0x01,
    // service -> sim: u32 prog, u32 vers, u32 procedure count, name. MSG_RESULT.
    MSG_SVC_REGISTER = simwire::MSG_IPC_BASE + 0x10,
    // service -> sim: u32 prog, u32 vers. No answer; the connection then closes.
    MSG_SVC_UNREGISTER = simwire::MSG_IPC_BASE + 0x11,
    // sim -> service: u32 call id, u32 proc, input bytes.
    MSG_SVC_CALL = simwire::MSG_IPC_BASE + 0x12,
    // service -> sim: u32 call id, i32 handler result, i32 status, i32 mode,
    // then the reply data.
    MSG_SVC_REPLY = simwire::MSG_IPC_BASE + 0x13,
};

// Largest input or output of one call.
constexpr uint32_t kMaxData = 1u << 20;

}  // namespace ipcwire
