import pytest

from vemo_ostrel.core.biasparams import BiasParams


def test_all_five_fields_required():
    with pytest.raises(TypeError):
        BiasParams(positive_outcome_label=1, negative_outcome_label=0)
    with pytest.raises(TypeError):
        BiasParams(None, None, None, 1, 0, 5)
    record = BiasParams(None, None, None, 1, 0)
    assert record.positive_outcome_label == 1 and record.protected is None


def test_equality_repr_and_mutability():
    a = BiasParams("sex", 1, 0, "yes", "no")
    assert a == BiasParams("sex", 1.0, 0, "yes", "no")
    assert a != BiasParams("sex", 2, 0, "yes", "no")

    class Sub(BiasParams):
        pass

    assert a != Sub("sex", 1, 0, "yes", "no")
    a.protected = 42
    assert repr(a) == (
        "BiasParams(protected=42, privileged=1, unprivileged=0, "
        "positive_outcome_label='yes', negative_outcome_label='no')"
    )
    with pytest.raises(TypeError):
        hash(a)
    assert BiasParams.__annotations__ == {
        "protected": "str | None",
        "privileged": "Any | None",
        "unprivileged": "Any | None",
        "positive_outcome_label": "Any",
        "negative_outcome_label": "Any",
    }
