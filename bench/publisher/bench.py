#!/usr/bin/env python3
"""Publisher benchmark: the same 1080p30 H.264 + AAC content published to a
local nginx RTMP server for N seconds, first by live_streamer (fed by
rtos_sim in real time; N seconds from its code 5), then by the ffmpeg
command-line tool (-re -c copy -f flv from a file of the same streams).
Prints the CPU seconds (user+sys) of each over those N seconds, by thread
for live_streamer, and "ours" (the event loop and the monitors: the FIFO
event thread runs the host stand-in of the vendor's FIFO library); voluntary
context switches per second; peak RSS; and, traced with strace for T more
seconds, system calls per second by call and by thread and bytes per send.

Also measured in the same run, as the floor that any publisher through the
same FFmpeg libraries pays: the CPU of libavformat's FLV/RTMP output of the
same packets sent from memory with nothing else
(bench/publisher/floor_publisher), and the peak RSS of a program that only
loads the FFmpeg libraries and touches an 8 MiB buffer (the framed buffer's
size).

Then latency for L seconds: live_streamer publishing to rtmp_receiver, each
arriving video frame matched by its fingerprint with the moment it entered
the encoder FIFO (rtos_sim's --sent-log), against the ffmpeg tool reading
the same video from a pipe filled in real time (h264_feeder).

Usage: bench.py BUILD [N [T [L]]] (60, 20, 60).
Run through run.sh, which gives it a network namespace of its own."""
import bisect
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import procfs  # noqa: E402
import syscalls  # noqa: E402


# The threads of live_streamer that are ours on a camera too (the FIFO event
# thread runs the host stand-in of the vendor's FIFO library).
OURS = ("live_streamer", "session_mon", "net_monitor")


def window_start(pid):
    return {"t": time.time(), "threads": procfs.thread_cpu(pid),
            "switches": procfs.thread_status_sum(pid, "voluntary_ctxt_switches")}


def window_end(pid, w0):
    """CPU and voluntary context switches by thread since `w0`."""
    w1 = window_start(pid)
    threads = {n: c - w0["threads"].get(n, 0.0) for n, c in w1["threads"].items()}
    switches = {n: c - w0["switches"].get(n, 0) for n, c in w1["switches"].items()}
    return {"seconds": w1["t"] - w0["t"], "cpu": sum(threads.values()), "threads": threads, "switches": switches}


def print_syscalls(ls, ff, ls_w, ff_w):
    """System calls per second (by call, by thread), bytes per send and
    voluntary context switches per second of both publishers."""
    ls_rate, ff_rate = ls.per_second(), ff.per_second()
    ours = [t for t in ls.by_thread() if t in OURS]
    ours_rate = ls.per_second(thread=ours)
    print(f"system calls per published second: live_streamer {ls_rate:.0f} (ours {ours_rate:.0f}), "
          f"ffmpeg tool {ff_rate:.0f}; ratio {ls_rate / ff_rate:.2f}x (aim <= 0.5), ours {ours_rate / ff_rate:.2f}x")
    for label, tr in (("live_streamer", ls), ("ffmpeg tool", ff)):
        calls = sorted(tr.by_call().items(), key=lambda kv: -kv[1])
        print(f"  {label:14s} " + ", ".join(f"{k} {v / tr.seconds:.0f}" for k, v in calls[:9]))
    print("  live_streamer by thread: " + ", ".join(
        f"{t} {c / ls.seconds:.0f}" for t, c in sorted(ls.by_thread().items(), key=lambda kv: -kv[1])))
    ls_vcs = sum(ls_w["switches"].values()) / ls_w["seconds"]
    ours_vcs = sum(v for n, v in ls_w["switches"].items() if n in OURS) / ls_w["seconds"]
    ff_vcs = sum(ff_w["switches"].values()) / ff_w["seconds"]
    print(f"voluntary context switches per published second: live_streamer {ls_vcs:.0f} (ours {ours_vcs:.0f}), "
          f"ffmpeg tool {ff_vcs:.0f}; ratio {ls_vcs / ff_vcs:.2f}x")
    print(f"bytes per send: live_streamer {ls.bytes_per('sendto'):.0f}, ffmpeg tool {ff.bytes_per('sendto'):.0f}")
    # What the design cannot go below: one send per RTMP message, and per
    # frame one pipe byte written, one wake-up and one read; on the host the
    # stand-in of the FIFO library also receives each entry from rtos_sim.
    frames = ls.by_call(threads=["fifo_events"]).get("write", 0) / ls.seconds
    floor = 4 * frames
    print(f"floor of the design: {floor:.0f} calls per second, {floor / ff_rate:.2f}x the tool (per frame, "
          f"{frames:.0f}/s: the send of its message, a pipe write, a wake-up and a read); with the host stand-in's "
          f"receive per entry {floor + frames:.0f}/s, {(floor + frames) / ff_rate:.2f}x")
    print(f"  and one voluntary context switch per frame on each side of the pipe: {2 * frames:.0f}/s "
          f"(one of them the FIFO library's thread, woken by the encoder)")


