from vemo_ostrel.engine.implementations.rca.vemo_rca_recommender import VemoRCARecommender
from vemo_ostrel.engine.implementations.rca.vemo_rca_runner import VemoLineageRCARunner

__all__ = ["VemoRCARecommender", "VemoLineageRCARunner"]
