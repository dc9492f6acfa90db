"""Exploratory bias search: segments of sensitive features whose target distribution differs from the whole,
and the Hellinger distance with its permutation test."""
from __future__ import annotations

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

from vemo_ostrel import _native
from vemo_ostrel.core.algorithms.eda_decisiontree import VemoEDADecisionTree
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.store import Store

_SQRT2 = np.sqrt(2)
_SEED_LIMIT = 2**63 - 1


def _class_counts(dist1, dist2) -> tuple[np.ndarray, np.ndarray]:
    """Counts of every distinct value of either sample, in one shared value order."""
    first, second = np.asarray(dist1, dtype=object).ravel(), np.asarray(dist2, dtype=object).ravel()
    codes, uniques = pd.factorize(np.concatenate([first, second]), use_na_sentinel=False)
    k = len(uniques)
    return np.bincount(codes[: len(first)], minlength=k), np.bincount(codes[len(first):], minlength=k)


def _values_codes(dist1, dist2) -> tuple[np.ndarray, np.ndarray]:
    """As _class_counts, but hashing numbers in their own dtype (object arrays only when needed)."""
    first, second = np.asarray(dist1), np.asarray(dist2)
    if first.dtype.kind in "biuf" and second.dtype.kind in "biuf":
        codes, uniques = pd.factorize(np.concatenate([first.ravel(), second.ravel()]), use_na_sentinel=False)
        k = len(uniques)
        n = first.size
        return np.bincount(codes[:n], minlength=k), np.bincount(codes[n:], minlength=k)
    return _class_counts(dist1, dist2)


def _hellinger_of_counts(counts1: np.ndarray, counts2: np.ndarray) -> float:
    n1, n2 = int(counts1.sum()), int(counts2.sum())
    if len(counts1) == 0:
        return 0.0
    if n1 == 0 or n2 == 0:
        raise ZeroDivisionError("division by zero")
    gaps = np.sqrt(counts1 / n1) - np.sqrt(counts2 / n2)
    return float(np.sqrt(np.sum(gaps * gaps)) / _SQRT2)


def calculate_hellinger_distance(dist1, dist2) -> float:
    return _hellinger_of_counts(*_values_codes(dist1, dist2))


def draw_seed(rng=None) -> int:
    """One seed for the kernel's generator, drawn from the given NumPy generator (the global one by default)."""
    if rng is None:
        return int(np.random.randint(0, _SEED_LIMIT, dtype=np.int64))
    if isinstance(rng, np.random.Generator):
        return int(rng.integers(0, _SEED_LIMIT, dtype=np.int64))
    return int(rng.randint(0, _SEED_LIMIT, dtype=np.int64))


def _ordered(parent_dist, dist2):
    # on equal lengths the second sample is the parent
    return (dist2, parent_dist) if len(parent_dist) <= len(dist2) else (parent_dist, dist2)


def calculate_subset_distance_dist(parent_dist, dist2, distance_statistic, num_samples: int = 1000, rng=None):
    parent_collection, child_collection = _ordered(parent_dist, dist2)
    if distance_statistic is calculate_hellinger_distance:
        parent_counts, _ = _values_codes(parent_collection, child_collection)
        return _hellinger_null(parent_counts, len(child_collection), num_samples, rng)
    null_distance_samples = np.empty(num_samples)
    lp, lc = len(parent_collection), len(child_collection)
    # a boolean array shuffles with the same draws as a list, without rebuilding the mask per sample
    cond_index = np.arange(lp) < lc
    parent_array = np.asarray(parent_collection)
    shuffle = np.random.shuffle if rng is None else rng.shuffle
    for i in range(num_samples):
        shuffle(cond_index)
        null_distance_samples[i] = distance_statistic(parent_collection, parent_array[cond_index])
    return null_distance_samples


def _hellinger_null(parent_counts: np.ndarray, child_size: int, num_samples: int, rng) -> np.ndarray:
    seed = draw_seed(rng)
    if len(parent_counts) == 0:
        return np.zeros(num_samples)
    return _native.hellinger_null(np.ascontiguousarray(parent_counts, dtype=np.int64), int(child_size),
                                  seed, int(num_samples))


