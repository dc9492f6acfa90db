import textwrap

import pytest
from hypothesis import given
from hypothesis import strategies as st

from vemo_ostrel.engine.utils.code_utils import (
    CodeFixRegion,
    apply_code_fix,
    apply_multiline_code_fix,
    verify_code,
)


def _multi(text, fix, start_line, start_column, end_line, end_column):
    region = CodeFixRegion("", start_line, start_column, end_line, end_column)
    return apply_multiline_code_fix(text, {1: fix}, {1: region})


INDENTED = "def f():\n    a = 1\n    return a\n"


# text, fix, region, apply_code_fix result, apply_multiline_code_fix result
SINGLE_FIX_CASES = {
    "within one line": (
        "x = foo(a)\n", "bar(b)", (1, 4, 1, 10), "x = bar(b)\n", "x = bar(b)\n",
    ),
    "indented multi-line fix": (
        INDENTED, "a = 1\nb = 2", (2, 4, 2, 9),
        "def f():\n    a = 1\n    b = 2\n    return a\n",
        "def f():\n    a = 1\n    b = 2\n    return a\n",
    ),
    "blank prefix reaches an empty fix line": (
        INDENTED, "a = 1\n\nb = 2", (2, 4, 2, 9),
        "def f():\n    a = 1\n    \n    b = 2\n    return a\n",
        "def f():\n    a = 1\n    \n    b = 2\n    return a\n",
    ),
    "non-blank prefix": (
        "y = g(\n  1)\n", "h(\n  2)", (1, 4, 2, 4), "y = h(\ny =   2)\n", "y = h(\n  2)\n",
    ),
    "empty fix keeps prefix and suffix": (
        INDENTED, "", (2, 4, 2, 9), "def f():\n    \n    return a\n", "def f():\n    \n    return a\n",
    ),
    "fix ending with a line break": (
        "a = 1\nb = 2\n", "a = 10\n", (1, 0, 1, 5), "a = 10\n\nb = 2\n", "a = 10\n\nb = 2\n",
    ),
    "start column past the line": (
        "a\nb\n", "c", (1, 9, 1, 9), "a\nc\nb\n", "a\nc\nb\n",
    ),
    "CR LF and lone CR survive": (
        "a = 1\r\nb = 2\rc = 3\r\n", "B = 20", (2, 0, 2, 5), "a = 1\r\nB = 20\rc = 3\r\n",
        "a = 1\r\nB = 20\rc = 3\r\n",
    ),
    "last line without terminator": ("a\nbc", "XY", (2, 1, 2, 2), "a\nbXY", "a\nbXY"),
}


@pytest.mark.parametrize("case", SINGLE_FIX_CASES.values(), ids=SINGLE_FIX_CASES.keys())
def test_single_fix(case):
    text, fix, region, expected_single, expected_multi = case
    assert apply_code_fix(text, fix, *region) == expected_single
    assert _multi(text, fix, *region) == expected_multi


@pytest.mark.parametrize("end_column", [5, 6, 7, 50])
@pytest.mark.parametrize("terminator", ["\n", "\r\n", "\r"])
def test_end_column_at_or_past_line_end_keeps_the_line_break(end_column, terminator):
    text = f"a = 1{terminator}b = 2{terminator}"
    expected = f"a = 10{terminator}b = 2{terminator}"
    assert apply_code_fix(text, "a = 10", 1, 0, 1, end_column) == expected
    assert _multi(text, "a = 10", 1, 0, 1, end_column) == expected


# text, {key: (fix, region)}, result: later regions land where the earlier fixes moved their lines
SHIFT_CASES = {
    "fix ending with a line break shifts by the lines it made": (
        "a = 1\nb = 2\nc = 3\n",
        {1: ("a = 10\n", (1, 0, 1, 5)), 2: ("b = 20", (2, 0, 2, 5))},
        "a = 10\n\nb = 20\nc = 3\n",
    ),
    "start column past the line": (
        "a\nb\nc\n", {1: ("x\n", (1, 9, 1, 9)), 2: ("C", (3, 0, 3, 1))}, "a\nx\n\nb\nC\n",
    ),
    "region order, not key order": (
        "l1\nl2\nl3\nl4\n", {7: ("L4", (4, 0, 4, 2)), 3: ("L1\nextra", (1, 0, 1, 2))},
        "L1\nextra\nl2\nl3\nL4\n",
    ),
    "a fix shrinking the text": (
        "a\nb\nc\nd\n", {1: ("bc", (2, 0, 3, 1)), 2: ("D", (4, 0, 4, 1))}, "a\nbc\nD\n",
    ),
}


