import importlib.util
import logging
import sys
import types
from fractions import Fraction
from pathlib import Path

import astroid
import pytest
import yaml
from astroid import nodes

from vemo_ostrel.engine.implementations.scanner import ast_parser as ap
from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser
from vemo_ostrel.engine.implementations.scanner.helpers import astroid_utils as au

STR = "builtins.str"


def isolated(src, *names):
    return AstParser(src, run_isolated=True, registered_types=list(names) or [STR])


def kind(parser, line):
    node = parser.line_mappings.get(line)
    return None if node is None else type(node).__name__


# --- line mappings ------------------------------------------------------------------------


@pytest.mark.parametrize("src, expected", [
    ("", {1: None}),
    ("a = 1; b = 2\n", {1: "Assign"}),
    ("x = 0\n\n\n\nvalue = f(\n    1,\n)\n", {5: "Assign", 6: "Assign", 7: "Assign", 2: None}),
    ("print(\n  1)\n", {1: "Expr", 2: "Expr"}),
    ("def f():\n    x = 1\n    return x\n", {1: "FunctionDef", 2: "Assign", 3: "Return"}),
    # the call event of a decorated function stands on its first decorator line
    ("x = 0\n@dec\n@dec\ndef f():\n    return x\n", {1: "Assign", 2: "FunctionDef", 3: "FunctionDef",
                                                    4: "FunctionDef", 5: "Return"}),
    ("def f(): return 1\n", {1: "Return"}),
    ("for i in x:\n    pass\n    y = i\n", {1: "For", 2: "For", 3: "Assign"}),
    ("import os\nclass A:\n    z = 1\n", {1: None, 2: None, 3: "Assign"}),
])
def test_line_mappings(src, expected):
    parser = isolated(src)
    assert {line: kind(parser, line) for line in expected} == expected


@pytest.mark.parametrize("src, line, expected", [
    # statements a data frame can be returned onto own their lines, at module level and in blocks
    ("import pandas as pd\ndf: pd.DataFrame = pd.read_csv(p)\n", 2, "AnnAssign"),
    ("acc = 0\nacc += f(df)\n", 2, "AugAssign"),
    ("with ctx():\n    acc += f(df)\n", 2, "AugAssign"),
    ("for i in x:\n    df: object = load(i)\n", 2, "AnnAssign"),
    ("with ctx():\n    while more(df):\n        pass\n", 2, "While"),
    ("while more(df):\n    step()\n", 1, "While"),
    ("assert len(f(df)) > 0\n", 1, "Assert"),
    ("if bad:\n    raise ValueError(describe(df))\n", 2, "Raise"),
    ("match kind(df):\n    case 1:\n        pass\n", 1, "Match"),
])
def test_statements_a_value_returns_onto_are_line_nodes(src, line, expected):
    assert kind(isolated(src), line) == expected


def test_augmented_assignment_line_parses_as_an_assignment_of_its_target():
    parser = isolated("acc = 0\nfor part in parts:\n    acc += f(part)\n")
    parent_info, assign_names = au.parse_node_info(parser.line_mappings.get(3))
    assert assign_names == ["acc"] and list(parent_info)[0] == "f"


def test_get_and_subscript_reads_of_uncovered_lines():
    parser = isolated("import os\n")
    assert parser.line_mappings.get(1) is None and 1 not in parser.line_mappings
    assert parser.line_mappings[1] is None and 1 in parser.line_mappings


def test_syntax_error_fails_construction():
    with pytest.raises(astroid.AstroidSyntaxError):
        isolated("def f(:\n")


# --- scope mappings and locals ------------------------------------------------------------

SCOPES = """\
import os

def f(a):
    b = a
    c = [x for x in b]
    return c

def g():
    return (lambda u: u)(1), (lambda v: v)(2)

class K:
    y = 1
    def m(self):
        def inner():
            return 2
        return inner
"""


def test_scope_mappings():
    parser = isolated(SCOPES)
    module = parser.base_module
    f, g, k = module.body[1:]
    m = k.body[1]
    comp = f.body[1].value
    scope_of = parser.scope_mappings.get
    assert all(scope_of(line) is module for line in (0, 1, 2, 7, 10))
    assert [scope_of(line) for line in (3, 4, 6)] == [f, f, f]
    assert scope_of(5) is comp
    assert scope_of(8) is g and isinstance(scope_of(9), nodes.Lambda)
    assert scope_of(9).args.args[0].name == "u"
    assert scope_of(12) is k and scope_of(13) is m and scope_of(15) is m.body[0] and scope_of(16) is m
    assert scope_of(17) is None


