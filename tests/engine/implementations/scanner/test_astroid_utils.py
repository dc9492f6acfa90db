import collections.abc
import dataclasses
import logging
from fractions import Fraction

import astroid
import numpy as np
import pandas as pd
import pytest
from astroid import nodes
from pydantic import ValidationError

from vemo_ostrel.engine.implementations.scanner.helpers import astroid_utils as au


def first_of(src, klass):
    return next(astroid.parse(src).nodes_of_class(klass))


def statement(src):
    return astroid.parse(src).body[-1]


# --- NodeInfo and get_node_info ------------------------------------------------------------


def test_node_info_is_frozen_hashable_and_validated():
    node = statement("x = 1")
    a = au.NodeInfo(local_name="x", pytype="builtins.int", qname="", node=node)
    b = au.NodeInfo(local_name="x", pytype="builtins.int", qname="", node=node)
    assert a == b and len({a, b}) == 1
    assert a != au.NodeInfo(local_name="x", pytype="builtins.int", qname="", node=statement("x = 1"))
    with pytest.raises(ValidationError):
        a.local_name = "y"
    with pytest.raises(ValidationError):
        au.NodeInfo(local_name="x", pytype=None, qname=None, node="not a node")


def test_get_node_info_both_branches_give_equal_records_at_the_later_definition():
    module = astroid.parse("if c:\n    s = 'a'\nelse:\n    s = 'b'\nprint(s)\n")
    read = [n for n in module.nodes_of_class(nodes.Name) if n.name == "s"][0]
    infos = au.get_node_info(read)
    else_assign = module.body[0].orelse[0]
    assert len(infos) == 2 and len(set(infos)) == 1
    assert infos[0].local_name == "s" and infos[0].pytype == "builtins.str"
    assert infos[0].node is else_assign


def test_get_node_info_uninferable_and_failed_inference(caplog):
    unknown = first_of("def f(p):\n    y = p\n", nodes.Assign).targets[0]
    [info] = au.get_node_info(unknown)
    assert info.pytype is None and info.qname is None and info.local_name == "y"

    name = first_of("print(nowhere)\n", nodes.Call).args[0]
    with caplog.at_level(logging.DEBUG, logger=au.logger.name):
        assert au.get_node_info(name) == []
    assert [r.getMessage() for r in caplog.records] == [f"Inference failed for node {name!r}"]


def test_parameter_origin_is_its_arguments_node():
    func = first_of("def f(a):\n    return a\n", nodes.FunctionDef)
    [info] = au.get_node_info(func.args.args[0])
    assert info.node is func.args


# --- scope information ------------------------------------------------------------------


def test_get_scope_info_of_a_function():
    func = first_of("def f(a, b):\n    x = a + b\n", nodes.FunctionDef)
    scope_lookup, outer_lookup = au.get_scope_info(func)
    assign = func.body[0]
    pa, pb = func.args.args
    keys = list(scope_lookup)
    assert [(k[0], type(k[1]).__name__, k[2]) for k in keys] == [
        ("a", "AssignName", func.args), ("b", "AssignName", func.args), ("x", "AssignName", assign),
        ("a", "Name", func.args), ("b", "Name", func.args),
    ]
    assert list(scope_lookup.values()) == [func.args, func.args, assign, assign, assign]
    assert list(outer_lookup) == [func.args, assign]
    assert outer_lookup[func.args] == [pa, pb]
    assert [n.name for n in outer_lookup[assign]] == ["x", "a", "b"]


def test_scope_info_asked_again_is_the_same_and_each_caller_owns_its_copy():
    func = first_of("def f(a, b):\n    x = a + b\n    y = x * a\n", nodes.FunctionDef)
    first_lookup, first_outer = au.get_scope_info(func)
    expected = (dict(first_lookup), {outer: list(names) for outer, names in first_outer.items()})
    first_lookup.clear()
    next(iter(first_outer.values())).append("changed by a caller")
    first_outer[func] = []
    again = au.get_scope_info(func)
    assert again == expected
    assert [list(part) for part in again] == [list(part) for part in expected]  # same order


@pytest.mark.parametrize("src, name, expected", [
    ("def f():\n    pass\nf()\n", "f", "module"),
    ("import os\nos.getcwd()\n", "os", "import"),
    ("print(nothing)\n", "nothing", None),
])
def test_get_name_origin(src, name, expected):
    module = astroid.parse(src)
    read = [n for n in module.nodes_of_class(nodes.Name) if n.name == name][0]
    origin = au.get_name_origin(read)
    want = {"module": module, "import": module.body[0], None: None}[expected]
    assert origin is want


