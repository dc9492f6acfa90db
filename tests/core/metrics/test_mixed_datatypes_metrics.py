"""Mixed-datatype checks of one column."""
import importlib.util
import random
import uuid
import warnings
from datetime import datetime
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st

import vemo_ostrel.core.metrics.mixed_datatypes.metrics as module
from vemo_ostrel.core.metrics.mixed_datatypes import (
    MIXED_DATATYPES_METRICS_REGISTRY,
    MixedDatatypesMetric,
    count_date_string_formats,
    mixed_datatypes_metric,
    proportion_of_invalid_dates,
    proxy_mixed_datatypes_metric,
    reset_metric_registry,
)
from vemo_ostrel.core.metrics.mixed_datatypes.metrics import (
    DATE_FORMATS,
    check_mixed_capitalisation,
    check_mixed_numbers_characters,
    check_unique_emails,
    check_unique_integers,
    check_utf_8_encoding,
    check_valid_uuid,
    different_separators_count,
)
from vemo_ostrel.core.utils import load_sample

HANDLERS = module.__dict__["__MIXED_DATATYPES_METRIC_HANDLER_REGISTRY"]
CHECKS = ["proportion_of_invalid_dates", "count_date_string_formats", "check_mixed_numbers_characters",
          "check_mixed_capitalisation", "different_separators_count", "check_utf_8_encoding", "check_valid_uuid",
          "check_unique_integers", "check_unique_emails"]
nan = np.nan


@pytest.fixture(autouse=True)
def restore_family():
    registry = list(MIXED_DATATYPES_METRICS_REGISTRY)
    handlers = {name: dict(inner) for name, inner in HANDLERS.items()}
    yield
    MIXED_DATATYPES_METRICS_REGISTRY[:] = registry
    HANDLERS.clear()
    HANDLERS.update(handlers)


def column(*entries, dtype=object):
    return pd.Series(list(entries), dtype=dtype)


def value(check, series):
    record = check(series)
    assert record.name == check.__name__
    return record.value


def test_registry_keeps_built_ins_over_a_reset():
    assert [check.__name__ for check in MIXED_DATATYPES_METRICS_REGISTRY] == CHECKS
    mixed_datatypes_metric(lambda dataset=None: 0)
    reset_metric_registry()
    assert [check.__name__ for check in MIXED_DATATYPES_METRICS_REGISTRY] == CHECKS


def test_handlers_are_keyed_by_metric_name_and_reached_by_keyword_only():
    received = []
    proxy_mixed_datatypes_metric("count_date_string_formats", pd.Series)(lambda **kwargs: -1)
    proxy_mixed_datatypes_metric("count_date_formats", pd.Series)(lambda **kwargs: received.append(kwargs) or 42)
    dates = column("2024-03-15")
    assert count_date_string_formats(dataset=dates) == MixedDatatypesMetric(name="count_date_string_formats", value=42)
    assert received == [{"dataset": dates}]
    assert MIXED_DATATYPES_METRICS_REGISTRY[1](dates).value == 1


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize(
    "entries, expected",
    [(["2024-03-15", "not a date", None, "2024-03-16"], 0.5), (["2024-03-15", "15/03/2024"], 0.0),
     ([None, None], 1.0), ([], nan),
     # a NUL must not merge a text with its prefix when each distinct text is parsed once
     (["Jan 5 2024", "Jan 5 2024\x00zz"], 0.5)],
)
def test_proportion_of_invalid_dates(entries, expected):
    np.testing.assert_equal(value(proportion_of_invalid_dates, column(*entries)), expected)


@pytest.mark.parametrize(
    "entries, expected",
    [
        (["2024-03-15", "2024-03-16"], 1),
        (["2024-03-15", "15/03/2024"], 2),
        (["2024-03-15", None], 2),
        (["2024-03-15", "not a date"], 2),
        (["2024-03-15", None, "not a date"], 3),
        ([None, nan], 1),
        ([], 0),
        (["March 15, 2024", "march 15, 2024"], 1),
        (["03/04/2024", "12/31/2024"], 2),
    ],
)
def test_count_date_string_formats(entries, expected):
    assert value(count_date_string_formats, column(*entries)) == expected


