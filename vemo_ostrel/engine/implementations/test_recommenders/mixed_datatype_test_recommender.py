"""Format tests (dates, UUIDs, numeric text, unique values, case, separators, encodings, e-mails)
proposed from a sample of a captured frame."""

import uuid
import warnings
from typing import Callable, List, Optional, Union

import numpy as np
import pandas as pd

from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState, State
from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest, FeatureType
from vemo_ostrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

# Whitespace and the listed punctuation.
SEPARATOR_PATTERN = r"[-_.:|/\\;,\s]"
EMAIL_PATTERN = r"^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$"


def _text_columns(sample: pd.DataFrame) -> list:
    return [label for label in sample.columns if sample[label].dtype == "object"]


def _qualifying(sample: pd.DataFrame, test: Callable[[pd.Series], bool], skipped=()) -> list:
    """The text columns that pass `test`; a column whose test raises one of `skipped` is left out."""
    columns = []
    for label in _text_columns(sample):
        try:
            if test(sample[label]):
                columns.append(label)
        except skipped:
            continue
    return columns


class MixedDatatypesTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState
    input_state_sample_size = 1000

    def recommend(
        self, state: AbstractDataState, target_state: Optional[Union[State, List[State]]] = None
    ) -> List[EntityTest]:
        sample = self._get_sample(state, seed=42)
        tests: List[EntityTest] = []
        for detector in (
            self._recommend_datetime_tests,
            self._recommend_uuid_test,
            self._recommend_tests_for_numerics,
            self._recommend_mixed_capitalisation_test,
            self._recommend_separators_test,
            self._recommend_encodings_tests,
            self._recommend_emails_tests,
        ):
            tests.extend(detector(state, sample))
        return tests

    def _get_sample(self, state: AbstractDataState, seed: int = 42) -> pd.DataFrame:
        frame = state.dataframe
        if len(frame) < self.input_state_sample_size:
            return frame
        return frame.sample(self.input_state_sample_size, random_state=np.random.default_rng(seed))

    # -- selection from the pool ------------------------------------------------------------------

    def _configurations(self) -> List[EntityTest]:
        return self.test_pool_config.lookup_dict[Category.MIXED_DATATYPES]

    def _every_match(self, state, metric: str, features: list) -> List[EntityTest]:
        if not features:
            return []
        return [
            config.create_entity(state, features)
            for config in self._configurations()
            if metric in config.parameters["metric_filter"]
        ]

    def _first_match(self, state, metric: str, features: list) -> List[EntityTest]:
        if not features:
            return []
        for config in self._configurations():
            if metric in config.parameters["metric_filter"]:
                return [config.create_entity(state, features)]
        return []

    def _get_date_format_tests(self, state: AbstractDataState, features: list) -> List[EntityTest]:
        return [
            config.create_entity(state, features)
            for config in self._configurations()
            if FeatureType.DATETIME in config.feature_type
        ]

    # -- detectors ----------------------------------------------------------------------------------

    def _recommend_datetime_tests(self, state: AbstractDataState, sample: pd.DataFrame) -> List[EntityTest]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            features = _qualifying(sample, lambda column: not pd.to_datetime(column, errors="coerce").isna().all())
        if not features:
            return []
        return self._get_date_format_tests(state, features=features)

    def _recommend_uuid_test(self, state: AbstractDataState, sample: pd.DataFrame) -> List[EntityTest]:
        def is_valid_uuid(val) -> bool:
            try:
                uuid.UUID(str(val))
                return True
            except (ValueError, TypeError):
                return False

        features = _qualifying(sample, lambda column: bool(column.apply(is_valid_uuid).all()))
        return self._first_match(state, "check_valid_uuid", features)

    def _recommend_tests_for_numerics(self, state: AbstractDataState, sample: pd.DataFrame) -> List[EntityTest]:
        features_mixed_num = _qualifying(sample, lambda column: not pd.to_numeric(column, errors="coerce").isna().any())
        features_unique_int = []
        for label in sample.columns:
            try:
                if sample[label].is_unique:
                    features_unique_int.append(label)
            except TypeError:
                continue
        return self._every_match(state, "check_mixed_numbers_characters", features_mixed_num) + self._every_match(
            state, "check_unique_integers", features_unique_int
        )

    def _recommend_mixed_capitalisation_test(self, state: AbstractDataState, sample: pd.DataFrame) -> List[EntityTest]:
        features = _qualifying(
            sample, lambda column: bool(column.str.isupper().all() or column.str.islower().all()), AttributeError
        )
        return self._first_match(state, "check_mixed_capitalisation", features)

    def _recommend_separators_test(self, state: AbstractDataState, sample: pd.DataFrame) -> List[EntityTest]:
        features = _qualifying(
            sample, lambda column: bool(column.str.contains(SEPARATOR_PATTERN).all()), AttributeError
        )
        return self._first_match(state, "different_separators_count", features)

    def _recommend_encodings_tests(self, state: AbstractDataState, sample: pd.DataFrame) -> List[EntityTest]:
        return self._first_match(state, "check_utf_8_encoding", _text_columns(sample))

    def _recommend_emails_tests(self, state: AbstractDataState, sample: pd.DataFrame) -> List[EntityTest]:
        features = _qualifying(
            sample, lambda column: bool(column.str.match(EMAIL_PATTERN, na=False).all()), AttributeError
        )
        return self._first_match(state, "check_unique_emails", features)
