"""The documentation agent: technical and business documentation of a scanned script."""
from __future__ import annotations

import asyncio
import json
import textwrap
from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import List, Union

from pydantic import BaseModel
from pydantic_ai import Agent, RunContext
from pydantic_ai.models import Model
from pydantic_ai.settings import ModelSettings

from vemo_ostrel.agent._common import agent_model, new_agent, run_blocking
from vemo_ostrel.agent.code_fix_base_agent import MAX_AGENT_RETRIES
from vemo_ostrel.agent.prompts import get_prompt
from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState, ModelState
from vemo_ostrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

TECHNICAL_FOCUS = ["Data transformations", "Job schedules"]
BUSINESS_FOCUS = [
    "High level summary of the pipeline.This should be few sentences summarizing what the code is aiming "
    "to do.Try to include the a few words on the inputs used and the outputs produced in business terms.",
    "Plain-English explanations of code functionality",
    "Business logic and rules",
]


@dataclass
class DocumentationDeps:
    code: str
    scan_results: AbstractCodeScannerResult


class DocumentationBuilderOutput(BaseModel):
    """Output model for individual documentation section builders.

    Used by sub-agents to return focused documentation for a specific
    aspect (technical or business) of the code.

    Attributes:
        documentation: The generated documentation text for a specific section.
    """

    documentation: str


class DocumentationOutput(BaseModel):
    technical: str
    business: str


def extract_text(res: Union[DocumentationBuilderOutput, BaseException]) -> str:
    if isinstance(res, BaseException):
        return f"Error generating section: {type(res).__name__}: {res}"
    return res.documentation


def terminal_state_metadata(scan_results: AbstractCodeScannerResult) -> List[dict]:
    """Metadata of every model state and of the data states at either end of the lineage."""
    return [
        state.metadata_json()
        for state in scan_results.values
        if (isinstance(state, AbstractDataState) and (not state.children or not state.parent))
        or isinstance(state, ModelState)
    ]


class AbstractDocumentationAgent(ABC):
    """Documentation agent of one vendor; a subclass supplies only the model and its default name."""

    def __init__(self, api_key: str, model_name: str | None = None, system_prompt: str | None = None,
                 max_query_retries: int = MAX_AGENT_RETRIES, temperature: float = 0.0):
        model = agent_model(self, api_key, model_name, temperature)
        instructions = system_prompt if system_prompt else get_prompt("documentation_system_prompt")
        self.business_agent = self._section_agent(model, instructions, max_query_retries)
        self.technical_agent = self._section_agent(model, instructions, max_query_retries)

    def _section_agent(self, model: Model, instructions: str, retries: int) -> Agent:
        agent = new_agent(model, instructions=instructions, output_type=DocumentationBuilderOutput,
                          output_retries=retries)
        agent.instructions(self.add_code)
        agent.instructions(self.add_metadata)
        return agent

    def add_code(self, ctx: RunContext[DocumentationDeps]) -> str:
        return f"The user's code is \n {ctx.deps.code}."

    def add_metadata(self, ctx: RunContext[DocumentationDeps]) -> str:
        metadata = json.dumps(terminal_state_metadata(ctx.deps.scan_results), indent=2)
        return textwrap.dedent(f"\n            Metadata from code scan:\n            {metadata}\n            ")

    async def _section_query_tool(self, agent: Agent, focus_list: List[str],
                                  deps: DocumentationDeps) -> DocumentationBuilderOutput:
        items = textwrap.indent("\n".join(f"- {item}" for item in focus_list), "    ")
        prompt = (f"\n        Focus on reviewing:\n        {items}\n\n"
                  "        Generate documentation for the above focus areas.\n\n"
                  "        Remember to keep all comments on the areas stated above.\n        ")
        result = await agent.run(user_prompt=prompt, deps=deps)
        return result.output

    async def technical_query_tool(self, deps: DocumentationDeps) -> DocumentationBuilderOutput:
        return await self._section_query_tool(self.technical_agent, TECHNICAL_FOCUS, deps)

    async def business_query_tool(self, deps: DocumentationDeps) -> DocumentationBuilderOutput:
        return await self._section_query_tool(self.business_agent, BUSINESS_FOCUS, deps)

    async def generate_documentation(self, deps: DocumentationDeps) -> DocumentationOutput:
        technical = asyncio.create_task(self.technical_query_tool(deps=deps))
        business = asyncio.create_task(self.business_query_tool(deps=deps))
        technical_result, business_result = await asyncio.gather(technical, business, return_exceptions=True)
        return DocumentationOutput(technical=extract_text(technical_result),
                                   business=extract_text(business_result))

    def generate_documentation_sync(self, deps: DocumentationDeps) -> DocumentationOutput:
        return run_blocking(
            lambda: self.generate_documentation(deps),
            "generate_documentation_sync cannot be called from an async context. "
            "Use 'await generate_documentation()' instead.",
        )

    @abstractmethod
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        """The vendor's chat model for ``model_name``."""

    @abstractmethod
    def get_default_model_name(self) -> str:
        """The model used when none is named."""
