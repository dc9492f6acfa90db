"""Rule-logic tests learnt from a captured frame's own data: mined association rules, checked by the rule validator."""

from typing import List, Optional, Union

from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState, State
from vemo_ostrel.engine.entities.test_config.entity_test import EntityTest
from vemo_ostrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

MININUM_SAMPLE_SIZE = 1000
MININUM_SUPPORT = 0.05


class AnomalyDetectionTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(
        self, state: State, target_state: Optional[Union[State, List[State]]] = None
    ) -> List[EntityTest]:
        if not isinstance(state, AbstractDataState) or state.is_lazy:
            return []
        try:
            # imported here: mining needs the rules extra, which the other recommenders do not
            from vemo_ostrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine
            from vemo_ostrel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler import DataProfiler
            from vemo_ostrel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import (
                RulesEngineParamOptimizer,
            )

            optimizer = RulesEngineParamOptimizer()
            frame = state.dataframe
            id_features = state.id_features_in_lineage
            if id_features:
                frame = frame.drop(columns=[c for c in id_features if c in frame.columns])
            if frame.shape[1] < 2 or len(frame) < MININUM_SAMPLE_SIZE:
                return []
            engine = RuleEngine(dataframe=frame, optimizer=optimizer)
            mined = engine.generate_expectations(
                min_confidence_threshold=0.9, min_support_threshold=MININUM_SUPPORT
            )
            profiler = DataProfiler(state.value)
            if not isinstance(mined, list):
                raise ValueError("Unexpected output from rules engine")
            kept = DataProfiler.filter_expectations(
                expectations=[test.model_dump() for test in mined], profiler=profiler
            )
            tests = [EntityTest.model_validate(entry) for entry in kept]
            for test in tests:
                test.parameters["dataset"] = state.object_id
            return tests
        except Exception as e:
            self.logger.error(
                "Error " + str(e) + " while finding recommendations for " + str(state.names)
                + ". No recommendations obtained."
            )
            return []
