"""An asyncio pipeline: load two customer samples concurrently, clean them, compare."""
import asyncio

from vemo_ostrel.core.utils import load_sample


async def load(name):
    await asyncio.sleep(0)
    frame = load_sample(name)
    return frame


async def clean(frame):
    await asyncio.sleep(0)
    cleaned = frame.dropna(subset=["monthly_spend"])
    return cleaned


async def pipeline():
    current, later = await asyncio.gather(load("customers"), load("customers_later"))
    current_clean = await clean(current)
    return current_clean, later


customers, customers_later = asyncio.run(pipeline())
print(len(customers), len(customers_later))
