import logging

import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import vemo_ostrel.engine.implementations.test_recommenders as package
from vemo_ostrel.engine.daemons.utils import get_all_recommenders
from vemo_ostrel.engine.entities.scanner import AbstractDataState, DataStateFactory, ModelState, UnstructuredState
from vemo_ostrel.engine.implementations.test_recommenders import RecommenderRepository
from vemo_ostrel.engine.interfaces.test_recommenders import BaseTestRecommender
from vemo_ostrel.engine.test_pool import ConfigTestPool

REPOSITORY_LOGGER = "vemo_ostrel.engine.implementations.test_recommenders.recommender_repository"


def recording(kind, answer, calls, fail=False):
    class Recorder(BaseTestRecommender):
        input_state_type = kind

        def recommend(self, state, target_state=None):
            calls.append((answer, state, target_state))
            if fail:
                raise RuntimeError("recommender failed")
            return list(answer)

    return Recorder


class ExplodingPool:
    @property
    def lookup_dict(self):
        raise OSError("pool files read")


@pytest.fixture
def data_state(make_state):
    return make_state({"a": [1, 2]})


def test_states_reach_the_recommenders_of_their_kind_in_order(data_state):
    calls = []
    repository = RecommenderRepository(
        [
            recording(AbstractDataState, ["d1", "same"], calls),
            recording(ModelState, ["m1"], calls),
            recording(AbstractDataState, ["same"], calls),
        ],
        ExplodingPool(),  # never read by the repository itself
    )
    target = [object()]
    assert repository.recommend(data_state, target_state=target) == ["d1", "same", "same"]
    assert [(answer, target_state) for answer, _, target_state in calls] == [
        (["d1", "same"], target), (["same"], target)
    ]

    calls.clear()
    model = ModelState(value=LogisticRegression(), names={"model"}, line_no=3)
    assert repository.recommend(model) == ["m1"]
    for other in (UnstructuredState(value="text", line_no=1), None):
        calls.clear()
        assert repository.recommend(other) == [] and calls == []


def test_every_recommender_shares_the_pool_and_the_repository_logger():
    pool = ExplodingPool()
    repository = RecommenderRepository([recording(AbstractDataState, [], []), recording(ModelState, [], [])], pool)
    logger = logging.getLogger(REPOSITORY_LOGGER)
    assert all(r.test_pool_config is pool and r.logger is logger for r in repository.recommender_instances)
    assert logger.level == logging.INFO
    assert RecommenderRepository([], pool).recommend(None) == []


def test_a_failing_recommender_stops_the_call(data_state):
    calls = []
    repository = RecommenderRepository(
        [recording(AbstractDataState, ["a"], calls, fail=True), recording(AbstractDataState, ["b"], calls)], None
    )
    with pytest.raises(RuntimeError, match="recommender failed"):
        repository.recommend(data_state)
    assert [answer for answer, _, _ in calls] == [["a"]]


def test_the_package_exports_the_service_recommenders_in_order():
    assert package.__all__ == [
        "DistributionChangesTestRecommender", "GenericDatasetTestRecommender", "MixedDatatypesTestRecommender",
        "ModelTestRecommender", "RecommenderRepository", "UnivariateTestRecommender",
        "CategoricalDataTestRecommender",
    ]  # fmt: skip
    assert all(getattr(package, name).__name__ == name for name in package.__all__)
    assert not hasattr(package, "AnomalyDetectionTestRecommender")
    service = [name for name in package.__all__ if name != "RecommenderRepository"]
    kinds = {name: getattr(package, name).input_state_type for name in service}
    assert kinds.pop("ModelTestRecommender") is ModelState
    assert set(kinds.values()) == {AbstractDataState}


def test_the_shipped_pool_gives_a_frame_and_a_model_their_tests():
    repository = RecommenderRepository(get_all_recommenders(), ConfigTestPool())
    frame = DataStateFactory.create_datastate(
        line_no=1, value=pd.DataFrame({"amount": [1.5, 2.5, 3.5], "city": ["a b", "c-d", "e f"]})
    )
    names = [t.alias for t in repository.recommend(frame)]
    assert {"scan_missing_data", "z_score", "different_separators_count", "check_utf_8_encoding"} <= set(names)
    assert names.index("scan_missing_data") < names.index("different_separators_count") < names.index("z_score")