@pytest.mark.parametrize("case", SHIFT_CASES.values(), ids=SHIFT_CASES.keys())
def test_later_regions_follow_earlier_fixes(case):
    text, entries, expected = case
    fixes = {key: fix for key, (fix, _) in entries.items()}
    regions = {key: CodeFixRegion("", *region) for key, (_, region) in entries.items()}
    assert apply_multiline_code_fix(text, fixes, regions) == expected


@pytest.mark.parametrize(
    "text, fixes, regions, message",
    [
        ("x\n", {1: "a", 2: "b"}, {1: CodeFixRegion("", 1, 0, 1, 1)},
         "code_fix_list and code_fix_regions must have same length"),
        ("x\n", {1: "a"}, {1: CodeFixRegion("", 1, 0, 1, 1), 9: CodeFixRegion("", 1, 0, 1, 1)},
         "code_fix_list and code_fix_regions must have same length"),
        ("", {1: "a"}, {1: CodeFixRegion("", 1, 0, 1, 0)}, "Line numbers out of bounds: 1-1"),
        ("a\nb\n", {1: "x"}, {1: CodeFixRegion("", 0, 0, 1, 0)}, "Line numbers out of bounds: 0-1"),
        ("\n" * 12, {1: "x\ny", 2: "z"},
         {1: CodeFixRegion("", 1, 0, 1, 0), 2: CodeFixRegion("", 11, 0, 13, 0)},
         "Line numbers out of bounds: 12-14"),
    ],
    ids=["more fixes", "more regions", "empty text", "line zero", "shifted numbers"],
)
def test_inconsistent_fix_sets_are_refused(text, fixes, regions, message):
    with pytest.raises(ValueError) as raised:
        apply_multiline_code_fix(text, fixes, regions)
    assert str(raised.value) == message


def test_duplicate_regions_keep_the_last_key_and_differing_code_keeps_both():
    text = "a = 1\nb = 2\n"
    same = CodeFixRegion("a = 1", 1, 0, 1, 5)
    fixes = {1: "first", 2: "second"}
    assert apply_multiline_code_fix(text, fixes, {1: same, 2: same}) == "second\nb = 2\n"
    assert apply_multiline_code_fix(text, fixes, {2: same, 1: same}) == "first\nb = 2\n"
    # equal coordinates, different code: both applied in code_fixes order on the changed text
    other = CodeFixRegion("other", 1, 0, 1, 5)
    assert apply_multiline_code_fix(text, {1: "AAAAAA", 2: "B"}, {1: same, 2: other}) == "BA\nb = 2\n"


def test_fixes_without_region_are_skipped():
    text = "a\nb\n"
    assert apply_multiline_code_fix(text, {5: "x"}, {6: CodeFixRegion("", 1, 0, 1, 1)}) == text
    assert apply_multiline_code_fix(text, {}, {}) is text


def test_inputs_are_left_unchanged():
    fixes = {2: "B", 1: "A"}
    regions = {2: CodeFixRegion("b", 2, 0, 2, 1), 1: CodeFixRegion("a", 1, 0, 1, 1)}
    snapshot = (dict(fixes), dict(regions))
    assert apply_multiline_code_fix("a\nb\n", fixes, regions) == "A\nB\n"
    assert (fixes, regions) == snapshot and list(fixes) == [2, 1]


def test_region_equality_hash_and_text_form():
    region = CodeFixRegion("x = 1", 3, 4, 5, 6)
    assert region == CodeFixRegion(code="x = 1", start_line=3, start_column=4, end_line=5, end_column=6)
    changed_code = CodeFixRegion("y", 3, 4, 5, 6)
    assert region != changed_code and hash(region) == hash(changed_code)
    assert repr(region) == (
        "CodeFixRegion(code='x = 1', start_line=3, start_column=4, end_line=5, end_column=6)"
    )
    with pytest.raises(AttributeError):
        region.start_line = 1
    with pytest.raises(TypeError):
        region < changed_code  # noqa: B015
    with pytest.raises(TypeError):
        CodeFixRegion("x", 1, 0, 1)


