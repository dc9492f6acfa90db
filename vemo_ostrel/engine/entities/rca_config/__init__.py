"""Root-cause configurations: test nodes, their graph and the contexts the tests run on."""
from vemo_ostrel.engine.entities.rca_config.rca_config import (
    LineageTransitionOption,
    RCAConfig,
    RCARecommenderConfig,
    TransitionCondition,
    VemoDataset,
    VemoModel,
    VemoRCA,
    VemoRCATransitionOptions,
    VemoTestContext,
    VemoTests,
)

__all__ = [
    "VemoDataset",
    "VemoModel",
    "VemoRCA",
    "VemoRCATransitionOptions",
    "VemoTestContext",
    "VemoTests",
    "LineageTransitionOption",
    "RCAConfig",
    "RCARecommenderConfig",
    "TransitionCondition",
]
