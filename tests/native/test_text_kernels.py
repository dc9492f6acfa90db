"""Text kernels of the mixed-datatype checks against the interpreter's own functions, entry by entry."""
import _strptime
import re
import uuid
import warnings
from collections import Counter
from datetime import date, datetime
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given
from hypothesis import strategies as st

from vemo_ostrel import _native
from vemo_ostrel.core.metrics.mixed_datatypes import metrics

# objects that are no str: every per-entry kernel answers -1 for them
NOT_TEXT = [None, np.nan, 1, 2.5, -0.0, True, b"12", bytearray(b"a"), pd.NA, pd.NaT, Decimal("3"), complex(1, 2),
            Fraction(1, 2), 10**400, np.float64("nan"), np.int64(7), datetime(2024, 3, 15)]


class Text(str):
    """A str subclass: read as text, but not as a plain str where equality could be its own."""


def objects(values) -> np.ndarray:
    array = np.empty(len(values), dtype=object)
    array[:] = list(values)
    return array


# every code point, surrogates included, in strs of each storage width
any_text = st.text(st.characters(exclude_categories=()), max_size=12)


@st.composite
def edited(draw, samples, alphabet):
    """A sample with a few characters inserted, replaced or dropped."""
    chars = list(draw(st.sampled_from(samples)))
    for _ in range(draw(st.integers(0, 3))):
        position = draw(st.integers(0, len(chars)))
        action = draw(st.sampled_from("ird"))
        if action == "i" or position == len(chars):
            chars.insert(position, draw(st.sampled_from(alphabet)))
        elif action == "r":
            chars[position] = draw(st.sampled_from(alphabet))
        else:
            del chars[position]
    return "".join(chars)


def texts_near(samples, alphabet):
    return st.lists(st.one_of(edited(samples, alphabet), st.text(st.sampled_from(alphabet), max_size=12), any_text),
                    max_size=30)


def codes_of(kernel, texts):
    return kernel(objects(texts)).tolist()


@pytest.mark.parametrize("kernel", [_native.text_uuid_codes, _native.text_integral_codes, _native.text_utf8_codes,
                                    _native.text_email_codes, _native.text_case_codes])
def test_entries_that_are_no_str_give_minus_one(kernel):
    assert codes_of(kernel, NOT_TEXT + ["x"])[:-1] == [-1] * len(NOT_TEXT)
    assert codes_of(kernel, []) == []


@pytest.mark.parametrize("values", [np.array(["a", "b"]), np.array([1, 2]), np.zeros((2, 2), dtype=object), ["a"]])
def test_only_one_dimensional_object_arrays_are_read(values):
    with pytest.raises((TypeError, ValueError)):
        _native.text_utf8_codes(values)


def test_strided_and_subclassed_entries_are_read():
    values = objects(["a-b", 1, Text("ABC"), 2, "x y", 3])[::2]
    assert codes_of(_native.text_case_codes, values) == [2, 1, 2]
    assert _native.text_separator_counts(values)[1].tolist() == [1, 1]


# ---- dates -------------------------------------------------------------------------------------

def strptime_code(text, formats=metrics.DATE_FORMATS):
    for index, date_format in enumerate(formats):
        try:
            datetime.strptime(text, date_format)
            return index
        except ValueError:
            pass
    return len(formats)


def test_date_directives_are_the_interpreters():
    # the native matcher hard-codes these directive patterns of strptime
    time_re = _strptime.TimeRE()
    assert (time_re["d"], time_re["m"], time_re["y"], time_re["Y"]) == (
        r"(?P<d>3[0-1]|[1-2]\d|0[1-9]|[1-9]| [1-9])", r"(?P<m>1[0-2]|0[1-9]|[1-9])", r"(?P<y>\d\d)", r"(?P<Y>\d\d\d\d)")


DATE_SAMPLES = ["2024-03-15", "15/03/2024", "03/15/2024", "15-03-2024", "2024.03.15", "March 15, 2024", "15 Mar 2024",
                "20240315", "15/03/24", "2024-02-29", "2023-02-29", "0000-01-01", "31/04/2024", " 5/03/2024",
                "May  5,\t2024", "٢٠٢٤-٠3-15", "1/1/20245", "2024111", "2024110", "SEPTEMBER 9, 1999"]
DATE_ALPHABET = list("0123456789/-., \t\u00a0\u2003MayJunSeptAPRİıſKk٣") + ["Σ"]