@st.composite
def _fix_sets(draw):
    """A text and fixes on separate single-line regions, fix texts with or without final breaks."""
    line = st.text(alphabet="ab =\t", max_size=6)
    lines = draw(st.lists(line, min_size=1, max_size=8))
    text = "".join(f"{content}\n" for content in lines)
    chosen = draw(st.lists(st.integers(1, len(lines)), unique=True, max_size=len(lines)))
    fixes, regions = {}, {}
    for key, number in enumerate(draw(st.permutations(chosen))):
        content = lines[number - 1]
        start = draw(st.integers(0, len(content)))
        end = draw(st.integers(start, len(content) + 3))
        fixes[key] = draw(st.text(alphabet="xy\n", max_size=6))
        regions[key] = CodeFixRegion(content, number, start, number, end)
    return text, fixes, regions


@given(_fix_sets())
def test_fixes_together_equal_fixes_one_by_one_from_the_bottom(case):
    # applied bottom-up, every region is still where it was measured, so no shift is needed
    text, fixes, regions = case
    expected = text
    for key in sorted(fixes, key=lambda k: regions[k].start_line, reverse=True):
        expected = apply_multiline_code_fix(expected, {key: fixes[key]}, {key: regions[key]})
    assert apply_multiline_code_fix(text, fixes, regions) == expected


SCRIPT = textwrap.dedent(
    """\
    import pandas as pd


    def load(path):
        frame = pd.read_csv(path)
        return frame


    def clean(frame):
        frame = frame.dropna()
        frame["age"] = frame["age"].astype(int)
        return frame


    def train(frame):
        target = frame.pop("label")
        model = fit(frame, target)
        return model
    """
)


def test_fixes_on_a_real_script_then_verify():
    regions = {
        # the dropna line becomes two lines
        101: CodeFixRegion('frame = frame.dropna()', 10, 4, 10, 26),
        # a whole statement, line break included, becomes a fix ending in a line break
        102: CodeFixRegion('frame["age"] = frame["age"].astype(int)\n', 11, 4, 11, 200),
        # a call inside a line
        103: CodeFixRegion('fit(frame, target)', 17, 12, 17, 30),
        # the read in the first function
        104: CodeFixRegion('pd.read_csv(path)', 5, 12, 5, 29),
    }
    fixes = {
        103: "train_model(frame, target)",
        101: 'frame = frame.dropna(subset=["age"])\nframe = frame.reset_index(drop=True)',
        102: 'frame["age"] = frame["age"].round().astype("int64")\n',
        104: "pd.read_csv(path, low_memory=False)",
    }
    fixed = apply_multiline_code_fix(SCRIPT, fixes, regions)
    assert fixed == SCRIPT.replace(
        "pd.read_csv(path)", "pd.read_csv(path, low_memory=False)"
    ).replace(
        "    frame = frame.dropna()\n",
        '    frame = frame.dropna(subset=["age"])\n    frame = frame.reset_index(drop=True)\n',
    ).replace(
        '    frame["age"] = frame["age"].astype(int)\n',
        '    frame["age"] = frame["age"].round().astype("int64")\n\n',
    ).replace("fit(frame, target)", "train_model(frame, target)")

    count, errors, warnings = verify_code(fixed)
    assert count == 1 and errors == ""
    assert warnings.startswith("<code string>:") and "undefined name 'train_model'" in warnings

    broken = apply_multiline_code_fix(SCRIPT, {1: "frame.pop(("}, {1: CodeFixRegion("", 16, 13, 16, 32)})
    count, errors, warnings = verify_code(broken)
    assert count == 1 and warnings == ""
    assert errors.startswith("<code string>:16:")


@pytest.mark.parametrize(
    "code, count, has_errors, warning_words",
    [
        ("", 0, False, []),
        ("import os\n", 1, False, ["<code string>:1:", "'os' imported but unused"]),
        ("import os\nx = y\n", 2, False, ["'os' imported but unused", "undefined name 'y'"]),
        ("def f(:\n    pass\n", 1, True, []),
    ],
    ids=["empty", "unused import", "two messages", "syntax error"],
)
def test_verify_code_streams(code, count, has_errors, warning_words):
    result = verify_code(code)
    assert result[0] == count
    errors, warnings = result[1], result[2]
    assert bool(errors) == has_errors
    if has_errors:
        assert errors.startswith("<code string>:1:")
    assert len(warnings.splitlines()) == (0 if has_errors else count)
    for word in warning_words:
        assert word in warnings
