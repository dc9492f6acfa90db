"""The parsed form of one source text, with its line, scope and capture mappings."""
from __future__ import annotations

import copy
import os
import re
import sys
import threading
from collections import OrderedDict, defaultdict
from pathlib import Path
from typing import Iterable

import astroid
import platformdirs
import yaml
from astroid import nodes

from vemo_ostrel.engine.implementations.scanner.helpers.astroid_utils import (
    NodeInfo,
    binding_nodes,
    compute_default_qnames,
    default_qnames_version,
    get_name_origin,
    get_node_info,
    get_scope_info,
    node_infos,
    walk_scopes,
)
from vemo_ostrel.engine.implementations.scanner.helpers import inference_worker
from vemo_ostrel.engine.implementations.scanner.line_tables import LineTables

APP_NAME = "vemo_ostrel"
APP_AUTHOR = "vemo"
CONFIG_FILE_NAME = "capture_targets.yml"

# The first line of a capture-target file that this system wrote names the version of the default
# type names it holds; a file without it was written by hand and is never rewritten.
_STAMP_PREFIX = "# vemo_ostrel capture targets, defaults version "
_STAMP_RE = re.compile(r"^" + re.escape(_STAMP_PREFIX) + r"(\S+)\s*$", re.MULTILINE)


class _Analysis:
    """A parsed source and the values inferred for its nodes, shared by the parsers of that source."""

    def __init__(self, source_str: str) -> None:
        self.module = astroid.parse(source_str)
        self.infos: dict[nodes.NodeNG, tuple[NodeInfo, ...]] = {}

    def take(self, inferred: list | None) -> None:
        """Use the values the inference worker inferred for this very text, binding by binding."""
        if inferred is not None:
            bindings = [node for _, _, node in binding_nodes(self.module, AstParser.NODES_TYPES_TO_IGNORE)]
            if len(bindings) == len(inferred):
                for node, types in zip(bindings, inferred):
                    types = None if types is None else [(pytype, qname) for pytype, qname in types]
                    self.infos[node] = tuple(node_infos(node, types))

    def node_info(self, node: nodes.NodeNG) -> list[NodeInfo]:
        infos = self.infos.get(node)
        if infos is None:
            infos = self.infos[node] = tuple(get_node_info(node))
        return list(infos)


# Parsing and inference of recently scanned sources, by source text and where its imports resolve
# from. astroid keeps a process's library trees by module name and never rereads them, so inferring
# an unchanged source again gives what it gave before: a repeated scan reuses it.
_ANALYSES: OrderedDict[tuple, _Analysis] = OrderedDict()
_ANALYSES_KEPT = 8
_ANALYSES_LOCK = threading.Lock()


def _analysis(source_str: str) -> _Analysis:
    key = (source_str, os.getcwd(), tuple(sys.path))
    with _ANALYSES_LOCK:
        analysis = _ANALYSES.get(key)
        if analysis is not None:
            _ANALYSES.move_to_end(key)
            return analysis
    # parsed first: a service's first parse also builds astroid's own trees, while the worker infers
    analysis = _Analysis(source_str)
    analysis.take(inference_worker.take(source_str))
    with _ANALYSES_LOCK:
        _ANALYSES[key] = analysis
        while len(_ANALYSES) > _ANALYSES_KEPT:
            _ANALYSES.popitem(last=False)
    return analysis


# The last capture-target file text read and what YAML made of it: every scan reads the file, and
# an unchanged text needs no second parse. Each reader gets its own copy, which it may change.
_CONFIG_READ: tuple[str, object] | None = None


def _parsed_config(text: str) -> object:
    global _CONFIG_READ
    read = _CONFIG_READ
    if read is None or read[0] != text:
        read = _CONFIG_READ = (text, yaml.safe_load(text))
    return copy.deepcopy(read[1])


def _scope_line_range(scope: nodes.LocalsDictNodeNG) -> tuple[int, int]:
    start = 1 if scope.lineno is None else scope.lineno
    return start, scope.block_range(start)[1]


