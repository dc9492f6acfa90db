"""The column kinds that Spark frames hold, through the snapshot scans the Spark back-end runs: every cell
completes and finds what the pandas datasets of the same frames find, or refuses up front naming the column."""
import importlib.util
from pathlib import Path

import pandas as pd
import pytest

pytest.importorskip("pyspark")

import vemo_ostrel.spark  # noqa: E402,F401
from vemo_ostrel.core.datasets.builders import BiasDatasetBuilder  # noqa: E402
from vemo_ostrel.core.snapshots import Snapshot  # noqa: E402
from vemo_ostrel.spark.datasets import BiasSparkDatasetBuilder  # noqa: E402


def _pandas_matrix():
    spec = importlib.util.spec_from_file_location(
        "vemo_ostrel_column_kinds", Path(__file__).parents[1] / "core" / "test_column_kinds.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


MATRIX = _pandas_matrix()
KINDS = ["text with None", "quotes in values", "bool", "integers beyond 2**53", "a class in one split only",
         "all NaN", "constant", "datetime", "inf and NaN"]
SCANS = ["scan_accuracy_metrics", "scan_bias_metrics", "scan_drift_metrics", "scan_target_drift_metrics",
         "scan_concept_drift_metrics"]
# cells where Spark refuses before any measure: a Spark histogram has no bin for an infinite value
REFUSED = {("inf and NaN", "scan_drift_metrics"): "Column 'k' holds infinite values"}


@pytest.fixture(scope="module")
def snapshots(spark):
    made = {}

    def snapshot(kind, builder, convert):
        _, categorical, name, _ = MATRIX.KINDS[kind]
        base, comparison = (builder.datasets(convert(frame.iloc[:30]), validation_features=convert(frame.iloc[30:]),
                                             label="target", prediction="prediction",
                                             cat_col=["cat", "gender"] + ([name] if categorical else []),
                                             bias_params=MATRIX.BIAS, register_creation=False)
                            for frame in MATRIX.frames(kind))
        return Snapshot(id="s", name="s", dataset=base, model=None, project=None, comparison_dataset=comparison,
                        bias_params=MATRIX.BIAS)

    def both(kind):
        if kind not in made:
            made[kind] = (snapshot(kind, BiasSparkDatasetBuilder, spark.createDataFrame),
                          snapshot(kind, BiasDatasetBuilder, lambda frame: frame))
        return made[kind]

    return both


@pytest.mark.parametrize("scan", SCANS)
@pytest.mark.parametrize("kind", KINDS)
def test_spark_scans_complete_on_every_column_kind_as_pandas_does(snapshots, kind, scan):
    if (kind, scan) in REFUSED:
        with pytest.raises(ValueError, match=REFUSED[kind, scan]):
            MATRIX.SCANS[scan](snapshots(kind)[0])
        return
    on_spark, in_memory = (MATRIX.SCANS[scan](snapshot) for snapshot in snapshots(kind))
    segments, issues, aggregates = on_spark
    assert list(segments["name"]) == list(in_memory[0]["name"])
    # the same issues, of the same features and measures
    assert list(zip(issues.get("name", []), issues.get("feature", []))) == \
        list(zip(in_memory[1].get("name", []), in_memory[1].get("feature", [])))
    assert list(aggregates["name"]) == list(in_memory[2]["name"])
    pd.testing.assert_series_equal(aggregates["total_issues_tested"], in_memory[2]["total_issues_tested"],
                                   check_dtype=False)


@pytest.mark.parametrize("scan", ["scan_target_leakage", "scan_demographic_leakage", "scan_leakage",
                                  "scan_target_leakage_comparison", "scan_bias_sources"])
def test_the_leakage_scans_refuse_spark_datasets_before_reading_them(snapshots, scan):
    on_spark, _ = snapshots("text with None")
    with pytest.raises(NotImplementedError, match=f"^{scan} not implemented for DataBackend.SPARK backend.$"):
        MATRIX.SCANS[scan](on_spark)


def test_the_combined_spread_of_dates_is_that_of_their_nanoseconds(snapshots):
    on_spark, in_memory = snapshots("datetime")
    nanoseconds = pd.concat([in_memory.dataset.feature("k"), in_memory.comparison_dataset.feature("k")]).astype("int64")
    assert on_spark.dataset.feature_combined_std(on_spark.comparison_dataset, name="k") == pytest.approx(
        nanoseconds.std(ddof=1), rel=1e-12)
