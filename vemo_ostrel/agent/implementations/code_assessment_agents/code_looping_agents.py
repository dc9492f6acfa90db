"""The code-assessment agent: reviews a scanned script batch by batch into one report."""
from __future__ import annotations

from abc import ABC
from typing import Any, List, Optional

from pydantic_ai import Agent
from pydantic_ai.agent import AgentRunResult

# The three vendors' client classes load with this module.
from pydantic_ai.models.anthropic import AnthropicModel  # noqa: F401
from pydantic_ai.models.google import GoogleModel  # noqa: F401
from pydantic_ai.models.openai import OpenAIChatModel  # noqa: F401

from vemo_ostrel.agent._common import VENDOR_DEFAULT_MODELS, running_loop, vendor_model
from vemo_ostrel.agent.implementations.code_assessment_agents.code_report_output import CodeReportOutput
from vemo_ostrel.agent.implementations.code_assessment_agents.utils import batch_code
from vemo_ostrel.agent.prompts import get_prompt
from vemo_ostrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult


def _batch_prompt(previous: Optional[AgentRunResult], first_line: int, last_line: int, batch: str,
                  metadata: List[Any]) -> str:
    return (f"\n            Current Report: {previous}"
            f"\n\n            Batch Line Numbers: {first_line} to {last_line}"
            f"\n\n            Code Snippet:\n            {batch}"
            f"\n\n            Scan Results Metadata:\n            {metadata}"
            "\n            ")


def _batches(code: str, scan_results: AbstractCodeScannerResult, batch_size: int):
    """(first line, last line, batch text, metadata of the states recorded on those lines)."""
    batches, first_lines = batch_code(code=code, batch_size=batch_size)
    bound = 0
    for batch, first_line in zip(batches, first_lines):
        upper = first_line + batch.count("\n")
        metadata = [s.metadata_json() for s in scan_results.values if bound < s.line_no <= upper]
        yield bound + 1, upper, batch, metadata
        bound = upper


class AbstractBaseCodeLoopingAgent(ABC):
    _system_prompt = get_prompt("assessment_system_prompt")

    def __init__(self, model: Any, custom_system_prompt: Optional[str] = None, max_query_retries: int = 1):
        system_prompt = custom_system_prompt if custom_system_prompt is not None else self._system_prompt
        self.agent = Agent(model, system_prompt=system_prompt, output_type=CodeReportOutput,
                           retries=max_query_retries)
        self.max_query_retries = max_query_retries

    def query(self, code: str, scan_results: AbstractCodeScannerResult,
              batch_size: int = 50) -> AgentRunResult[CodeReportOutput]:
        if running_loop() is not None:
            # the blocking run would stall the loop it runs on; async callers await query_async
            raise RuntimeError("query cannot be called from an async context. Use 'await query_async()' instead.")
        result = None
        for first_line, last_line, batch, metadata in _batches(code, scan_results, batch_size):
            result = self.agent.run_sync(_batch_prompt(result, first_line, last_line, batch, metadata))
        return result

    async def query_async(self, code: str, scan_results: AbstractCodeScannerResult,
                          batch_size: int = 50) -> AgentRunResult[CodeReportOutput]:
        result = None
        for first_line, last_line, batch, metadata in _batches(code, scan_results, batch_size):
            result = await self.agent.run(_batch_prompt(result, first_line, last_line, batch, metadata))
        return result


class _VendorLoopingAgent(AbstractBaseCodeLoopingAgent):
    vendor: str

    def __init__(self, api_key: str, model_name: Optional[str] = None, custom_system_prompt: Optional[str] = None,
                 max_query_retries: int = 1):
        model = vendor_model(self.vendor, api_key, model_name or VENDOR_DEFAULT_MODELS[self.vendor])
        super().__init__(model=model, custom_system_prompt=custom_system_prompt,
                         max_query_retries=max_query_retries)


class GoogleCodeLoopingAgent(_VendorLoopingAgent):
    vendor = "google"


class OpenAICodeLoopingAgent(_VendorLoopingAgent):
    vendor = "openai"


class AnthropicCodeLoopingAgent(_VendorLoopingAgent):
    vendor = "anthropic"
