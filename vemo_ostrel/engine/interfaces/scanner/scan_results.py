"""The result of one scan, and the record of a failure of the scanned code."""

import traceback
from abc import ABC, abstractmethod
from types import FrameType
from typing import TYPE_CHECKING, Any, Callable, List, Literal, Optional, Set, Tuple, TypedDict

if TYPE_CHECKING:
    from vemo_ostrel.engine.entities.scanner.base_state_objects import (
        AbstractDataState,
        ModelState,
        State,
    )


class ScanExceptionDict(TypedDict):
    """Type definition for exception dictionary structure."""

    type: str
    message: str
    filename: Optional[str]
    line_number: Optional[int]
    traceback: Optional[str]


def exception_to_json(
    exc: Exception, is_user_code_frame: Optional[Callable[[FrameType], bool]]
) -> ScanExceptionDict:
    tb = exc.__traceback__
    if tb is None:
        exc_type = type(exc).__name__
        return {"type": exc_type, "message": str(exc), "filename": None, "line_number": None, "traceback": None}
    # Descend from the catching frame while the next frame is still user code: the editor
    # points at the user's line, even when the error was raised deep inside a library.
    while tb.tb_next is not None and (is_user_code_frame is None or is_user_code_frame(tb.tb_next.tb_frame)):
        tb = tb.tb_next
    exc_type = type(exc).__name__
    message = str(exc)
    return {
        "type": exc_type,
        "message": message,
        "filename": tb.tb_frame.f_code.co_filename,
        "line_number": tb.tb_lineno,
        "traceback": "\n".join(traceback.format_exception(type(exc), exc, exc.__traceback__)),
    }


class AbstractCodeScannerResult(ABC):
    _imports: Any = []
    # The parsed module of the scanned source: a state whose statement lies in another module (a
    # helper module of the user's project) has no place in the script's text. None when unknown.
    script_module: Any = None

    @property
    @abstractmethod
    def values(self) -> List["State"]:
        """Every state the result holds."""

    @property
    def imports(self):
        # Until assigned, a fresh list: appending to it must not leak into every other result.
        return self.__dict__.get("_imports", [])

    @property
    @abstractmethod
    def scan_errors(self) -> Optional[ScanExceptionDict]:
        """The failure of the scanned code, or None when it ran to its end."""

    @imports.setter
    def imports(self, value):
        self._imports = value

    @abstractmethod
    def get_model_state(self, name: str, line_number: Optional[int] = None) -> Optional["ModelState"]:
        """The model state of `name` at `line_number`, or its last known state."""

    @abstractmethod
    def get_dataframe_state(self, name: str, line_number: Optional[int] = None) -> Optional["AbstractDataState"]:
        """The data state of `name` at `line_number`, or its last known state."""

    @abstractmethod
    def get_state_by_id_and_func_stack(self, object_id: int, func_stack: Tuple[str, ...]) -> Optional["State"]:
        """The state stored under exactly this object id and function stack."""

    @abstractmethod
    def get_best_state_by_id_and_func_stack(self, object_id: int, func_stack: Tuple[str, ...]) -> Optional["State"]:
        """The most recent state of the object along the function stack."""

    @abstractmethod
    def get_parent_or_existing_state(self, value: Any, func_stack: Tuple[str, ...]) -> Optional["State"]:
        """An existing state of `value` under `func_stack`, else a parent state for it."""

    @abstractmethod
    def get_states_by_object_id(self, object_id: int) -> List["State"]:
        """All states of the object id, under any function stack."""

    @abstractmethod
    def list_states(self) -> List[str]:
        """Variable names of all states."""

    @abstractmethod
    def list_dataframes(self) -> List[str]:
        """Variable names of all data-frame states."""

    @abstractmethod
    def list_models(self) -> List[str]:
        """Variable names of all model states."""

    @abstractmethod
    def get_dataframe_state_by_object_id(self, object_id: int) -> Optional["AbstractDataState"]:
        """The data state of the object id."""

    @abstractmethod
    def get_model_state_by_object_id(self, object_id: int) -> Optional["ModelState"]:
        """The model state of the object id."""

    @abstractmethod
    def get_models(self) -> List["ModelState"]:
        """All model states."""

    @abstractmethod
    def get_dataframes(self) -> List["AbstractDataState"]:
        """All data states."""

    @abstractmethod
    def create_full_lineage_graph(self, graph_format: Literal["dot", "json"] = "dot") -> str:
        """The whole lineage graph as DOT or JSON text."""

    @property
    def candidate_test_states(self) -> List["State"]:
        return []

    @property
    def debug_candidate_test_states(self) -> List["State"]:
        return []

    @property
    def training_validation_common_ancestors(self) -> Set["AbstractDataState"]:
        ancestors: Set["AbstractDataState"] = set()
        for model in self.get_models():
            # The validation list is looked at first: the training state's length may be
            # costly (a Spark frame counts its rows) and is needed only when there is something to compare.
            for training, validation in (
                (model.training_dataset, model.validation_dataset),
                (model.training_labels, model.validation_labels),
            ):
                if validation and training:
                    for state in validation:
                        ancestors = ancestors | training.get_lowest_common_ancestor_states(comparison_state=state)
        return ancestors