# ---------------------------------------------------------------- latency

def read_jsonl(path):
    out = []
    try:
        with open(path) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    continue
    except OSError:
        pass
    return out


def match_latency(sent_path, arrivals_path, since_ms):
    """Milliseconds from each frame's entry into the FIFO (its sent-log line:
    the latest one with the frame's fingerprint at or before the arrival; the
    fixture loops) to the arrival of its message's last byte, for frames
    that entered at or after `since_ms`; and the count of arrivals that
    match no sent frame."""
    sent = {}
    for e in read_jsonl(sent_path):
        if e.get("digest"):
            sent.setdefault(e["digest"], []).append(e["t_ms"])
    for times in sent.values():
        times.sort()
    lat, unmatched = [], 0
    for a in read_jsonl(arrivals_path):
        t = a["t_us"] / 1000
        times = sent.get(a["digest"], [])
        i = bisect.bisect_right(times, t) - 1
        if i < 0:
            unmatched += 1
        elif times[i] >= since_ms:
            lat.append(t - times[i])
    return lat, unmatched


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))] if v else float("nan")


def latency_live_streamer(build, work, video, audio, seconds, port):
    """live_streamer publishing to rtmp_receiver for `seconds` after its
    code 5, fed by an rtos_sim of its own that logs every frame it sends."""
    sock, events, sent = f"{work}/rtos_lat.sock", f"{work}/ev_lat.jsonl", f"{work}/sent_ls.jsonl"
    arrivals = f"{work}/arrivals_ls.jsonl"
    log = open(f"{work}/latency.log", "w")
    sim = subprocess.Popen([f"{build}/sim/rtos/rtos_sim", "--socket", sock, "--events", events, "--video", video,
                            "--audio", audio, "--loop", "--sent-log", sent], stdout=log, stderr=log)
    rx = subprocess.Popen([f"{build}/bench/publisher/rtmp_receiver", str(port), arrivals], stdout=log, stderr=log)
    try:
        for _ in range(50):
            if os.path.exists(sock):
                break
            time.sleep(0.1)
        assert wait_port(port), "rtmp_receiver did not start"
        ls = subprocess.Popen([f"{build}/streamer/live_streamer", f"rtmp://127.0.0.1:{port}/live/lat", "start"],
                              env=dict(os.environ, KIVO_RTOS_SOCKET=sock), stdout=subprocess.DEVNULL, stderr=log)
        t0 = time.time()
        while time.time() - t0 < 60 and '"code":5,' not in (open(events).read() if os.path.exists(events) else ""):
            time.sleep(0.05)
        since = time.time() * 1000
        time.sleep(seconds)
        ls.send_signal(signal.SIGTERM)
        reap(ls, 30)
        rx.wait(30)
    finally:
        for p in (rx, sim):
            p.terminate()
            p.wait(5)
    video_rate = sum(1 for e in read_jsonl(sent)
                     if e.get("digest") and since <= e["t_ms"] < since + seconds * 1000) / seconds
    lat, unmatched = match_latency(sent, arrivals, since)
    return lat, unmatched, video_rate


def latency_ffmpeg(build, work, video, seconds, port, warmup=8):
    """The ffmpeg tool reading the same video from a pipe that h264_feeder
    fills in real time, publishing to rtmp_receiver; the first `warmup`
    seconds (its stream probe) are left out."""
    sent, arrivals = f"{work}/sent_ff.jsonl", f"{work}/arrivals_ff.jsonl"
    log = open(f"{work}/latency_ff.log", "w")
    rx = subprocess.Popen([f"{build}/bench/publisher/rtmp_receiver", str(port), arrivals], stdout=log, stderr=log)
    assert wait_port(port), "rtmp_receiver did not start"
    since = time.time() * 1000 + warmup * 1000
    feed = subprocess.Popen([f"{build}/bench/publisher/h264_feeder", video, "30", str(seconds + warmup), sent],
                            stdout=subprocess.PIPE, stderr=log)
    ff = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-probesize", "500000", "-analyzeduration", "1000000",
                           "-f", "h264", "-framerate", "30", "-i", "pipe:0", "-c", "copy", "-f", "flv",
                           f"rtmp://127.0.0.1:{port}/live/ff"], stdin=feed.stdout, stdout=log, stderr=log)
    feed.stdout.close()
    try:
        feed.wait(seconds + warmup + 30)
        ff.wait(30)
        rx.wait(30)
    finally:
        for p in (ff, rx):
            if p.poll() is None:
                p.kill()
                p.wait(5)
    return match_latency(sent, arrivals, since)


