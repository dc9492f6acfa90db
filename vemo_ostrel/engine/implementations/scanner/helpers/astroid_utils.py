"""Various utilities for manip information from astroid ASTs."""
from __future__ import annotations

import hashlib
import importlib
import inspect
import logging
import sys
import weakref
from collections import deque
from pathlib import Path
from typing import Callable, Iterator, Optional, Union

import astroid
from astroid import nodes
from astroid.bases import Instance
from astroid.exceptions import InferenceError, ParentMissingError
from astroid.util import Uninferable
from pydantic import BaseModel, ConfigDict
from typing_extensions import TypeAlias

logger = logging.getLogger(__name__)

AssignOrAssignName: TypeAlias = Union[nodes.AssignName, nodes.Name]

AGENT_QNAME = "pydantic_ai.agent.Agent"

_LOOP_TYPES = (nodes.For, nodes.While)  # AsyncFor derives from For
_OUTER_STOP_TYPES = (nodes.While, nodes.If, nodes.For)
_NAME_TYPES = (nodes.Name, nodes.AssignName)


class NodeInfo(BaseModel):
    """Inferred type and origin information for a single astroid node."""

    model_config = ConfigDict(arbitrary_types_allowed=True, frozen=True)

    local_name: str
    pytype: Optional[str]
    qname: Optional[str]
    node: Optional[nodes.NodeNG]


# --- value inference -------------------------------------------------------------------------


InferredTypes: TypeAlias = list[tuple[Optional[str], Optional[str]]]


def inferred_types(anode: nodes.NodeNG) -> InferredTypes | None:
    """The `pytype` and scope name of every value astroid infers for `anode`; None when it cannot."""
    try:
        types = []
        for value in anode.inferred():
            pytype = value.pytype() if isinstance(value, Instance) else None
            qname = _scope_qname(value)
            types.append((pytype, qname if isinstance(qname, str) else None))
        return types
    except InferenceError:
        logger.debug("Inference failed for node %r", anode)
        return None


def node_infos(anode: nodes.NodeNG, types: InferredTypes | None) -> list[NodeInfo]:
    """One record per inferred value of `anode`, placed at the statement that defines it."""
    if not types:
        return []
    try:
        origin = get_name_origin(anode) if isinstance(anode, nodes.Name) else get_outermost_node(anode)
    except InferenceError:
        logger.debug("Inference failed for node %r", anode)
        return []
    local_name = anode.repr_name()
    return [NodeInfo(local_name=local_name, pytype=pytype, qname=qname, node=origin) for pytype, qname in types]


def get_node_info(anode: nodes.NodeNG) -> list[NodeInfo]:
    return node_infos(anode, inferred_types(anode))


def _scope_qname(value) -> object:
    try:
        scope = value.scope()
    except ParentMissingError:
        # a value that inference made up without a tree around it (a constant of a library
        # stub, for one) belongs to no scope
        return None
    try:
        return scope.qname()
    except AttributeError:
        # astroid cannot name a comprehension scope (it has no `name`)
        return None


# --- scope information and name origins ------------------------------------------------------


def nested_scopes(scope: nodes.LocalsDictNodeNG) -> Iterator[nodes.LocalsDictNodeNG]:
    """The scopes directly inside `scope`, in source order."""
    stack = list(reversed(list(scope.get_children())))
    while stack:
        node = stack.pop()
        if isinstance(node, nodes.LocalsDictNodeNG):
            yield node
        else:
            stack.extend(reversed(list(node.get_children())))


def walk_scopes(start: nodes.LocalsDictNodeNG) -> Iterator[nodes.LocalsDictNodeNG]:
    scope_stack = [start]
    while scope_stack:
        scope = scope_stack.pop()
        yield scope
        scope_stack.extend(nested_scopes(scope))


