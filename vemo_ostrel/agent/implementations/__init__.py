from vemo_ostrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

__all__ = ["PydanticCodeFixAgentProvider"]
