"""Regional summaries computed on worker threads, each unpacking two results on one line."""
import threading

import pandas as pd

sales = pd.DataFrame({"region": ["n", "s", "n", "s", "s"], "amount": [3.0, 4.0, 5.0, 6.0, 1.0]})
results = {}


def head_of(frame):
    return frame.head(1)


def summarise(region):
    part = sales[sales["region"] == region]
    first, total = head_of(part), part.sum(numeric_only=True)
    results[region] = (first, total)


workers = [threading.Thread(target=summarise, args=(r,)) for r in ("n", "s")]
for w in workers:
    w.start()
for w in workers:
    w.join()
north_first, north_total = results["n"]
done = True