def test_outer_nodes_stop_at_loops_and_conditionals_but_not_with():
    module = astroid.parse("for i in x:\n    y = i\nwith open(p) as fh:\n    z = fh\n")
    loop, with_ = module.body
    assert au.get_outermost_node(loop.body[0].value) is loop.body[0]
    assert au.get_outermost_node(loop.target) is loop.target
    assert au.get_outermost_node(with_.body[0].value) is with_
    assert au.get_outermost_node(module) is module


# --- statement parsers -------------------------------------------------------------------

PARSE_CASES = [
    ("a = b = 1", {}, ["a", "b"]),
    ("a = b", {"b": {"b"}}, ["a"]),
    ("df2 = df.dropna().reset_index()", {"df": {"df.dropna"}}, ["df2"]),
    ("y = model.predict(X_test)", {"model": {"model.predict"}, "X_test": {"model.predict"}}, ["y"]),
    ("x = a + b", {"a": {"a"}, "b": {"b"}}, ["x"]),
    ("out = pd.concat([df1, df2])", {"pd": {"pd.concat"}, "df1": {"df1"}, "df2": {"df2"}}, ["out"]),
    ("m = model.fit(X, y=labels)", {"model": {"model.fit"}, "X": {"model.fit"}, "labels": {"labels"}}, ["m"]),
    ("z = f(a) + g(a)", {"f": {"f"}, "a": {"f", "g"}, "g": {"g"}}, ["z"]),
    ("x = [foo(a) for a in b]", {"foo": {"foo"}, "a": {"foo", "a"}, "b": {"b"}}, ["x"]),
    ("x, y = foo(a), bar(b)", {"foo": {"foo"}, "a": {"foo"}, "bar": {"bar"}, "b": {"bar"}}, ["x", "y"]),
    ("(a, b), c = v", {"v": {"v"}}, ["", "c"]),
    ("[a, b] = v", {"v": {"v"}}, [""]),
    ("*a, b = v", {"v": {"v"}}, ["", "b"]),
    ("df['a'] = f(x)", {"f": {"f"}, "x": {"f"}}, [""]),
    ("self.data = clean(raw)", {"clean": {"clean"}, "raw": {"clean"}}, ["data"]),
    ("x: int", {}, ["x"]),
    ("df.dropna(inplace=True)", {"df": {"df.dropna"}}, ["anon_return"]),
    ("def f():\n    return", {}, ["anon_return"]),
    ("def f(df):\n    return df", {"df": {"df"}}, ["anon_return"]),
    ("def f(a, b):\n    return (a, b)", {"a": {""}, "b": {""}}, ["anon_return"]),
    ("for i in f(x):\n    g(i)", {"i": {"for i in f"}, "f": {"for i in f"}, "x": {"for i in f"}, "g": {"for i in f"}},
     ["anon_return"]),
    # augmented assignments bind their target like an assignment; the old value is a parent too
    ("acc += f(df)", {"f": {"f"}, "df": {"f"}, "acc": {"acc"}}, ["acc"]),
]


@pytest.mark.parametrize("src, parents, assigned", PARSE_CASES)
def test_parse_node_info(src, parents, assigned):
    node = statement(src)
    if isinstance(node, nodes.FunctionDef):
        node = node.body[-1]
    parent_info, assign_names = au.parse_node_info(node)
    assert parent_info == parents and list(parent_info) == list(parents)
    assert assign_names == assigned


@pytest.mark.parametrize("src, parents, assigned", PARSE_CASES[::4])
def test_a_node_parsed_again_gives_the_same_result_and_each_caller_its_own_copy(src, parents, assigned):
    import gc
    import weakref

    node = statement(src)
    if isinstance(node, nodes.FunctionDef):
        node = node.body[-1]
    first = au.parse_node_info(node)
    for calls in first[0].values():
        calls.add("changed by a caller")
    first[0]["added"] = {"x"}
    first[1].append("added")
    assert au.parse_node_info(node) == (parents, assigned)
    # the remembered parse does not keep its statement alive
    gone = weakref.ref(node)
    del node
    gc.collect()
    assert gone() is None


def test_a_statement_that_cannot_be_parsed_fails_every_time():
    for _ in range(2):
        with pytest.raises(AttributeError):
            au.parse_node_info(None)


