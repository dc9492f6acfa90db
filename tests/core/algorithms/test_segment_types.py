import numpy as np
import pytest

from vemo_ostrel.core.algorithms.segment_types import SegmentSummary


def test_summary_defaults_order_and_immutability():
    mask = np.array([True, False])
    summary = SegmentSummary(business_rule_or_mask=mask, score=0.5, number_of_samples=1, total_number_of_samples=2)
    assert summary.raw_business_rule == "" and summary.parent_business_rule is None
    assert tuple(summary) == (mask, 0.5, 1, 2, "", None)
    with pytest.raises(AttributeError):
        summary.score = 1.0
    with pytest.raises(TypeError):
        SegmentSummary(score=0.5, number_of_samples=1, total_number_of_samples=2)
    assert SegmentSummary(None, 1, 2, 3).business_rule_or_mask is None
