"""Prompt texts by name from the package's prompt file."""
from typing import Any

import yaml

from vemo_ostrel.agent.prompts.utils import prompt_data_path

SYSTEM_PROMPT_FILE = "system_prompt.yml"


def get_prompt(prompt_name: str) -> Any:
    """The prompt stored under ``prompt_name``; the file is read anew on every call so edits show."""
    try:
        with open(prompt_data_path(SYSTEM_PROMPT_FILE)) as handle:
            prompts = yaml.safe_load(handle)
        if not isinstance(prompts, dict):
            raise TypeError("prompt file root is not a mapping")
        value = prompts.get(prompt_name)
        if value is None:
            raise Exception(f"Prompt '{prompt_name}' not found in config")
        return value
    except Exception as error:
        raise Exception("Unable to open config") from error