@pytest.mark.parametrize("series", [column(20240315), pd.Series([1.5, 2.0]), pd.Series(pd.to_datetime(["2024-03-15"]))])
def test_date_formats_do_not_apply_to_values_that_are_not_text(series):
    assert np.isnan(value(count_date_string_formats, series))


def strptime_label(text):
    for date_format in DATE_FORMATS:
        try:
            datetime.strptime(text, date_format)
            return date_format
        except ValueError:
            pass
    return "NaT"


@pytest.mark.parametrize("text", ["APRİL 15, 2024", "Aprıl 15, 2024", "ſeptember 15, 2024", "15 ſep 2024"])
def test_month_name_whose_lower_case_is_no_month_reads_as_no_date(text):
    # the regex engine matches İ, ı and ſ to i and s, but strptime looks the name up by str.lower()
    assert list(module._date_format_labels(column(text))) == [strptime_label(text)] == ["NaT"]
    assert value(count_date_string_formats, column(text, "2024-03-15")) == 2


def test_date_format_of_each_text_matches_strptime():
    rng = random.Random(7)
    texts = ["2024-03-15 10:00", "15/03/24", "20240315", "2023-02-29", "2024-02-29", "1900-02-29", "0000-01-01",
             "15  mar   2024", "Sept 15, 2024", "2024-03- 5", "٢٠٢٤-03-15", "", "2024-03-15\n", "31/04/2024"]
    samples = ["2024-03-15", "15/03/2024", "03/15/2024", "15-03-2024", "2024.03.15", "March 15, 2024",
               "15 Mar 2024", "20240315", "15/03/24"]
    alphabet = "0123456789/-., MayJunSept"
    for sample in samples:
        for _ in range(200):
            chars = list(sample)
            chars[rng.randrange(len(chars))] = rng.choice(alphabet)
            texts.append("".join(chars))
    texts += ["".join(rng.choice(alphabet) for _ in range(rng.randint(4, 12))) for _ in range(2000)]
    labels = module._date_format_labels(pd.Series(texts, dtype=object))
    assert list(labels) == [strptime_label(text) for text in texts]
    assert len(set(labels)) == len(DATE_FORMATS) + 1


@pytest.mark.parametrize(
    "check, entries, expected",
    [
        (check_mixed_numbers_characters, ["12", "3.5"], 0.0),
        (check_mixed_numbers_characters, ["12", "abc"], 0.5),
        (check_mixed_numbers_characters, ["12", None], 0.5),
        (check_mixed_numbers_characters, ["a", "b"], 1.0),
        (check_mixed_numbers_characters, [], 0),
        (check_mixed_capitalisation, ["ABC", "DEF"], 0),
        (check_mixed_capitalisation, ["abc", "def"], 0),
        (check_mixed_capitalisation, ["ABC", "abc"], 1),
        (check_mixed_capitalisation, ["Abc"], 1),
        (check_mixed_capitalisation, ["ABC", "123"], 1),
        (check_mixed_capitalisation, ["ABC", None], 0),
        (check_mixed_capitalisation, [], 0),
        (different_separators_count, ["ab", "c1"], 0),
        (different_separators_count, ["a-b", "c_d"], 2),
        (different_separators_count, ["a-b", "a-b-c"], 1),
        (different_separators_count, [], 0),
        (check_utf_8_encoding, ["héllo", "😀"], 1),
        (check_utf_8_encoding, ["a", 1], 0),
        (check_utf_8_encoding, ["a", None], 0),
        (check_utf_8_encoding, ["a\ud800"], 0),
        (check_utf_8_encoding, [b"a"], 0),
        (check_utf_8_encoding, [], 1),
        (check_unique_integers, ["1", "2", "3"], 1),
        (check_unique_integers, ["3.0", "4"], 1),
        (check_unique_integers, ["1", "1"], 0),
        (check_unique_integers, ["1", "1.0"], 1),
        (check_unique_integers, ["1.5"], 0),
        (check_unique_integers, ["1", None], 0),
        (check_unique_integers, [3, 4.0, True], 1),
        # float() decides for objects that are not plain numbers: it takes a fraction, refuses a complex
        (check_unique_integers, [Fraction(3, 1), 4], 1),
        (check_unique_integers, [complex(1, 2)], 0),
        (check_unique_integers, [1 + 0j, 2], 0),
        (check_unique_integers, [], 1),
        (check_unique_emails, ["first.last+tag@my-domain.com", "x@y.org"], 1),
        (check_unique_emails, ["a@b.com", "a@b.com"], 0),
        (check_unique_emails, ["A@b.com", "a@b.com"], 1),
        (check_unique_emails, ["a@bcom"], 0),
        (check_unique_emails, ["a b@c.com"], 0),
        (check_unique_emails, ["a@b.com", None], 0),
        (check_unique_emails, ["a@b.com\n"], 1),
        (check_unique_emails, [], 1),
    ],
)
def test_text_checks(check, entries, expected):
    result = value(check, column(*entries))
    assert result == expected and isinstance(result, type(expected))