@given(texts_near(DATE_SAMPLES, DATE_ALPHABET))
@example(["APRİL 15, 2024", "Aprıl 15, 2024", "ſeptember 15, 2024", "15 ſep 2024", "2024-03-15 10:00", "", "2024-3-5"])
def test_date_format_codes_follow_strptime(texts):
    codes = metrics._date_format_codes(objects(texts))
    assert codes.tolist() == [strptime_code(text) for text in texts]


def test_date_format_codes_of_entries_that_are_no_str():
    assert metrics._date_format_codes(objects(NOT_TEXT)).tolist() == [-1] * len(NOT_TEXT)


# month names of another locale, with letters the regex engine folds specially (final sigma,
# dotless i, long s): the interpreter's own strptime machinery is the reference
GREEK = ["", "Ιανουάριος", "Φεβρουάριος", "Μάρτιος", "Απρίλιος", "Μάιος", "Ιούνιος", "Ιούλιος", "Αύγουστος",
         "Σεπτέμβριος", "Οκτώβριος", "Νοέμβριος", "Δεκέμβριος"]
OTHER = ["", "ιan", "feβ", "mar", "apr", "may", "jun", "jul", "aug", "ſep", "oct", "nov", "dec"]


def strptime_with_names(text, formats, full, abbreviated):
    locale_time = _strptime.LocaleTime()
    locale_time.f_month = [name.lower() for name in full]
    locale_time.a_month = [name.lower() for name in abbreviated]
    time_re = _strptime.TimeRE(locale_time)
    for index, date_format in enumerate(formats):
        found = time_re.compile(date_format).match(text)
        if not found or found.end() != len(text):
            continue
        parts = found.groupdict()
        try:
            year = int(parts["Y"]) if "Y" in parts else int(parts["y"]) + (2000 if int(parts["y"]) <= 68 else 1900)
            if "m" in parts:
                month = int(parts["m"])
            elif "B" in parts:
                month = locale_time.f_month.index(parts["B"].lower())
            else:
                month = locale_time.a_month.index(parts["b"].lower())
            date(year, month, int(parts["d"]))
            return index
        except ValueError:
            pass
    return len(formats)


@st.composite
def named_dates(draw):
    full = draw(st.booleans())
    names = GREEK if full else OTHER
    name = draw(st.sampled_from(names))
    # each letter as it is, in either case, or as a letter the regex engine takes for it
    folds = {"σ": "ς", "ς": "Σ", "ι": "\u0345", "i": "İ", "s": "ſ", "k": "K"}
    name = "".join(draw(st.sampled_from([c, c.upper(), c.lower(), folds.get(c, c)])) for c in name)
    space = draw(st.sampled_from([" ", "  ", "\t", "\u00a0", ""]))
    day = draw(st.sampled_from(["1", "09", "31", " 5", "1٥"]))
    return f"{name}{space}{day}, 2024" if full else f"{day}{space}{name}{space}2024"


@given(st.lists(named_dates(), max_size=20))
def test_month_names_are_matched_and_looked_up_as_strptime_does(texts):
    formats = ["%B %d, %Y", "%d %b %Y"]
    full = [name.lower() for name in GREEK]
    abbreviated = [name.lower() for name in OTHER]
    part, space = metrics._DATE_PARTS, (metrics._SPACE, 0)
    spec = [[(part["B"], 0), space, (part["d"], 0), (metrics._LITERAL, ord(",")), space, (part["Y"], 0)],
            [(part["d"], 0), space, (part["b"], 0), space, (part["Y"], 0)]]
    codes = _native.text_date_format_codes(
        objects(texts), spec, (sorted(full[1:], key=len, reverse=True), full),
        (sorted(abbreviated[1:], key=len, reverse=True), abbreviated), metrics._CASE_FIXES)
    assert codes.tolist() == [strptime_with_names(text, formats, full, abbreviated) for text in texts]


# ---- separators --------------------------------------------------------------------------------

def reference_separators(texts):
    counts = Counter(char for text in texts for char in set(re.findall("[^a-zA-Z0-9]", text)))
    return sorted((ord(char), count) for char, count in counts.items())


@given(st.lists(st.one_of(any_text, st.text(st.sampled_from("ab1 -_.é😀\ud800"))), max_size=60))
def test_separator_counts(texts):
    chars, counts, not_text = _native.text_separator_counts(objects(texts))
    assert not_text == 0
    assert list(zip(chars.tolist(), counts.tolist())) == reference_separators(texts)


