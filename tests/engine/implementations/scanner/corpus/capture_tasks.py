"""Shop feeds loaded concurrently as asyncio tasks, then joined into one frame."""
import asyncio

import pandas as pd


async def load(shop, rows):
    await asyncio.sleep(0)
    return pd.DataFrame({"shop": [shop] * rows, "amount": range(rows)})


async def gather_feeds():
    first = asyncio.create_task(load("a", 2))
    second = asyncio.create_task(load("b", 3))
    feeds = await asyncio.gather(first, second)
    async with asyncio.TaskGroup() as group:
        extra = group.create_task(load("c", 1))
    return pd.concat([*feeds, extra.result()])


combined = asyncio.run(gather_feeds())
done = True
