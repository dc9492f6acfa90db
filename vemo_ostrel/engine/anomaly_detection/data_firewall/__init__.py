from vemo_ostrel.engine.anomaly_detection.data_firewall.data_firewall import DataFirewall
from vemo_ostrel.engine.anomaly_detection.data_firewall.data_guardian import (
    BaseDataGuardian,
    DataValidationError,
    ThresholdGuardian,
)

__all__ = ["BaseDataGuardian", "DataFirewall", "DataValidationError", "ThresholdGuardian"]