def test_locals_info_holds_each_record_once_and_skips_definitions():
    parser = isolated(SCOPES)
    module = parser.base_module
    assert "f" not in parser.locals_info[module] and "K" not in parser.locals_info[module]
    for scope_locals in parser.locals_info.values():
        for infos in scope_locals.values():
            assert len(infos) == len({id(i) for i in infos})
    k = module.body[3]
    assert [i.pytype for i in parser.locals_info[k]["y"]] == ["builtins.int"]


def test_capture_targets_close_over_chains_and_skip_imports_and_definitions():
    src = (
        "import os\n"
        "path = os.sep + 'data'\n"
        "n = len(path)\n"
        "def helper(v):\n    return v\n"
        "summary = helper(n)\n"
        "unrelated = 3\n"
    )
    parser = isolated(src)
    targets = parser.locals_to_capture[parser.base_module]
    assert {name for name, _ in targets} == {"path", "n", "summary"}
    assert sorted(parser.scope_line_object_mappings(parser.base_module)) == [2, 3, 6]
    assert list(parser.target_object_mappings["<string>"]) == [2, 3, 6]


def test_scope_without_targets_and_target_filed_under_last_line():
    parser = isolated("x = 1\n", "no.such.Type")
    assert parser.locals_to_capture[parser.base_module] == set()
    assert dict(parser.target_object_mappings) == {"<string>": {}}
    parser = isolated("s = ''.join([\n    'a',\n    'b'])\n")
    assert list(parser.target_object_mappings["<string>"]) == [3]
    assert list(parser.scope_line_object_mappings(parser.base_module)) == [1]


def test_pytype_or_qname_selects_targets():
    parser = isolated("n = 1\ns = 'a'\n", "builtins.int")
    assert {name for name, _ in parser.locals_to_capture[parser.base_module]} == {"n"}


def test_library_trees_are_built_once_per_process(monkeypatch):
    """A later parser reuses the trees of the libraries an earlier one inferred through."""
    built = []
    build = astroid.builder.AstroidBuilder.file_build

    def counting(self, path, modname=None):
        built.append(modname)
        return build(self, path, modname)

    monkeypatch.setattr(astroid.builder.AstroidBuilder, "file_build", counting)
    src = "import fractions\nhalf = fractions.Fraction(1, 2)\n"
    first = isolated(src, "fractions.Fraction")
    assert "fractions" in astroid.MANAGER.astroid_cache
    built.clear()
    # another source: its own tree, inferred again through the kept library trees
    second = isolated(src + "# again\n", "fractions.Fraction")
    assert second.base_module is not first.base_module
    assert built == []
    for parser in (first, second):
        assert {name for name, _ in parser.locals_to_capture[parser.base_module]} == {"half"}


def _targets(parser):
    return {(scope.name, name, info.pytype, info.node.lineno)
            for scope, pairs in parser.locals_to_capture.items() for name, info in pairs}


REUSED = "import fractions\nhalf = fractions.Fraction(1, 2)\nn = 3\ndef f(v):\n    return v\nout = f(half)\n"


@pytest.mark.parametrize("change, shared", [
    (lambda monkeypatch, tmp_path: None, True),
    (lambda monkeypatch, tmp_path: monkeypatch.chdir(tmp_path), False),
    (lambda monkeypatch, tmp_path: monkeypatch.setattr(sys, "path", [str(tmp_path)] + sys.path), False),
])
def test_an_unchanged_source_reuses_its_tree_and_inference(monkeypatch, tmp_path, change, shared):
    """A repeated scan of an unchanged script in the same folder reuses the parse and the inferred
    values, with the same targets; anything that can move an import's resolution parses again."""
    src = REUSED + f"# {tmp_path.name}\n"
    first = isolated(src, "fractions.Fraction")
    change(monkeypatch, tmp_path)
    calls = []
    infer = au.get_node_info
    monkeypatch.setattr(ap, "get_node_info", lambda node: calls.append(node) or infer(node))
    second = isolated(src, "fractions.Fraction")
    assert (second.base_module is first.base_module) == shared
    assert (calls == []) == shared
    assert _targets(second) == _targets(first)
    assert {"half", "out"} <= {name for _, name, _, _ in _targets(second)}


