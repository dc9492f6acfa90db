"""A tree's Python split path timed on a bounded part at full size, scaled to a whole native run.

The Python path scores one candidate at a time, in time proportional to the node's rows. Its rate per
candidate row is timed on the root node of a tree at full size, with only the first few candidates of
each column; a native run counts the candidate rows its trees scored (every planned candidate times its
node's rows), and the Python path's time for that run is estimated as rate x count.
"""
import os
import time
from contextlib import contextmanager
from typing import Optional

import numpy as np

from vemo_ostrel.core.algorithms.abstract_decision_tree import BaseDecisionTree, TreeNode


class Recorded:
    def __init__(self):
        # only the first tree is kept (for the bounded Python run): holding every tree of a run would
        # charge the run's peak memory with trees it has long let go
        self.first: Optional[BaseDecisionTree] = None
        self.count = 0
        self.candidate_rows = 0


@contextmanager
def recording():
    """Records the trees grown and the candidate rows their split searches planned."""
    record = Recorded()
    build, plan = BaseDecisionTree.build_decision_tree, BaseDecisionTree._plan_column

    def build_and_record(self):
        if record.first is None:
            record.first = self
        record.count += 1
        return build(self)

    def count(self, anode, column):
        planned = plan(self, anode, column)
        record.candidate_rows += len(planned.candidates) * anode.number_of_samples
        return planned

    BaseDecisionTree.build_decision_tree = build_and_record
    BaseDecisionTree._plan_column = count
    try:
        yield record
    finally:
        BaseDecisionTree.build_decision_tree, BaseDecisionTree._plan_column = build, plan


def python_rate(tree: BaseDecisionTree, per_column: int = 2) -> float:
    """Seconds per candidate row of the tree's Python split path, on its root node with the first
    `per_column` candidates of each column."""
    tree.use_native_splits = False
    for cache in ("_native_contexts", "_held_ranks"):
        tree.__dict__.pop(cache, None)
    rows = np.ones(tree.number_of_samples, dtype=bool)
    root = TreeNode(x_mask=rows, y_mask=np.ones(tree.y.shape[0], dtype=bool)) if tree.disjoint_mask else \
        TreeNode(x_mask=rows)
    root.score = tree.calculate_score(root)
    counted = [0]

    def bounded(anode, column):
        planned = BaseDecisionTree._plan_column(tree, anode, column)
        planned = planned._replace(candidates=planned.candidates[:per_column])
        counted[0] += len(planned.candidates) * anode.number_of_samples
        return planned

    tree._plan_column = bounded
    start = time.perf_counter()
    tree.find_best_split(root)
    seconds = time.perf_counter() - start
    del tree._plan_column
    return seconds / max(counted[0], 1)


def machine_note() -> str:
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    return f"{os.cpu_count()} threads, load {load:.1f}"