def test_separator_share_must_exceed_five_percent():
    entries = ["ab1"] * 89 + ["a-b"] * 6 + ["a b"] * 4 + ["a-b c"]
    assert value(different_separators_count, column(*entries)) == 1


@pytest.mark.parametrize(
    "check, series",
    [
        (check_mixed_capitalisation, pd.Series([1, 2])),
        (different_separators_count, pd.Series([1, 2])),
        (different_separators_count, column("a-b", None)),
        (different_separators_count, column("a-b", 3)),
        (check_unique_emails, pd.Series([1.5, 2.5])),
        (check_unique_emails, pd.Series(pd.to_datetime(["2024-03-15"]))),
        (check_mixed_capitalisation, column(b"ABC", b"abc")),
        (check_unique_emails, column(b"a@b.com", None)),
    ],
)
def test_checks_that_do_not_apply_give_nan(check, series):
    assert np.isnan(value(check, series))


@pytest.mark.parametrize(
    "check, expected",
    [(check_mixed_numbers_characters, 1.0), (check_mixed_capitalisation, 0), (check_utf_8_encoding, 0),
     (check_valid_uuid, 0), (check_unique_integers, 0), (check_unique_emails, 0),
     (different_separators_count, nan)],
)
def test_all_missing_text_column(check, expected):
    np.testing.assert_equal(value(check, column(None, None, dtype=str)), expected)


@pytest.mark.parametrize("check", [check_mixed_capitalisation, check_utf_8_encoding, check_valid_uuid,
                                   check_unique_integers, check_unique_emails, proportion_of_invalid_dates])
def test_no_column_is_an_error(check):
    with pytest.raises(AttributeError):
        check(None)


def reference_is_uuid(entry):
    try:
        uuid.UUID(entry, version=4)
        return True
    except (ValueError, AttributeError, TypeError):
        return False


def reference_is_integer(entry):
    try:
        return float(entry).is_integer()
    except Exception:
        return False


def mutations(samples, alphabet, rng, count):
    texts = list(samples)
    for _ in range(count):
        chars = list(rng.choice(samples))
        for _ in range(rng.randint(1, 2)):
            position = rng.randrange(len(chars) + 1)
            action = rng.random()
            if action < 0.4 and position < len(chars):
                chars[position] = rng.choice(alphabet)
            elif action < 0.7:
                chars.insert(position, rng.choice(alphabet))
            elif position < len(chars):
                del chars[position]
        texts.append("".join(chars))
    return texts


