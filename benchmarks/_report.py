"""One line per case: case, rows x cols, ours, reference, ratio."""
import time


def timed(fn, *args, repeat=1):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def memory_kib(field: str) -> int:
    """A memory figure of this process from /proc/self/status (VmRSS, VmHWM...), in KiB; 0 elsewhere."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def reset_peak() -> bool:
    """Starts VmHWM afresh from the current size, where the kernel allows it."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def report(case, rows, cols, ours, reference, extra=""):
    ratio = reference / ours if ours > 0 else float("inf")
    print(f"{case:<32} {rows:>9,} x {cols:<3} ours {ours:8.3f}s  reference {reference:8.3f}s  ratio {ratio:7.1f}x"
          + (f"  {extra}" if extra else ""), flush=True)
