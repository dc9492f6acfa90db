"""Duck-typed stand-ins for captured states and the scan result store."""

import uuid
from dataclasses import dataclass, field
from typing import List, Optional


@dataclass(eq=False)
class FakeState:
    object_id: int
    names: set = field(default_factory=lambda: {"df"})
    line_no: int = 7
    state_id: uuid.UUID = field(default_factory=uuid.uuid4)


@dataclass(eq=False)
class FakeModelState(FakeState):
    training_dataset: Optional[FakeState] = None
    training_labels: Optional[FakeState] = None
    validation_dataset: List[FakeState] = field(default_factory=list)
    validation_labels: List[FakeState] = field(default_factory=list)


class FakeStore:
    """Answers `get_models` and counts the calls."""

    def __init__(self, *models):
        self.models = list(models)
        self.calls = 0

    def get_models(self):
        self.calls += 1
        return list(self.models)
