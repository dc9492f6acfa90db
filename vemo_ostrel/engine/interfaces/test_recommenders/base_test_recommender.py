"""The base of every test recommender."""

import logging
from abc import ABCMeta, abstractmethod
from typing import TYPE_CHECKING, List, Optional, Type, Union

if TYPE_CHECKING:
    from vemo_ostrel.engine.entities.scanner.base_state_objects import State
    from vemo_ostrel.engine.entities.test_config.entity_test import EntityTest
    from vemo_ostrel.engine.test_pool.config_test_pool import ConfigTestPool


class BaseTestRecommender(metaclass=ABCMeta):
    # The kind of state a recommender handles; the repository offers it instances of this type.
    input_state_type: Type["State"]

    def __init__(self, test_pool_config: "ConfigTestPool", logger: Optional[logging.Logger] = None):
        if logger:
            self.logger = logger
        else:
            self.logger = logging.getLogger(__name__)
            self.logger.setLevel(logging.INFO)
        # Held, not copied: every recommender of a repository shares one pool.
        self.test_pool_config = test_pool_config

    @abstractmethod
    def recommend(
        self, state: "State", target_state: Optional[Union["State", List["State"]]] = None
    ) -> List["EntityTest"]:
        """Execute recommender logic and return test recommendations.

        Returns new configurations made for `state` (never the pool's templates), possibly none, never None.
        """
