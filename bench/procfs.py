"""Readers of /proc shared by the benchmark scripts."""


def status_kib(pid, keys):
    """The fields `keys` of /proc/PID/status, in KiB, in the file's order; {}
    when the process is gone."""
    found = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key = line.split(":", 1)[0]
                if key in keys:
                    found[key] = int(line.split()[1])
    except OSError:
        return {}
    return found
