import logging
import runpy
from pathlib import Path

import pytest

from vemo_ostrel.engine.entities.test_config import Category
from vemo_ostrel.engine.interfaces.test_recommenders import BaseTestRecommender
from vemo_ostrel.engine.test_pool import ConfigTestPool

BASE_LOGGER = "vemo_ostrel.engine.interfaces.test_recommenders.base_test_recommender"


# What a recommender reads of a captured state.
Captured = runpy.run_path(str(Path(__file__).parents[1] / "entities" / "test_config" / "fakes.py"))["FakeState"]


class UnivariateRecommender(BaseTestRecommender):
    input_state_type = Captured

    def recommend(self, state, target_state=None):
        return [t.create_entity(state, ["age"]) for t in self.test_pool_config.lookup_dict[Category.UNIVARIATE]]


@pytest.fixture
def pool():
    return ConfigTestPool()


@pytest.fixture
def base_logger():
    logger = logging.getLogger(BASE_LOGGER)
    level = logger.level
    logger.setLevel(logging.WARNING)
    yield logger
    logger.setLevel(level)


@pytest.mark.parametrize("make", [lambda p: UnivariateRecommender(p), lambda p: UnivariateRecommender(p, None)],
                         ids=["pool-alone", "null-logger"])  # fmt: skip
def test_without_a_logger_the_base_module_logger_is_used_at_info(pool, base_logger, make):
    first, second = make(pool), make(pool)
    assert first.logger is base_logger and second.logger is base_logger
    assert base_logger.level == logging.INFO


def test_a_given_logger_is_kept_as_it_is(pool, base_logger):
    own = logging.getLogger("tests.recommender.own")
    own.setLevel(logging.ERROR)
    recommender = UnivariateRecommender(pool, own)
    assert recommender.logger is own and own.level == logging.ERROR
    assert base_logger.level == logging.WARNING


def test_recommendations_are_new_configurations_from_the_shared_pool(pool):
    first, second = UnivariateRecommender(pool), UnivariateRecommender(pool)
    assert first.test_pool_config is pool and second.test_pool_config is pool
    templates = pool.lookup_dict[Category.UNIVARIATE]
    assert templates, "the shipped pool has univariate tests"
    snapshot = [t.model_copy(deep=True) for t in templates]

    state = Captured(object_id=4242)
    tests = first.recommend(state=state, target_state=None)
    assert [t.name for t in tests] == [t.name for t in templates]
    assert all(t.parameters["dataset"] == 4242 for t in tests if "dataset" in t.parameters)
    assert not any(t is template for t in tests for template in templates)
    assert [t.parameters for t in templates] == [t.parameters for t in snapshot]

    # a change to the pool after construction shows through every recommender holding it
    pool.lookup_dict[Category.UNIVARIATE].clear()
    assert second.recommend(state=state) == []