def binding_nodes(
    start: nodes.LocalsDictNodeNG, skip: tuple[type, ...]
) -> Iterator[tuple[nodes.LocalsDictNodeNG, str, nodes.NodeNG]]:
    """Every scope's bindings of its locals, but those of a type in `skip`, in one fixed order."""
    for scope in walk_scopes(start):
        for local, bindings in scope.locals.items():
            for node in bindings:
                if isinstance(node, nodes.NodeNG) and not isinstance(node, skip):
                    yield scope, local, node


def get_outermost_node(anode: nodes.NodeNG) -> nodes.NodeNG:
    current = anode
    while True:
        parent = current.parent
        if parent is None or parent is anode.scope() or isinstance(parent, _OUTER_STOP_TYPES):
            return current
        current = parent


def get_name_origin(aname: nodes.Name) -> nodes.NodeNG | None:
    _, definitions = aname.lookup(aname.name)
    if not definitions:
        return None
    return get_outermost_node(definitions[-1])


ScopeInfo: TypeAlias = tuple[
    dict[tuple[str, AssignOrAssignName, Optional[nodes.NodeNG]], nodes.NodeNG],
    dict[nodes.NodeNG, list[AssignOrAssignName]],
]

# The scope node keeps its information: a script scanned again meets the same scopes (its parsed
# tree is kept), and the name lookups behind it are most of a parser's set-up. Kept on the node, it
# goes with its tree (it names nodes of that tree, so a table beside the tree would keep it alive).
_SCOPE_INFO_ATTR = "_vemo_scope_info"


def get_scope_info(ascope: nodes.LocalsDictNodeNG) -> ScopeInfo:
    """Each name node of the scope (keyed with its name and origin) to its outermost statement, and
    each such statement to the names of the scope's locals it holds. Every caller gets its own copy."""
    found = ascope.__dict__.get(_SCOPE_INFO_ATTR)
    if found is None:
        found = _scope_info(ascope)
        ascope.__dict__[_SCOPE_INFO_ATTR] = found
    scope_lookup, outer_node_lookup = found
    return dict(scope_lookup), {outer: list(names) for outer, names in outer_node_lookup.items()}


def _scope_info(ascope: nodes.LocalsDictNodeNG) -> ScopeInfo:
    scope_info: dict[AssignOrAssignName, tuple[nodes.NodeNG | None, nodes.NodeNG]] = {}
    for name_node in ascope.nodes_of_class(_NAME_TYPES):
        origin = get_name_origin(name_node) if isinstance(name_node, nodes.Name) else name_node.parent
        scope_info[name_node] = (origin, get_outermost_node(name_node))

    scope_lookup = {(n.name, n, origin): outer for n, (origin, outer) in scope_info.items()}

    local_names = ascope.locals
    outer_node_lookup: dict[nodes.NodeNG, list[AssignOrAssignName]] = {}
    for _, outer in scope_info.values():
        if outer not in outer_node_lookup:
            outer_node_lookup[outer] = [
                n for n in outer.nodes_of_class(_NAME_TYPES) if n.name in local_names
            ]
    return scope_lookup, outer_node_lookup


# --- default capture types -------------------------------------------------------------------


def _registered_value_types() -> tuple[list[type], list[tuple[str, str]]]:
    """The agent types, then the data types, registered with the scanner's state factories, and the
    (defining module, qualified name) of the types registered by name whose module has not run."""
    from vemo_ostrel.engine.entities.scanner import AgentStateFactory, DataStateFactory

    types = list(AgentStateFactory.registered_types()) + list(DataStateFactory.registered_types())
    return types, AgentStateFactory.names_by_module() + DataStateFactory.names_by_module()


def default_qnames_version() -> str | None:
    """A cheap stamp of what the defaults are made from, or None when it cannot be told.

    It names the registered types without parsing their sources, so a stale capture-target
    file is recognised without computing the defaults themselves.
    """
    try:
        types, unloaded = _registered_value_types()
    except Exception:
        return None
    names = sorted([f"{t.__module__}.{t.__qualname__}" for t in types] + [f"{m}.{q}" for m, q in unloaded])
    names.append(AGENT_QNAME)
    return hashlib.sha1("\n".join(names).encode()).hexdigest()[:16]


