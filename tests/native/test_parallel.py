"""Every threaded kernel gives the same result on one thread and on many, and a worker's failure
reaches the caller as a Python error."""
import numpy as np
import pytest

from vemo_ostrel import _native

EMPTY = np.zeros(0, dtype=np.int64)
N = 300_000  # above the size at which the kernels start threads


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    values = np.round(rng.normal(size=N), 2)
    values[rng.random(N) < 0.01] = np.nan
    codes = rng.integers(-1, 6, N)
    segments = np.array_split(rng.permutation(N), 97)
    indptr = np.concatenate(([0], np.cumsum([len(s) for s in segments]))).astype(np.int64)
    return values, codes, indptr, np.concatenate(segments).astype(np.int64)


def _batch_calls(data):
    values, codes, indptr, rows = data
    numbers = np.nan_to_num(values)
    present = np.maximum(codes, 0)
    calls = {
        "pearson": lambda t: _native.pearson_batch(numbers, values, indptr, rows, t)[0],
        "cramersv": lambda t: _native.cramersv_batch(codes, 6, codes[::-1].copy(), 6, indptr, rows, t),
        "rankbiserial": lambda t: _native.rankbiserial_batch(codes, 6, numbers, indptr, rows, t),
        "epsilon": lambda t: _native.epsilon_square_batch(codes, 6, numbers, indptr, rows, t),
        "psi": lambda t: _native.psi_numeric_batch(numbers, EMPTY, EMPTY, numbers[::-1].copy(), indptr, rows, 0,
                                                   1, np.zeros(0), t)[0],
        "psi-categories": lambda t: _native.psi_categorical_batch(present, EMPTY, EMPTY, present, indptr, rows, 6,
                                                                  t)[0],
        "top-k": lambda t: np.concatenate(_native.rec_group_top_k(codes, 6, values, 1000, t)),
        "left-join": lambda t: np.concatenate(_native.rec_left_join(present, rows, present, rows[::-1] // 2, 6, t)),
        "mean-cosine": lambda t: _native.rec_group_mean_cosine(numbers.reshape(-1, 2), indptr // 2, t),
    }
    return calls


@pytest.mark.parametrize("name", ["pearson", "cramersv", "rankbiserial", "epsilon", "psi", "psi-categories",
                                  "top-k", "left-join", "mean-cosine"])
def test_threads_do_not_change_results(data, name):
    call = _batch_calls(data)[name]
    np.testing.assert_array_equal(call(1), call(4))


def test_row_hash_is_the_same_on_any_number_of_threads(data):
    values, codes, _, _ = data
    specs = [(2, values, 0), (0, codes, 0)]
    assert len({_native.hash_frame_rows(specs, N, t) for t in (1, 3, 8, 0)}) == 1


def test_record_ids_are_the_same_on_any_number_of_threads(data):
    values, codes, _, rows = data
    specs = [(2, values, 0), (5, [f"é{c}" for c in codes.tolist()], 0)]
    first, *others = [_native.format_record_ids(specs, ["v", "c"], N, rows, t) for t in (1, 3, 0)]
    assert all(ids == first for ids in others)
    assert first[:2] == [f"v={values[r]}|c=é{codes[r]}" for r in rows[:2]]


def test_a_workers_failure_is_raised_in_the_caller(data):
    values, _, indptr, rows = data
    numbers = np.nan_to_num(values)
    for threads in (1, 4):
        # every worker asks for a table of 2**62 edges
        with pytest.raises((ValueError, MemoryError)):
            _native.psi_numeric_batch(numbers, EMPTY, EMPTY, numbers, indptr, rows, 2**62, 0, np.zeros(0), threads)
    # the pool is gone and the kernel still works
    assert np.isfinite(_native.psi_numeric_batch(numbers, EMPTY, EMPTY, numbers, indptr, rows, 0, 0, np.zeros(0),
                                                 4)[0]).all()
