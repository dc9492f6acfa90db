from vemo_ostrel.engine.anomaly_detection.interpreters.interpreters import RuleInterpreter

__all__ = ["RuleInterpreter"]