# Py_TPFLAGS_HEAPTYPE: set on every class a `class` statement makes, clear on built-in and
# compiled extension types.
_HEAP_TYPE_FLAG = 1 << 9


def qname_from_names(atype: type) -> str | None:
    """The name astroid's `pytype` gives instances of `atype`, read off the class itself.

    astroid names a class by parsing its module's source and looking the class up there, which
    takes seconds for a library module. For a class a `class` statement made at the top level of
    its module's Python source, the name it finds is the module's dotted name and the class's
    qualified name, so those are used directly. Built-in and extension types, classes nested in a
    class or a function, and classes of a module without Python source get no name, as astroid
    cannot find them in source either. A class whose `__module__` names a module that only
    re-exports it is named by astroid itself, which follows the import to the defining module.
    """
    if not isinstance(atype, type):
        raise TypeError(f"{atype!r} is not a class")
    module_name, qualname = atype.__module__, atype.__qualname__
    if not atype.__flags__ & _HEAP_TYPE_FLAG or "." in qualname:
        return None
    source = getattr(sys.modules.get(module_name), "__file__", None)
    if not isinstance(source, str) or not source.endswith(".py"):
        return None
    if _defined_elsewhere(atype, source):
        return get_qname_from_object(atype)
    return f"{module_name}.{qualname}"


def _defined_elsewhere(atype: type, source: str) -> bool:
    """Whether the class body's functions were all compiled from another file than `source`
    (a decorator's wrapper comes from the decorator's file, so one function from `source`
    is enough to place the class there; methods generated from text, as a dataclass's are,
    come from no file and tell nothing, while a frozen module's do name their module)."""
    files = set()
    for member in vars(atype).values():
        code = getattr(getattr(member, "__func__", member), "__code__", None)
        name = getattr(code, "co_filename", None)
        if isinstance(name, str) and (not name.startswith("<") or name.startswith("<frozen ")):
            files.add(name)
    if not files:
        return False
    here = Path(source).resolve()
    return all(Path(name).resolve() != here for name in files)


def _default_qnames(
    name_of: Callable[[type], str | None], name_unloaded: Callable[[str, str], str | None]
) -> tuple[set[str], bool]:
    """The default names as `name_of` gives them (and `name_unloaded` for a type registered by name
    whose module has not run), and whether every registered type was named.

    A failure to reach the factories or to name one type is logged and leaves that part out, so a
    parser still builds.
    """
    try:
        types, unloaded = _registered_value_types()
    except Exception:
        logger.exception("Cannot read the registered state types; capturing %s only", AGENT_QNAME)
        return {AGENT_QNAME}, False
    qnames: set[str] = set()
    complete = True
    for name, atype in [((), t) for t in types] + [(key, None) for key in unloaded]:
        try:
            qname = name_of(atype) if atype is not None else name_unloaded(*name)
        except Exception:
            logger.exception("Cannot name the capture type %r; it is left out", atype or ".".join(name))
            complete = False
            continue
        if qname is not None:
            qnames.add(qname)
    qnames.add(AGENT_QNAME)
    return qnames, complete


def compute_default_qnames() -> tuple[set[str], bool]:
    """The default names that parsers use, read off the registered classes, and whether every
    registered type could be named; an incomplete set is never saved. A type registered by name is
    named by its defining module and qualified name, as `qname_from_names` would name the class,
    without importing its library."""
    return _default_qnames(qname_from_names, lambda module, qualname: f"{module}.{qualname}")


def _import_and_name(module: str, qualname: str) -> str | None:
    found: object = importlib.import_module(module)
    for part in qualname.split("."):
        found = getattr(found, part)
    return get_qname_from_object(found)


def get_default_qnames() -> set[str]:
    """The default names as astroid infers them, one parse of each registered class's module."""
    return _default_qnames(get_qname_from_object, _import_and_name)[0]