def test_separator_counts_of_a_column_with_entries_that_are_no_str():
    chars, counts, not_text = _native.text_separator_counts(objects(["a-b"] + NOT_TEXT))
    assert not_text == len(NOT_TEXT)


def test_separator_counts_over_many_entries():
    # enough entries for the work to be shared between threads
    rng = np.random.default_rng(3)
    alphabet = np.array(list("ab -_.é😀\u2003"), dtype=object)
    texts = ["".join(alphabet[rng.integers(0, len(alphabet), rng.integers(0, 6))]) for _ in range(200_000)]
    chars, counts, _ = _native.text_separator_counts(objects(texts))
    assert list(zip(chars.tolist(), counts.tolist())) == reference_separators(texts)


# ---- identifiers, numbers, encodings, addresses, letter case -----------------------------------

def uuid_reference(text):
    try:
        uuid.UUID(text, version=4)
        return 1
    except (ValueError, AttributeError, TypeError):
        return 0


def integral_reference(text):
    try:
        return int(float(text).is_integer())
    except (ValueError, OverflowError):
        return 0


def utf8_reference(text):
    try:
        text.encode("utf-8")
        return 1
    except UnicodeEncodeError:
        return 0


def email_reference(text):
    return int(re.match(metrics.EMAIL_PATTERN, text) is not None)


def case_reference(text):
    return int(text.isupper()) + 2 * int(text.islower())


HEX = "3fdc9b9d89194c778c0f1ff7c5a8252b"
UUID_SAMPLES = [str(uuid.UUID(HEX)), HEX, "{" + HEX + "}", "urn:uuid:" + HEX, HEX.upper(), " " + HEX[1:],
                "0x" + HEX[2:], "+" + HEX[1:], HEX[:4] + "_" + HEX[5:], "0x_" + HEX[3:], "٣" + HEX[1:],
                "uurn:uid:" + HEX, "{{" + HEX + "}-", "a8098c1a-f86e-11da-bd1a-00112444be1e"]
NUMBER_SAMPLES = ["1", "-2", "3.0", " 4 ", "1_000", "1e3", "1.5", ".5", "5.", "inf", "nan", "١٢", "+7e-1", "0x1",
                  "1e400", "1e-400", "0e99999999999999999999", "1" * 400, "1." + "0" * 30 + "1", "-0", "2.5e1",
                  "4.999999999999999999999", "9007199254740993.5", "1_2.3_4e1_0", "\u20031\u2003"]
EMAIL_SAMPLES = ["first.last+tag@my-domain.com", "x@y.org", "a@b.com\n", "a@b..c", "a@b.c\n\n", "@b.c", "a@.c"]
CASE_SAMPLES = ["ABC", "abc", "Abc", "123", "", "ǅ", "ΣΑΣ", "ß", "ÀÉ", "A1", "ﬁ", "Ⅻ", "ⓐ"]


@pytest.mark.parametrize(
    "kernel, reference, samples, alphabet",
    [
        (_native.text_uuid_codes, uuid_reference, UUID_SAMPLES, list("0af-_{} +xXg:urnid٣\t\u2003")),
        (_native.text_integral_codes, integral_reference, NUMBER_SAMPLES, list("0123456789._eE+- \tx١\u2003")),
        (_native.text_utf8_codes, utf8_reference, ["a", "é", "😀", "a\ud800", "\udfff"], list("aé😀\ud800\udc00")),
        (_native.text_email_codes, email_reference, EMAIL_SAMPLES, list("a@.-_+\n Zé")),
        (_native.text_case_codes, case_reference, CASE_SAMPLES, list("aA1 ǅǆǄΣσςßİı")),
    ],
    ids=["uuid", "integral", "utf8", "email", "case"],
)
@given(data=st.data())
def test_per_entry_kernels_follow_the_interpreter(kernel, reference, samples, alphabet, data):
    texts = data.draw(texts_near(samples, alphabet)) + samples
    assert codes_of(kernel, texts) == [reference(text) for text in texts]


def test_per_entry_kernels_over_many_entries():
    # enough entries for the work to be shared between threads; each share must land in place
    texts = [str(uuid.UUID(int=i * 7919)) if i % 3 else str(i) for i in range(300_000)]
    assert codes_of(_native.text_uuid_codes, texts) == [int(i % 3 != 0) for i in range(300_000)]
    assert codes_of(_native.text_integral_codes, texts) == [int(i % 3 == 0) for i in range(300_000)]


