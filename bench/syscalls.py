"""System calls of a running process over a time window, counted with
strace (every thread, followed by -f): by thread and by call, and the
results of each call, so a benchmark can print calls per second and bytes
per send without depending on the machine's speed. strace slows the traced
process: take CPU figures outside the window."""
import os
import re
import signal
import subprocess
import tempfile
import time

import procfs

_CALL = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>(.*)|(\w+)\((.*))$")
_RESULT = re.compile(r"\)\s+=\s+(-?\d+)")


class Trace:
    def __init__(self):
        self.calls = {}     # (thread name, call) -> count
        self.results = {}   # call -> list of integer results
        self.seconds = 0.0

    def per_second(self, thread=None, call=None):
        n = sum(c for (t, k), c in self.calls.items()
                if (thread is None or t in thread) and (call is None or k == call))
        return n / self.seconds if self.seconds else 0.0

    def by_call(self, threads=None):
        out = {}
        for (t, k), c in self.calls.items():
            if threads is None or t in threads:
                out[k] = out.get(k, 0) + c
        return out

    def by_thread(self):
        out = {}
        for (t, _), c in self.calls.items():
            out[t] = out.get(t, 0) + c
        return out

    def bytes_per(self, call):
        sent = [r for r in self.results.get(call, []) if r > 0]
        calls = self.by_call().get(call, 0)
        return sum(sent) / calls if calls else 0.0


def trace(pid, seconds):
    """Attaches strace to every thread of `pid` for `seconds`; a Trace."""
    names = procfs.thread_names(pid)
    fd, path = tempfile.mkstemp(prefix="kivo_strace_")
    os.close(fd)
    t0 = time.time()
    st = subprocess.Popen(["strace", "-f", "-qq", "-s", "0", "-e", "signal=none", "-o", path, "-p", str(pid)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    # A thread started meanwhile has a name only now.
    names.update({t: n for t, n in procfs.thread_names(pid).items() if t not in names})
    st.send_signal(signal.SIGINT)
    t1 = time.time()
    st.wait(30)
    out = Trace()
    out.seconds = t1 - t0
    with open(path) as f:
        for line in f:
            m = _CALL.match(line)
            if not m:
                continue
            tid = int(m.group(1))
            thread = names.get(tid, str(tid))
            if m.group(4):  # a call: counted where it starts
                call, rest = m.group(4), m.group(5)
                key = (thread, call)
                out.calls[key] = out.calls.get(key, 0) + 1
                if "<unfinished ...>" in rest:
                    continue
            else:
                call, rest = m.group(2), m.group(3)
            r = _RESULT.search(rest)
            if r:
                out.results.setdefault(call, []).append(int(r.group(1)))
    os.unlink(path)
    return out
