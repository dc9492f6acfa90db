"""Summarise the credit sample on worker threads, one summary per column."""
import threading

from vemo_ostrel.core.utils import load_sample

credit = load_sample("credit")
summaries = {}


def summarise(column):
    summary = credit.groupby(column)["income"].mean().reset_index()
    summaries[column] = summary


workers = [threading.Thread(target=summarise, args=(column,)) for column in ("housing", "purpose")]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
by_housing = summaries["housing"]
by_purpose = summaries["purpose"]
print(by_housing.shape, by_purpose.shape)
