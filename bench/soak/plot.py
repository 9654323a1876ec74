#!/usr/bin/env python3
"""Draws what a soak run measured, next to its text summary.

    plot.py WORKDIR [OUT.png]

Reads WORKDIR/samples.csv (RSS and descriptors every 10 s), WORKDIR/losses.csv
(frames lost per link drop) and WORKDIR/churn.csv (anonymous RSS and
descriptors after each server restart), whichever exist, and writes one PNG
(default WORKDIR/soak.png): a panel per quantity over time, the link drops
shaded. Exit status 0 when a picture was written, 2 when there was nothing
to draw or matplotlib is missing."""
import csv
import os
import sys


def read_csv(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return list(csv.DictReader(f))


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    work = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) == 3 else os.path.join(work, "soak.png")
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("plot: python3-matplotlib is missing (scripts/install_deps.sh installs it)", file=sys.stderr)
        return 2
    samples = read_csv(os.path.join(work, "samples.csv"))
    losses = read_csv(os.path.join(work, "losses.csv"))
    churn = read_csv(os.path.join(work, "churn.csv"))
    panels = []
    if samples:
        panels += ["rss", "fds"]
    if losses:
        panels.append("lost")
    if churn:
        panels.append("churn")
    if not panels:
        print(f"plot: nothing to draw in {work}", file=sys.stderr)
        return 2

    fig, axes = plt.subplots(len(panels), 1, figsize=(10, 2.6 * len(panels)), squeeze=False)
    axes = [a[0] for a in axes]
    minutes = [float(s["seconds"]) / 60 for s in samples]
    drops = [(float(l["down_s"]) / 60, float(l["up_s"]) / 60) for l in losses]

    outage = "server restarting" if churn else "link down"

    def shade(ax):
        for i, (lo, hi) in enumerate(drops):
            ax.axvspan(lo, max(hi, lo + 0.05), color="tab:red", alpha=0.15, label=outage if i == 0 else None)

    for ax, what in zip(axes, panels):
        if what == "rss":
            ax.plot(minutes, [int(s["rss_kib"]) for s in samples], label="VmRSS")
            ax.plot(minutes, [int(s["rss_anon_kib"]) for s in samples], label="RssAnon (heap)")
            ax.plot(minutes, [int(s["rss_shmem_kib"]) for s in samples], label="RssShmem (encoder rings)")
            ax.set_ylabel("KiB")
            ax.set_title("live_streamer memory")
            shade(ax)
        elif what == "fds":
            ax.step(minutes, [int(s["fds"]) for s in samples], where="post", color="tab:green")
            ax.set_ylabel("open descriptors")
            lo, hi = min(int(s["fds"]) for s in samples), max(int(s["fds"]) for s in samples)
            ax.set_ylim(lo - 3, hi + 3)
            shade(ax)
        elif what == "lost":
            at = [(float(l["down_s"]) + float(l["up_s"])) / 120 for l in losses]
            lost = [int(l["lost"]) for l in losses]
            dropped = [int(l["dropped_by_encoder"]) for l in losses]
            gaps = [b - a for a, b in zip(at, at[1:]) if b > a]
            width = 0.8 * min(gaps + [1.0])
            ax.bar(at, lost, width=width, label="sent, never recorded")
            ax.bar(at, dropped, width=width, bottom=lost, label="dropped by the encoder")
            if len(at) <= 30:
                for x, a, b in zip(at, lost, dropped):
                    ax.annotate(str(a + b), (x, a + b), ha="center", va="bottom", fontsize="small")
            ax.set_ylim(0, max([1] + [a + b for a, b in zip(lost, dropped)]) * 1.2)
            if minutes:
                ax.set_xlim(axes[0].get_xlim())
            ax.set_ylabel("video frames")
            ax.set_title("frames lost per link drop or server restart")
            shade(ax)
        else:
            n = [int(c["restart"]) for c in churn]
            ax.plot(n, [int(c["rss_anon_kib"]) for c in churn], marker=".", label="RssAnon")
            ax.set_xlabel("server restarts (one reconnection each)")
            ax.set_ylabel("KiB")
            ax.set_title("reconnection churn")
            twin = ax.twinx()
            twin.step(n, [int(c["fds"]) for c in churn], where="post", color="tab:green", label="descriptors")
            twin.set_ylabel("descriptors")
            twin.set_ylim(min(int(c["fds"]) for c in churn) - 3, max(int(c["fds"]) for c in churn) + 3)
            twin.legend(loc="lower right", fontsize="small")
        if what != "churn":
            ax.set_xlabel("minutes since live_streamer started")
        if ax.get_legend_handles_labels()[0]:
            ax.legend(loc="best", fontsize="small")
        ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(out, dpi=90)
    print(f"plot: {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
