import pandas as pd
import pytest

from vemo_ostrel.engine.implementations.test_recommenders import UnivariateTestRecommender


@pytest.mark.parametrize(
    "frame, proposed",
    [
        ({"a": ["x", "y"], "b": ["u", "v"]}, False),
        ({"a": ["x", "y"], "n": [1, 2], "b": ["u", "v"]}, True),
        ({"flag": [True, False]}, True),
        ({"when": pd.to_datetime(["2021-01-01", "2021-01-02"])}, False),
        (pd.DataFrame(index=[0, 1]), False),
    ],
    ids=["text", "one-numeric", "boolean", "datetime", "no-columns"],
)
def test_templates_need_one_dataset_and_a_numeric_column(make_state, template, pool_of, record, frame, proposed):
    one = template("z_score", category="univariate", parameters={"threshold": 3.0}, models=1, metadata={"k": 1})
    pool = pool_of([one, template("z_score", category="univariate", datasets=2),
                    template("z_score", category="univariate", datasets=0), one.model_copy(deep=True)])  # fmt: skip
    state = make_state(frame)
    tests = UnivariateTestRecommender(pool).recommend(state=state, target_state=state)
    assert pool.untouched()
    if not proposed:
        assert tests == []
        return
    (test,) = tests  # the two equal templates give one test
    assert test.parameters == {"threshold": 3.0, "dataset": state.object_id}
    assert test.metadata == {"k": 1, "parameters": {"dataset": record(state)}}


def test_no_state_gets_nothing(template, pool_of):
    assert UnivariateTestRecommender(pool_of([template("z_score", category="univariate")])).recommend(None) == []
