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


def thread_cpu(pid):
    """User+system CPU seconds of each thread of a running process, summed
    by thread name: {name: seconds}; {} when the process is gone."""
    import os
    tick = os.sysconf("SC_CLK_TCK")
    split = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return {}
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except OSError:
            continue  # ended meanwhile
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        split[name] = split.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / tick
    return split


def mapped_libraries(pid):
    """Paths of the shared libraries a running process has mapped."""
    libs = set()
    try:
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                path = line.split(None, 5)[5].strip() if len(line.split(None, 5)) == 6 else ""
                if ".so" in path.rsplit("/", 1)[-1]:
                    libs.add(path)
    except OSError:
        return set()
    return libs