def get_qname_from_object(obj: object) -> str | None:
    obj_class = obj if isinstance(obj, type) else obj.__class__
    class_path = Path(inspect.getfile(obj_class))
    module_name = obj.__module__ if hasattr(obj, "__module__") else obj_class.__qualname__
    module_src = class_path.read_text()
    module_mod = astroid.parse(module_src, module_name=module_name, path=class_path.as_uri())
    class_mod = next(module_mod.igetattr(obj_class.__qualname__))
    class_instance = class_mod.instantiate_class()
    if not hasattr(class_instance, "pytype"):
        return None
    if class_instance.pytype() == Uninferable:
        return None
    return class_instance.pytype()


# --- statement parsers -----------------------------------------------------------------------

ParseResult: TypeAlias = tuple[dict[str, set[str]], list[str]]

TYPES_TO_CHAIN = (nodes.Call, nodes.Attribute, nodes.Expr, nodes.Subscript, nodes.Slice)
ANON_RETURN = "anon_return"


def format_func_name(node: nodes.NodeNG) -> str:
    text = node.as_string()
    return text.split("(", 1)[0]


def _get_chained_parent_node(node: nodes.NodeNG, stop_node: nodes.NodeNG) -> nodes.NodeNG:
    current = node
    while (
        current.parent is not None
        and current.parent is not stop_node
        and isinstance(current.parent, TYPES_TO_CHAIN)
    ):
        current = current.parent
    return current


def _collect_parents(
    root: nodes.NodeNG | None, call_name: Callable[[nodes.NodeNG], str], parent_info: dict[str, set[str]]
) -> dict[str, set[str]]:
    if root is not None:
        for name_node in root.nodes_of_class(_NAME_TYPES):
            parent_info.setdefault(name_node.name, set()).add(call_name(name_node))
    return parent_info


def _chained_call_name(stop_node: nodes.NodeNG) -> Callable[[nodes.NodeNG], str]:
    return lambda name_node: format_func_name(_get_chained_parent_node(name_node, stop_node))


def _target_name(target: nodes.NodeNG) -> str:
    # astroid names a tuple or list display after its type; as a target it binds no one name
    return "" if isinstance(target, (nodes.Tuple, nodes.List)) else target.repr_name()


def parse_assign(node: nodes.Assign) -> ParseResult:
    assign_names: list[str] = []
    for target in node.targets:
        if isinstance(target, nodes.Tuple):
            assign_names.extend(_target_name(elt) for elt in target.elts)
        else:
            assign_names.append(_target_name(target))
    return _collect_parents(node.value, _chained_call_name(node), {}), assign_names


def parse_annotated_assign(node: nodes.AnnAssign) -> ParseResult:
    return _collect_parents(node.value, _chained_call_name(node), {}), [_target_name(node.target)]


def parse_aug_assign(node: nodes.AugAssign) -> ParseResult:
    """`acc += f(df)`: the value's variables as for an assignment, then the target's own old
    value, which the new one is made from as well."""
    parent_info = _collect_parents(node.value, _chained_call_name(node), {})
    target = node.target
    _collect_parents(target, lambda n: format_func_name(target), parent_info)
    return parent_info, [_target_name(target)]


def parse_call(node: nodes.Call) -> ParseResult:
    call_name = format_func_name(node)
    parent_info: dict[str, set[str]] = {}
    assign_names: list[str] = []
    for name_node in node.nodes_of_class(_NAME_TYPES):
        parent_info.setdefault(name_node.name, set()).add(call_name)
        if not assign_names:
            assign_names.append(name_node.repr_name())
    return parent_info, assign_names


def parse_return(node: nodes.Return) -> ParseResult:
    value = node.value
    if value is None:
        return {}, [ANON_RETURN]
    call_name = format_func_name(value)
    return _collect_parents(value, lambda n: call_name, {}), [ANON_RETURN]


def parse_anon_node(node: nodes.NodeNG) -> ParseResult:
    call_name = format_func_name(node)
    return _collect_parents(node, lambda n: call_name, {}), [ANON_RETURN]


_NODE_PARSERS: dict[type, Callable] = {
    nodes.Assign: parse_assign,
    nodes.AnnAssign: parse_annotated_assign,
    nodes.Call: parse_call,
    nodes.Return: parse_return,
    nodes.AugAssign: parse_aug_assign,
}