def hellinger_distance(dist1, dist2, rng=None) -> tuple[float, float]:
    counts1, counts2 = _values_codes(dist1, dist2)
    distance = _hellinger_of_counts(counts1, counts2)
    parent_counts, child_size = (counts2, len(dist1)) if len(dist1) <= len(dist2) else (counts1, len(dist2))
    null = _hellinger_null(parent_counts, child_size, 1000, rng)
    return distance, float(np.count_nonzero(null >= distance) / len(null))


def _hellinger_rows(whole: np.ndarray, sides: np.ndarray) -> np.ndarray:
    """Hellinger distance of the whole's class counts to each row of side counts (same class order)."""
    gaps = np.sqrt(whole / int(whole.sum()))[None, :] - np.sqrt(sides / sides.sum(axis=1)[:, None])
    return np.sqrt(np.sum(gaps * gaps, axis=1)) / _SQRT2


# the exploratory tree scores split candidates from class counts with this, skipping the permutations
hellinger_distance.split_distances = _hellinger_rows


class SeededHellinger:
    """hellinger_distance drawing its permutation seeds from a generator of its own."""

    split_distances = staticmethod(_hellinger_rows)

    def __init__(self, random_seed=None):
        self.rng = np.random.default_rng(random_seed)

    def __call__(self, dist1, dist2) -> tuple[float, float]:
        return hellinger_distance(dist1, dist2, rng=self.rng)


class GetEDASegmentsStep(Step):
    """Step for finding EDA clusters"""

    def __init__(self, sensitive_features=None, distance_metric=ks_2samp, significance_threshold=0.05,
                 min_samples=1, simplify_segments=True):
        self.sensitive_features = sensitive_features
        self.distance_metric = distance_metric
        self.significance_threshold = significance_threshold
        self.min_samples = min_samples
        self.simplify_segments = simplify_segments

    def execute(self, log, pipeline, **kwargs) -> None:
        adataset = pipeline.store.dataset
        if not self.sensitive_features:
            self.sensitive_features = adataset.feature_names
        data = pd.DataFrame({name: np.asarray(adataset.feature(name)) for name in self.sensitive_features},
                            columns=list(self.sensitive_features))
        for name in data.columns:
            try:
                data[name] = pd.to_numeric(data[name])
            except (ValueError, TypeError):
                pass
        target = adataset.target
        cat_features = list(set(self.sensitive_features) & set(adataset.categorical_features))
        cont_features = list(set(self.sensitive_features) & set(adataset.continuous_features))
        eda_config = {"categorical": cat_features, "continuous": cont_features,
                      "threshold": self.significance_threshold, "distance_metric": self.distance_metric,
                      "min_samples": self.min_samples}
        log.info("Running target distribution segment analysis.")
        eda_tree = VemoEDADecisionTree(x=data, y=target, **eda_config)
        log.info("Getting segments with differing target distributions.")
        pipeline.store.eda_summary = eda_tree.get_demographic_summary(self.simplify_segments)


class BiasEDAPipeline(Pipeline):
    """The Bias Exploratory Data Analysis (EDA) Pipeline"""

    TYPE = "EDA"

    def __init__(self, dataset=None, store: Store | None = None, sensitive_features=None, distance_metric=None,
                 significance_threshold: float = 0.05, min_samples: int = 1, simplify_segments: bool = True,
                 random_seed: int = 13, **kwargs):
        if not dataset:
            raise ValueError("A BiasEDAPipeline object needs a Dataset.")
        store = store if store else Store()
        store.dataset = dataset
        self.sensitive_features = list(sensitive_features) if sensitive_features else dataset.feature_names
        if distance_metric is None:
            # a generator of its own: seeding NumPy's global one would reset every other user's draws
            distance_metric = SeededHellinger(random_seed) if dataset.target_categorical else ks_2samp
        self.distance_metric = distance_metric
        self.significance_threshold = significance_threshold
        self.min_samples = min_samples
        self.simplify_segments = simplify_segments
        super().__init__(store=store, **kwargs)
        self.add_tag("Bias EDA pipeline")

    def init_steps(self) -> None:
        self.steps = [GetEDASegmentsStep(
            sensitive_features=self.sensitive_features, distance_metric=self.distance_metric,
            significance_threshold=self.significance_threshold, min_samples=self.min_samples,
            simplify_segments=self.simplify_segments,
        )]

    def get_EDA_summary(self) -> pd.DataFrame:
        return self.store.eda_summary.copy()
