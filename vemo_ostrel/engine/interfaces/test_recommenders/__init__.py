from vemo_ostrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender  # noqa: F401
