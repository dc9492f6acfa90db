from vemo_ostrel.engine.implementations.test_recommenders.distribution_difference_recommender import (
    DistributionChangesTestRecommender,
)
from vemo_ostrel.engine.implementations.test_recommenders.generic_dataset_test_recommender import (
    GenericDatasetTestRecommender,
)
from vemo_ostrel.engine.implementations.test_recommenders.mixed_datatype_test_recommender import (
    MixedDatatypesTestRecommender,
)
from vemo_ostrel.engine.implementations.test_recommenders.model_test_recomender import ModelTestRecommender
from vemo_ostrel.engine.implementations.test_recommenders.recommender_repository import RecommenderRepository
from vemo_ostrel.engine.implementations.test_recommenders.univariate_test_recommender import (
    UnivariateTestRecommender,
)
from vemo_ostrel.engine.implementations.test_recommenders.categorical_data_test_recommender import (  # noqa: I001
    CategoricalDataTestRecommender,
)

__all__ = [
    "DistributionChangesTestRecommender",
    "GenericDatasetTestRecommender",
    "MixedDatatypesTestRecommender",
    "ModelTestRecommender",
    "RecommenderRepository",
    "UnivariateTestRecommender",
    "CategoricalDataTestRecommender",
]
