"""Fingerprint records: counting checks, the tables and the notebook view of a comparison."""
import re

import pandas as pd
import pytest

from vemo_ostrel.core.pipelines import fingerprint as package
from vemo_ostrel.core.pipelines.fingerprint.fingerprint import (
    CompareResult,
    FeatureType,
    FingerPrint,
    Match,
    Result,
    ValidationType,
    compare_datasets,
)


def results(passed: int, failed: int, other=()):
    flags = [True] * passed + [False] * failed + list(other)
    return [Result("measure", flag, f"f{i}", None, "mean", 1.0, 2.0) for i, flag in enumerate(flags)]


def test_package_exports_the_entry_points_in_order():
    assert package.__all__ == [
        "FingerprintPipeline", "FingerprintStep", "compare_datasets", "ValidationType", "guess_table_relations",
    ]  # fmt: skip


def test_enumerations():
    assert [(m.name, m.value) for m in ValidationType] == [
        ("REPLICA", "replica"), ("SAMPLE", "sample"), ("PART", "part"), ("PIVOT", "pivot"),
    ]  # fmt: skip
    assert [(m.name, m.value) for m in FeatureType] == [("CONTINUOUS", 1), ("CATEGORICAL", 2), ("DATE", 3), ("ID", 4)]


@pytest.mark.parametrize(
    "checks, counts",
    [
        (results(0, 0), (0, 0, 0)),
        (results(3, 1), (3, 1, 4)),
        # neither true nor false: counted in neither, so the total is below the number of rows
        (results(1, 1, other=[None, "yes"]), (1, 1, 2)),
    ],
)
def test_counts_after_initialisation(checks, counts):
    compared = CompareResult(ValidationType.REPLICA, checks)
    assert (compared.passed, compared.failed, compared.total) == counts
    assert len(compared.results_df) == len(checks)
    view = compared._repr_html_()
    assert f"<p>{counts[0]} checks passed, {counts[1]} failed.</p>" in view


def test_tables_text_form_and_defaults():
    compared = CompareResult(ValidationType.PIVOT, results(1, 0))
    assert list(compared.results_df.columns) == [
        "Description", "Passed", "Feature", "Group", "Metric", "Value 1", "Value 2",
    ]  # fmt: skip
    assert compared.matching_df.shape == (0, 0)
    assert CompareResult(ValidationType.PIVOT, []).matching is not compared.matching
    assert repr(compared) == (
        "CompareResult(type=<ValidationType.PIVOT: 'pivot'>, matching=[], passed=1, failed=0, total=1)"
    )
    with_match = CompareResult(ValidationType.PIVOT, [], [Match("a, b", 0.5)])
    assert with_match.matching_df.to_dict("records") == [{"grouping": "a, b", "similarity": 0.5}]
    assert Result("missing feature", False, "x").to_dict() == {
        "Description": "missing feature", "Passed": False, "Feature": "x", "Group": None, "Metric": None,
        "Value 1": None, "Value 2": None,
    }  # fmt: skip
    # Later changes to the lists leave the counts as they were.
    compared.results.append(Result("measure", False, "y"))
    assert (compared.total, len(compared.results_df)) == (1, 1)
    with pytest.raises(TypeError):
        hash(FingerPrint("x", FeatureType.ID, {}))


@pytest.mark.parametrize("relation", list(ValidationType))
def test_view_names_the_relation_and_shows_ten_rows_with_the_dimensions(relation):
    compared = CompareResult(relation, results(12, 0))
    view = compared._repr_html_()
    assert view.startswith("<div>\n        <h4>Data is a <b>" + relation.value + "</b> of the first dataset</h4>")
    assert view.endswith("\n        </div>\n        ")
    assert "<p>12 checks passed, 0 failed.</p>" in view
    assert "12 rows × 7 columns" in view and "..." in view
    assert len(compared.results_df) == 12


def test_view_shows_names_and_values_from_the_data_as_text():
    hostile = "<script>alert(1)</script>"
    frame = pd.DataFrame({hostile: [1.0, 2.0], "label": ["<b>x</b>", "<b>y</b>"]})
    compared = compare_datasets(frame, frame.copy(), grouping="label")
    view = compared._repr_html_()
    assert compared.total > 0
    assert "<script>" not in view and "&lt;script&gt;alert(1)&lt;/script&gt;" in view
    assert "<b>x</b>" not in view and "&lt;b&gt;x&lt;/b&gt;" in view
    # the markup of the view itself stays markup
    assert re.search(r"<h4>Data is a <b>replica</b>", view)