@pytest.mark.parametrize("src, parents, assigned", [
    ("df.dropna(inplace=True)", {"df": {"df.dropna"}}, ["df"]),
    ("model.fit(X, y=labels)", {"model": {"model.fit"}, "X": {"model.fit"}, "labels": {"model.fit"}}, ["model"]),
    ("'a,b'.split(',')", {}, []),
])
def test_parse_call_node(src, parents, assigned):
    assert au.parse_node_info(first_of(src, nodes.Call)) == (parents, assigned)


def test_subclass_of_a_listed_class_is_parsed_anonymously():
    class MyAssign(nodes.Assign):
        def accept(self, visitor):
            return visitor.visit_assign(self)

    node = statement("a = f(b)")
    mine = MyAssign(lineno=1, col_offset=0, parent=node.parent, end_lineno=1, end_col_offset=8)
    mine.postinit(targets=node.targets, value=node.value, type_annotation=None)
    assert au.parse_node_info(mine)[1] == ["anon_return"]


# --- tuple assignments and comprehensions -----------------------------------------------


@pytest.mark.parametrize("src, expected", [
    ("x, y = foo(a), bar(b)", ["x = foo(a)", "y = bar(b)"]),
    ("x, y = z = a, b", ["x = a", "y = b"]),
    ("(a, b), c = (f(x), g(y)), h(z)", ["a = f(x)", "b = g(y)", "c = h(z)"]),
    ("(a, b), c = pair(), h(z)", ["(a, b) = pair()", "c = h(z)"]),
    ("(a, b), c = (f(x), g(y), k), h(z)", ["(a, b) = (f(x), g(y), k)", "c = h(z)"]),
    ("x, *y = a, b", ["x = a", "*y = b"]),
])
def test_split_tuple_return(src, expected):
    node = statement(src)
    assert au.is_tuple_return(node)
    parts = au.split_tuple_return(node)
    assert [p.as_string() for p in parts] == expected
    assert all(isinstance(p, nodes.Assign) and p.parent is node.parent for p in parts)
    first_target, first_value = parts[0].targets[0], parts[0].value
    assert (parts[0].lineno, parts[0].col_offset) == (first_target.lineno, first_target.col_offset)
    assert (parts[0].end_lineno, parts[0].end_col_offset) == (first_value.end_lineno, first_value.end_col_offset)


@pytest.mark.parametrize("src", ["x, y = foo()", "x, y = a, b, c", "[x, y] = a, b", "x = a, b", "f(x)"])
def test_not_a_tuple_return(src):
    node = statement(src)
    assert not au.is_tuple_return(node)
    if isinstance(node, nodes.Assign):
        assert len(au.split_tuple_return(node)) == (2 if src == "x, y = a, b, c" else 0)


def test_split_with_a_short_value_tuple_raises_index_error():
    with pytest.raises(IndexError):
        au.split_tuple_return(statement("x, y, z = a, b"))


@pytest.mark.parametrize("src, expected", [
    ("x = [f(a) for a in b]", True), ("x: list = [f(a) for a in b]", True), ("x = (f(a) for a in b)", True),
    ("x = {k: v for k, v in d.items()}", True), ("s = {f(a) for a in b}", True), ("f = lambda v: v + 1", True),
    ("x = y = [f(a) for a in b]", True), ("x: int", False), ("x = list(f(a) for a in b)", False),
    ("def g():\n    return [f(a) for a in b]", False), ("[f(a) for a in b]", False),
])
def test_is_list_comprehension(src, expected):
    node = statement(src)
    if isinstance(node, nodes.FunctionDef):
        node = node.body[0]
    assert au.is_list_comprehension(node) is expected


# --- loop analysis ------------------------------------------------------------------------

LOOPS = """\
def f(x, c, pairs, ks):
    for a in x:
        while c:
            use(a)
    for i, (p, q) in pairs:
        use(i)
        for j in range(2):
            use(j)
    else:
        for never in x:
            pass
    while c:
        for k, *rest in ks:
            pass
for outer in x:
    def inner():
        return 1
"""


def test_loop_walks():
    module = astroid.parse(LOOPS)
    func, outer_loop = module.body
    for_a, for_i, while_c = func.body
    inner_stmt = for_a.body[0].body[0]
    assert au.find_all_enclosing_loop_astroid(inner_stmt) == [for_a.body[0], for_a]
    assert au.find_enclosing_loop_astroid(inner_stmt) is for_a.body[0]
    assert au.find_enclosing_loop_astroid(for_a) is for_a
    assert au.find_all_enclosing_loop_astroid(for_a) == [for_a]
    ret = outer_loop.body[0].body[0]
    assert au.find_all_enclosing_loop_astroid(ret) == []
    assert au.find_enclosing_loop_astroid(ret) is outer_loop
    assert au.find_enclosing_loop_astroid(func.args) is None
    assert au.find_all_enclosing_loop_astroid(None) == [] and au.find_enclosing_loop_astroid(None) is None
    assert au.find_all_enclosing_loop_astroid(func) == []


