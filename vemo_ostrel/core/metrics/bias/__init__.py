from vemo_ostrel.core.metrics.bias.metrics import (
    BIAS_METRICS_REGISTRY,
    BiasMetric,
    bias_metric,
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    individual_fairness,
    individual_fairness_cf,
    proxy_bias_metric,
    reset_bias_metric_registry,
)

__all__ = [
    "BIAS_METRICS_REGISTRY",
    "BiasMetric",
    "bias_metric",
    "demographic_parity",
    "equal_odds_tnr",
    "equal_odds_tpr",
    "equal_opportunity",
    "individual_fairness",
    "individual_fairness_cf",
    "proxy_bias_metric",
    "reset_bias_metric_registry",
]