def test_uuid_and_integer_tests_match_the_host_per_entry():
    rng = random.Random(11)
    hex_id = "3fdc9b9d89194c778c0f1ff7c5a8252b"
    uuid_samples = [f"{hex_id[:8]}-{hex_id[8:12]}-{hex_id[12:16]}-{hex_id[16:20]}-{hex_id[20:]}", hex_id,
                    "{" + hex_id + "}", "urn:uuid:" + hex_id, hex_id.upper(), "a8098c1a-f86e-11da-bd1a-00112444be1e",
                    " " + hex_id[1:], "0x" + hex_id[2:], "+" + hex_id[1:], hex_id[:4] + "_" + hex_id[5:],
                    "0x_" + hex_id[3:], "٣" + hex_id[1:]]
    uuid_texts = mutations(uuid_samples, "0af-_{} +xXg:urnid٣\t", rng, 3000)
    integer_samples = ["1", "-2", "3.0", " 4 ", "1_000", "1e3", "1.5", ".5", "5.", "inf", "nan", "١٢", "+7e-1", "0x1"]
    integer_texts = mutations(integer_samples, "0123456789._eE+- \tx١", rng, 3000)
    uuid_texts += [None, 12, b"x" * 32]
    integer_texts += [None, 3, 2.5, True, float("inf"), 10**400, b"12"]
    for texts, entries_pass, reference in [(uuid_texts, module._uuid_entries, reference_is_uuid),
                                           (integer_texts, module._integral_entries, reference_is_integer)]:
        got = entries_pass(column(*texts))
        expected = [reference(text) for text in texts]
        assert [text for text, g, e in zip(texts, got, expected) if g != e] == []
        assert 0 < sum(expected) < len(expected)


@pytest.mark.parametrize("name", ["messy", "credit"])
def test_every_check_runs_on_sample_data(name):
    frame = load_sample(name)
    for feature in frame.columns:
        for check in MIXED_DATATYPES_METRICS_REGISTRY:
            result = check(frame[feature]).value
            assert np.isnan(result) or result >= 0


def test_messy_sample_findings():
    messy = load_sample("messy")
    assert value(check_valid_uuid, messy["record_id"]) == 1
    assert value(check_mixed_capitalisation, messy["record_id"]) == 1
    assert 0 < value(proportion_of_invalid_dates, messy["signup_date"]) < 0.5
    assert value(count_date_string_formats, messy["signup_date"]) > 2
    assert 0 < value(check_mixed_numbers_characters, messy["amount"]) < 1


# ---- the checks against the vectorised pandas path they replaced ----

_REFERENCE_PATH = Path(__file__).resolve().parents[3] / "benchmarks" / "_reference_mixed_types.py"


@pytest.fixture(scope="module")
def reference():
    spec = importlib.util.spec_from_file_location("_reference_mixed_types", _REFERENCE_PATH)
    reference = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(reference)
    return reference.CHECKS


def _random_texts(rng, count):
    samples = ["2024-03-15", "15/03/2024", "March 15, 2024", "15 Mar 2024", "3fdc9b9d-8919-4c77-8c0f-1ff7c5a8252b",
               "12", "3.0", " 4 ", "1_000", "x@y.org", "ABC", "abc", "a-b c", "é_è", "ΣΑΣ", "٢٠٢٤-03-15", "😀", ""]
    alphabet = "0123456789-/.:_ @aAbBxX"
    texts = []
    for _ in range(count):
        chars = list(rng.choice(samples))
        if chars and rng.random() < 0.3:
            chars[rng.randrange(len(chars))] = rng.choice(alphabet)
        texts.append("".join(chars))
    return texts


