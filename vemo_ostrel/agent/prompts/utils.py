"""Utilities for loading and rendering prompt templates from YAML files."""
from pathlib import Path
from typing import Any, Dict, TypedDict

import jinja2
import yaml

# The package's prompt data folder; located from this file so it works for a namespace package.
PROMPT_DATA_DIR = Path(__file__).resolve().parents[2] / "data" / "agent"


def prompt_data_path(filename: str) -> Path:
    return PROMPT_DATA_DIR / filename


class AgentPrompts(TypedDict):
    system: str
    user: str


PromptStorage = Dict[str, AgentPrompts]


class PromptLoader:
    """Per-agent Jinja2 templates of one prompt file, read once when the loader is built."""

    def __init__(self, filename: str):
        with open(prompt_data_path(filename)) as handle:
            data = yaml.safe_load(handle)
            # Prompts are plain text sent to a model, never HTML: escaping would turn the
            # code's `<`, `>` and quotes inside variables into entities the model then copies.
            self.env = jinja2.Environment(autoescape=False)
            self._validate_structure(data)
            self.prompts: PromptStorage = data

    @staticmethod
    def _validate_structure(data: Any) -> None:
        if not isinstance(data, dict):
            raise TypeError("YAML root must be a dictionary")
        for agent_key, templates in data.items():
            if not isinstance(templates, dict):
                raise TypeError(f"Agent '{agent_key}' must be a dictionary")

    def render(self, agent_key: str, template_type: str, **kwargs: Any) -> str:
        templates = self.prompts.get(agent_key)
        if not templates:
            raise ValueError(f"Agent key '{agent_key}' not found.")
        template = templates.get(template_type)
        if template is None or template == "":
            raise ValueError(f"Template type '{template_type}' not found for agent '{agent_key}'.")
        return self.env.from_string(str(template)).render(**kwargs)
