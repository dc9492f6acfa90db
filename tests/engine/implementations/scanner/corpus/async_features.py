"""Feature jobs run concurrently: async readers, a small class, nested helpers, while loops."""
import asyncio
import contextlib
from dataclasses import dataclass

import pandas as pd


@dataclass
class Job:
    name: str
    rows: int

    def frame(self):
        values = [i * 2 for i in range(self.rows)]
        return pd.DataFrame({"value": values, "job": self.name})

    async def aframe(self):
        await asyncio.sleep(0)
        return self.frame()


class Source:
    def __init__(self, jobs):
        self.jobs = jobs

    def __aiter__(self):
        self._i = 0
        return self

    async def __anext__(self):
        if self._i >= len(self.jobs):
            raise StopAsyncIteration
        job = self.jobs[self._i]
        self._i += 1
        return job


@contextlib.asynccontextmanager
async def opened(name):
    yield name.upper()


async def collect(source):
    parts = []
    async for job in source:
        async with opened(job.name) as label:
            part = await job.aframe()
            part["label"] = label
            parts.append(part)
    return pd.concat(parts, ignore_index=True)


def rolling_features(frame, windows=(2, 3)):
    def add(window):
        key = f"mean_{window}"
        frame[key] = frame["value"].rolling(window, min_periods=1).mean()
        return key

    keys = list(map(add, windows))
    pending = len(keys)
    while pending:
        pending -= 1
        if pending == 0:
            break
    else:
        keys = []
    return frame, keys


jobs = [Job("a", 3), Job("b", 4)]
combined = asyncio.run(collect(Source(jobs)))
combined, keys = rolling_features(combined)
scale = lambda s: (s - s.mean()) / (s.std() or 1.0)
scaled = {k: scale(combined[k]) for k in keys}
by_job = {job: grp["value"].sum() for job, grp in combined.groupby("job")}
try:
    ratio = by_job["a"] / by_job["b"]
except ZeroDivisionError:
    ratio = float("inf")
with contextlib.suppress(KeyError):
    del scaled["mean_9"]
print(ratio, sorted(scaled))
