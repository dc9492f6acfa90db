"""The reconciliation agent: merges several proposed fixes of one dataset's statement into one."""
from __future__ import annotations

import logging
from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Any, Dict, List

from pydantic import BaseModel, Field
from pydantic_ai import ModelRetry, RunContext, format_as_xml
from pydantic_ai.agent import AgentRunResult
from pydantic_ai.models import Model
from pydantic_ai.settings import ModelSettings

from vemo_ostrel.agent._common import (
    is_given,
    is_set,
    agent_model,
    gave_up_as,
    new_agent,
    parse_or_retry,
    retry_on_checker_errors,
    run_blocking,
)
from vemo_ostrel.agent.code_fix_base_agent import (
    MAX_AGENT_RETRIES,
    InvalidPythonCodeError,
    SingleCodeFix,
)
from vemo_ostrel.agent.prompts.utils import PromptLoader
from vemo_ostrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult
from vemo_ostrel.engine.utils.code_utils import CodeFixRegion, apply_code_fix

MAX_CATEGORIES_IN_PREVIEW = 5

logger = logging.getLogger("Code Reconciliation Agent")


@dataclass
class CodeReconciliationContext:
    original_code: str
    code_fix_region: CodeFixRegion
    single_code_fixes: List[SingleCodeFix]
    dataset_metadata: Dict[str, Any]
    code_scan_results: AbstractCodeScannerResult


class ReconciledSingleCodeFix(BaseModel):
    object_id: int = Field(description="Dataset's object id")
    code_fix: str = Field(description="Code fix")
    code_fix_description: str = Field(description="Description of what the code fix does.")
    reconciliation_description: str = Field(description="Description of how the different fixes were reconciled.")


