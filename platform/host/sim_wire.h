// Message framing between the host stand-ins of the SoC libraries and rtos_sim.
// A message is an 8-byte header (type, body length, both u32 little-endian)
// followed by the body; a file descriptor may ride along with the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simwire {

// Message types. Each library owns a range so modules never collide.
enum : uint32_t {
    MSG_HELLO = 0x0001,      // body: u32 pid, then the client name
    MSG_CTL = 0x0002,        // body: arguments separated by '\0'
    MSG_CTL_REPLY = 0x0003,  // body: i32 exit status, then text to print
    MSG_RESULT = 0x0004,     // body: i32 result, then optional payload

    MSG_EVENT_SEND = 0x0100,  // body: u32 event id, u32 length, 512-byte block

    MSG_NETFIFO_BASE = 0x0200,  // 0x0200..0x02FF: network FIFO library
    MSG_IPC_BASE = 0x0300,      // 0x0300..0x03FF: RPC library
};

constexpr size_t kMaxBody = 16u << 20;
constexpr size_t kEventBlockSize = 512;  // the SoC's event parameter block

struct Message {
    uint32_t type = 0;
    std::vector<uint8_t> body;
    int fd = -1;  // descriptor received with the message, owned by the receiver
};

// Socket path: env KIVO_RTOS_SOCKET, else /tmp/kivo_rtos.sock.
std::string socket_path();

// Connects to the simulator; -1 when nothing listens there.
int connect_to(const std::string& path);
// Connects to the simulator at socket_path() and introduces this process
// (pid and `name`); -1 on failure.
int connect_hello(const char* name);

// Whole message or failure; never a partial header on success.
bool send_msg(int fd, uint32_t type, const void* body, size_t len, int pass_fd = -1);
bool send_msg(int fd, uint32_t type, const std::vector<uint8_t>& body, int pass_fd = -1);
// False on end of stream, error or an oversized body.
bool recv_msg(int fd, Message& out);

// Little-endian helpers for building and reading bodies.
void put_u32(std::vector<uint8_t>& b, uint32_t v);
void put_u64(std::vector<uint8_t>& b, uint64_t v);
void put_bytes(std::vector<uint8_t>& b, const void* p, size_t n);
uint32_t get_u32(const std::vector<uint8_t>& b, size_t off);  // 0 past the end
uint64_t get_u64(const std::vector<uint8_t>& b, size_t off);

}  // namespace simwire