# Statement parses by node: a script scanned again meets the same nodes (its parsed tree is kept),
# and rendering their source text is most of the work. An entry goes with its node.
_PARSED: weakref.WeakKeyDictionary[nodes.NodeNG, ParseResult] = weakref.WeakKeyDictionary()


def parse_node_info(node: nodes.NodeNG) -> ParseResult:
    """The names a statement reads, each with the calls it goes through, and the names it
    binds. Every caller gets its own copy."""
    try:
        parsed = _PARSED.get(node)
    except TypeError:  # no node (None) cannot be remembered; its parse fails as before
        parsed = None
    if parsed is None:
        parsed = _NODE_PARSERS.get(type(node), parse_anon_node)(node)
        try:
            _PARSED[node] = parsed
        except TypeError:
            pass
    parents, names = parsed
    return {name: set(calls) for name, calls in parents.items()}, list(names)


# --- tuple assignments and comprehensions ----------------------------------------------------

_COMPREHENSION_TYPES = (nodes.ListComp, nodes.GeneratorExp, nodes.SetComp, nodes.DictComp, nodes.Lambda)


def is_tuple_return(node: nodes.NodeNG) -> bool:
    return (
        isinstance(node, nodes.Assign)
        and isinstance(node.targets[0], nodes.Tuple)
        and isinstance(node.value, nodes.Tuple)
        and len(node.targets[0].elts) == len(node.value.elts)
    )


def split_tuple_return(node: nodes.Assign) -> deque[nodes.Assign]:
    return_nodes: deque[nodes.Assign] = deque()
    target, value = node.targets[0], node.value
    if not isinstance(target, nodes.Tuple) or not isinstance(value, nodes.Tuple):
        return return_nodes
    for i, target_elt in enumerate(target.elts):
        value_elt = value.elts[i]
        new_assign = nodes.Assign(
            lineno=target_elt.lineno,
            col_offset=target_elt.col_offset,
            parent=node.parent,
            end_lineno=value_elt.end_lineno,
            end_col_offset=value_elt.end_col_offset,
        )
        if isinstance(target_elt, nodes.NodeNG):
            new_assign.targets = [target_elt]
        if isinstance(value_elt, nodes.NodeNG):
            new_assign.value = value_elt
        if is_tuple_return(new_assign):
            # nested pieces keep the parent of the statement that was split
            return_nodes.extend(split_tuple_return(new_assign))
        else:
            return_nodes.append(new_assign)
    return return_nodes


def is_list_comprehension(node: nodes.NodeNG) -> bool:
    return isinstance(node, (nodes.Assign, nodes.AnnAssign)) and isinstance(node.value, _COMPREHENSION_TYPES)


# --- loop analysis ---------------------------------------------------------------------------


def find_enclosing_loop_astroid(node: nodes.NodeNG | None) -> nodes.NodeNG | None:
    current = node
    while current is not None:
        if isinstance(current, _LOOP_TYPES):
            return current
        current = current.parent
    return None


def find_all_enclosing_loop_astroid(node: nodes.NodeNG | None) -> list[nodes.NodeNG]:
    loops = []
    current = node
    while current is not None and not isinstance(current, nodes.FunctionDef):
        if isinstance(current, _LOOP_TYPES):
            loops.append(current)
        current = current.parent
    return loops


def get_loop_iterated_variables(loop_node: nodes.NodeNG | None) -> set[tuple[str, int]]:
    pairs: set[tuple[str, int]] = set()
    if isinstance(loop_node, nodes.For) and hasattr(loop_node, "target"):
        for name_node in loop_node.target.nodes_of_class(nodes.AssignName):
            if name_node.lineno is not None:
                pairs.add((name_node.name, name_node.lineno))
    for statement in getattr(loop_node, "body", None) or ():
        for inner in statement.nodes_of_class(_LOOP_TYPES):
            pairs |= get_loop_iterated_variables(inner)
    return pairs
