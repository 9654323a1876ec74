// The first step of every program: what they hold (HMAC keys, the OAuth
// client secret and tokens, stream keys, Wi-Fi passwords) is never written
// to disk in a core dump, and descriptors inherited from the parent do not
// travel on to the commands the programs run.
#pragma once

// Makes the process non-dumpable (also closing it to ptrace and /proc/PID/mem
// of other processes of the same user), sets RLIMIT_CORE to 0 and marks every
// descriptor above standard error close-on-exec. Returns 0, or -1 when a step
// failed (the others are still done).
int process_guard_init(void);