def print_latency(ls, ff, seconds):
    (ls_lat, ls_unmatched, video_rate), (ff_lat, ff_unmatched) = ls, ff
    audio_rate = 48000 / 1024
    hold = 10 * 1000 / (video_rate + audio_rate) if video_rate else float("nan")
    frame = 1000 / 30
    print(f"latency, a frame's entry into the encoder FIFO -> its last byte at the server's socket, {seconds} s:")
    print(f"  live_streamer : p50 {pct(ls_lat, 50):6.1f} ms  p99 {pct(ls_lat, 99):6.1f} ms  "
          f"max {max(ls_lat, default=float('nan')):6.1f} ms  ({len(ls_lat)} frames, {ls_unmatched} unmatched)")
    print(f"  the reorder queue lets a packet out when ten more have come: by design it holds each one "
          f"{hold:.0f} ms on average ({video_rate:.1f} video + {audio_rate:.1f} audio packets per second)")
    print(f"  live_streamer above that hold: p50 {pct(ls_lat, 50) - hold:6.1f} ms  p99 {pct(ls_lat, 99) - hold:6.1f} ms"
          f"  (aim: p99 within one frame interval, {frame:.0f} ms, so p99 <= {hold + frame:.0f} ms)")
    print(f"  ffmpeg tool   : p50 {pct(ff_lat, 50):6.1f} ms  p99 {pct(ff_lat, 99):6.1f} ms  "
          f"max {max(ff_lat, default=float('nan')):6.1f} ms  ({len(ff_lat)} frames, {ff_unmatched} unmatched)")
    print(f"  (the tool reads the same video, without audio, from a pipe filled in real time; its raw H.264 input")
    print(f"   knows a frame has ended only when the next one starts, {frame:.0f} ms later, and it has no")
    print(f"   reorder queue: a peer for what the path costs beyond the queue, not for the queue itself)")


def wait_port(port, timeout=5.0):
    end = time.time() + timeout
    while time.time() < end:
        out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout
        if out.strip():
            return True
        time.sleep(0.1)
    return False


def reap(proc, timeout):
    """Waits for `proc` with wait4; returns (cpu seconds, peak RSS in KiB, status)."""
    end = time.time() + timeout
    while True:
        pid, status, ru = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = status
            return ru.ru_utime + ru.ru_stime, ru.ru_maxrss, status
        if time.time() > end:
            proc.kill()
            timeout = 5
            end = time.time() + timeout
        time.sleep(0.05)


def rss_parts(pid):
    """RssAnon, RssFile and RssShmem of a running process, in KiB."""
    return procfs.status_kib(pid, ("RssAnon", "RssFile", "RssShmem"))


def cpu_so_far(pid):
    """User+system CPU seconds of a running process (all its threads)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def fmt_parts(parts):
    return "  ".join(f"{k[3:].lower()} {v / 1024:.1f}" for k, v in parts.items()) + " MiB"


def flv_size(recdir, stream):
    return sum(os.path.getsize(os.path.join(recdir, f)) for f in os.listdir(recdir) if f.startswith(stream))


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    trace_seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    latency_seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    video = f"{build}/fixtures/video_1920x1080_30.h264"
    audio = f"{build}/fixtures/audio_48k_stereo.aac"
    work = tempfile.mkdtemp(prefix="kivo_bench_")
    port = 1935
    procs = []
    try:
        os.makedirs(f"{work}/rec")
        with open(f"{work}/nginx.conf", "w") as f:
            f.write(f"""load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off; master_process off; worker_processes 1;
pid {work}/nginx.pid; error_log {work}/error.log info;
events {{ worker_connections 64; }}
rtmp {{ server {{ listen 127.0.0.1:{port}; chunk_size 4096;
  application live {{ live on; record all; record_path {work}/rec; record_unique on; }} }} }}