def test_loop_variables():
    func = astroid.parse(LOOPS).body[0]
    for_a, for_i, while_c = func.body
    assert au.get_loop_iterated_variables(for_i) == {("i", 5), ("p", 5), ("q", 5), ("j", 7)}
    assert au.get_loop_iterated_variables(while_c) == {("k", 13), ("rest", 13)}
    assert au.get_loop_iterated_variables(for_a.body[0]) == set()
    assert au.get_loop_iterated_variables(func) == {("a", 2), ("i", 5), ("p", 5), ("q", 5), ("j", 7),
                                                   ("never", 10), ("k", 13), ("rest", 13)}
    assert au.get_loop_iterated_variables(None) == set()


# --- default capture names ------------------------------------------------------------------


def test_qname_of_a_class_and_of_its_instance():
    assert au.get_qname_from_object(Fraction) == au.get_qname_from_object(Fraction(1, 2)) == "fractions.Fraction"


def test_qname_of_a_builtin_class_raises():
    with pytest.raises(TypeError):
        au.get_qname_from_object(int)


class _Outer:
    class Inner:
        pass


@dataclasses.dataclass
class _Record:  # every method of its body is generated
    name: str


def _local_class():
    class Local:
        pass

    return Local


def _astroid_name(atype):
    """What `get_default_qnames` makes of one type: its name, or nothing when astroid leaves it out."""
    try:
        return au.get_qname_from_object(atype)
    except Exception:
        return None


def _registered():
    from vemo_ostrel.engine.entities.scanner import AgentStateFactory, DataStateFactory

    return AgentStateFactory.registered_types() + DataStateFactory.registered_types()


@pytest.mark.parametrize("atype", _registered(), ids=lambda t: f"{t.__module__}.{t.__qualname__}")
def test_registered_type_is_named_as_astroid_names_it(atype):
    assert au.qname_from_names(atype) == _astroid_name(atype)


def _registered_by_name():
    from vemo_ostrel.engine.entities.scanner import agentstate_objects as agents
    from vemo_ostrel.engine.entities.scanner import datastate_objects as kinds

    return [agents.PYDANTIC_AGENT, agents.LANGCHAIN_AGENT, kinds.POLARS_SERIES, kinds.POLARS_FRAME,
            kinds.POLARS_LAZY_FRAME, kinds.SPARK_FRAME]  # fmt: skip


@pytest.mark.parametrize("module, qualname", _registered_by_name(), ids=lambda part: part)
def test_a_type_registered_by_name_is_named_as_its_class_names_itself(module, qualname):
    # the defaults name such a type before its library is imported: the name must be the one the
    # class gives, and astroid gives, once it is
    atype = getattr(pytest.importorskip(module), qualname)
    name = f"{module}.{qualname}"
    assert f"{atype.__module__}.{atype.__qualname__}" == name
    assert au.qname_from_names(atype) == _astroid_name(atype) == name


@pytest.mark.parametrize("atype, expected", [
    (np.ndarray, None),  # registered; astroid finds no class for it
    (int, None),  # no source file
    (pd.Timestamp, None),  # compiled extension module
    (_Outer.Inner, None),  # astroid looks names up at the module's top level only
    (_local_class(), None),
    (Fraction, "fractions.Fraction"),
    (_Record, f"{__name__}._Record"),
    (pd.DataFrame, "pandas.core.frame.DataFrame"),
    # the class's module only re-exports it: astroid follows the import to its source
    (collections.abc.Mapping, "_collections_abc.Mapping"),
])  # fmt: skip
def test_names_read_off_classes_match_astroid(atype, expected):
    assert au.qname_from_names(atype) == _astroid_name(atype) == expected


def test_default_names_match_astroid_and_are_complete():
    derived, complete = au.compute_default_qnames()
    assert complete
    assert derived == au.get_default_qnames()
    assert "numpy.ndarray" not in derived and {"pandas.core.frame.DataFrame", au.AGENT_QNAME} <= derived


def test_a_registered_object_that_is_no_class_cannot_be_named():
    with pytest.raises(TypeError, match="not a class"):
        au.qname_from_names("pandas.DataFrame")
