"""Bias-workflow kernels on 1,000,000 rows against their Python/NumPy paths, in the same run:

- the Hellinger permutation test (1000 null draws) of a 100,000-row segment of a three-class target: class
  counts drawn per null subset against the shuffle-and-recount path (a NumPy shuffle of the row flags and a
  recount per draw); the shuffle path is timed on --reference-draws draws and scaled to 1000;
- protected-attribute inference from a linked feature, without a key column and with 50,000 keys: the
  one-pass group-by kernel against a plain Python pass with dictionaries (already linear; the key-by-key
  comparison of every row is quadratic and is timed only on --quadratic-rows rows).

    python -m benchmarks.bias_pipelines [--rows N] [--reference-draws D] [--quadratic-rows N]
"""
import argparse
import math

import numpy as np

from benchmarks._report import report, timed
from vemo_ostrel.core.pipelines.eda_pipeline import calculate_hellinger_distance, hellinger_distance
from vemo_ostrel.core.pipelines.infer_protected_pipeline import infer_key_classes

LOOKUP = {"own": (0.6, 0.3), "rent": (0.3, 0.5), "free": (0.1, 0.2)}


def shuffled_share(y, segment, draws):
    flags = np.arange(len(y)) < len(segment)
    distance = calculate_hellinger_distance(y, segment)
    null = np.empty(draws)
    for i in range(draws):
        np.random.shuffle(flags)
        null[i] = calculate_hellinger_distance(y, y[flags])
    return distance, float(np.mean(null >= distance))


def python_classes(keys, linked, lookup):
    counts = {}
    for key, value in zip(keys, linked):
        per_key = counts.setdefault(key, {})
        per_key[value] = per_key.get(value, 0) + 1
    logs = {value: (math.log(p0), math.log(p1)) for value, (p0, p1) in lookup.items()}
    prior = math.log(0.5)
    classes = {}
    for key, per_key in counts.items():
        post0 = post1 = prior
        for value, c in per_key.items():
            post0 += logs[value][0] * c
            post1 += logs[value][1] * c
        classes[key] = 0 if post0 >= post1 else 1
    return [classes[key] for key in keys]


def quadratic_classes(keys, linked, lookup):
    out = [0] * len(keys)
    for key in sorted(set(keys)):
        rows = [i for i, k in enumerate(keys) if k == key]
        post0 = post1 = math.log(0.5)
        for i in rows:
            post0 += math.log(lookup[linked[i]][0])
            post1 += math.log(lookup[linked[i]][1])
        for i in rows:
            out[i] = 0 if post0 >= post1 else 1
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--reference-draws", type=int, default=20)
    parser.add_argument("--quadratic-rows", type=int, default=5_000)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    rows = args.rows

    y = rng.choice(np.array([0, 1, 2]), size=rows, p=[0.5, 0.3, 0.2])
    segment = y[: rows // 10]
    ours, _ = timed(hellinger_distance, y, segment, np.random.default_rng(1))
    reference, _ = timed(shuffled_share, y, segment, args.reference_draws)
    report("hellinger permutation test", rows, 1, ours, reference * 1000 / args.reference_draws,
           f"(reference: {args.reference_draws} draws scaled to 1000)")

    linked = rng.choice(np.array(list(LOOKUP), dtype=object), size=rows)
    for case, keys in (("inference, one key per row", np.arange(rows)),
                       ("inference, 50,000 keys", rng.integers(0, 50_000, rows))):
        keys = keys.astype(object)
        ours, got = timed(infer_key_classes, keys, linked, LOOKUP)
        reference, want = timed(python_classes, keys.tolist(), linked.tolist(), LOOKUP)
        assert got.tolist() == want, case
        report(case, rows, 2, ours, reference)

    small = args.quadratic_rows
    keys, small_linked = list(range(small)), linked[:small].tolist()
    ours, got = timed(infer_key_classes, np.array(keys, dtype=object), linked[:small], LOOKUP)
    reference, want = timed(quadratic_classes, keys, small_linked, LOOKUP)
    assert got.tolist() == want
    report("inference, key-by-key rule", small, 2, ours, reference)


if __name__ == "__main__":
    main()
