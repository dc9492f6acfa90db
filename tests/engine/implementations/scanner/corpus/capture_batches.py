"""Batch scoring: a generator of row batches, made anew for every pass over the data."""
import pandas as pd


def batches(frame, size):
    for start in range(0, len(frame), size):
        yield frame.iloc[start : start + size]


orders = pd.DataFrame({"qty": [1, 2, 3, 4, 5]})
totals = []
for epoch in range(2):
    for batch in batches(orders, 2):
        totals.append(batch["qty"].sum())
done = True
