"""The mixed-datatype checks as they were computed before the native text kernels: pandas string
methods and regular expressions over whole columns. Kept unchanged as the reference that the
benchmark and the equality tests compare the kernels' results with."""

from __future__ import annotations

import re
import warnings

import _strptime
import numpy as np
import pandas as pd

DATE_FORMATS = [
    "%Y-%m-%d",
    "%d/%m/%Y",
    "%m/%d/%Y",
    "%d-%m-%Y",
    "%Y.%m.%d",
    "%B %d, %Y",
    "%d %b %Y",
    "%Y%m%d",
    "%d/%m/%y",
]

EMAIL_PATTERN = r"^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$"

_SEPARATOR_PATTERN = "[^a-zA-Z0-9]"
_SEPARATOR_SHARE = 0.05

# Text accepted by the host's float(): the strings whose value the integer check reads.
_DIGITS = r"\d(?:_?\d)*"
_FLOAT_TEXT = rf"\s*[+-]?(?:(?:{_DIGITS})?\.{_DIGITS}|{_DIGITS}\.?)(?:[eE][+-]?{_DIGITS})?\s*"
# 32 hexadecimal characters as the host's int(text, 16) reads them (UUID text, once
# "urn:", "uuid:", braces and hyphens are gone)
_HEX_INT_TEXT = r"\s*\+?(?:0[xX]_?)?[\da-fA-F]+(?:_[\da-fA-F]+)*\s*"
_SURROGATE = "[\ud800-\udfff]"

_NOT_APPLICABLE = float("nan")


def _text_accessor(column: pd.Series):
    """The column's ``str`` accessor, or None when pandas refuses it (no text in the column)."""
    if not isinstance(column, pd.Series):
        return column.str  # not a column at all: let the caller see the error
    try:
        accessor = column.str
    except AttributeError:
        return None
    # pandas hands out the accessor on byte strings, then refuses the text methods there
    if pd.api.types.infer_dtype(column, skipna=True) == "bytes":
        return None
    return accessor


def _text_mask(column: pd.Series) -> np.ndarray:
    """Which entries are str; bytes, numbers and missing entries are not."""
    values = column.astype(object)
    inferred = pd.api.types.infer_dtype(values, skipna=True)
    if inferred in ("string", "empty"):
        return values.notna().to_numpy(dtype=bool)
    if inferred not in ("mixed", "mixed-integer"):
        return np.zeros(len(values), dtype=bool)  # not one str among the entries
    # only str has isdecimal (bytes do not); every other entry gives a missing result
    return values.str.isdecimal().notna().to_numpy(dtype=bool)


def _all_text(column: pd.Series) -> bool:
    return bool(_text_mask(column).all())


def _valid_dates(year: np.ndarray, month: np.ndarray, day: np.ndarray) -> np.ndarray:
    """Whether each (year, month, day) names a real calendar day, as date() would accept."""
    leap = (year % 4 == 0) & ((year % 100 != 0) | (year % 400 == 0))
    month_days = np.array([0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31])[month] + (leap & (month == 2))
    return (year >= 1) & (day >= 1) & (day <= month_days)


def _format_matches(texts: pd.Series, date_format: str, time_re) -> np.ndarray:
    """Which texts strptime(text, date_format) would read, without calling it per entry."""
    pattern = time_re.pattern(date_format)
    found = texts.str.extract(f"^(?P<whole>{pattern})", flags=re.IGNORECASE)
    # strptime takes the regex engine's first match and refuses any text left over
    matched = (found["whole"].str.len() == texts.str.len()).to_numpy(dtype=bool)
    if not matched.any():
        return matched
    rows = found[matched]
    locale_time = time_re.locale_time
    if "Y" in rows:
        year = rows["Y"].astype(object).astype(np.int64).to_numpy()
    else:
        year = rows["y"].astype(object).astype(np.int64).to_numpy()
        year = np.where(year <= 68, year + 2000, year + 1900)
    if "m" in rows:
        month = rows["m"].astype(object).astype(np.int64).to_numpy()
    else:
        names = locale_time.f_month if "B" in rows else locale_time.a_month
        month_numbers = {name: number for number, name in enumerate(names) if name}
        month = rows["B" if "B" in rows else "b"].str.lower().map(month_numbers).to_numpy(dtype=np.int64)
    day = rows["d"].astype(object).astype(np.int64).to_numpy()
    matched[matched] = _valid_dates(year, month, day)
    return matched


