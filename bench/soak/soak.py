#!/usr/bin/env python3
"""Soak run helper, started by soak.sh once the two network namespaces exist.

Starts nginx (RTMP, recording every publish) in the gateway namespace, and
rtos_sim (looping the 640x360 video and 48 kHz audio), camera_ctl_sim and
live_streamer (private tmpfs on /tmp/SD0) in the camera namespace. live_streamer
publishes for --minutes; every --drop-every seconds the camera's interface goes
down for --drop-for seconds (the kernel drops its routes, as when the Wi-Fi
interface goes away) and comes back with its default route. Every 10 s it reads
VmRSS from /proc/PID/status and counts /proc/PID/fd. rtos_sim logs every video
frame it sends; at the end frame_account holds that log against the server's
recordings: every frame outside the drops must have arrived once, in order and
byte-exact, and the frames lost per drop are counted.

With --churn N there are no timed drops: nginx is restarted N times, each
time once live_streamer has reconnected (code 113) and published for 2 s, and
its anonymous memory and descriptors are sampled after each restart. At the
end plot.py draws the samples into soak.png in the work folder.

Exit status: 0 run completed, 1 live_streamer died, 2 the soak failed,
130 interrupted (the summary of the samples so far is still printed)."""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import procfs  # noqa: E402

SAMPLE_EVERY = 10.0  # seconds
SETTLE = 60.0  # samples before this (start-up, first allocations) stay out of the slope
CHURN_SETTLE = 2.0  # seconds of publishing after each reconnection before the sample
CHURN_WARMUP = 20  # reconnections left out of the churn's growth figure
PORT = 1935
STREAM = "soak"


class SoakError(Exception):
    pass


def say(text):
    print(f"soak: {text}", file=sys.stderr, flush=True)


def ns_argv(ns, argv):
    return ["ip", "netns", "exec", ns] + argv


def listening(ns, port):
    out = subprocess.run(ns_argv(ns, ["ss", "-Hltn", f"sport = :{port}"]), capture_output=True, text=True).stdout
    return bool(out.strip())


def wait_for(cond, timeout, what, proc=None):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        if proc is not None and proc.poll() is not None:
            raise SoakError(f"{what}: the program exited with status {proc.returncode}")
        time.sleep(0.1)
    raise SoakError(f"{what}: not within {timeout:.0f} s")


def ip(*args):
    r = subprocess.run(["ip"] + list(args), capture_output=True, text=True)
    if r.returncode != 0:
        raise SoakError(f"ip {' '.join(args)} failed: {r.stderr.strip()}")


RSS_FIELDS = ("VmRSS", "RssAnon", "RssFile", "RssShmem")


def read_rss_kib(pid):
    """VmRSS of `pid` and its parts (anonymous memory, mapped files, shared
    memory such as the encoder rings) in KiB, in RSS_FIELDS order; None when
    the process is gone."""
    found = procfs.status_kib(pid, RSS_FIELDS)
    if "VmRSS" not in found:
        return None
    return tuple(found.get(k, 0) for k in RSS_FIELDS)


def memfd_mapped_kib(pid):
    """Total size of the shared-memory (memfd) mappings of `pid` in KiB: the
    most RssShmem can reach. None when unreadable."""
    total = 0
    try:
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                if "/memfd:" in line:
                    lo, hi = line.split()[0].split("-")
                    total += (int(hi, 16) - int(lo, 16)) // 1024
    except OSError:
        return None
    return total


def count_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except (FileNotFoundError, ProcessLookupError):
        return None


def read_codes(path):
    """(t_ms, code) of every event rtos_sim recorded."""
    out = []
    try:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                try:
                    ev = json.loads(line)
                    out.append((int(ev.get("t_ms", 0)), int(ev["code"])))
                except (ValueError, KeyError):
                    continue
    except FileNotFoundError:
        pass
    return out


def slope_per_hour(points):
    """Least-squares slope of (seconds, value) points, per hour, and its
    standard error; None when there are too few points."""
    n = len(points)
    if n < 3:
        return None
    ts = [p[0] / 3600.0 for p in points]
    ys = [float(p[1]) for p in points]
    tm, ym = sum(ts) / n, sum(ys) / n
    sxx = sum((t - tm) ** 2 for t in ts)
    if sxx == 0:
        return None
    b = sum((t - tm) * (y - ym) for t, y in zip(ts, ys)) / sxx
    a = ym - b * tm
    rss = sum((y - (a + b * t)) ** 2 for t, y in zip(ts, ys))
    return b, (rss / (n - 2) / sxx) ** 0.5


