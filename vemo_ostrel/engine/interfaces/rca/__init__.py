from vemo_ostrel.engine.interfaces.rca.abstract_rca_recommender import AbstractRCARecommender  # noqa: F401
from vemo_ostrel.engine.interfaces.rca.abstract_rca_runner import AbstractRCARunner  # noqa: F401
