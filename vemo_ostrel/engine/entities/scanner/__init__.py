from vemo_ostrel.engine.entities.scanner.agentstate_factory import AgentStateFactory
from vemo_ostrel.engine.entities.scanner.base_state_objects import (
    AbstractAgentState,
    AbstractDataState,
    ClassifierProtocol,
    DataStateType,
    FunctionMapping,
    ModelDataset,
    ModelState,
    State,
    UnstructuredState,
)
from vemo_ostrel.engine.entities.scanner.datastate_factory import DataStateFactory
from vemo_ostrel.engine.entities.scanner.datastate_objects import DataframeState
from vemo_ostrel.engine.entities.scanner.state_factory import StateFactory

import vemo_ostrel.engine.entities.scanner.datastate_objects  # noqa: E402,F401
import vemo_ostrel.engine.entities.scanner.agentstate_objects  # noqa: E402,F401

__all__ = [
    "AbstractDataState",
    "AbstractAgentState",
    "ClassifierProtocol",
    "DataStateFactory",
    "DataStateType",
    "DataframeState",
    "FunctionMapping",
    "ModelDataset",
    "ModelState",
    "State",
    "AgentStateFactory",
    "UnstructuredState",
    "StateFactory",
]
