from pathlib import Path

import pytest
from astroid import nodes

from vemo_ostrel.engine.implementations.scanner import line_tables as lt
from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser
from vemo_ostrel.engine.implementations.scanner.helpers import astroid_utils as au

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[3]
SCRIPTS = sorted(HERE.glob("corpus/*.py")) + sorted(REPO.glob("examples/*.py"))
CAPTURED = ["pandas.core.frame.DataFrame", "pandas.core.series.Series",
            "sklearn.linear_model._logistic.LogisticRegression", "builtins.dict", "builtins.list"]


@pytest.fixture(scope="module", params=SCRIPTS, ids=lambda p: p.name)
def parser(request):
    return AstParser(request.param.read_text(), run_isolated=True, registered_types=CAPTURED)


def expected_flags(parser, line):
    node = parser.line_mappings.get(line)
    scope = parser.scope_mappings.get(line)
    flags = 0
    if node is not None:
        flags |= lt.HAS_NODE
        flags |= lt.IS_ASSIGN * isinstance(node, nodes.Assign)
        flags |= lt.IS_RETURN * isinstance(node, nodes.Return)
        flags |= lt.IS_FUNCTION_DEF * isinstance(node, nodes.FunctionDef)
        flags |= lt.IS_TUPLE_RETURN * au.is_tuple_return(node)
        flags |= lt.IS_LIST_COMPREHENSION * au.is_list_comprehension(node)
        flags |= lt.IN_LOOP * (au.find_enclosing_loop_astroid(node) is not None)
    if scope is not None:
        flags |= lt.HAS_SCOPE
        target_lines = parser.scope_line_object_mappings(scope)
        flags |= lt.HAS_LINE_TARGETS * (line in target_lines)
        flags |= lt.HAS_SCOPE_TARGETS * any(t < line for t in target_lines)
    return flags


def assert_tables_agree(parser):
    tables = parser.line_tables
    last = len(tables) + 3
    for line in range(0, last):
        assert tables.line_flags(line) == expected_flags(parser, line), line
        assert tables.func_name(line) == parser.get_func_name(line), line
        loop = au.find_enclosing_loop_astroid(parser.line_mappings.get(line))
        want_vars = None if loop is None else au.get_loop_iterated_variables(loop)
        assert tables.enclosing_loop_variables(line) == want_vars, line
        want_elements = [lt.loop_element_text(loop) for loop in
                         au.find_all_enclosing_loop_astroid(parser.line_mappings.get(line))]
        assert tables.loop_elements(line) == want_elements, line


def test_tables_agree_with_the_parser_on_every_line(parser):
    assert_tables_agree(parser)
    assert parser.line_tables.flags.any()


def test_tables_follow_targets_added_on_function_entry(parser):
    tables = parser.line_tables
    flags_buffer = tables.flags
    entered = 0
    for func in parser.base_module.nodes_of_class(nodes.FunctionDef):
        for call in parser.base_module.nodes_of_class(nodes.Call):
            entry = parser.line_mappings.get(call.lineno)
            if entry is not None and call.func.repr_name() == func.name and func.body:
                version = tables.targets_version
                before = sum(len(t) for t in parser.locals_to_capture.values())
                parser.parse_user_function(func.body[0], entry)
                grew = sum(len(t) for t in parser.locals_to_capture.values()) > before
                assert tables.targets_version == version + grew
                entered += 1
    assert tables.flags is flags_buffer  # rewritten in place
    assert_tables_agree(parser)


def test_loop_element_text():
    parser = AstParser("for i in range(3):\n    while i:\n        i -= 1\n", run_isolated=True)
    assert parser.line_tables.loop_elements(3) == ["while i:,#2", "for i in range(3):,#1"]
    assert parser.line_tables.enclosing_loop_variables(3) == set()
    assert parser.line_tables.enclosing_loop_variables(1) == {("i", 1)}
    assert parser.line_tables.func_name(99) == "main" and parser.line_tables.line_flags(-1) == 0


def test_real_script_capture_targets_and_mappings():
    src = (HERE / "corpus" / "churn_model.py").read_text()
    parser = AstParser(src, run_isolated=True, registered_types=["pandas.core.frame.DataFrame"])
    module = parser.base_module
    names = {name for name, _ in parser.locals_to_capture[module]}
    # the frame, everything computed from it, and what it was computed with
    assert {"df", "features", "dummies", "X", "y", "X_train", "X_test", "y_train", "y_test",
            "summary"} <= names
    assert "RAW_COLUMNS" not in names and "models" not in names
    lines = src.splitlines()
    assign_line = lines.index("df = clean(df)") + 1
    assert type(parser.line_mappings.get(assign_line)).__name__ == "Assign"
    ann_line = next(i for i, text in enumerate(lines, 1) if text.startswith("df: pd.DataFrame"))
    assert type(parser.line_mappings.get(ann_line)).__name__ == "AnnAssign"
    inner = lines.index("    def to_number(col):") + 1
    assert parser.get_func_name(inner + 1) == "to_number" and parser.get_func_name(inner + 3) == "clean"
    assert parser.line_tables.loop_elements(lines.index("    model.fit(X_train, y_train)") + 1) == [
        "for (name, model) in models.items():,#47"]
