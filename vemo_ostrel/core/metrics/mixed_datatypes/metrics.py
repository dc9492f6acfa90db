"""Mixed-datatype checks: how uniform the content of one column is.

Each check reduces a column to one number. A check that cannot apply to a
column (a text check on a column that holds no text, or on entries it cannot
read) reports NaN, which a scan treats as no finding, rather than failing the
whole scan.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Callable, Dict, Optional

import _strptime
import numpy as np
import pandas as pd

from vemo_ostrel import _native
from vemo_ostrel.core import _registries
from vemo_ostrel.core._factorize import factorize

try:  # lower-case letters the regex engine also matches under IGNORECASE (the month names)
    from re._casefix import _EXTRA_CASES as _CASE_FIXES
except ImportError:  # Python 3.10
    from sre_compile import _ignorecase_fixes as _CASE_FIXES

MIXED_DATATYPES_METRICS_REGISTRY: list = []
__MIXED_DATATYPES_METRIC_HANDLER_REGISTRY: Dict[str, Dict[type, Callable]] = {}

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

_SEPARATOR_SHARE = 0.05

_NOT_APPLICABLE = float("nan")
_NAIVE_TIMES = np.dtype("datetime64[ns]")

# what each strptime directive of DATE_FORMATS is for the native matcher
_DATE_PARTS = {"d": 2, "m": 3, "y": 4, "Y": 5, "B": 6, "b": 7}
_LITERAL, _SPACE = 0, 1
_DATE_COMPONENTS = {"d": "day", "m": "month", "B": "month", "b": "month", "y": "year", "Y": "year"}


@dataclass(frozen=True)
class MixedDatatypesMetric:
    name: str
    value: float


def proxy_mixed_datatypes_metric(calculation_name: str, atype: type):
    return _registries.handler_registration(__MIXED_DATATYPES_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def get_proxy_metric_handler(calculation_name: str, atype: type) -> Optional[Callable]:
    return _registries.stored_handler(__MIXED_DATATYPES_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def with_handler(metric_name: str):
    """Dispatch on the class of the ``dataset`` keyword alone; a handler gets the keywords only."""
    return _registries.dataset_dispatch(get_proxy_metric_handler, metric_name)


def register_mixed_datatypes_metric(f):
    return _registries.register_once(MIXED_DATATYPES_METRICS_REGISTRY, f)


def mixed_datatypes_metric(custom_metric_callable):
    return register_mixed_datatypes_metric(_registries.record_wrapper(MixedDatatypesMetric, custom_metric_callable))


def reset_metric_registry() -> None:
    """Reset metrics by removing metrics added since we loaded this module."""
    _registries.trim_registry(MIXED_DATATYPES_METRICS_REGISTRY, __final_metric_counts["MIXED_DATATYPES_METRICS"])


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


def _entries(column: pd.Series) -> np.ndarray:
    """The column's entries as Python objects (the column's own array when it holds objects)."""
    return column.to_numpy(dtype=object)


def _object_entries(column) -> Optional[np.ndarray]:
    """The entries of an object-dtype column, whose text methods are the interpreter's own;
    None for other columns, which keep pandas' own methods."""
    if isinstance(column, pd.Series) and column.dtype == object:
        return column.to_numpy(dtype=object)
    return None


def _text_codes(column, kernel) -> Optional[np.ndarray]:
    """kernel's per-entry codes (-1 where an entry is not a str) for an object-dtype column of
    text whose other entries are all missing; None when pandas must decide (other columns, no
    text at all, or objects that answer the check themselves)."""
    entries = _object_entries(column)
    if entries is None:
        return None
    codes = kernel(entries)
    other = codes < 0
    if other.any() and (other.all() or not column.isna().to_numpy(dtype=bool)[other].all()):
        return None
    return codes


def _share_of(count, rows: int):
    return np.int64(count) / rows  # a NumPy float, as pandas' sum divided by the length gives


