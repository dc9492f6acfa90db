"""Independent segment trees grown on worker threads, their results and log records handed back in
the order a serial run would give.

The split kernels and NumPy release the GIL, so trees grow side by side. Whatever a job logs (while it
is prepared on the calling thread, then while its tree grows on a worker) is held back and replayed,
job after job, before the job's results are recorded: the log reads exactly as a serial run's.
"""
import logging
import os
import threading
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from typing import Any, Callable, Iterable, Iterator, List, Tuple

_held = threading.local()
_patch_lock = threading.Lock()
_patch_users = 0
_plain_handle = logging.Logger.handle  # the handle in place when holding starts


def _holding_handle(self: logging.Logger, record: logging.LogRecord) -> None:
    records = getattr(_held, "records", None)
    if records is not None:
        records.append(record)
        return
    _plain_handle(self, record)


@contextmanager
def _log_holding() -> Iterator[None]:
    global _patch_users, _plain_handle
    with _patch_lock:
        if _patch_users == 0:
            _plain_handle = logging.Logger.handle
            logging.Logger.handle = _holding_handle
        _patch_users += 1
    try:
        yield
    finally:
        with _patch_lock:
            _patch_users -= 1
            if _patch_users == 0:
                logging.Logger.handle = _plain_handle


@contextmanager
def held_records(records: List[logging.LogRecord]) -> Iterator[None]:
    """Records logged on this thread go to `records` instead of the handlers."""
    before = getattr(_held, "records", None)
    _held.records = records
    try:
        yield
    finally:
        _held.records = before


def replay(records: List[logging.LogRecord]) -> None:
    for record in records:
        logging.getLogger(record.name).handle(record)


def worker_count() -> int:
    # The kernels already spread each large node over every core; a second tree fills the gaps between
    # kernel calls (planning, masks), while each tree in flight holds its node caches: two at most.
    return max(1, min(2, (os.cpu_count() or 1) // 4))


def run_in_order(jobs: Iterable[Tuple[Any, Callable[[Any], Any]]], record: Callable[[Any, Any], None],
                 workers: int) -> None:
    """`jobs` yields (prepared, grow) pairs: whatever the job source logs while making a pair belongs to
    that job. grow(prepared) runs on a worker, record(prepared, grown) on the calling thread, both in
    job order as far as the log and the records can tell. At most `workers` jobs are in flight, so only
    that many trees are held at once. With one worker everything runs serially on the calling thread."""
    if workers <= 1:
        for prepared, grow in jobs:
            record(prepared, grow(prepared))
        return

    def grown_with_logs(grow, prepared, records):
        with held_records(records):
            return grow(prepared)

    pending: deque = deque()

    def settle_first() -> None:
        records, prepared, future = pending.popleft()
        try:
            result = future.result()
        finally:
            replay(records)
        record(prepared, result)

    source = iter(jobs)
    with _log_holding(), ThreadPoolExecutor(max_workers=workers, thread_name_prefix="vemo-tree") as pool:
        try:
            while True:
                records: List[logging.LogRecord] = []
                try:
                    with held_records(records):
                        prepared, grow = next(source)
                except StopIteration:
                    break
                except BaseException:
                    # as a serial run would: the earlier jobs are recorded before the failure shows
                    while pending:
                        settle_first()
                    replay(records)
                    raise
                pending.append((records, prepared, pool.submit(grown_with_logs, grow, prepared, records)))
                if len(pending) > workers:
                    settle_first()
            while pending:
                settle_first()
        except BaseException:
            for _, _, future in pending:
                future.cancel()
            raise
