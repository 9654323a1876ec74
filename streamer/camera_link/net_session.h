// Control session with the camera control server (JSON over TCP 127.0.0.1:7878):
// token, camera clock, streaming state, vf status wait, and a monitor thread
// that drains the server's notifications while the stream runs.
#pragma once

#include <sys/types.h>

// Every send/receive uses a zeroed buffer of this size; a receive reads at
// most one byte less, so a reply is always followed by a zero byte.
constexpr int NET_SESSION_BUF_SIZE = 4097;
constexpr int NET_SESSION_PORT = 7878;

// Connects and runs the start-up exchange (257, 3, 2, 259, then 2050 every
// 2 s until vf status 5). 0 when the camera is ready, -1 on a failure before.
int net_session_start(void);
// Starts the thread that drains the socket once a second (0 also when running).
int net_session_monitor_init(void);
// One receive on the session socket: byte count or -1.
int net_session_wait_vf(void);
int net_session_monitor_exit(void);
// Sends 258 when a session is held, then closes; always 0.
int net_session_close(void);

// Wire helpers, exposed for tests.
// Writes `text` in one write: its length, or -1 on a short or failed write.
ssize_t ipc_send_cmd(int sock, const char* text);
// One read of at most NET_SESSION_BUF_SIZE-1 bytes into the zeroed `buffer`.
ssize_t ipc_recv_cmd(int sock, char* buffer);
// Reads the digits after the first "param": 0 and the value, or -1 and 0.
// Writes a zero byte into `reply` behind the digit run.
int ipc_get_param(char* reply, int* value);