""")
        log = open(f"{work}/peers.log", "w")
        procs.append(subprocess.Popen(["nginx", "-p", work, "-e", f"{work}/error.log", "-c", f"{work}/nginx.conf"],
                                      stdout=log, stderr=log))
        assert wait_port(port), "nginx did not start"
        procs.append(subprocess.Popen([f"{build}/sim/camera_ctl/camera_ctl_sim"], stdout=log, stderr=log))
        assert wait_port(7878), "camera_ctl_sim did not start"
        sock = f"{work}/rtos.sock"
        env = dict(os.environ, KIVO_RTOS_SOCKET=sock)
        procs.append(subprocess.Popen([f"{build}/sim/rtos/rtos_sim", "--socket", sock, "--events", f"{work}/ev.jsonl",
                                       "--video", video, "--audio", audio, "--loop"], stdout=log, stderr=log))
        for _ in range(50):
            if os.path.exists(sock):
                break
            time.sleep(0.1)

        # The same streams in a file for the ffmpeg tool (made before timing).
        # The tool publishes for the CPU window and the strace window: the
        # fixtures (60 s) repeated end to end as long as needed (a raw H.264
        # and an ADTS stream go on across the joint; rtos_sim loops them too).
        src = f"{work}/source.mkv"
        span = seconds + trace_seconds + 8
        # (Copied in pieces: a process started later from this one would
        # otherwise count this one's size in its peak RSS, which exec keeps.)
        for name, path in (("video.h264", video), ("audio.aac", audio)):
            with open(f"{work}/{name}", "wb") as out:
                for _ in range(span // 55 + 1):
                    with open(path, "rb") as f:
                        shutil.copyfileobj(f, out)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "30", "-i", f"{work}/video.h264",
                        "-i", f"{work}/audio.aac", "-c", "copy", "-t", str(span), src], check=True)
        # The floor program reads the same packets from FLV: the lean FFmpeg
        # it links has the flv demuxer only (the ffmpeg tool is Debian's).
        floor_src = f"{work}/source.flv"
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-c", "copy", "-t", "12", floor_src],
                       check=True)

        os.makedirs("/tmp/SD0", exist_ok=True)
        t0 = time.time()
        ls = subprocess.Popen([f"{build}/streamer/live_streamer", f"rtmp://127.0.0.1:{port}/live/ls", "start"],
                              env=env, stdout=subprocess.DEVNULL, stderr=open(f"{work}/live_streamer.err", "w"))
        # Both publish for the same time: live_streamer's clock starts with
        # code 5 (output open, header written), after its camera start-up.
        events = f"{work}/ev.jsonl"
        while time.time() - t0 < 60 and '"code":5,' not in (open(events).read() if os.path.exists(events) else ""):
            time.sleep(0.05)
        startup = time.time() - t0
        startup_cpu = cpu_so_far(ls.pid)
        ls_w0 = window_start(ls.pid)
        time.sleep(seconds)
        ls_w = window_end(ls.pid, ls_w0)
        ls_parts = rss_parts(ls.pid)
        ls_threads = procfs.thread_cpu(ls.pid)
        ls_libs = procfs.mapped_libraries(ls.pid)
        ls_trace = syscalls.trace(ls.pid, trace_seconds)
        ls_hwm = procfs.status_kib(ls.pid, ("VmHWM",)).get("VmHWM", 0)
        ls.send_signal(signal.SIGTERM)
        ls_total_cpu, ls_rss, ls_status = reap(ls, 30)

        ff = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", src, "-c", "copy",
                               "-t", str(seconds + trace_seconds + 3), "-f", "flv", f"rtmp://127.0.0.1:{port}/live/ff"],
                              stdout=subprocess.DEVNULL, stderr=open(f"{work}/ffmpeg.err", "w"))
        ff_w0 = window_start(ff.pid)
        time.sleep(seconds)
        ff_w = window_end(ff.pid, ff_w0)
        ff_parts = rss_parts(ff.pid)
        ff_libs = procfs.mapped_libraries(ff.pid)
        ff_trace = syscalls.trace(ff.pid, trace_seconds)
        ff_hwm = procfs.status_kib(ff.pid, ("VmHWM",)).get("VmHWM", 0)
        ff_total_cpu, ff_rss, ff_status = reap(ff, trace_seconds + 60)

        # The floor, measured the same way: libavformat's FLV/RTMP output of the
        # same packets from memory (nothing read, no camera side), and the
        # resident size of the FFmpeg libraries plus the 8 MiB framed buffer.
        floor = f"{build}/bench/publisher/floor_publisher"
        fl = subprocess.run([floor, "publish", f"rtmp://127.0.0.1:{port}/live/floor", str(seconds), floor_src, "1920x1080"],
                            capture_output=True, text=True, timeout=seconds + 60)
        fl_cpu = float(fl.stdout.split("publish_cpu_s")[1].split()[0]) if "publish_cpu_s" in fl.stdout else float("nan")
        if fl.returncode != 0:
            print(f"floor_publisher publish failed ({fl.returncode}): {fl.stderr.strip()}")
        fr = subprocess.run([floor, "load"], capture_output=True, text=True, timeout=30)
        fl_rss = int(fr.stdout.split("peak_rss_kib")[1].split()[0]) if "peak_rss_kib" in fr.stdout else float("nan")

        ls_bytes, ff_bytes = flv_size(f"{work}/rec", "ls"), flv_size(f"{work}/rec", "ff")
        ls_cpu, ff_cpu = ls_w["cpu"], ff_w["cpu"]
        print(f"publish time per run: {seconds} s, 1080p30 H.264 ~4 Mbit/s + AAC 48 kHz stereo; "
              f"then {trace_seconds} s under strace for the system calls")
        print(f"live_streamer start-up before publishing (camera session, first IDR frame): {startup:.1f} s "
              f"using {startup_cpu:.2f} s of CPU (not in the CPU figures below)")
        print(f"live_streamer : cpu {ls_cpu:7.2f} s  peak RSS {ls_rss / 1024:7.1f} MiB  "
              f"received {ls_bytes / 1e6:6.1f} MB  exit {os.waitstatus_to_exitcode(ls_status)}")
        print(f"ffmpeg tool   : cpu {ff_cpu:7.2f} s  peak RSS {ff_rss / 1024:7.1f} MiB  "
              f"received {ff_bytes / 1e6:6.1f} MB  exit {os.waitstatus_to_exitcode(ff_status)}")
        print(f"resident near the end, live_streamer: {fmt_parts(ls_parts)}; ffmpeg tool: {fmt_parts(ff_parts)}")
        print(f"peak RSS before the stop (VmHWM): live_streamer {ls_hwm / 1024:.1f} MiB, "
              f"ffmpeg tool {ff_hwm / 1024:.1f} MiB")
        print(f"shared libraries mapped: live_streamer {len(ls_libs)}, ffmpeg tool {len(ff_libs)}")
        names = {"live_streamer": "event loop (main)", "fifo_events": "FIFO event thread",
                 "session_mon": "session monitor", "net_monitor": "network monitor", "ipc_reader": "IPC reader (host)"}
        print(f"live_streamer by thread over the {seconds} s of publishing "
              f"(CPU, voluntary context switches per second):")
        for name, cpu in sorted(ls_w["threads"].items(), key=lambda kv: -kv[1]):
            print(f"  {names.get(name, name):24s} {cpu:6.2f} s  {100 * cpu / ls_cpu if ls_cpu else 0:5.1f} %  "
                  f"{ls_w['switches'].get(name, 0) / ls_w['seconds']:7.1f} /s")
        ours_cpu = sum(c for n, c in ls_w["threads"].items() if n in OURS)
        print(f"ratio live_streamer/ffmpeg: cpu {ls_cpu / ff_cpu:.2f}x (aim <= 1.0)  "
              f"ours {ours_cpu:.2f} s {ours_cpu / ff_cpu:.2f}x (aim <= 0.5)  "
              f"peak RSS {ls_rss / ff_rss:.2f}x (aim <= 0.4)")
        print("  (ours: the event loop and the monitors; the FIFO event thread runs the host stand-in of the FIFO")
        print("   library, whose work the vendor's library does on a camera, and our frame callback)")
        print(f"floor, FLV/RTMP output of the same packets alone: cpu {fl_cpu:.2f} s ({fl_cpu / ff_cpu:.2f}x ffmpeg); "
              f"FFmpeg libraries + 8 MiB framed buffer alone: peak RSS {fl_rss / 1024:.1f} MiB ({fl_rss / ff_rss:.2f}x ffmpeg)")
        print(f"live_streamer above the floor: cpu +{ls_cpu - fl_cpu:.2f} s, peak RSS +{(ls_rss - fl_rss) / 1024:.1f} MiB")
        print_syscalls(ls_trace, ff_trace, ls_w, ff_w)
        if latency_seconds > 0:
            print_latency(latency_live_streamer(build, work, video, audio, latency_seconds, 1936),
                          latency_ffmpeg(build, work, video, latency_seconds, 1937), latency_seconds)
        print(f"work directory: {work}")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    main()