class Soak:
    def __init__(self, a):
        self.a = a
        self.procs = {}  # name -> Popen
        self.logs = []
        self.samples = []  # (seconds since start, rss KiB, fds, link up, (VmRSS, RssAnon, RssFile, RssShmem))
        self.drops_done = 0
        self.link_up = True
        self.stop_asked = False
        self.streamer_died = None  # text when live_streamer ended on its own
        self.stop_result = None  # how live_streamer ended after SIGTERM
        self.memfd_kib = None
        self.first_code5 = None
        self.events = os.path.join(a.work, "events.jsonl")
        self.t0 = None
        self.sent_log = os.path.join(a.work, "sent.jsonl")
        self.outages = []  # [name, wall ms down, wall ms up]
        self.stop_wall_ms = None
        self.accounting = None  # (exit status, report)
        self.wall0_ms = None  # wall clock when live_streamer started
        self.churn = []  # (restart, seconds, RssAnon KiB, VmRSS KiB, fds, seconds to reconnect)

    def on_signal(self, signo, _frame):
        if not self.stop_asked:
            say(f"signal {signo}: stopping early, the summary covers the samples so far")
        self.stop_asked = True

    def spawn(self, name, argv, env=None):
        log = open(os.path.join(self.a.work, f"{name}.log"), "w")
        self.logs.append(log)
        # A session of its own: a Ctrl-C on the terminal reaches this helper
        # only, which then stops everything in order.
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                             start_new_session=True)
        self.procs[name] = p
        return p

    # ---- set-up ----------------------------------------------------------
    def start_nginx(self):
        a = self.a
        ngx = os.path.join(a.work, "nginx")
        p = self.spawn("nginx", ns_argv(a.gw_ns, ["nginx", "-p", ngx, "-e", f"{ngx}/error.log",
                                                  "-c", f"{ngx}/nginx.conf"]))
        wait_for(lambda: listening(a.gw_ns, PORT), 10, "nginx listening", p)

    def start_peers(self):
        a = self.a
        ngx = os.path.join(a.work, "nginx")
        os.makedirs(os.path.join(ngx, "rec"))
        with open(os.path.join(ngx, "nginx.conf"), "w") as f:
            f.write(f"""load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off; master_process off; worker_processes 1;
pid {ngx}/nginx.pid; error_log {ngx}/error.log info;
events {{ worker_connections 64; }}
rtmp {{ server {{ listen {a.gw_addr}:{PORT}; chunk_size 4096;
  application live {{ live on; record all; record_path {ngx}/rec; record_unique on; }} }} }}
""")
        self.start_nginx()

        fixtures = os.path.join(a.build, "fixtures")
        video, audio = f"{fixtures}/video_640x360_30.h264", f"{fixtures}/audio_48k_stereo.aac"
        for f in (video, audio):
            if not os.path.isfile(f):
                raise SoakError(f"missing fixture {f} (build target 'fixtures')")
        self.sock = os.path.join(a.work, "rtos.sock")
        p = self.spawn("rtos_sim", ns_argv(a.cam_ns, [f"{a.build}/sim/rtos/rtos_sim", "--socket", self.sock,
                                                      "--events", self.events, "--video", video,
                                                      "--audio", audio, "--loop", "--sent-log", self.sent_log]))
        wait_for(lambda: os.path.exists(self.sock), 30, "rtos_sim socket", p)

        p = self.spawn("camera_ctl_sim", ns_argv(a.cam_ns, [f"{a.build}/sim/camera_ctl/camera_ctl_sim"]))
        wait_for(lambda: listening(a.cam_ns, 7878), 10, "camera_ctl_sim listening", p)

    def start_streamer(self):
        a = self.a
        url = f"rtmp://{a.gw_addr}:{PORT}/live/{STREAM}"
        env = dict(os.environ, KIVO_RTOS_SOCKET=self.sock)
        # ip netns exec, unshare and sh each exec the next program, so the pid
        # of the Popen becomes live_streamer's own.
        argv = ns_argv(a.cam_ns, ["unshare", "-m", "--propagation", "private", "sh", "-c",
                                  'mount -t tmpfs -o size=64m tmpfs /tmp/SD0 && exec "$0" "$@"',
                                  f"{a.build}/streamer/live_streamer", url, "start"])
        self.t0 = time.monotonic()
        self.wall0_ms = int(time.time() * 1000)
        p = self.spawn("live_streamer", argv, env)

        def is_streamer():
            try:
                with open(f"/proc/{p.pid}/comm") as f:
                    return f.read().strip() == "live_streamer"
            except FileNotFoundError:
                return False
        wait_for(is_streamer, 10, "live_streamer start", p)
        self.pid = p.pid
        say(f"live_streamer pid {p.pid} publishing to {url} for {a.minutes} min")

    # ---- the run ---------------------------------------------------------
    def set_link(self, up):
        a = self.a
        ip("-n", a.cam_ns, "link", "set", a.cam_if, "up" if up else "down")
        if up:
            ip("-n", a.cam_ns, "route", "replace", "default", "via", a.gw_addr)
        now = int(time.time() * 1000)
        if not up:
            self.outages.append([f"drop{len(self.outages) + 1}", now, now])
        elif self.outages and not self.link_up:
            self.outages[-1][2] = now
        self.link_up = up

    def streamer_gone(self):
        p = self.procs["live_streamer"]
        if p.poll() is None:
            return False
        st = p.returncode
        self.streamer_died = (f"killed by signal {-st}" if st < 0 else f"exited with status {st}") + \
            f" after {time.monotonic() - self.t0:.0f} s"
        return True

    def sample(self, t):
        parts, fds = read_rss_kib(self.pid), count_fds(self.pid)
        if parts is None or fds is None:
            return False
        rss = parts[0]
        self.samples.append((t, rss, fds, self.link_up, parts))
        if int(t) % 60 == 0:
            say(f"{t / 60:.0f}/{self.a.minutes} min: RSS {rss} KiB, {fds} fds, link {'up' if self.link_up else 'down'}")
        return True

    def run(self):
        a = self.a
        duration = a.minutes * 60.0
        drops = []
        if a.drop_for > 0 and a.drop_every > 0:
            k = 1
            # Every drop ends at least 10 s before the end, so the run ends on a live link.
            while k * a.drop_every + a.drop_for <= duration - 10:
                drops.append((k * a.drop_every, k * a.drop_every + a.drop_for))
                k += 1
        self.planned_drops = len(drops)
        changes = []  # (seconds, link up?)
        for s, e in drops:
            changes += [(s, False), (e, True)]
        next_sample = 0.0
        while not self.stop_asked:
            now = time.monotonic() - self.t0
            if self.streamer_gone():
                return
            if self.first_code5 is None and any(c == 5 for _, c in read_codes(self.events)):
                self.first_code5 = now
            while changes and changes[0][0] <= now:
                _, up = changes.pop(0)
                self.set_link(up)
                if not up:
                    self.drops_done += 1
                say(f"{now:.0f} s: link {'up' if up else 'down'}")
            if next_sample <= now:
                if not self.sample(next_sample if abs(now - next_sample) < 1 else now):
                    if self.streamer_gone():
                        return
                next_sample += SAMPLE_EVERY
            if now >= duration and next_sample > duration:
                return
            upcoming = min([next_sample] + [c[0] for c in changes[:1]])
            time.sleep(max(0.0, min(0.5, upcoming - (time.monotonic() - self.t0))))

    def count_code(self, code):
        return sum(1 for _, c in read_codes(self.events) if c == code)

    def run_churn(self):
        """Restarts nginx --churn times, each once live_streamer has
        reconnected and published for a while after the one before, and
        samples its anonymous memory and descriptors after each."""
        a = self.a
        wait_for(lambda: self.count_code(5) > 0, 60, "publishing (code 5)", self.procs["live_streamer"])
        self.first_code5 = time.monotonic() - self.t0
        time.sleep(CHURN_SETTLE)
        self.sample(time.monotonic() - self.t0)
        for i in range(1, a.churn + 1):
            if self.stop_asked or self.streamer_gone():
                return
            before = self.count_code(113)
            down = int(time.time() * 1000)
            p = self.procs["nginx"]
            p.send_signal(signal.SIGTERM)  # fast shutdown: connections are cut
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            self.start_nginx()
            self.outages.append([f"restart{i}", down, int(time.time() * 1000)])
            t = time.monotonic()
            wait_for(lambda: self.count_code(113) > before or self.streamer_gone(), 30,
                     f"reconnection after restart {i}")
            if self.streamer_gone():
                return
            reconnect_s = time.monotonic() - t
            time.sleep(CHURN_SETTLE)  # publishing on the new connection
            now = time.monotonic() - self.t0
            parts, fds = read_rss_kib(self.pid), count_fds(self.pid)
            if parts is None or fds is None:
                return
            self.sample(now)
            self.churn.append((i, round(now), parts[1], parts[0], fds, round(reconnect_s, 1)))
            if i % 20 == 0:
                say(f"restart {i}/{a.churn}: RssAnon {parts[1]} KiB, {fds} fds, reconnected in {reconnect_s:.1f} s")

    def churn_summary(self, pr):
        if not self.churn:
            return
        anon = [c[2] for c in self.churn]
        fds = [c[4] for c in self.churn]
        pr(f"churn: {len(self.churn)} server restarts, each followed by a reconnection "
           f"(median {statistics.median(c[5] for c in self.churn):.1f} s to code 113)")
        pr(f"  RssAnon after restart 1: {anon[0]} KiB, min {min(anon)}, max {max(anon)}, last {anon[-1]} KiB; "
           f"descriptors first {fds[0]}, min {min(fds)}, max {max(fds)}, last {fds[-1]}")
        late = self.churn[CHURN_WARMUP:]
        g = slope_per_hour([(c[0] * 3600.0, c[2]) for c in late])  # per restart: x in restarts
        f = slope_per_hour([(c[0] * 3600.0, c[4]) for c in late])
        if g and f:
            pr(f"  growth per reconnection after the first {CHURN_WARMUP} (least squares over {len(late)}): "
               f"RssAnon {g[0]:+.2f} KiB (std. error {g[1]:.2f}), descriptors {f[0]:+.3f} "
               f"(std. error {f[1]:.3f}); aim: under 1 KiB")
        codes = read_codes(self.events)
        pr(f"  codes: 39 x{sum(1 for _, c in codes if c == 39)}, 113 x{sum(1 for _, c in codes if c == 113)}, "
           f"6 x{sum(1 for _, c in codes if c == 6)}")

    # ---- the end ---------------------------------------------------------
    def stop_streamer(self):
        p = self.procs.get("live_streamer")
        if p is None or p.poll() is not None:
            return
        self.memfd_kib = memfd_mapped_kib(p.pid)
        # Its run log lives in its private tmpfs, which goes with it.
        try:
            src = f"/proc/{p.pid}/root/tmp/SD0"
            for name in os.listdir(src):
                shutil.copy(os.path.join(src, name), os.path.join(self.a.work, name))
        except OSError as e:
            say(f"cannot copy the run log: {e}")
        self.stop_wall_ms = int(time.time() * 1000)
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(20)
            st = p.returncode
            self.stop_result = f"exit status {st} after SIGTERM" if st >= 0 else f"killed by signal {-st}"
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            self.stop_result = "did NOT stop within 20 s of SIGTERM (killed)"

    def stop_all(self):
        try:
            if not self.link_up:
                self.set_link(True)
        except SoakError as e:
            say(str(e))
        self.stop_streamer()
        for name in ("camera_ctl_sim", "rtos_sim", "nginx"):
            p = self.procs.get(name)
            if p is None or p.poll() is not None:
                continue
            p.send_signal(signal.SIGQUIT if name == "nginx" else signal.SIGTERM)  # nginx: close the recordings
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for log in self.logs:
            log.close()

    def recordings(self):
        rec = os.path.join(self.a.work, "nginx", "rec")
        flv = [f for f in os.listdir(rec) if f.endswith(".flv")] if os.path.isdir(rec) else []
        # <stream>-<unix time>.flv: in the order they were made
        return [os.path.join(rec, f) for f in sorted(flv, key=lambda f: (len(f), f))]

    def account(self):
        """Runs frame_account over the sent log and the recordings (after
        nginx has closed them)."""
        if self.stop_wall_ms is None or not os.path.exists(self.sent_log):
            return
        # The last frames before the stop are still in the streamer's queues.
        argv = [os.path.join(self.a.build, "bench", "soak", "frame_account"), "--sent", self.sent_log,
                "--until", str(self.stop_wall_ms - 3000)]
        for name, down, up in self.outages:
            argv += ["--outage", f"{name}:{down}:{up}"]
        r = subprocess.run(argv + self.recordings(), capture_output=True, text=True)
        self.accounting = (r.returncode, (r.stdout + r.stderr).rstrip())

    def over_time(self, pr):
        """RSS and descriptors at the start, then just before every 5-minute
        mark (a drop may begin on the mark), and at the last sample."""
        if not self.samples:
            return
        picked = [s for s in self.samples if int(s[0]) == 0 or int(s[0]) % 300 == 300 - SAMPLE_EVERY]
        if not picked:  # the churn mode samples after each restart, not on the clock
            picked = [self.samples[0]]
        if picked[-1] is not self.samples[-1]:
            picked.append(self.samples[-1])
        pr("over time (min: RSS KiB / fds / link): " +
           ", ".join(f"{s[0] / 60:.0f}: {s[1]}/{s[2]}/{'up' if s[3] else 'down'}" for s in picked))

    def summary(self):
        a = self.a
        out = []
        pr = out.append
        span = self.samples[-1][0] if self.samples else 0
        pr(f"soak of live_streamer: {span / 60:.1f} of {a.minutes} min sampled, "
           + (f"link dropped {self.drops_done} time(s) (every {a.drop_every} s for {a.drop_for} s), "
              if a.drop_every > 0 and a.drop_for > 0 else "no link drops, ") +
           f"{len(self.samples)} samples every {SAMPLE_EVERY:.0f} s")
        if self.first_code5 is not None:
            pr(f"publishing began (code 5) {self.first_code5:.1f} s after live_streamer started")
        if self.samples:
            for label, idx, unit in (("RSS", 1, "KiB"), ("open fds", 2, "")):
                v = [s[idx] for s in self.samples]
                pr(f"{label:8s}: first {v[0]} {unit}  min {min(v)}  median {statistics.median(v):g}  "
                   f"max {max(v)}  last {v[-1]}".rstrip())
            late = [s for s in self.samples if s[0] >= SETTLE]
            r = slope_per_hour([(s[0], s[1]) for s in late])
            f = slope_per_hour([(s[0], s[2]) for s in late])
            if r and f:
                pr(f"growth after the first minute (least squares over {len(late)} samples): "
                   f"RSS {r[0]:+.0f} KiB/h (std. error {r[1]:.0f}), fds {f[0]:+.2f} fds/h (std. error {f[1]:.2f})")
                # Which part grows: the heap (anonymous) leaks; shared memory
                # grows only until every page of the encoder rings was touched.
                parts = []
                for i, name in enumerate(RSS_FIELDS[1:], start=1):
                    g = slope_per_hour([(s[0], s[4][i]) for s in late])
                    first, last = self.samples[0][4][i], self.samples[-1][4][i]
                    parts.append(f"{name} {first}->{last} KiB ({g[0]:+.0f} KiB/h)")
                pr("  of which: " + ", ".join(parts))
                if self.memfd_kib is not None:
                    pr(f"  RssShmem is the encoder rings being touched; it stops at their mapped size, "
                       f"{self.memfd_kib} KiB")
            else:
                pr(f"growth after the first minute: too few samples ({len(late)}) for a slope")
        self.over_time(pr)
        pr("target: no growth beyond noise, no descriptor leak")
        self.churn_summary(pr)
        self.run_log_figures(pr)
        codes = {}
        for _, c in read_codes(self.events):
            codes[c] = codes.get(c, 0) + 1
        pr("RTOS codes seen (code x count): " +
           (", ".join(f"{c} x{n}" for c, n in sorted(codes.items())) if codes else "none"))
        rec = os.path.join(a.work, "nginx", "rec")
        flv = [f for f in os.listdir(rec) if f.endswith(".flv")] if os.path.isdir(rec) else []
        size = sum(os.path.getsize(os.path.join(rec, f)) for f in flv)
        pr(f"recordings made by the server: {len(flv)} ({size / 1e6:.1f} MB in all)")
        if self.accounting is None:
            pr("frame accounting: not run")
        else:
            rc, text = self.accounting
            verdict = {0: "every video frame outside the drops arrived once, in order, byte-exact",
                       1: "FAILED"}.get(rc, f"could not run (status {rc})")
            pr(f"frame accounting ({verdict}):")
            for line in text.splitlines():
                pr("  " + line)
        if self.streamer_died:
            pr(f"live_streamer DIED: {self.streamer_died}")
        elif self.stop_result:
            pr(f"live_streamer: alive until told to stop, {self.stop_result}")
        pr(f"samples: {a.work}/samples.csv, logs: {a.work}")
        print("\n".join(out), flush=True)

    def write_samples(self):
        with open(os.path.join(self.a.work, "samples.csv"), "w") as f:
            f.write("seconds,rss_kib,fds,link_up,rss_anon_kib,rss_file_kib,rss_shmem_kib\n")
            for t, rss, fds, up, parts in self.samples:
                f.write(f"{t:.0f},{rss},{fds},{int(up)},{parts[1]},{parts[2]},{parts[3]}\n")
        losses = self.losses()
        if losses:
            with open(os.path.join(self.a.work, "losses.csv"), "w") as f:
                f.write("name,down_s,up_s,lost,dropped_by_encoder\n")
                for name, down, up, lost, dropped in losses:
                    f.write(f"{name},{down:.0f},{up:.0f},{lost},{dropped}\n")
        if self.churn:
            with open(os.path.join(self.a.work, "churn.csv"), "w") as f:
                f.write("restart,seconds,rss_anon_kib,rss_kib,fds,reconnect_s\n")
                for row in self.churn:
                    f.write(",".join(str(v) for v in row) + "\n")

    def losses(self):
        """(name, seconds down, seconds up, frames lost, frames dropped by
        the encoder) of each drop, from the frame accounting's report."""
        if not self.accounting or self.wall0_ms is None:
            return []
        lost = {}
        for line in self.accounting[1].splitlines():
            # "outage NAME: N frames lost (...), M dropped by the encoder"
            if not line.startswith("outage ") or ": " not in line:
                continue
            name, rest = line[len("outage "):].split(": ", 1)
            try:
                n = int(rest.split(" frames lost")[0])
                m = int(rest.rsplit(", ", 1)[1].split(" dropped")[0])
            except (ValueError, IndexError):
                continue
            lost[name] = (n, m)
        return [(name, (down - self.wall0_ms) / 1000, (up - self.wall0_ms) / 1000) + lost[name]
                for name, down, up in self.outages if name in lost]

    def run_log_figures(self, pr):
        """Run log messages per hour, and the files a month of streaming
        leaves on the card (a new file every 3000 messages, none deleted)."""
        files = sorted((f for f in os.listdir(self.a.work) if f.startswith("rtmp_live_") and f.endswith(".log")),
                       key=lambda f: int(f[len("rtmp_live_"):-len(".log")]))
        if not files or not self.samples:
            pr("run log: not copied")
            return
        # Every file but the last holds exactly 3000 messages. Messages carry
        # their own line ends ("\r\n\r\n" in places), so the last file's are
        # estimated from its lines with text, at the full files' ratio.
        text, size = [], 0
        for name in files:
            path = os.path.join(self.a.work, name)
            size += os.path.getsize(path)
            with open(path, "rb") as f:
                text.append(sum(1 for line in f if line.strip()))
        full = len(files) - 1
        ratio = 3000 * full / sum(text[:-1]) if full and sum(text[:-1]) else 1.0
        messages = 3000 * full + text[-1] * ratio
        hours = max(self.samples[-1][0], 1.0) / 3600
        per_hour = messages / hours
        month = per_hour * 24 * 30
        per_file = size / (messages / 3000)
        pr(f"run log: {len(files)} file(s), about {messages:.0f} messages in {hours * 60:.0f} min: "
           f"{per_hour:.0f} messages/h; a month of streaming: about {month / 1e6:.1f} million messages, "
           f"{month / 3000:.0f} files of 3000 messages, {month / 3000 * per_file / 1e6:.0f} MB")

    def plot(self):
        # Debian's python3-matplotlib belongs to Debian's python3, which
        # another python3 first on PATH (a virtualenv, pyenv) does not see.
        py = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
        r = subprocess.run([py, os.path.join(os.path.dirname(os.path.abspath(__file__)), "plot.py"), self.a.work],
                           capture_output=True, text=True)
        say((r.stdout + r.stderr).strip() or f"plot.py exited with status {r.returncode}")


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--build", "--work", "--cam-ns", "--gw-ns", "--cam-if", "--cam-addr", "--gw-addr"):
        ap.add_argument(opt, required=True)
    for opt in ("--minutes", "--drop-every", "--drop-for"):
        ap.add_argument(opt, type=int, required=True)
    ap.add_argument("--churn", type=int, default=0)
    s = Soak(ap.parse_args())
    signal.signal(signal.SIGINT, s.on_signal)
    signal.signal(signal.SIGTERM, s.on_signal)
    failed = None
    try:
        s.start_peers()
        s.start_streamer()
        if s.a.churn > 0:
            s.run_churn()
        else:
            s.run()
    except (SoakError, OSError) as e:
        failed = str(e)
    finally:
        s.stop_all()
    s.account()
    s.write_samples()
    s.summary()
    s.plot()
    if failed:
        say(f"FAILED: {failed}")
        return 2
    if s.streamer_died or (s.accounting and s.accounting[0] == 1):
        return 1
    return 130 if s.stop_asked else 0


if __name__ == "__main__":
    sys.exit(main())
