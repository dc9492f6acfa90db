"""The code-fix agent: asks a model for one replacement per code region and accepts only
replacements that parse and keep the whole script free of checker errors.

A proposed fix is never executed; it is spliced into a copy of the source text and linted.
"""
from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Dict, List

from pydantic import BaseModel
from pydantic_ai import ModelRetry, RunContext, format_as_xml
from pydantic_ai.agent import AgentRunResult
from pydantic_ai.models import Model
from pydantic_ai.settings import ModelSettings

from vemo_ostrel.agent._common import (
    clean_list,
    is_given,
    is_set,
    agent_model,
    gave_up_as,
    new_agent,
    parse_or_retry,
    retry_on_checker_errors,
)
from vemo_ostrel.agent.prompts import Prompt, get_prompt
from vemo_ostrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult
from vemo_ostrel.engine.utils.code_utils import CodeFixRegion, apply_multiline_code_fix

MAX_AGENT_RETRIES = 2


@dataclass
class FullCodeContext:
    original_code: str
    code_fix_regions: Dict[int, CodeFixRegion]
    test_result_metadata: Dict[int, Dict[str, Any]]
    dataset_metadata: Dict[int, Dict[str, Any]]
    code_scan_results: AbstractCodeScannerResult


class SingleCodeFix(BaseModel):
    object_id: int
    code_fix: str
    code_fix_description: str


class CodeFixOutput(BaseModel):
    """The replacement code of every code snippet, one fix per snippet's dataset id."""

    code_fixes: List[SingleCodeFix]


class InvalidPythonCodeError(ValueError):
    pass


def _as_map(value: Any) -> Mapping:
    # a test result without an issue table stores a text where the results map belongs
    return value if isinstance(value, Mapping) else {}


def failed_test_lines(test: Mapping, dataset_id: Any, terminal_features: Any = None,
                       grouped: Any = None) -> list[str]:
    """The lines that describe one failed test to the model."""
    results = _as_map(test.get("results_summary", {}))
    features = clean_list(results.get("features") if is_set(results.get("features")) else [])
    measures = clean_list(results.get("measure") if is_set(results.get("measure")) else [])
    lines = [
        f"The test **{test.get('test_name', 'Unknown test')}** was executed.",
        f"It is designed to: {test.get('description', '')}",
        f"The test was run on the dataset with ID **{dataset_id}**.",
    ]
    if is_set(test.get("comparison_dataset_object_id")):
        lines.append("It also compared this dataset to another dataset with ID "
                     f"**{test['comparison_dataset_object_id']}**.")
    if is_set(test.get("model_object_id")):
        lines.append(f"The test involved a model identified as **{test['model_object_id']}**.")
    lines += ["", "### What the test discovered"]
    if is_set(results.get("thresholds")):
        lines.append(f"- The expected acceptable range for this test is {results['thresholds']} "
                     "(interpreted according to test type).")
    if is_set(results.get("value")):
        lines.append(f"- The measured value is {results['value']} and is outside the range of the thresholds.")
    if is_set(terminal_features):
        lines.append("The issues that have their root cause in the datasets for this test are associated "
                     f"with the following features: {', '.join(str(f) for f in terminal_features)}.")
        if is_set(grouped):
            lines.append(" These features are grouped together and any fix should address them as a "
                         "whole not individually")
    elif features:
        lines.append(f"The issue is associated with the following features: {', '.join(str(f) for f in features)}.")
    else:
        lines.append("No specific features were flagged by the test.")
    if measures:
        lines.append(f"The test reported these measure values: {', '.join(str(m) for m in measures)}.")
    else:
        lines.append("The test did not report any associated measures.")
    return lines


