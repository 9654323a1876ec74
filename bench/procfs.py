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


def task_files(pid, name):
    """(tid, text of /proc/PID/task/TID/NAME) for each thread of a running
    process; nothing when it is gone. A thread that ends meanwhile is left out."""
    import os
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/{name}") as f:
                text = f.read()
        except OSError:
            continue
        yield int(tid), text


def thread_cpu(pid):
    """User+system CPU seconds of each thread of a running process, summed
    by thread name: {name: seconds}; {} when the process is gone."""
    import os
    tick = os.sysconf("SC_CLK_TCK")
    split = {}
    for _, text in task_files(pid, "stat"):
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


def thread_status_sum(pid, key):
    """An integer field of /proc/PID/task/*/status (for example
    "voluntary_ctxt_switches"), summed by thread name: {name: value}; {}
    when the process is gone."""
    out = {}
    for _, text in task_files(pid, "status"):
        name, value = None, None
        for line in text.splitlines():
            if line.startswith("Name:"):
                name = line.split(None, 1)[1].strip()
            elif line.startswith(key + ":"):
                value = int(line.split()[1])
        if name is not None and value is not None:
            out[name] = out.get(name, 0) + value
    return out


def thread_names(pid):
    """{tid: name} of the threads of a running process."""
    return {tid: text.strip() for tid, text in task_files(pid, "comm")}
