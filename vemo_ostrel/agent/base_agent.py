"""The earlier, single-region code-fix agent; kept beside the current one, reached by nothing."""
from __future__ import annotations

from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Any, Dict

from pydantic import BaseModel
from pydantic_ai import RunContext
from pydantic_ai.agent import AgentRunResult
from pydantic_ai.models import Model
from pydantic_ai.settings import ModelSettings

from vemo_ostrel.agent._common import (
    agent_model,
    gave_up_as,
    new_agent,
    parse_or_retry,
    retry_on_checker_errors,
)
from vemo_ostrel.agent.code_fix_base_agent import dataset_lines, failed_test_lines
from vemo_ostrel.agent.prompts import Prompt, get_prompt
from vemo_ostrel.engine.utils.code_utils import apply_code_fix


@dataclass
class FullCodeContext:
    original_code: str
    start_line: int
    start_column: int
    end_line: int
    end_column: int
    test_result_metadata: Dict[str, Any]
    dataset_metadata: Dict[str, Any]


class CodeFixOutput(BaseModel):
    """A data class representing the output of a code fix operation.

    This class inherits from Pydantic's BaseModel to provide data validation and
    serialization.

    Attributes:
        fixed_code: The corrected version of the code after applying fixes
        fix_description: A description explaining what fixes were applied to the code
    """

    fixed_code: str
    fix_description: str


class InvalidPythonCodeError(ValueError):
    pass


class AbstractCodeFixAgent(ABC):
    def __init__(self, api_key: str, model_name: str | None = None, system_prompt: str | None = None,
                 max_query_retries: int = 2, temperature: float = 0.0):
        model = agent_model(self, api_key, model_name, temperature)
        self.agent = new_agent(
            model,
            system_prompt=system_prompt if system_prompt else get_prompt("system_prompt"),
            output_type=CodeFixOutput,
            output_retries=max_query_retries,
            deps_type=FullCodeContext,
        )
        self.agent.instructions(self.summarize_test_metadata)
        self.agent.instructions(self.summarize_dataset_metadata)
        self.agent.output_validator(self.validate_output)

    def summarize_test_metadata(self, ctx: RunContext[FullCodeContext]) -> str:
        test = ctx.deps.test_result_metadata
        return "\n".join(failed_test_lines(test, test.get("dataset_object_id")))

    def summarize_dataset_metadata(self, ctx: RunContext[FullCodeContext]) -> str:
        return "\n".join(dataset_lines(ctx.deps.dataset_metadata))

    @staticmethod
    async def validate_output(ctx: RunContext[FullCodeContext], output: CodeFixOutput) -> CodeFixOutput:
        parse_or_retry(output.fixed_code)
        deps = ctx.deps
        full_code = apply_code_fix(deps.original_code, output.fixed_code, deps.start_line, deps.start_column,
                                   deps.end_line, deps.end_column)
        retry_on_checker_errors(full_code, what="fix")
        return output

    @abstractmethod
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        """The provider's chat model for ``model_name``."""

    @abstractmethod
    def get_default_model_name(self) -> str:
        """The model used when none is named."""

    @abstractmethod
    def get_provider_name(self) -> str:
        """The model provider's name."""

    def query(self, prompt: Prompt, code_context: FullCodeContext) -> AgentRunResult[CodeFixOutput]:
        with gave_up_as(InvalidPythonCodeError):
            return self.agent.run_sync(prompt, deps=code_context)
