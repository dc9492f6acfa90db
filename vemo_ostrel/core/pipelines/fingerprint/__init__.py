from vemo_ostrel.core.pipelines.fingerprint.fingerprint import (
    FingerprintPipeline,
    FingerprintStep,
    ValidationType,
    compare_datasets,
    guess_table_relations,
)

__all__ = ["FingerprintPipeline", "FingerprintStep", "compare_datasets", "ValidationType", "guess_table_relations"]