def test_reused_inference_leaves_each_parser_its_own_targets():
    """What one scan adds to its parser's targets (a user function's parameters) and the capture
    types it reads stay that parser's own."""
    src = REUSED + "# own targets\n"
    first = isolated(src, "fractions.Fraction")
    func = first.base_module.body[3]
    first.parse_user_function(func.body[0], first.line_mappings.get(6))
    assert "v" in {name for name, _ in first.locals_to_capture[func]}
    second = isolated(src, "fractions.Fraction")
    assert second.locals_to_capture[func] == set()
    assert _targets(second) != _targets(first)
    by_int = isolated(src, "builtins.int")
    assert {name for name, _ in by_int.locals_to_capture[by_int.base_module]} == {"n"}


# --- user functions, function names and imports -------------------------------------------

USER = """\
def prepare(frame, *rest, key=None, **kw):
    out = frame.strip()
    return out

class Box:
    def prepare(self, frame):
        return frame

text = 'a b'
other = 1
result = prepare(text)
boxed = Box().prepare(text)
plain = prepare(other)
"""


def test_parse_user_function_adds_parameters_when_a_target_is_passed():
    parser = isolated(USER)
    module = parser.base_module
    func, box = module.body[0], module.body[1]
    version = parser.line_tables.targets_version
    parser.parse_user_function(func.body[0], parser.line_mappings.get(11))
    names = {name for name, _ in parser.locals_to_capture[func]}
    assert {"frame", "out"} <= names
    assert parser.line_tables.targets_version > version
    method = box.body[0]
    parser.parse_user_function(method.body[0], parser.line_mappings.get(12))
    assert {"self", "frame"} <= {name for name, _ in parser.locals_to_capture[method]}


def test_only_plain_parameters_become_targets():
    parser = isolated(USER)
    func = parser.base_module.body[0]
    parser._add_function_args(func)
    assert {name for name, _ in parser.locals_to_capture[func]} == {"frame"}


def test_parse_user_function_without_target_or_outside_a_function():
    parser = isolated(USER)
    func = parser.base_module.body[0]
    parser.parse_user_function(func.body[0], parser.line_mappings.get(13))
    assert parser.locals_to_capture[func] == set()
    before = dict(parser.target_object_mappings["<string>"])
    version = parser.line_tables.targets_version
    parser.parse_user_function(parser.line_mappings.get(10), parser.line_mappings.get(11))
    assert parser.target_object_mappings["<string>"] == before
    assert parser.line_tables.targets_version == version


def test_get_func_name():
    parser = isolated(SCOPES + "x = 1\n")
    assert [parser.get_func_name(line) for line in (3, 4, 14, 15, 16, 12, 18, 100)] == [
        "f", "f", "inner", "inner", "m", "main", "main", "main",
    ]


def test_get_imports_keeps_source_order():
    src = "import os\n\ndef f():\n    from json import dumps\n    return dumps\n\nimport sys as system\n"
    assert isolated(src).get_imports() == "import os\nfrom json import dumps\nimport sys as system"
    assert isolated("x = 1\n").get_imports() == ""


# --- capture-target configuration ---------------------------------------------------------