class AstParser:
    """Captures specific node types and maps source line numbers to their nodes, so that the
    code structure at a line (the function it belongs to, for instance) is one lookup away."""

    # Every statement a traced call can return onto owns its lines: a value returned into an
    # annotated or augmented assignment, a while test, an assert or a raise is captured there.
    NODE_TYPES_TO_CAPTURE = (
        nodes.Expr,
        nodes.Assign,
        nodes.Return,
        nodes.For,
        nodes.If,
        nodes.With,
        nodes.AsyncWith,
        nodes.AnnAssign,
        nodes.AugAssign,
        nodes.While,
        nodes.Assert,
        nodes.Raise,
        nodes.Delete,
        nodes.Match,
    )
    NODES_TYPES_TO_IGNORE = (nodes.FunctionDef, nodes.Arguments, nodes.ClassDef, nodes.Const)

    def __init__(
        self,
        source_str: str,
        run_isolated: bool = False,
        registered_types: Iterable[str] | None = None,
    ) -> None:
        self.line_mappings: defaultdict[int, nodes.NodeNG | None] = defaultdict(lambda: None)
        self.locals_info: defaultdict[nodes.LocalsDictNodeNG, dict[str, list[NodeInfo]]] = defaultdict(dict)
        self.locals_to_capture: defaultdict[nodes.LocalsDictNodeNG, set[tuple[str, NodeInfo]]] = defaultdict(set)
        self.target_object_mappings: defaultdict[str, dict[int, set[NodeInfo]]] = defaultdict(dict)
        self.types_to_capture = set()
        self.scope_mappings: dict[int, nodes.LocalsDictNodeNG] = {}
        self._analysis = _analysis(source_str)
        self.base_module = self._analysis.module
        self._map_lines()
        self.isolated = run_isolated
        self.line_tables: LineTables | None = None
        self._config_version: str | None = None
        if registered_types is not None:
            for qname in registered_types:
                self.register_type(qname)
        self._populate_structures()

    def _map_lines(self) -> None:
        node_stack: list[nodes.NodeNG] = [self.base_module]
        while node_stack:
            node = node_stack.pop()
            if isinstance(node, self.NODE_TYPES_TO_CAPTURE) and node.lineno is not None:
                first, last = node.block_range(node.lineno)
                for line in range(first, last + 1):
                    self.line_mappings[line] = node
            if isinstance(node, nodes.FunctionDef) and node.lineno is not None:
                # astroid numbers a decorated function from its first decorator, where 3.11's
                # call event stands too; the def line itself belongs to the function as well
                for line in range(node.lineno, max(node.lineno, node.fromlineno) + 1):
                    self.line_mappings[line] = node
            node_stack.extend(node.get_children())

    # --- capture-target configuration --------------------------------------------------------

    def register_type(self, qname: str) -> None:
        self.types_to_capture.add(qname)

    def remove_type(self, qname: str) -> None:
        try:
            self.types_to_capture.remove(qname)
        except KeyError:
            pass

    def _get_or_create_config(self) -> Path:
        user_data_dir = Path(platformdirs.user_data_dir(appname=APP_NAME, appauthor=APP_AUTHOR))
        try:
            if not user_data_dir.exists():
                user_data_dir.mkdir(parents=True)
            config_path = user_data_dir / CONFIG_FILE_NAME
            if not config_path.exists():
                config_path.touch()
        except Exception:
            raise Exception(
                "Unable to create config file automatically. Please try creating a "
                f"{CONFIG_FILE_NAME} file at location: {user_data_dir}"
            ) from None
        return config_path

    def load_config(self) -> None:
        if self.isolated:
            return
        try:
            with open(self._get_or_create_config()) as config_file:
                text = config_file.read()
            loaded_config = _parsed_config(text)
            stamp = _STAMP_RE.search(text)
            self._config_version = stamp.group(1) if stamp else None
            if isinstance(loaded_config, str):
                # a file holding one name is that one name, never its characters
                loaded_config = {loaded_config}
            elif loaded_config is not None and not isinstance(loaded_config, (list, set, dict)):
                raise ValueError(f"Capture targets must be names, not {type(loaded_config).__name__}")
            if loaded_config is not None:
                self.types_to_capture = loaded_config
        except Exception as exc:
            raise Exception("Unable to read config file") from exc

    def save_config(self) -> None:
        try:
            text = yaml.dump(self.types_to_capture, default_flow_style=False)
            version = default_qnames_version()
            if version is not None:
                text = f"{_STAMP_PREFIX}{version}\n{text}"
            with open(self._get_or_create_config(), "w") as config_file:
                config_file.write(text)
        except Exception:
            raise Exception(f"Unable to write config to {self._get_or_create_config()}") from None

    def _apply_defaults(self) -> None:
        """Fall back to the default names, or add the defaults of types registered since a
        file this system wrote was saved; an incomplete set of defaults is never saved."""
        if not self.types_to_capture:
            self.types_to_capture, complete = compute_default_qnames()
            if not self.isolated and complete:
                self.save_config()
            return
        if self.isolated or self._config_version is None:
            return
        if self._config_version == default_qnames_version():
            return
        defaults, complete = compute_default_qnames()
        if complete:
            current = self.types_to_capture
            self.types_to_capture = set(current.keys() if isinstance(current, dict) else current) | defaults
            self.save_config()

    # --- population --------------------------------------------------------------------------

    def _populate_structures(self) -> None:
        """Populates the data structures for the class."""
        self.load_config()
        self._apply_defaults()
        self._populate_scope_mappings()
        self._populate_locals_info(self.base_module)
        for scope, scope_locals in self.locals_info.items():
            for local, infos in scope_locals.items():
                for info in infos:
                    if info.qname in self.types_to_capture or info.pytype in self.types_to_capture:
                        self.locals_to_capture[scope].add((local, info))
        self._populate_nodes_to_capture(self.base_module)
        self._populate_target_object_mappings()

    def _populate_scope_mappings(self) -> None:
        for scope in walk_scopes(self.base_module):
            first, last = _scope_line_range(scope)
            for line in range(first, last + 1):
                self.scope_mappings[line] = scope

    def _populate_locals_info(self, ascope: nodes.LocalsDictNodeNG) -> None:
        """Populate the locals info using the current base tree."""
        for scope, local, node in binding_nodes(ascope, self.NODES_TYPES_TO_IGNORE):
            node_info = self._analysis.node_info(node)
            if node_info:
                self.locals_info[scope].setdefault(local, []).extend(node_info)

    def scope_line_object_mappings(self, scope: nodes.LocalsDictNodeNG) -> dict[int, set[NodeInfo]]:
        """Get the line to object mappings for a given scope."""
        by_line: defaultdict[int, set[NodeInfo]] = defaultdict(set)
        for _, info in self.locals_to_capture.get(scope, set()):
            if info.node is not None and isinstance(info.node.lineno, int):
                by_line[info.node.lineno].add(info)
        return dict(by_line)

    def _is_excluded_binding(self, name: str, ascope: nodes.LocalsDictNodeNG) -> bool:
        excluded = (nodes.Import, nodes.ImportFrom) + self.NODES_TYPES_TO_IGNORE
        bindings = list(self.base_module.locals.get(name, ())) + list(ascope.locals[name])
        return any(isinstance(binding, excluded) for binding in bindings)

    def _populate_nodes_to_capture(self, ascope: nodes.LocalsDictNodeNG) -> None:
        scope_lookup, outer_node_lookup = get_scope_info(ascope)
        seen: set = set()
        init_local_names = None
        targets = self.locals_to_capture[ascope]
        while init_local_names != targets:
            init_local_names = set(targets)
            init_local_names_set = {(name, info.node) for name, info in init_local_names}
            for key, outer_node in scope_lookup.items():
                name, _, node_origin = key
                if key in seen or (name, node_origin) not in init_local_names_set:
                    continue
                for call_name in outer_node_lookup[outer_node]:
                    if call_name.name not in ascope.locals or self._is_excluded_binding(call_name.name, ascope):
                        continue
                    call_info = self._analysis.node_info(call_name)
                    if call_info:
                        targets.update((call_name.name, info) for info in call_info)
                    else:
                        if isinstance(call_name, nodes.Name):
                            call_origin = get_name_origin(call_name)
                        else:
                            call_origin = call_name.parent
                        targets.add((call_name.name, NodeInfo(
                            local_name=call_name.name, pytype=None, qname=None, node=call_origin,
                        )))
                    seen.add(key)

    def _populate_target_object_mappings(self) -> None:
        by_line = self.target_object_mappings["<string>"]
        for scope_targets in self.locals_to_capture.values():
            for _, info in scope_targets:
                if info.node is None or info.node.lineno is None:
                    continue
                target_line = info.node.block_range(info.node.lineno)[1]
                by_line.setdefault(target_line, set()).add(info)
        self.target_object_mappings["<string>"] = dict(sorted(by_line.items(), key=lambda item: item[0]))
        self._refresh_line_tables()

    def _refresh_line_tables(self) -> None:
        if self.line_tables is None:
            self.line_tables = LineTables(self)
        else:
            self.line_tables.refresh_targets()

    # --- user functions, function names and imports ------------------------------------------

    def parse_user_function(self, current_node: nodes.NodeNG, entry_node: nodes.NodeNG) -> None:
        curr_scope = current_node.scope()
        if not isinstance(curr_scope, nodes.FunctionDef):
            return
        func_name = curr_scope.name
        for call_node in entry_node.nodes_of_class(nodes.Call):
            if call_node.func.repr_name() != func_name:
                continue
            target_names = {name for name, _ in self.locals_to_capture[entry_node.scope()]}
            if any(name.name in target_names for name in call_node.nodes_of_class(nodes.Name)):
                self._add_function_args(curr_scope)
        self._populate_nodes_to_capture(curr_scope)
        self._populate_target_object_mappings()

    def _add_function_args(self, afunc: nodes.FunctionDef) -> None:
        if afunc.args.args is None:
            return
        for arg in afunc.args.args:
            for info in self._analysis.node_info(arg):
                self.locals_to_capture[afunc].add((arg.name, info))

    def get_func_name(self, lineno: int) -> str:
        node = self.line_mappings.get(lineno)
        if node is None:
            return "main"
        if isinstance(node, nodes.FunctionDef):
            return node.repr_name()
        for ancestor in node.node_ancestors():
            if isinstance(ancestor, nodes.FunctionDef):
                return ancestor.repr_name()
        return "main"

    def get_imports(self) -> str:
        # source order: the first import of the file comes first
        imports = self.base_module.nodes_of_class((nodes.Import, nodes.ImportFrom))
        return "\n".join(node.as_string() for node in imports)
