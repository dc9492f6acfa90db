"""Two-sample tests of one column in two datasets."""
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import anderson_ksamp, ks_2samp

from vemo_ostrel.core.metrics.distribution_change import (
    DISTRIBUTION_CHANGE_METRICS_REGISTRY,
    DistributionChangeMetric,
    anderson_darling,
    distribution_change_metric,
    kolmogorov_smirnov,
    reset_metric_registry,
)
from vemo_ostrel.core.utils import load_sample


def test_identical_and_constant_samples():
    sample = pd.Series(np.linspace(0, 1, 50))
    assert kolmogorov_smirnov(sample, sample).value == 1.0
    constant = pd.Series([3.0] * 5)
    assert anderson_darling(constant, constant[:3]).value == 1.0
    assert kolmogorov_smirnov(constant, constant[:3]).value == 1.0
    assert anderson_darling(sample, pd.Series([], dtype=float)).value == 1.0


def test_separated_samples():
    base, comparison = np.linspace(0, 1, 200), np.linspace(10, 11, 200)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        positional = anderson_darling(base, comparison)
        assert positional == anderson_darling(dataset=base, comparison_dataset=comparison)
    assert positional == DistributionChangeMetric(name="anderson_darling", value=0.001)
    assert kolmogorov_smirnov(base, comparison).value < 1e-50


def test_unknown_keyword_and_missing_dispatch_argument():
    with pytest.raises(TypeError):
        kolmogorov_smirnov([1], [2], other=1)
    with pytest.raises(ValueError, match=r"\('dataset',\)"):
        kolmogorov_smirnov(comparison_dataset=[1])


def test_registry_and_reset():
    assert DISTRIBUTION_CHANGE_METRICS_REGISTRY == [anderson_darling, kolmogorov_smirnov]
    distribution_change_metric(lambda dataset, comparison_dataset: 0.5)
    reset_metric_registry()
    assert DISTRIBUTION_CHANGE_METRICS_REGISTRY == [anderson_darling, kolmogorov_smirnov]


def test_sample_data_matches_scipy():
    base, drifted = load_sample("credit"), load_sample("credit_drifted")
    for column in ["age", "income", "loan_amount"]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            records = [metric(base[column], drifted[column]) for metric in DISTRIBUTION_CHANGE_METRICS_REGISTRY]
            expected_ad = anderson_ksamp([base[column], drifted[column]]).pvalue
        assert records == [DistributionChangeMetric(name="anderson_darling", value=expected_ad),
                           DistributionChangeMetric(name="kolmogorov_smirnov",
                                                    value=ks_2samp(base[column], drifted[column]).pvalue)]
