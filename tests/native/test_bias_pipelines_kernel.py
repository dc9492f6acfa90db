"""The bias-workflow kernels against plain Python written from the same rules: the Hellinger null drawn
class count by class count with the same generator, and the keyed naive-Bayes inference."""
import ctypes
import ctypes.util
import math

import numpy as np
import pytest

from vemo_ostrel import _native

_MASK = (1 << 64) - 1
_GOLDEN = 0x9E3779B97F4A7C15
# the kernel's lgamma is the C library's; CPython's math.lgamma is its own
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.lgamma.restype = ctypes.c_double
_libm.lgamma.argtypes = [ctypes.c_double]


def splitmix(state):
    state = (state + _GOLDEN) & _MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK
    return state, z ^ (z >> 31)


def log_choose(n, k):
    return _libm.lgamma(n + 1.0) - _libm.lgamma(k + 1.0) - _libm.lgamma(n - k + 1.0)


def hypergeometric(good, total, sample, state):
    if sample == 0 or good == 0:
        return 0, state
    if good == total:
        return sample, state
    bad = total - good
    lo, hi = max(0, sample - bad), min(sample, good)
    if lo == hi:
        return lo, state
    mode = min(max(int((float(sample + 1) * float(good + 1)) / float(total + 2)), lo), hi)
    p_mode = math.exp(log_choose(good, mode) + log_choose(bad, sample - mode) - log_choose(total, sample))
    state, bits = splitmix(state)
    u = float(bits >> 11) * 2.0**-53
    if u < p_mode:
        return mode, state
    u -= p_mode
    up = down = mode
    p_up = p_down = p_mode
    while True:
        moved = False
        if up < hi:
            p_up = p_up * (float(good - up) * float(sample - up)) / (float(up + 1) * float(bad - sample + up + 1))
            up += 1
            if u < p_up:
                return up, state
            u -= p_up
            moved = True
        if down > lo:
            p_down = p_down * (float(down) * float(bad - sample + down)) / (
                float(good - down + 1) * float(sample - down + 1))
            down -= 1
            if u < p_down:
                return down, state
            u -= p_down
            moved = True
        if not moved:
            return mode, state


def reference_null(parent_counts, child_size, seed, num_samples):
    total = sum(parent_counts)
    out = []
    for i in range(num_samples):
        _, state = splitmix((seed + i * _GOLDEN) & _MASK)
        remaining_total, remaining = total, child_size
        acc = 0.0
        for k, c in enumerate(parent_counts):
            if k + 1 == len(parent_counts):
                s = remaining
            else:
                s, state = hypergeometric(c, remaining_total, remaining, state)
            remaining_total -= c
            remaining -= s
            d = math.sqrt(c / total) - math.sqrt(s / child_size)
            acc += d * d
        out.append(math.sqrt(acc) / math.sqrt(2.0))
    return np.array(out)


@pytest.mark.parametrize(
    "counts, child",
    [
        ([5], 3),
        ([7, 3], 4),
        ([7, 3], 10),
        ([0, 4, 6], 1),
        ([30, 0, 12, 1], 20),
        ([400, 350, 250], 333),
        ([100000, 900000], 12345),
    ],
)
def test_null_matches_the_reference_draw_for_draw(counts, child):
    seed = 2**61 + 12345
    got = _native.hellinger_null(np.array(counts, dtype=np.int64), child, seed, 60)
    np.testing.assert_array_equal(got, reference_null(counts, child, seed, 60))


def test_null_counts_follow_the_hypergeometric_law():
    # two classes: the subset's class-0 count is hypergeometric; its mean and spread must show it
    counts, child, n = [600, 400], 250, 20000
    state_draws = []
    for i in range(n):
        _, state = splitmix((99 + i * _GOLDEN) & _MASK)
        state_draws.append(hypergeometric(600, 1000, child, state)[0])
    draws = np.array(state_draws)
    mean = child * 0.6
    var = child * 0.6 * 0.4 * (1000 - child) / (1000 - 1)
    assert abs(draws.mean() - mean) < 4 * math.sqrt(var / n)
    assert abs(draws.var() - var) / var < 0.05
    assert _native.hellinger_null(np.array(counts, dtype=np.int64), child, 99, 5).shape == (5,)


@pytest.mark.parametrize(
    "counts, child, message",
    [([3, -1], 1, "negative"), ([3, 1], 5, "fit"), ([0, 0], 0, "rows"), ([2], -1, "fit")],
)
def test_null_refuses_bad_inputs(counts, child, message):
    with pytest.raises(ValueError, match=message):
        _native.hellinger_null(np.array(counts, dtype=np.int64), child, 1, 3)


def reference_classes(keys, raw, decoded_of_raw, log0, log1, prior0, prior1, n_keys):
    out = []
    for k in range(n_keys):
        counted = {}
        for r, key in zip(raw, keys):
            if key == k:
                counted[r] = counted.get(r, 0) + 1
        slots = {}
        for r, c in counted.items():
            slots[decoded_of_raw[r]] = c  # a later count replaces an earlier one in its place
        post0, post1 = prior0, prior1
        for d, c in slots.items():
            post0 += log0[d] * c
            post1 += log1[d] * c
        out.append(0 if post0 >= post1 else 1)
    return np.array(out, dtype=np.int8)


@pytest.mark.parametrize("seed", range(6))
def test_inference_matches_the_reference(seed):
    rng = np.random.default_rng(seed)
    n, n_keys, n_raw, n_decoded = int(rng.integers(0, 60)), int(rng.integers(1, 8)), 6, 4
    keys = rng.integers(-1, n_keys, n).astype(np.int64)
    raw = rng.integers(0, n_raw, n).astype(np.int64)
    decoded_of_raw = rng.integers(0, n_decoded, n_raw).astype(np.int64)
    with np.errstate(divide="ignore"):
        log0 = np.log(rng.choice([0.0, 0.1, 0.25, 0.5, 0.9], n_decoded))
        log1 = np.log(rng.choice([0.0, 0.1, 0.25, 0.5, 0.9], n_decoded))
    prior0, prior1 = [(np.log(0.5), np.log(0.5)), (np.log(0.3), -np.inf), (np.nan, 0.0)][seed % 3]
    got = _native.infer_classes(keys, raw, decoded_of_raw, log0, log1, prior0, prior1, n_keys)
    want = reference_classes(keys.tolist(), raw.tolist(), decoded_of_raw.tolist(), log0, log1, prior0, prior1,
                             n_keys)
    np.testing.assert_array_equal(got, want)


def test_inference_refuses_codes_out_of_range():
    one = np.zeros(1, dtype=np.int64)
    with pytest.raises(ValueError, match="key code"):
        _native.infer_classes(np.array([2], dtype=np.int64), one, one, np.zeros(1), np.zeros(1), 0.0, 0.0, 1)
    with pytest.raises(ValueError, match="value code"):
        _native.infer_classes(one, np.array([3], dtype=np.int64), one, np.zeros(1), np.zeros(1), 0.0, 0.0, 1)
