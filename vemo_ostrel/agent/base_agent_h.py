"""The common base of the standalone documentation agents."""


class BaseAgent:
    pass