def proportion_of_invalid_dates(dataset=None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        parsed_dataset = pd.to_datetime(dataset, errors="coerce", format="mixed")
    return parsed_dataset.isna().sum() / parsed_dataset.shape[0]


def _date_format_labels(texts: pd.Series) -> np.ndarray:
    """For each text, the first of DATE_FORMATS that strptime reads it with, else "NaT"."""
    labels = np.full(len(texts), "NaT", dtype=object)
    undecided = np.ones(len(texts), dtype=bool)
    time_re = _strptime.TimeRE()  # built for the current locale's month names
    for date_format in DATE_FORMATS:
        if not undecided.any():
            break
        hits = np.zeros(len(texts), dtype=bool)
        hits[undecided] = _format_matches(texts[undecided], date_format, time_re)
        labels[hits] = date_format
        undecided &= ~hits
    return labels


def count_date_string_formats(dataset=None):
    missing = dataset.isna().to_numpy(dtype=bool)
    if not _text_mask(dataset)[~missing].all():
        # only text can be read as a written date
        return _NOT_APPLICABLE
    labels = _date_format_labels(dataset.astype(object)[~missing])
    missing_labels = np.full(int(missing.sum()), "None", dtype=object)
    return pd.Series(np.concatenate([labels, missing_labels])).nunique()


def check_mixed_numbers_characters(dataset=None):
    if dataset is None or dataset.empty:
        return 0
    numeric_col = pd.to_numeric(dataset, errors="coerce")
    return numeric_col.isna().sum() / dataset.shape[0]


def check_mixed_capitalisation(dataset=None):
    accessor = _text_accessor(dataset)
    if accessor is None:
        return _NOT_APPLICABLE
    all_caps = accessor.isupper().all()
    all_lower = accessor.islower().all()
    return int(not all_caps and not all_lower)


def different_separators_count(dataset=None):
    if dataset is None or dataset.empty:
        return 0
    if not _all_text(dataset):
        # a missing or non-text entry has no characters to look at
        return _NOT_APPLICABLE
    found = dataset.astype(object).reset_index(drop=True).str.findall(_SEPARATOR_PATTERN).explode().dropna()
    # an entry counts once per distinct separator it holds
    entries_per_separator = (
        pd.DataFrame({"entry": found.index, "separator": found.to_numpy()})
        .drop_duplicates()["separator"]
        .value_counts()
    )
    separator_proportions = entries_per_separator / dataset.shape[0]
    return int((separator_proportions > _SEPARATOR_SHARE).sum())


def check_utf_8_encoding(dataset=None):
    text = _text_mask(dataset)
    if not text.all():
        return 0
    # the only str that UTF-8 cannot encode holds a lone surrogate
    return int(not dataset.astype(object).str.contains(_SURROGATE).any())


def _uuid_entries(dataset: pd.Series) -> np.ndarray:
    """Which entries UUID(entry, version=4) accepts."""
    text = _text_mask(dataset)
    if not text.any():
        return text
    hex_text = (
        dataset.astype(object)[text]
        .str.replace("urn:", "", regex=False)
        .str.replace("uuid:", "", regex=False)
        .str.strip("{}")
        .str.replace("-", "", regex=False)
    )
    text[text] = ((hex_text.str.len() == 32) & hex_text.str.fullmatch(_HEX_INT_TEXT)).to_numpy(dtype=bool)
    return text


def check_valid_uuid(dataset=None):
    return int(_uuid_entries(dataset).all())


def _host_float(entry) -> float:
    try:
        return float(entry)
    except Exception:
        return np.nan


# entry kinds whose float() pandas reproduces in bulk
_PLAIN_NUMBER_KINDS = ("integer", "floating", "mixed-integer-float", "boolean", "decimal", "empty")


def _numbers(entries: pd.Series) -> np.ndarray:
    """float() of each entry that is not text, NaN where it fails."""
    if pd.api.types.infer_dtype(entries, skipna=True) in _PLAIN_NUMBER_KINDS:
        try:
            return pd.to_numeric(entries, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
        except OverflowError:
            pass  # an integer beyond the float range
    # complex numbers (pandas would drop the imaginary part), fractions, bytes and other
    # objects: only float() itself knows what they give; rare enough to convert one by one
    return np.frompyfunc(_host_float, 1, 1)(entries.to_numpy(dtype=object)).astype(np.float64)


def _integral_entries(dataset: pd.Series) -> np.ndarray:
    """Which entries float() turns into an integral number."""
    dtype = dataset.dtype
    if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_integer_dtype(dtype) or pd.api.types.is_float_dtype(dtype):
        values = dataset.to_numpy(dtype=np.float64, na_value=np.nan)
        return np.isfinite(values) & (values == np.floor(values))
    if not (pd.api.types.is_object_dtype(dtype) or pd.api.types.is_string_dtype(dtype)
            or isinstance(dtype, pd.CategoricalDtype)):
        return np.zeros(len(dataset), dtype=bool)  # dates, durations, complex numbers
    entries = dataset.astype(object).reset_index(drop=True)
    text = _text_mask(entries)
    values = np.full(len(entries), np.nan)
    if text.any():
        texts = entries[text]
        readable = texts.str.fullmatch(_FLOAT_TEXT).to_numpy(dtype=bool)
        parsed = np.full(len(texts), np.nan)
        parsed[readable] = (
            texts[readable].str.replace("_", "", regex=False).str.strip().to_numpy(dtype=object).astype(np.float64)
        )
        values[text] = parsed
    if (~text).any():
        values[~text] = _numbers(entries[~text])
    return np.isfinite(values) & (values == np.floor(values))


def check_unique_integers(dataset=None):
    all_integers = bool(_integral_entries(dataset).all())
    return int(all_integers and dataset.is_unique)


def check_unique_emails(dataset=None):
    accessor = _text_accessor(dataset)
    if accessor is None:
        return _NOT_APPLICABLE
    all_emails = accessor.match(EMAIL_PATTERN, na=False).all()
    return int(all_emails and dataset.is_unique)


CHECKS = {
    "proportion_of_invalid_dates": proportion_of_invalid_dates,
    "count_date_string_formats": count_date_string_formats,
    "check_mixed_numbers_characters": check_mixed_numbers_characters,
    "check_mixed_capitalisation": check_mixed_capitalisation,
    "different_separators_count": different_separators_count,
    "check_utf_8_encoding": check_utf_8_encoding,
    "check_valid_uuid": check_valid_uuid,
    "check_unique_integers": check_unique_integers,
    "check_unique_emails": check_unique_emails,
}
