"""Data profiles and histogram summaries, stored once per dataset content."""

import hashlib
import json
import logging
from numbers import Real
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd
from sqlalchemy.exc import IntegrityError

from vemo_ostrel.core.db.events import Events, handle_event
from vemo_ostrel.core.db.models import ChartSubmission, DataFeatureProfile, get_session

log = logging.getLogger(__name__)
log.setLevel(logging.INFO)


def _int_or_none(value: Any) -> Optional[int]:
    return None if value is None else int(value)


def _float_or_none(value: Any) -> Optional[float]:
    if isinstance(value, (pd.Timestamp, pd.Timedelta)):
        # nanoseconds (since the epoch), as the date profiles give them
        return None if value is pd.NaT else float(value.value)
    # a bound that is no number (a text) has no place in a number column
    if value is None or not isinstance(value, (Real, np.number, np.bool_)):
        return None
    return float(value)


def create_data_profile_records(adata_profile) -> List[DataFeatureProfile]:
    # Plain Python numbers: drivers do not all take NumPy scalars.
    return [
        DataFeatureProfile(
            hash=adata_profile.hash,
            feature=profile.feature,
            condition=profile.condition,
            type=profile.type.value,
            distinct_values=_int_or_none(profile.distinct_values),
            maximum_value=_float_or_none(profile.maximum),
            minimum_value=_float_or_none(profile.minimum),
            num_missing_values=_int_or_none(profile.missing_values),
            percentage_missing_values=_float_or_none(profile.missing_values_percentage),
        )
        for profile in adata_profile.feature_profiles
    ]


def generate_data_profile(dataset, group_by: Optional[str] = None) -> None:
    checksum = dataset.overall_checksum
    session = get_session()
    if session.query(DataFeatureProfile).filter(DataFeatureProfile.hash == checksum).first() is not None:
        log.info("Data Profile already created for dataset")
        return
    profile = dataset.generate_data_profile(group_by=group_by)
    log.info("Generated data profile for dataset with hash %s", checksum)
    records = create_data_profile_records(profile)
    session.add_all(records)
    try:
        session.commit()
    except IntegrityError:
        # Another writer stored this content's profiles meanwhile (the session is rolled back).
        log.info("Data Profile already created for dataset")
        return
    for record in records:
        handle_event(Events.DATA_PROFILE_CREATED, record)


def _summarised_names(dataset) -> List[Any]:
    """The columns a summary of the dataset holds: features, target and any prediction, less dates and ids."""
    names = list(dataset.all_feature_names)
    names.append(dataset.target_name)
    if dataset.has_predictions:
        names.append(dataset.prediction_name)
    skipped = set(dataset.date_feature_names) | set(dataset.id_feature_names)
    return [name for name in names if name not in skipped]


def _summary_key(checksum: str, names: List[Any]) -> str:
    """Key of the summary of content stored already under other column names: the checksum covers
    values only, so the names are added to it."""
    text = json.dumps([str(name) for name in names], ensure_ascii=False)
    return checksum + "/" + hashlib.md5(text.encode("utf-8", "surrogatepass")).hexdigest()


def _fits(record: ChartSubmission, names: List[Any]) -> bool:
    # A summary read back from the store has text keys.
    summary = record.summary or {}
    return set(summary) <= {str(name) for name in names} | set(names)


def generate_summary_histograms(dataset, bins: int = 15) -> Dict[str, Any]:
    """Generates summary histograms of a dataframe"""
    checksum = dataset.overall_checksum
    session = get_session()
    names = _summarised_names(dataset)
    existing = session.query(ChartSubmission).filter(ChartSubmission.hash == checksum).one_or_none()
    if existing is not None and not _fits(existing, names):
        # The same values under other column names: that summary is not this dataset's.
        checksum = _summary_key(checksum, names)
        existing = session.query(ChartSubmission).filter(ChartSubmission.hash == checksum).one_or_none()
    if existing is not None:
        return _existing_summary(existing)

    summary: Dict[str, Any] = {}
    for name in names:
        summary[name] = dataset.histogram(name, bins)

    record = ChartSubmission(hash=checksum, summary=summary)
    session.add(record)
    try:
        session.commit()
    except IntegrityError:
        # Another writer stored this content's summary meanwhile (the session is rolled back).
        existing = session.query(ChartSubmission).filter(ChartSubmission.hash == checksum).one()
        return _existing_summary(existing)
    log.info("Created histogram summary of data (%d fields)", len(summary))
    handle_event(Events.SUMMARY_CREATED, record)
    return summary


def _existing_summary(record: ChartSubmission) -> Dict[str, Any]:
    log.info("Histogram summary already created for this data.")
    handle_event(Events.SUMMARY_CREATED, record)
    return record.summary


def str_index(index: Any, use_int_bins: bool) -> str:
    """Convert index value to a string"""
    if isinstance(index, pd.Interval):
        if use_int_bins:
            return str(round(index.left + (index.right - index.left) / 2))
        return str(round(index.left, 2))
    return str(index)
