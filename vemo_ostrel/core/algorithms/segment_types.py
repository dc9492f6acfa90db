from typing import Dict, List, NamedTuple, Optional, Union

import numpy as np


class SegmentSummary(NamedTuple):
    """One segment a tree found: its row selector, score and sizes, and its raw and parent rules."""

    business_rule_or_mask: Union[str, List, np.ndarray, None]
    score: object
    number_of_samples: int
    total_number_of_samples: int
    raw_business_rule: str = ""
    parent_business_rule: Optional[str] = None


SegmentSummaryDict = Dict[str, SegmentSummary]
