from vemo_ostrel.agent.providers.providers import CodeAssessmentProvider

__all__ = ["CodeAssessmentProvider"]
