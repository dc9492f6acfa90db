"""Place of a scanner driven by the interpreter's event monitoring, which needs Python 3.12."""
from __future__ import annotations

import contextvars  # noqa: F401
import sys  # noqa: F401
from collections.abc import Generator, Sequence  # noqa: F401
from typing import TYPE_CHECKING, Optional

import astroid  # noqa: F401
import astroid.nodes  # noqa: F401

from vemo_ostrel.engine.entities.scanner import (  # noqa: F401
    AbstractDataState,
    AgentStateFactory,
    ClassifierProtocol,
    DataStateFactory,
    FunctionMapping,
    StateFactory,
    UnstructuredState,
)
from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser  # noqa: F401
from vemo_ostrel.engine.implementations.scanner.helpers.astroid_utils import (  # noqa: F401
    NodeInfo,
    is_tuple_return,
    parse_node_info,
    split_tuple_return,
)
from vemo_ostrel.engine.implementations.scanner.helpers.capture_utils import (  # noqa: F401
    CallerCalledFrameConfig,
    CaptureConfig,
    ReturnCaptureConfig,
    capture_from_call,
    capture_from_return,
    capture_local_variable_names,
    capture_unstructured_local_variables,
    link_state_to_parents,
)
from vemo_ostrel.engine.implementations.scanner.helpers.frame_registry import FrameRegistry  # noqa: F401
from vemo_ostrel.engine.implementations.scanner.helpers.frame_stack_builder import FrameStackBuilder  # noqa: F401
from vemo_ostrel.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils  # noqa: F401
from vemo_ostrel.engine.implementations.scanner.helpers.loop_var_registry import LoopVarRegistry  # noqa: F401
from vemo_ostrel.engine.implementations.scanner.helpers.parser_registry import ParserRegistry  # noqa: F401
from vemo_ostrel.engine.implementations.scanner.helpers.user_code_registry import UserCodeRegistry  # noqa: F401
from vemo_ostrel.engine.implementations.scanner.helpers.user_function_registry import (  # noqa: F401
    UserFunctionRegistry,
)
from vemo_ostrel.engine.implementations.scanner.model_handlers import (  # noqa: F401
    handle_model_evaluate,
    handle_model_fit,
    handle_model_predict,
)
from vemo_ostrel.engine.implementations.scanner.scan_results import CodeScannerResult  # noqa: F401
from vemo_ostrel.engine.interfaces.scanner.code_scanner import AbstractCodeTracer
from vemo_ostrel.engine.interfaces.scanner.scan_results import (  # noqa: F401
    AbstractCodeScannerResult,
    exception_to_json,
)

if TYPE_CHECKING:
    from collections.abc import Mapping


_REQUIRES_312 = "MonitoringScannerImplementation requires Python 3.12+"


class UnableToGetSourceError(Exception):
    """Custom exception for when source code cannot be retrieved for a given frame."""


class MonitoringScannerImplementation(AbstractCodeTracer):
    def __init__(
        self,
        skip_module_paths: Optional[set[str]] = None,
        user_code_cache: Optional[Mapping[str, bool]] = None,
    ) -> None:
        msg = _REQUIRES_312
        raise NotImplementedError(msg)

    def scan(
        self,
        cmd: str,
        scan_globals: Optional[Mapping[str, object]] = None,
        scan_locals: Optional[Mapping[str, object]] = None,
    ) -> AbstractCodeScannerResult:
        msg = _REQUIRES_312
        raise NotImplementedError(msg)
