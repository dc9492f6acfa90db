"""What loading the metrics package provides, and what it leaves unloaded."""
import json
import os
import subprocess
import sys

import vemo_ostrel.core.metrics as package
from vemo_ostrel.core.metrics import accuracy, anomaly, bias, distribution_change, encodings, mixed_datatypes


def test_public_names():
    assert package.__all__ == ["accuracy_metric", "bias_metric", "encoding_metric", "proxy_accuracy_metric",
                               "proxy_bias_metric", "proxy_encoding_metric", "proxy_recommender_metric",
                               "proxy_timeseries_metric", "recommender_metric", "timeseries_metric"]
    assert all(hasattr(package, name) for name in package.__all__)
    assert accuracy.__all__ == ["ACCURACY_METRICS_REGISTRY", "AccuracyMetric", "accuracy", "accuracy_metric",
                                "proxy_accuracy_metric", "true_neg_rate", "true_pos_rate",
                                "reset_accuracy_metric_registry"]
    assert len(bias.__all__) == 11 and len(anomaly.__all__) == 8 and len(encodings.__all__) == 6
    assert len(distribution_change.__all__) == 9 and len(mixed_datatypes.__all__) == 10


def test_loading_the_package_fills_the_main_registries_only():
    script = """
import json, sys
import vemo_ostrel.core.metrics as m
from vemo_ostrel.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY
from vemo_ostrel.core.metrics.bias import BIAS_METRICS_REGISTRY
from vemo_ostrel.core.metrics.encodings import ENCODING_METRICS_REGISTRY
from vemo_ostrel.core.metrics.recommender import RECOMMENDER_METRICS_REGISTRY
print(json.dumps({
    "sizes": [len(ACCURACY_METRICS_REGISTRY), len(BIAS_METRICS_REGISTRY), len(ENCODING_METRICS_REGISTRY),
              len(RECOMMENDER_METRICS_REGISTRY)],
    "loaded": sorted(name for name in sys.modules if name.startswith("vemo_ostrel.core.metrics.")),
}))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    report = json.loads(out.stdout)
    assert report["sizes"] == [3, 6, 2, 14]
    for family in ("anomaly", "categorical_data", "distribution_change", "mixed_datatypes", "custom_metrics"):
        assert not any(name.startswith(f"vemo_ostrel.core.metrics.{family}") for name in report["loaded"])
    assert "vemo_ostrel.core.metrics.metrics" not in report["loaded"]
    assert "vemo_ostrel.core.metrics.timeseries.metrics" in report["loaded"]
