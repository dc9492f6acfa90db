import inspect

import pytest

import vemo_ostrel.core.datasets as datasets_pkg
from vemo_ostrel.core.datasets.abstract_embeddings_dataset import AbstractEmbeddingsDataset, EmbeddingsDatasetBackend
from vemo_ostrel.core.datasets.abstract_recommender_dataset import (
    AbstractRecommenderDataset,
    RecommenderDataSegment,
    RecommenderDatasetBackend,
)
from vemo_ostrel.core.datasets.abstract_timeseries_dataset import AbstractTimeseriesDataset

RECOMMENDER_MEMBERS = [
    "backend", "overall_checksum", "checksum", "id", "name", "user_identifier", "item_identifier",
    "users", "items", "number_of_users", "item_metadata_dimensions", "number_of_items",
    "recommendation_scores", "recommendation_scores_for", "engagement_scores", "engagement_scores_for",
    "item_metadata", "item_metadata_for",
]
RECOMMENDER_METHODS = {"recommendation_scores_for": "user", "engagement_scores_for": "user", "item_metadata_for": "item"}

EMBEDDINGS_MEMBERS = [
    "backend", "checksum", "id", "name", "item_identifier", "items", "number_of_items",
    "embedding_values", "embedding_values_for",
]
EMBEDDINGS_METHODS = {"embedding_values_for": "item_id"}

TIMESERIES_MEMBERS = ["data", "predictions", "overall_checksum", "id", "name"]

CASES = [
    (AbstractRecommenderDataset, RECOMMENDER_MEMBERS, RECOMMENDER_METHODS),
    (AbstractEmbeddingsDataset, EMBEDDINGS_MEMBERS, EMBEDDINGS_METHODS),
    (AbstractTimeseriesDataset, TIMESERIES_MEMBERS, {}),
]


def implement(base, members, methods, skip=None):
    namespace = {}
    for name in members:
        if name == skip:
            continue
        if name in methods:
            namespace[name] = lambda self, arg, _n=name: (_n, arg)
        else:
            namespace[name] = property(lambda self, _n=name: _n)
    return type(f"Concrete{base.__name__}", (base,), namespace)


@pytest.mark.parametrize("base, members, methods", CASES)
def test_contract_members_in_order_with_properties_and_methods(base, members, methods):
    assert base.__abstractmethods__ == frozenset(members)
    assert [k for k in vars(base) if k in set(members)] == members
    for name in members:
        attr = vars(base)[name]
        if name in methods:
            assert not isinstance(attr, property)
            assert list(inspect.signature(attr).parameters) == ["self", methods[name]]
        else:
            assert isinstance(attr, property)


@pytest.mark.parametrize("base, members, methods", CASES)
def test_instantiable_only_with_every_member(base, members, methods):
    with pytest.raises(TypeError):
        base()
    for missing in members:
        with pytest.raises(TypeError):
            implement(base, members, methods, skip=missing)()
    instance = implement(base, members, methods)()
    assert isinstance(instance, base)
    # The contract's own bodies return None.
    assert vars(base)[members[0]].fget(instance) is None


def test_timeseries_implementation_may_add_members():
    Concrete = implement(AbstractTimeseriesDataset, TIMESERIES_MEMBERS, {})
    Extended = type("Extended", (Concrete,), {"time_identifier": property(lambda self: "ts")})
    assert Extended().time_identifier == "ts"


@pytest.mark.parametrize("enum", [RecommenderDatasetBackend, EmbeddingsDatasetBackend])
def test_kind_backends(enum):
    assert [(m.name, m.value) for m in enum] == [("PANDAS", 0), ("SPARK", 1), ("POLARS", 2)]


def test_recommender_segments_and_backends_are_distinct_types():
    assert [(m.name, m.value) for m in RecommenderDataSegment] == [
        ("RECOMMENDATIONS", 0), ("ENGAGEMENT", 1), ("METADATA", 2)
    ]
    assert RecommenderDatasetBackend.PANDAS != EmbeddingsDatasetBackend.PANDAS
    assert RecommenderDatasetBackend.SPARK != 1


def test_package_exports_the_contracts_but_not_their_enums():
    assert datasets_pkg.AbstractRecommenderDataset is AbstractRecommenderDataset
    assert datasets_pkg.AbstractEmbeddingsDataset is AbstractEmbeddingsDataset
    assert datasets_pkg.AbstractTimeseriesDataset is AbstractTimeseriesDataset
    for name in ("RecommenderDatasetBackend", "EmbeddingsDatasetBackend", "RecommenderDataSegment"):
        assert name not in datasets_pkg.__all__
