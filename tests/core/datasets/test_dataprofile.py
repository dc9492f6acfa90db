import dataclasses
import math

import pytest

from vemo_ostrel.core.datasets.dataprofile import DataProfile, DatasetType, FeatureDataProfile, FeatureType


def test_feature_type_values_are_persistent():
    assert [(m.name, m.value) for m in FeatureType] == [("Categorical", 1), ("Continuous", 2), ("ID", 3), ("Date", 4)]
    assert FeatureType(2) is FeatureType.Continuous
    assert [(m.name, m.value) for m in DatasetType] == [("Base", 1), ("Comparison", 2)]


def test_feature_profile_defaults():
    p = FeatureDataProfile("age")
    assert p.type is FeatureType.Continuous
    assert p.distinct_values == 0 and p.missing_values == 0 and p.missing_values_percentage == 0.0
    assert math.isnan(p.minimum) and math.isnan(p.maximum)
    assert p.condition is None
    assert repr(p).startswith("FeatureDataProfile(feature='age', type=<FeatureType.Continuous: 2>, distinct_values=0")


@pytest.mark.parametrize("name", ["", "   ", "\t\n", "\u2003"])
def test_blank_feature_name_is_refused(name):
    with pytest.raises(ValueError, match="^The feature data profile must have a non-empty feature name$"):
        FeatureDataProfile(name)


def test_non_text_feature_name_is_refused():
    with pytest.raises(AttributeError):
        FeatureDataProfile(None)


def test_feature_name_is_stored_unstripped():
    assert FeatureDataProfile("  age ").feature == "  age "


def test_feature_profile_is_immutable():
    p = FeatureDataProfile("age")
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.distinct_values = 3
    with pytest.raises(AttributeError):
        del p.feature
    assert p.distinct_values == 0


def test_identity_is_feature_and_condition_only():
    a = FeatureDataProfile("age", FeatureType.Categorical, 3, 1.0, 9.0, 2, 0.5, None)
    b = FeatureDataProfile("age", FeatureType.Continuous, 7)
    grouped = FeatureDataProfile("age", condition="`sex` == 'F'")
    assert a == b and hash(a) == hash(b)
    assert not (a != b)
    assert a != grouped
    # nan extremes do not break equality
    assert FeatureDataProfile("x") == FeatureDataProfile("x")


def test_profile_against_other_operands():
    p = FeatureDataProfile("age", condition="c")
    assert p == ("age", "c")
    assert ("age", "c") == p
    assert {("age", "c"): 1}[p] == 1
    assert {p: 1}[("age", "c")] == 1
    for other in ("age", None, ["age", "c"], 3):
        assert p != other


def test_data_profile_defaults_and_independent_lists():
    first, second = DataProfile("ds"), DataProfile("ds2")
    assert first.type is DatasetType.Base and first.hash == "" and first.feature_profiles == []
    first.add_feature_profile(FeatureDataProfile("age"))
    assert second.feature_profiles == []
    with pytest.raises(TypeError):
        hash(first)


def test_add_feature_profile_refuses_duplicates_but_allows_other_conditions():
    dp = DataProfile("ds")
    base = FeatureDataProfile("age")
    assert dp.add_feature_profile(base) is None
    dp.add_feature_profile(FeatureDataProfile("age", condition="`g` == 1"))
    assert len(dp.feature_profiles) == 2

    for duplicate in (base, FeatureDataProfile("age", FeatureType.Categorical, 5)):
        with pytest.raises(ValueError) as err:
            dp.add_feature_profile(duplicate)
        assert str(err.value) == 'A profile for "age" already exists.'
    assert dp.feature_profiles == [base, FeatureDataProfile("age", condition="`g` == 1")]


def test_data_profile_equality():
    a = DataProfile("ds", hash="abc", feature_profiles=[FeatureDataProfile("x", distinct_values=1)])
    b = DataProfile("ds", hash="abc", feature_profiles=[FeatureDataProfile("x", distinct_values=9)])
    assert a == b
    assert a != DataProfile("ds", hash="abd", feature_profiles=list(b.feature_profiles))

    class Derived(DataProfile):
        pass

    assert a != Derived("ds", hash="abc", feature_profiles=list(a.feature_profiles))
