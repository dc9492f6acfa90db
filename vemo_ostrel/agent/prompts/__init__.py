"""Prompt texts of the agents: lookup by name, templates and the code-fix user prompt."""
from vemo_ostrel.agent.prompts.prompt import Prompt
from vemo_ostrel.agent.prompts.pydantic_prompt import PydanticPrompt
from vemo_ostrel.agent.prompts.prompt_store import get_prompt

__all__ = ["Prompt", "PydanticPrompt", "get_prompt"]