# ---- what pandas would say ---------------------------------------------------------------------

def pandas_numbers(values):
    return (~pd.to_numeric(pd.Series(objects(values), dtype=object), errors="coerce").isna()).astype(int).tolist()


def pandas_times(values):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        warnings.simplefilter("ignore", FutureWarning)  # time zones pandas will stop dropping
        parsed = pd.to_datetime(pd.Series(objects(values), dtype=object), errors="coerce", format="mixed")
    return (~parsed.isna()).astype(int).tolist()


NUMBER_TEXTS = NUMBER_SAMPLES + ["", " ", "Infinity", "+INF", "-inf", " inf", "inf ", "infinity\x00", "inf\x00x",
                                 "1\x00", "12abc", "1,000", "--1", "+-1", "1e", "1e+", ".", ".e5", "1.e5", "12 34",
                                 "\x0b5\x0c", "\x1c5", "1" * 15, "1" * 16, "1e99", "1e100", "abc", "a\ud800"]


@given(texts_near(NUMBER_TEXTS, list("0123456789.eE+- \t\x0bxinfINFtya\x00١")))
@example(NUMBER_TEXTS)
def test_number_codes_agree_with_pandas_where_decided(texts):
    values = texts + [None, np.nan, 1.5, float("inf"), 3, -(2**62), True, Decimal("1"), 2**70, pd.NA]
    codes = codes_of(_native.text_number_codes, values)
    assert codes[len(texts):] == [0, 0, 1, 1, 1, 1, -2, -2, -2, -2]
    assert all((c == -1) == isinstance(v, str) for v, c in zip(values, codes) if c < 0)
    expected = pandas_numbers(values)
    assert [(v, c) for v, c, e in zip(values, codes, expected) if c >= 0 and c != e] == []
    # settled entries alone give pandas' column result too
    decided = [v for v, c in zip(values, codes) if c >= 0]
    assert [c for c in codes if c >= 0] == pandas_numbers(decided)


TIME_TEXTS = ["2024-03-15", "2024-03-15 10:00", "2024-03-15T23:59:59", "1678-01-01", "2261-12-31", "1677-09-21",
              "2262-04-12", "2024-02-29", "2023-02-29", "2024-03-15 24:00", "2024-03-15 10:60", "2024-3-15",
              " 2024-03-15", "0001-01-01", "2024-13-01", "2024-03-15 10:00:60", "٢٠٢٤-03-15"]


@given(texts_near(TIME_TEXTS, list("0123456789-: T")))
@example(TIME_TEXTS)
def test_datetime_codes_agree_with_pandas_where_decided(texts):
    values = texts + [None, np.nan]
    codes = codes_of(_native.text_datetime_codes, values)
    assert codes[len(texts):] == [0, 0]
    assert all(c == -1 for c in codes if c < 0)
    expected = pandas_times(values)
    assert [(v, c) for v, c, e in zip(values, codes, expected) if c >= 0 and c != e] == []
    assert {"2024-03-15", "2024-03-15 10:00", "2024-03-15T23:59:59"}.isdisjoint(
        v for v, c in zip(values, codes) if c < 0)


def test_datetime_codes_leave_other_objects_to_pandas():
    assert codes_of(_native.text_datetime_codes, [1.5, 3, pd.NaT, datetime(2024, 3, 15), b"2024-03-15"]) == [-2] * 5


# ---- distinct entries --------------------------------------------------------------------------

@given(st.lists(st.one_of(any_text, st.sampled_from(["a", "ab", "é", "\u0100", "😀", "a" * 9])), max_size=40))
def test_distinct_texts(texts):
    assert _native.text_distinct(objects(texts)) == int(len(set(texts)) == len(texts))


@pytest.mark.parametrize("values", [["a", None], ["a", Text("b")], ["1", 1], [b"a"]])
def test_distinct_texts_leave_other_objects_to_pandas(values):
    assert _native.text_distinct(objects(values)) == -1


def test_distinct_texts_over_many_entries():
    texts = [f"{i:07d}" for i in range(500_000)]
    assert _native.text_distinct(objects(texts)) == 1
    texts[-1] = texts[123_456]
    assert _native.text_distinct(objects(texts)) == 0
    assert _native.text_distinct(objects([])) == 1
