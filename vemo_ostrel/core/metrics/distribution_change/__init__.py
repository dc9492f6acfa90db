from vemo_ostrel.core.metrics.distribution_change.metrics import (
    DISTRIBUTION_CHANGE_METRICS_REGISTRY,
    DistributionChangeMetric,
    anderson_darling,
    distribution_change_metric,
    get_proxy_metric_handler,
    kolmogorov_smirnov,
    proxy_distribution_change_metric,
    register_distribution_change_metric,
    reset_metric_registry,
)

__all__ = [
    "DISTRIBUTION_CHANGE_METRICS_REGISTRY",
    "DistributionChangeMetric",
    "proxy_distribution_change_metric",
    "get_proxy_metric_handler",
    "register_distribution_change_metric",
    "distribution_change_metric",
    "kolmogorov_smirnov",
    "anderson_darling",
    "reset_metric_registry",
]