def dataset_lines(metadata: Mapping) -> list[str]:
    """The lines that describe one dataset and its columns to the model."""
    table = metadata.get("table", {})
    parent = metadata.get("parent_function")
    names = metadata.get("variable_names", [])
    lines = [
        f"The dataset with ID **{metadata.get('id')}** (object ID {metadata.get('object_id')}) "
        "was used in this analysis.",
        f"It contains **{table.get('number_of_rows')} rows** and **{table.get('number_of_columns')} columns**.",
    ]
    if is_set(names):
        lines.append(f"It is associated with the following variable names: {', '.join(names)}.")
    if is_set(parent):
        lines.append(f"The dataset originates from the function **{parent.get('function_name')}** "
                     f"(function ID {parent.get('function_id')}).")
    lines += ["", "### Column-by-column summary"]
    for name, column in metadata.get("columns", {}).items():
        lines.append(f"- **{name}** (dtype: `{column.get('dtype', 'unknown')}`):")
        if is_set(column.get("is_id_feature", False)):
            lines.append("  - This column is marked as an identifier feature, meaning values uniquely identify rows.")
        nulls = column.get("number_of_nulls", 0)
        lines.append("  - Contains no missing values." if nulls == 0 else f"  - Contains {nulls} missing values.")
        lines.append(f"  - Has {column.get('number_of_unique')} unique values.")
        low, high = column.get("min"), column.get("max")
        if is_given(low) or is_given(high):
            lines.append(f"  - Numeric values range from {low} to {high}.")
            mean, std = column.get("mean"), column.get("std")
            if is_given(mean) and is_given(std):
                lines.append(f"  - Mean: {mean:.3f}, Standard deviation: {std:.3f}.")
        categories = column.get("category_counts")
        if is_set(categories):
            sample = ", ".join(f"{category}: {count}" for category, count in list(categories.items())[:5])
            lines.append(f"  - Categorical column with {len(categories)} categories.")
            lines.append(f"  - Sample categories: {sample}")
        lines.append("")
    lines.append("This summary provides an overview of the dataset's structure and value distributions.")
    return lines


class AbstractCodeFixAgent(ABC):
    """Code-fix agent of one vendor; a subclass supplies only the model and its default name."""

    def __init__(self, api_key: str, model_name: str | None = None, system_prompt: str | None = None,
                 max_query_retries: int = MAX_AGENT_RETRIES, temperature: float = 0.0):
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
        self.agent.instructions(self.dataset_code_snippets)
        self.agent.output_validator(self.validate_output)

    def dataset_code_snippets(self, ctx: RunContext[FullCodeContext]) -> str:
        snippets = "".join(
            format_as_xml({"dataset_id": object_id, "code": region.code}, root_tag="code_snippet")
            for object_id, region in ctx.deps.code_fix_regions.items()
        )
        return ("The following are the code snippets identified as being the root cause of issues:\n"
                f"<code_snippets>{snippets}</code_snippets>")

    def summarize_test_metadata(self, ctx: RunContext[FullCodeContext]) -> str:
        elements = "".join(
            format_as_xml(
                {"dataset_id": object_id,
                 "metadata": "\n".join(failed_test_lines(
                     test, object_id, test.get("terminal_features_set"), test.get("features_grouped")))},
                root_tag="test_metadata",
            )
            for object_id, test in ctx.deps.test_result_metadata.items()
        )
        return f"The following is the test metadata <dataset_test_metadata>{elements}</dataset_test_metadata>"

    def summarize_dataset_metadata(self, ctx: RunContext[FullCodeContext]) -> str:
        elements = "".join(
            format_as_xml({"dataset_id": metadata.get("object_id"),
                           "metadata": "\n".join(dataset_lines(metadata))}, root_tag="metadata")
            for metadata in ctx.deps.dataset_metadata.values()
        )
        return f"The following is the test metadata <dataset_metadata>{elements}</dataset_metadata>"

    @staticmethod
    async def validate_output(ctx: RunContext[FullCodeContext], output: CodeFixOutput) -> CodeFixOutput:
        for fix in output.code_fixes:
            parse_or_retry(fix.code_fix)
        fixes = {fix.object_id: fix.code_fix for fix in output.code_fixes}
        regions = ctx.deps.code_fix_regions
        if fixes.keys() != regions.keys():
            # a missing or invented id is the model's mistake, so it gets another try; an id
            # outside the query must never reach a region of another dataset
            raise ModelRetry(
                f"The code fixes must have exactly the dataset ids {sorted(regions)}, one fix each; "
                f"got {sorted(fixes)}. Please answer with one fix per code snippet."
            )
        fixed_code = apply_multiline_code_fix(
            full_original_code=ctx.deps.original_code, code_fixes=fixes, code_fix_regions=regions
        )
        retry_on_checker_errors(fixed_code)
        return output

    @abstractmethod
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        """The vendor's chat model for ``model_name``."""

    @abstractmethod
    def get_default_model_name(self) -> str:
        """The model used when none is named."""

    def query(self, prompt: Prompt, code_context: FullCodeContext) -> AgentRunResult[CodeFixOutput]:
        with gave_up_as(InvalidPythonCodeError):
            return self.agent.run_sync(prompt, deps=code_context)

    async def query_async(self, prompt: Prompt, code_context: FullCodeContext) -> AgentRunResult[CodeFixOutput]:
        with gave_up_as(InvalidPythonCodeError):
            return await self.agent.run(prompt, deps=code_context)