@mixed_datatypes_metric
@with_handler("proportion_of_invalid_dates")
def proportion_of_invalid_dates(dataset=None):
    share = _invalid_date_share(dataset)
    if share is not None:
        return share
    parsed_dataset = _parsed_dates(dataset)
    return parsed_dataset.isna().sum() / parsed_dataset.shape[0]


def _invalid_date_share(dataset):
    """The share of entries pandas cannot read as dates, without parsing the whole column: ISO
    dates and missing entries are settled natively, other texts parsed once per distinct text
    (as pandas' own cache does). None when the whole column must go to pandas: objects other
    than text, or a time zone among the texts (pandas then reads every entry differently)."""
    entries = _object_entries(dataset)
    if entries is None or not len(entries):
        return None
    codes = _native.text_datetime_codes(entries)
    if (codes == -2).any():
        return None
    invalid = np.count_nonzero(codes == 0)
    texts = entries[codes == -1]
    if len(texts):
        positions, distinct = factorize(texts)
        parsed = _parsed_dates(pd.Series(distinct, dtype=object))
        if parsed.dtype != _NAIVE_TIMES:
            return None
        invalid += np.count_nonzero(parsed.isna().to_numpy(dtype=bool)[positions])
    return _share_of(invalid, len(entries))


def _parsed_dates(dataset):
    """The entries as points in time, each read in its own format; NaT where pandas cannot."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return pd.to_datetime(dataset, errors="coerce", format="mixed")


def _date_format_spec():
    """DATE_FORMATS, the current locale's month names and the regex engine's case equivalents,
    as the native matcher takes them."""
    formats = []
    for date_format in DATE_FORMATS:
        elements, components, position = [], set(), 0
        while position < len(date_format):
            char = date_format[position]
            if char.isspace():  # a run of white space reads one or more white-space characters
                while position < len(date_format) and date_format[position].isspace():
                    position += 1
                elements.append((_SPACE, 0))
                continue
            if char == "%" and date_format[position + 1:position + 2] == "%":
                elements.append((_LITERAL, ord("%")))
            elif char == "%":
                directive = date_format[position + 1:position + 2]
                component = _DATE_COMPONENTS.get(directive)
                if component is None or component in components:
                    raise ValueError(f"date format {date_format!r}: only one each of %d, %m/%B/%b and %Y/%y")
                components.add(component)
                elements.append((_DATE_PARTS[directive], 0))
            else:
                elements.append((_LITERAL, ord(char)))
                position += 1
                continue
            position += 2
        if len(components) != 3:
            raise ValueError(f"date format {date_format!r} must name a day, a month and a year")
        formats.append(elements)
    locale_time = _strptime.LocaleTime()

    def months(names):  # strptime tries the longest name first
        return sorted(names[1:], key=len, reverse=True), list(names)

    return formats, months(locale_time.f_month), months(locale_time.a_month), _CASE_FIXES


def _date_format_codes(entries: np.ndarray) -> np.ndarray:
    """Per entry, the position in DATE_FORMATS of the first format strptime reads it with,
    len(DATE_FORMATS) when none does, -1 when the entry is not text."""
    return _native.text_date_format_codes(entries, *_date_format_spec())


def _date_format_labels(texts: pd.Series) -> np.ndarray:
    """For each text, the first of DATE_FORMATS that strptime reads it with, else "NaT"."""
    labels = np.array(list(DATE_FORMATS) + ["NaT"], dtype=object)
    return labels[_date_format_codes(_entries(texts))]  # -1, an entry that is no text, reads as "NaT"


@mixed_datatypes_metric
@with_handler("count_date_formats")
def count_date_string_formats(dataset=None):
    codes = _date_format_codes(_entries(dataset))
    text = codes >= 0
    missing = int(dataset.isna().to_numpy(dtype=bool)[~text].sum()) if not text.all() else 0
    if np.count_nonzero(text) + missing != len(codes):
        # only text can be read as a written date
        return _NOT_APPLICABLE
    return int(np.unique(codes[text]).size + (missing > 0))  # missing entries count as one more format


@mixed_datatypes_metric
@with_handler("check_mixed_numbers_characters")
def check_mixed_numbers_characters(dataset=None):
    if dataset is None or dataset.empty:
        return 0
    entries = _object_entries(dataset)
    if entries is not None:
        codes = _native.text_number_codes(entries)
        if not (codes < 0).any():
            return _share_of(np.count_nonzero(codes == 0), dataset.shape[0])
    numeric_col = pd.to_numeric(dataset, errors="coerce")
    return numeric_col.isna().sum() / dataset.shape[0]


@mixed_datatypes_metric
@with_handler("check_mixed_capitalisation")
def check_mixed_capitalisation(dataset=None):
    codes = _text_codes(dataset, _native.text_case_codes)
    if codes is not None:
        text = codes[codes >= 0]  # missing entries give no verdict
        return int(not (text & 1).all() and not (text & 2).all())
    accessor = _text_accessor(dataset)
    if accessor is None:
        return _NOT_APPLICABLE
    all_caps = accessor.isupper().all()
    all_lower = accessor.islower().all()
    return int(not all_caps and not all_lower)


@mixed_datatypes_metric
@with_handler("different_separators_count")
def different_separators_count(dataset=None):
    if dataset is None or dataset.empty:
        return 0
    _, entries_per_separator, not_text = _native.text_separator_counts(_entries(dataset))
    if not_text:
        # a missing or non-text entry has no characters to look at
        return _NOT_APPLICABLE
    # an entry counts once per distinct separator it holds
    separator_proportions = entries_per_separator / dataset.shape[0]
    return int((separator_proportions > _SEPARATOR_SHARE).sum())


@mixed_datatypes_metric
@with_handler("check_utf_8_encoding")
def check_utf_8_encoding(dataset=None):
    # 0 as soon as one entry is not text or holds a lone surrogate, the only str UTF-8 refuses
    return int(bool((_native.text_utf8_codes(_entries(dataset)) == 1).all()))


def _uuid_entries(dataset: pd.Series) -> np.ndarray:
    """Which entries UUID(entry, version=4) accepts."""
    return _native.text_uuid_codes(_entries(dataset)) == 1


@mixed_datatypes_metric
@with_handler("check_valid_uuid")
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
    entries = _entries(dataset)
    codes = _native.text_integral_codes(entries)
    integral = codes == 1
    other = codes < 0
    if other.any():
        values = _numbers(pd.Series(entries[other], dtype=object))
        integral[other] = np.isfinite(values) & (values == np.floor(values))
    return integral


def _is_unique(column: pd.Series) -> bool:
    """Whether no two entries are equal (pandas' is_unique)."""
    entries = _object_entries(column)
    if entries is not None:
        verdict = _native.text_distinct(entries)
        if verdict >= 0:  # every entry a plain str: compared by their characters
            return bool(verdict)
    return column.is_unique


@mixed_datatypes_metric
@with_handler("check_unique_integers")
def check_unique_integers(dataset=None):
    all_integers = bool(_integral_entries(dataset).all())
    return int(all_integers and _is_unique(dataset))


@mixed_datatypes_metric
@with_handler("check_unique_emails")
def check_unique_emails(dataset=None):
    codes = _text_codes(dataset, _native.text_email_codes)
    if codes is not None:
        all_emails = bool((codes == 1).all())  # a missing entry is no address
    else:
        accessor = _text_accessor(dataset)
        if accessor is None:
            return _NOT_APPLICABLE
        all_emails = accessor.match(EMAIL_PATTERN, na=False).all()
    return int(all_emails and _is_unique(dataset))


# taken after the built-in checks so that a reset drops only user registrations
__final_metric_counts = {"MIXED_DATATYPES_METRICS": len(MIXED_DATATYPES_METRICS_REGISTRY)}