@pytest.fixture
def data_home(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    return tmp_path / "vemo_ostrel" / "capture_targets.yml"


@pytest.fixture
def factories(monkeypatch):
    """Fake state factories whose registered types a test sets: classes, and (module, qualified
    name) of types registered by name whose library is not imported."""
    registered = {"agent": [], "data": [Fraction], "by name": []}

    class AgentStateFactory:
        @classmethod
        def registered_types(cls):
            return list(registered["agent"])

        @classmethod
        def names_by_module(cls):
            return []

    class DataStateFactory:
        @classmethod
        def registered_types(cls):
            return list(registered["data"])

        @classmethod
        def names_by_module(cls):
            return list(registered["by name"])

    module = types.ModuleType("vemo_ostrel.engine.entities.scanner")
    module.AgentStateFactory, module.DataStateFactory = AgentStateFactory, DataStateFactory
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return registered


def test_first_parser_writes_the_defaults(data_home, factories):
    parser = AstParser("x = 1\n")
    assert parser.types_to_capture == {"fractions.Fraction", au.AGENT_QNAME}
    text = data_home.read_text()
    assert yaml.safe_load(text) == {"fractions.Fraction", au.AGENT_QNAME}
    assert "!!set" in text and text.splitlines()[0].startswith("# ")


@pytest.mark.parametrize("content, registered, expected, rewritten", [
    ("!!set\nmy.Type: null\n", ["other.Type"], {"my.Type"}, False),
    ("- my.Type\n- other.Type\n", None, ["my.Type", "other.Type"], False),
    ("!!set {}\n", None, {"fractions.Fraction", au.AGENT_QNAME}, True),
    ("", ["other.Type"], {"other.Type"}, False),
])
def test_capture_file_decides_the_types(data_home, factories, content, registered, expected, rewritten):
    data_home.parent.mkdir(parents=True)
    data_home.write_text(content)
    parser = AstParser("x = 1\n", registered_types=registered)
    assert parser.types_to_capture == expected
    assert (data_home.read_text() != content) is rewritten


def test_stamped_file_is_rewritten_when_new_types_are_registered(data_home, factories):
    AstParser("x = 1\n")
    text = data_home.read_text().replace("fractions.Fraction: null\n", "fractions.Fraction: null\nmine.Kept: null\n")
    data_home.write_text(text)
    assert AstParser("x = 1\n").types_to_capture == {"fractions.Fraction", "mine.Kept", au.AGENT_QNAME}
    assert data_home.read_text() == text  # same defaults: read back, not rewritten

    factories["agent"].append(Path)  # a type installed later
    parser = AstParser("x = 1\n")
    want = {"fractions.Fraction", "mine.Kept", au.AGENT_QNAME, au.get_qname_from_object(Path)}
    assert parser.types_to_capture == want
    assert yaml.safe_load(data_home.read_text()) == want
    assert AstParser("x = 1\n").types_to_capture == want


def test_a_type_registered_by_name_is_a_default_before_and_after_its_import(data_home, factories):
    factories["by name"].append(("fractions", "Fraction"))
    factories["data"].clear()
    unloaded = AstParser("x = 1\n")
    stamp = au.default_qnames_version()
    assert unloaded.types_to_capture == {"fractions.Fraction", au.AGENT_QNAME}
    # the library imported: the same name from the class itself, the same stamp, the file kept
    factories["by name"].clear()
    factories["data"].append(Fraction)
    text = data_home.read_text()
    assert au.default_qnames_version() == stamp
    assert AstParser("x = 1\n").types_to_capture == unloaded.types_to_capture
    assert data_home.read_text() == text


@pytest.mark.parametrize("stamped", [False, True])
def test_a_file_of_one_name_is_that_name(data_home, factories, stamped):
    data_home.parent.mkdir(parents=True)
    # a stamp of older defaults makes the parser merge the current ones in and save the file
    data_home.write_text((ap._STAMP_PREFIX + "0.0.0-old\n" if stamped else "") + "my.Type\n")
    parser = AstParser("x = 1\n")
    expected = {"my.Type", "fractions.Fraction", au.AGENT_QNAME} if stamped else {"my.Type"}
    assert parser.types_to_capture == expected
    assert AstParser("x = 1\n").types_to_capture == expected
    assert yaml.safe_load(data_home.read_text()) == (expected if stamped else "my.Type")


@pytest.mark.parametrize("content", ["42\n", "true\n", "2024-01-01\n", "3.5\n"])
def test_a_root_that_is_no_collection_of_names_is_refused(data_home, factories, content):
    data_home.parent.mkdir(parents=True)
    data_home.write_text(ap._STAMP_PREFIX + "0.0.0-old\n" + content)
    with pytest.raises(Exception, match="Unable to read config file"):
        AstParser("x = 1\n")
    assert data_home.read_text().endswith(content)


def test_unsafe_yaml_is_refused(data_home, factories):
    data_home.parent.mkdir(parents=True)
    data_home.write_text("!!python/object/apply:os.system ['true']\n")
    with pytest.raises(Exception, match="Unable to read config file"):
        AstParser("x = 1\n")


def test_invalid_yaml_fails_every_non_isolated_parser(data_home, factories):
    data_home.parent.mkdir(parents=True)
    data_home.write_text("a: [\n")
    with pytest.raises(Exception, match="Unable to read config file"):
        AstParser("x = 1\n")
    assert isolated("x = 1\n").types_to_capture == {STR}


def test_isolated_parser_never_touches_the_file(data_home, factories):
    parser = AstParser("x = 1\n", run_isolated=True)
    assert parser.types_to_capture == {"fractions.Fraction", au.AGENT_QNAME}
    assert not data_home.parent.exists()
    parser = AstParser("x = 1\n", run_isolated=True, registered_types=["one.Type"])
    assert parser.types_to_capture == {"one.Type"}
    assert not data_home.parent.exists()


def test_failing_default_type_is_logged_and_the_parser_builds(data_home, factories, caplog):
    factories["data"].append("pandas.DataFrame")  # registered by name instead of by class
    with caplog.at_level(logging.ERROR, logger=au.logger.name):
        parser = AstParser("x = 1\n")
    assert parser.types_to_capture == {"fractions.Fraction", au.AGENT_QNAME}
    assert "pandas.DataFrame" in caplog.text
    assert data_home.read_text() == ""  # an incomplete default set is not saved


def test_type_astroid_leaves_out_is_left_out_of_the_saved_defaults(data_home, factories):
    factories["data"].append(int)
    parser = AstParser("x = 1\n")
    assert parser.types_to_capture == {"fractions.Fraction", au.AGENT_QNAME}
    assert yaml.safe_load(data_home.read_text()) == parser.types_to_capture


def test_missing_factories_are_logged_and_the_parser_builds(data_home, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "vemo_ostrel.engine.entities.scanner", None)
    with caplog.at_level(logging.ERROR, logger=au.logger.name):
        parser = AstParser("x = 1\n")
    assert parser.types_to_capture == {au.AGENT_QNAME}
    assert "registered state types" in caplog.text


def test_register_and_remove_type_change_memory_only(data_home, factories):
    parser = AstParser("x = 1\n")
    text = data_home.read_text()
    parser.remove_type("not.There")
    parser.register_type("new.Type")
    parser.remove_type("fractions.Fraction")
    assert parser.types_to_capture == {"new.Type", au.AGENT_QNAME}
    assert data_home.read_text() == text


def test_an_unchanged_capture_file_is_parsed_once_and_each_parser_owns_its_types(data_home, factories, monkeypatch):
    AstParser("x = 1\n")  # writes the defaults
    parses = []
    real_load = yaml.safe_load
    monkeypatch.setattr(ap.yaml, "safe_load", lambda text: parses.append(text) or real_load(text))
    first = AstParser("x = 1\n")
    first.register_type("only.First")
    first.remove_type("fractions.Fraction")
    second = AstParser("y = 2\n")
    assert second.types_to_capture == {"fractions.Fraction", au.AGENT_QNAME}
    assert len(parses) <= 1
    # a changed file is read anew
    before = len(parses)
    data_home.write_text(data_home.read_text().replace("fractions.Fraction: null\n", "fractions.Fraction: null\nmine.Kept: null\n"))
    assert AstParser("x = 1\n").types_to_capture == {"fractions.Fraction", "mine.Kept", au.AGENT_QNAME}
    assert len(parses) == before + 1 and parses[-1] == data_home.read_text()


def test_unwritable_data_folder(tmp_path, monkeypatch, factories):
    blocker = tmp_path / "file"
    blocker.write_text("")
    monkeypatch.setenv("XDG_DATA_HOME", str(blocker))
    with pytest.raises(Exception, match="Unable to read config file") as info:
        AstParser("x = 1\n")
    assert "Unable to create config file automatically" in str(info.value.__context__)
    assert str(blocker / "vemo_ostrel") in str(info.value.__context__)


def test_config_location_follows_the_data_home(data_home):
    assert AstParser.__new__(AstParser)._get_or_create_config() == data_home
    assert data_home.exists() and data_home.read_text() == ""
    assert ap.CONFIG_FILE_NAME == "capture_targets.yml"


def test_the_state_factories_decide_the_default_types(data_home):
    # The registered kinds of the scanner's state objects, named from their own sources.
    parser = AstParser("import pandas as pd\ndf = pd.DataFrame({'a': [1]})\nmore = df.head()\n")
    captured = yaml.safe_load(data_home.read_text())
    for qname in ("pandas.core.frame.DataFrame", "pandas.core.series.Series", au.AGENT_QNAME):
        assert qname in captured and qname in parser.types_to_capture
    for optional, qname in (("polars", "polars.dataframe.frame.DataFrame"),
                            ("pyspark", "pyspark.sql.dataframe.DataFrame")):  # fmt: skip
        if importlib.util.find_spec(optional):
            assert qname in captured
    assert {name for name, _ in parser.locals_to_capture[parser.base_module]} >= {"df", "more"}
