#!/usr/bin/env python3
"""Publisher benchmark: the same 1080p30 H.264 + AAC content published to a
local nginx RTMP server for N seconds, first by live_streamer (fed by
rtos_sim in real time; N seconds from its code 5), then by the ffmpeg command-line tool (-re -c copy -f
flv from a file of the same streams). Prints CPU seconds (user+sys, from
wait4 of each publisher) and peak RSS of each, and the ratios.

Also measured in the same run, as the floor that any publisher through the
same FFmpeg libraries pays: the CPU of libavformat's FLV/RTMP output of the
same packets sent from memory with nothing else
(bench/publisher/floor_publisher), and the peak RSS of a program that only
loads the FFmpeg libraries and touches an 8 MiB buffer (the framed buffer's
size). live_streamer's CPU is split by thread (event loop, FIFO event
thread, monitors), read from /proc just before it is stopped.

Run through run.sh, which gives it a network namespace of its own."""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import procfs  # noqa: E402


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
        src = f"{work}/source.mkv"
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "30", "-i", video, "-i", audio,
                        "-c", "copy", "-t", str(seconds + 5), src], check=True)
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
        time.sleep(seconds)
        ls_parts = rss_parts(ls.pid)
        ls_threads = procfs.thread_cpu(ls.pid)
        ls_libs = procfs.mapped_libraries(ls.pid)
        ls.send_signal(signal.SIGTERM)
        ls_cpu, ls_rss, ls_status = reap(ls, 30)

        ff = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", src, "-c", "copy", "-t", str(seconds),
                               "-f", "flv", f"rtmp://127.0.0.1:{port}/live/ff"],
                              stdout=subprocess.DEVNULL, stderr=open(f"{work}/ffmpeg.err", "w"))
        time.sleep(max(seconds - 2, 1))
        ff_parts = rss_parts(ff.pid)
        ff_libs = procfs.mapped_libraries(ff.pid)
        ff_cpu, ff_rss, ff_status = reap(ff, seconds + 30)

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
        print(f"publish time per run: {seconds} s, 1080p30 H.264 ~4 Mbit/s + AAC 48 kHz stereo")
        print(f"live_streamer start-up before publishing (camera session, first IDR frame): {startup:.1f} s "
              f"using {startup_cpu:.2f} s of CPU (its CPU and RSS below include it)")
        print(f"live_streamer : cpu {ls_cpu:7.2f} s  peak RSS {ls_rss / 1024:7.1f} MiB  "
              f"received {ls_bytes / 1e6:6.1f} MB  exit {os.waitstatus_to_exitcode(ls_status)}")
        print(f"ffmpeg tool   : cpu {ff_cpu:7.2f} s  peak RSS {ff_rss / 1024:7.1f} MiB  "
              f"received {ff_bytes / 1e6:6.1f} MB  exit {os.waitstatus_to_exitcode(ff_status)}")
        print(f"resident near the end, live_streamer: {fmt_parts(ls_parts)}; ffmpeg tool: {fmt_parts(ff_parts)}")
        print(f"shared libraries mapped: live_streamer {len(ls_libs)}, ffmpeg tool {len(ff_libs)}")
        names = {"live_streamer": "event loop (main)", "fifo_events": "FIFO event thread",
                 "session_mon": "session monitor", "net_monitor": "network monitor", "ipc_reader": "IPC reader (host)"}
        total = sum(ls_threads.values())
        print(f"live_streamer CPU by thread, sampled {seconds} s into publishing (total {total:.2f} s):")
        for name, cpu in sorted(ls_threads.items(), key=lambda kv: -kv[1]):
            print(f"  {names.get(name, name):24s} {cpu:6.2f} s  {100 * cpu / total if total else 0:5.1f} %")
        print(f"ratio live_streamer/ffmpeg: cpu {ls_cpu / ff_cpu:.2f}x (aim <= 1.0)  "
              f"peak RSS {ls_rss / ff_rss:.2f}x (aim <= 0.4)")
        print(f"floor, FLV/RTMP output of the same packets alone: cpu {fl_cpu:.2f} s ({fl_cpu / ff_cpu:.2f}x ffmpeg); "
              f"FFmpeg libraries + 8 MiB framed buffer alone: peak RSS {fl_rss / 1024:.1f} MiB ({fl_rss / ff_rss:.2f}x ffmpeg)")
        print(f"live_streamer above the floor: cpu +{ls_cpu - fl_cpu:.2f} s, peak RSS +{(ls_rss - fl_rss) / 1024:.1f} MiB")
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
