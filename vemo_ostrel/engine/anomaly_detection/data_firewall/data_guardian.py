import re
from abc import ABC, abstractmethod
from typing import Any, Dict, Optional

import pandas as pd

# A signed decimal, the pointed form tried first, with an optional exponent (1e-05, 1.5e+16).
_NUMBER = re.compile(r"[-+]?(?:\d*\.\d+|\d+\.?)(?:[eE][-+]?\d+)?")


class DataValidationError(Exception):
    pass


class BaseDataGuardian(ABC):
    def __init__(self, data: pd.DataFrame):
        self.data = data

    @abstractmethod
    def apply_recommendations(self, recommendations: Dict[str, Any]):
        """Enforce the recommendations on the data; raise DataValidationError on a violation."""


class ThresholdGuardian(BaseDataGuardian):
    def apply_recommendations(self, recommendations: Dict[str, Any]):
        violations = []
        for feature, recommendation in recommendations.items():
            if feature not in self.data.columns:
                continue
            thresholds = self._parse_thresholds(recommendation, feature)
            column = self.data[feature]
            if "min" in thresholds and (column < thresholds["min"]).any():
                violations.append(
                    f"Feature '{feature}' has values below the minimum threshold of {thresholds['min']}."
                )
            if "max" in thresholds and (column > thresholds["max"]).any():
                violations.append(
                    f"Feature '{feature}' has values above the maximum threshold of {thresholds['max']}."
                )
        if violations:
            error_message = "\n".join(violations)
            raise DataValidationError(f"Data validation failed:\n{error_message}")

    def _parse_thresholds(self, recommendation: str, feature: Optional[str] = None) -> Dict[str, float]:
        if feature is not None:
            # digits in the feature's own name are no thresholds
            recommendation = recommendation.replace(f"'{feature}'", "''")
        numbers = [float(match) for match in _NUMBER.findall(recommendation)]
        thresholds: Dict[str, float] = {}
        if not numbers:
            return thresholds
        lowered = recommendation.lower()
        if "below" in lowered:
            thresholds["min"] = numbers[0]
        if "above" in lowered:
            thresholds["max"] = numbers[0]
        if "between" in lowered and len(numbers) >= 2:
            thresholds["min"], thresholds["max"] = numbers[0], numbers[1]
        if "Minimum threshold" in recommendation and "Maximum threshold" in recommendation and len(numbers) >= 2:
            thresholds["min"], thresholds["max"] = numbers[0], numbers[1]
        return thresholds
