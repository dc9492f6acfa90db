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


def report(case, rows, cols, ours, reference, extra=""):
    ratio = reference / ours if ours > 0 else float("inf")
    print(f"{case:<32} {rows:>9,} x {cols:<3} ours {ours:8.3f}s  reference {reference:8.3f}s  ratio {ratio:7.1f}x"
          + (f"  {extra}" if extra else ""), flush=True)