class AbstractCodeFixReconciliationAgent(ABC):
    """Reconciliation agent of one vendor; a subclass supplies only the model and its default name."""

    def __init__(self, api_key: str, prompt_template_filename: str = "reconciliation_prompts.yml",
                 model_name: str | None = None, system_prompt: str | None = None,
                 max_query_retries: int = MAX_AGENT_RETRIES, temperature: float = 0.0):
        if temperature < 0.0:
            logger.debug("Cannot have negative model `temperature` values. Setting to 0.0.")
            temperature = 0.0
        if max_query_retries < 1:
            logger.debug("Cannot have less than 1 query retries. Setting to 1.")
            max_query_retries = 1
        model = agent_model(self, api_key, model_name, temperature)
        self.prompt_loader = PromptLoader(prompt_template_filename)
        if system_prompt is None:
            system_prompt = self.prompt_loader.render(agent_key="reconciliation_agent", template_type="system")
        self.agent = new_agent(
            model,
            system_prompt=system_prompt,
            output_type=ReconciledSingleCodeFix,
            output_retries=max_query_retries,
            deps_type=CodeReconciliationContext,
        )
        self.agent.instructions(self.code_fixes_instructions)
        self.agent.instructions(self.summarize_dataset_metadata)
        self.agent.output_validator(self.validate_output)

    def code_fixes_instructions(self, ctx: RunContext[CodeReconciliationContext]) -> str:
        fixes = [{"code": fix.code_fix, "description": fix.code_fix_description}
                 for fix in ctx.deps.single_code_fixes]
        return ("The following are the proposed individual code fixes: \n"
                + format_as_xml(fixes, item_tag="Code Fix", root_tag="Code Fixes"))

    def summarize_dataset_metadata(self, ctx: RunContext[CodeReconciliationContext]) -> str:
        metadata = ctx.deps.dataset_metadata
        dataset_id = metadata.get("id", "Unknown")
        object_id = metadata.get("object_id", "Unknown")
        lines = [f"The dataset with ID **{dataset_id}** (object ID {object_id}) was used."]
        table = metadata.get("table", {})
        rows, columns = table.get("number_of_rows"), table.get("number_of_columns")
        if is_given(rows) and is_given(columns):
            lines.append(f"It contains **{rows} rows** and **{columns} columns**.")
        names = metadata.get("variable_names")
        if is_set(names):
            lines.append(f"Associated variable names: {', '.join(names)}.")
        parent = metadata.get("parent_function", {})
        if is_set(parent) and is_set(parent.get("function_name")):
            lines.append(f"Originates from function **{parent['function_name']}** "
                         f"(ID: {parent.get('function_id', 'N/A')}).")
        column_map = metadata.get("columns", {})
        if is_set(column_map):
            lines.append("\n### Column-by-column summary")
            for name, column in column_map.items():
                lines.append(f"- **{name}** (dtype: `{column.get('dtype', 'unknown')}`):")
                if is_set(column.get("is_id_feature")):
                    lines.append("  - Identifier feature (unique per row).")
                if is_given(column.get("number_of_nulls")):
                    lines.append(f"  - Missing values: {column['number_of_nulls']}")
                if is_given(column.get("number_of_unique")):
                    lines.append(f"  - Unique values: {column['number_of_unique']}")
                low, high = column.get("min"), column.get("max")
                if is_given(low) and is_given(high):
                    line = f"  - Range: [{low} to {high}]"
                    mean, std = column.get("mean"), column.get("std")
                    if is_given(mean) and is_given(std):
                        line += f" | Mean: {mean:.3f} | Std: {std:.3f}"
                    lines.append(line)
                categories = column.get("category_counts")
                if is_set(categories):
                    sample = ", ".join(f"{category}: {count}" for category, count
                                       in list(categories.items())[:MAX_CATEGORIES_IN_PREVIEW])
                    lines.append(f"  - Categories ({len(categories)} total). Samples: {sample}")
        xml = format_as_xml({"dataset_id": object_id, "metadata": "\n".join(lines)}, root_tag="metadata")
        return f"The following is the test metadata: \n<dataset_metadata>{xml}</dataset_metadata>"

    @staticmethod
    async def validate_output(ctx: RunContext[CodeReconciliationContext],
                              output: ReconciledSingleCodeFix) -> ReconciledSingleCodeFix:
        try:
            parse_or_retry(output.code_fix, suffix=".")
        except (ValueError, TypeError) as error:
            raise ModelRetry(f"Invalid code structure: {error}. Please provide valid Python code.") from error
        except (MemoryError, RecursionError) as error:
            raise ModelRetry(f"Code is too complex to parse: {error}. Please simplify the code.") from error
        expected_ids = {fix.object_id for fix in ctx.deps.single_code_fixes}
        if expected_ids and output.object_id not in expected_ids:
            # the merged fix is stored under this id: an invented one would land on another dataset
            raise ModelRetry(f"The object_id must be the dataset id of the proposed fixes, "
                             f"{sorted(expected_ids)[0]}; got {output.object_id}.")
        region = ctx.deps.code_fix_region
        full_fixed_code = apply_code_fix(
            full_original_code=ctx.deps.original_code,
            code_fix=output.code_fix,
            start_line=region.start_line,
            start_column=region.start_column,
            end_line=region.end_line,
            end_column=region.end_column,
        )
        retry_on_checker_errors(full_fixed_code, tail=". Please fix the Python syntax and try again.")
        return output

    def run_sync(self, code_context: CodeReconciliationContext) -> AgentRunResult[ReconciledSingleCodeFix]:
        return run_blocking(lambda: self.run(code_context=code_context),
                            "Cannot use run_sync from within an async context")

    async def run(self, code_context: CodeReconciliationContext) -> AgentRunResult[ReconciledSingleCodeFix]:
        imports = code_context.code_scan_results.imports
        imports_description = (f"These are the packages imported in my script: {imports}" if imports
                                else "This script imports no packages.")
        prompt = self.prompt_loader.render(agent_key="reconciliation_agent", template_type="user",
                                           imports_description=imports_description)
        with gave_up_as(InvalidPythonCodeError):
            return await self.agent.run(user_prompt=prompt, deps=code_context)

    @abstractmethod
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        """The vendor's chat model for ``model_name``."""

    @abstractmethod
    def get_default_model_name(self) -> str:
        """The model used when none is named."""