def _varied_columns():
    rng = random.Random(5)
    texts = _random_texts(rng, 3000)
    columns = {
        "formats": column(*["2024-03-15", "15/03/2024", "March 15, 2024", "not a date", "2024-02-30"] * 4),
        "iso dates": column(*[f"2024-03-{day:02d}" for day in range(1, 29)]),
        "iso dates, missing": column("2024-03-15", None, nan, "2024-03-16 10:00", "2024-03-16T10:00:05"),
        "iso dates, one other": column("2024-03-15", "2024-03-16", "16/03/2024"),
        "uuids": column(*[str(uuid.UUID(int=i * 7919)) for i in range(40)]),
        "uuids, one short": column(str(uuid.UUID(int=5)), str(uuid.UUID(int=5))[:-1]),
        "integer texts": column("1", " 2 ", "3.0", "1_000", "4e2"),
        "integer texts, repeated": column("1", "2", "1"),
        "numbers and words": column("12", "abc", "3.5", "inf", "", None, "1e400", "1" * 30),
        "numbers and objects": column("12", 13, 2.5, None, True, Decimal("1.5"), 2**70),
        "objects": column("a-b", 1, 2.5, None, b"x", True, Decimal("1.5"), pd.NA, pd.NaT, complex(1, 2)),
        "text and missing kinds": column("ABC", None, nan, pd.NA, pd.NaT),
        "emails": column("a@b.com", "c@d.org", "e@f.net\n"),
        "emails, repeated": column("a@b.com", "a@b.com"),
        "emails, missing": column("a@b.com", None),
        "surrogates": column("a\ud800", "b-c"),
        "bytes": column(b"ABC", b"abc"),
        "bytes and text": column(b"ABC", "abc", "DEF"),
        "unicode": column("٢٠٢٤-03-15", "ΣΑΣ", "é-è", "😀 x", "ǅ"),
        "empty": column(),
        "all missing": column(None, None),
        "all missing text": column(None, None, dtype=str),
        # pandas reads missing values of a kind as that kind: no text methods for them
        "missing times": column(pd.NaT, None),
        "missing numpy times": column(np.datetime64("NaT"), np.timedelta64("NaT")),
        "missing decimal": column(Decimal("NaN")),
        "text, missing decimal": column("ABC", Decimal("NaN")),
        "random texts": column(*texts),
        "random texts, missing": column(*texts[:500], None, *texts[500:1000]),
        "int64": pd.Series([1, 2, 3]),
        "float": pd.Series([1.0, nan, 2.5]),
        "bool": pd.Series([True, False]),
        "datetime": pd.Series(pd.to_datetime(["2024-03-15", None])),
        "category": pd.Series(["a-b", "c d", "a-b", "12"], dtype="category"),
        "python strings": pd.Series(["A@b.com", None, "12"], dtype="string[python]"),
    }
    try:  # pyarrow-backed strings keep pandas' own text methods
        columns["arrow strings"] = pd.Series(["A@b.com", None, "a@b.com\n", "12"], dtype="string[pyarrow]")
    except ImportError:
        pass
    return list(columns.items())


def _outcome(check, series):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # 0 / 0 of an empty column
        warnings.simplefilter("ignore", FutureWarning)  # mixed time zones met while parsing dates
        try:
            return check(series)
        except Exception as error:  # both paths must fail alike
            return type(error)


@pytest.mark.parametrize("name, series", _varied_columns(), ids=[name for name, _ in _varied_columns()])
def test_checks_give_the_results_of_the_pandas_path(reference, name, series):
    for check in MIXED_DATATYPES_METRICS_REGISTRY:
        expected = _outcome(reference[check.__name__], series)
        got = _outcome(lambda s: check(s).value, series)
        assert type(got) is type(expected), check.__name__
        np.testing.assert_equal(got, expected, err_msg=check.__name__)


_DATE_TEXTS = ["2024-03-15", "2024-03-15 10:00", "15/03/2024", "03/15/2024", "March 15, 2024", "2024-02-30",
               "2024-03-15T10:00:00+01:00", "2024-03-15T10:00:00-05:00", "2024-03-15 10:00 UTC", "not a date", "",
               "1500-01-01", "12", "0", "nan", "NaT", "today", "15 Mar", "Q1 2024", "2024"]


@given(st.lists(st.one_of(st.sampled_from(_DATE_TEXTS + [None, nan]),
                          st.text(st.sampled_from("0123456789-/: TZ+aM"), max_size=12)), max_size=40))
def test_invalid_dates_read_per_distinct_text_as_over_the_whole_column(reference, entries):
    series = column(*entries)
    expected = _outcome(reference["proportion_of_invalid_dates"], series)
    got = _outcome(lambda s: proportion_of_invalid_dates(s).value, series)
    assert type(got) is type(expected)
    np.testing.assert_equal(got, expected)
