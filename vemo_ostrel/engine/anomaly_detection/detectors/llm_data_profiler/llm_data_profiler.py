"""Asks an LLM to judge, by common sense, expectations mined from a data set, and records each verdict
in the expectation's metadata. The model's reply is only ever parsed as JSON, never executed."""

import json
import logging
import re
import textwrap
import uuid
from typing import Any, Dict, List, Optional

import pandas as pd
from pandas.api.types import is_numeric_dtype

from .abstract_llm import LLM, LLMProvider

logger = logging.getLogger(__name__)

_INDENT, _INNER = " " * 20, " " * 24
_PROMPT_HEAD = (
    "\n"
    f"{_INDENT}Use common sense to evaluate each rule. Extract 'Confidence:', 'Support:' and 'rule id:' values from the text.\n"
    "\n"
    f"{_INDENT}Ensure that the output is in the following format:\n"
    f"{_INDENT}```json\n"
    f"{_INDENT}{{\n"
    f'{_INDENT}"rule_evaluations": [\n'
    f"{_INNER}{{\n"
    f'{_INNER}"rule id": <str>,\n'
    f'{_INNER}"evaluation": "valid" or "not valid",\n'
    f'{_INNER}"explanation": "Common-sense reasoning.",\n'
    f'{_INNER}"confidence": <float>,\n'
    f'{_INNER}"support": <float>\n'
    f"{_INNER}}}\n"
    f"{_INDENT}]\n"
    f"{_INDENT}}}\n"
    f"{_INDENT}```\n"
    "\n"
    f"{_INDENT}"
)
_BETWEEN = "expect_column_values_to_be_between"

Mapping = Dict[str, Any]


class DataProfiler:
    def __init__(self, df: pd.DataFrame, llm: Optional[LLM] = None):
        self.df = df
        self.llm = llm if llm is not None else LLMProvider.get_instance()

    def generate_dataset_summary(self) -> str:
        logger.debug("[DataProfiler] Generating dataset summary...")
        rows = []
        for column in self.df.columns:
            series = self.df[column]
            mean = f"{series.mean():.2f}" if is_numeric_dtype(series) else "N/A"
            rows.append({"Column Name": column, "Data Type": str(series.dtype), "Mean": mean})
        return pd.DataFrame(rows, columns=["Column Name", "Data Type", "Mean"]).to_markdown(index=False)

    @staticmethod
    def _rewrite_rule_description(rule: Mapping) -> str:
        description = rule.get("description", "")
        parameters = rule.get("parameters", {})
        if rule.get("name", "") == _BETWEEN:
            low, high = parameters.get("min_value"), parameters.get("max_value")
            if low is not None and high is not None:
                phrase = f"to be between {low} and {high}"
                description = re.sub("to satisfy the condition", lambda _: phrase, description)
        return description

    def generate_rule_evaluation_prompt(self, rules: List[Mapping]) -> str:
        logger.debug("[DataProfiler] Generating rule evaluation prompt...")
        lines = [
            f"Rule {rule.get('rule_id', i)}: {self._rewrite_rule_description(rule) or 'No description'}"
            for i, rule in enumerate(rules)
        ]
        return textwrap.dedent(_PROMPT_HEAD + "\n".join(lines) + "\n" + " " * 16)

    def evaluate_rule_validity(self, rules: List[Mapping]) -> List[Mapping]:
        logger.info("[DataProfiler] Evaluating rule validity via LLM...")
        if not self.llm:
            logger.info("No LLM backend.")
            return []
        prompt = self.generate_rule_evaluation_prompt(rules)
        try:
            response = self.llm.send_prompt(prompt)
            logger.debug(f"Obtained response \n {response}")
            start, end = response.find("{"), response.rfind("}") + 1
            if start == -1 or end == 0:
                logger.info("[DataProfiler] No valid JSON from LLM response.")
                return []
            evaluations = json.loads(response[start:end]).get("rule_evaluations", [])
            logger.info("[DataProfiler] Received rule evaluations from LLM")
            return evaluations
        except Exception as e:
            logger.info(f"[DataProfiler] Error with LLM: {e}")
            return []

    def rules_cleaner_enhanced(self, expectations: List[Mapping]) -> List[Mapping]:
        logger.info(f"[DataProfiler] Enhanced rule cleaning on {len(expectations)} rules.")
        by_description: Dict[Any, Mapping] = {}
        # walking backwards, a repeated description keeps its place and ends with its first expectation
        for expectation in reversed(expectations):
            by_description[expectation.get("description", "")] = expectation
        kept = list(by_description.values())
        for expectation in kept:
            expectation["rule_id"] = str(uuid.uuid4())
        logger.info(f"[DataProfiler] Cleaned {len(kept)} rules.")
        return kept

    def batch_rules(self, rules: List[Any], batch_size: int = 1) -> List[List[Any]]:
        logger.info(f"[DataProfiler] Batching rules into {batch_size}-sized chunks.")
        return [rules[i : i + batch_size] for i in range(0, len(rules), batch_size)]

    def evaluate_rules_validity_batch(self, rules: List[Mapping], batch_size: int = 3) -> List[Mapping]:
        logger.info("[DataProfiler] Evaluating rules in batches.")
        evaluations: List[Mapping] = []
        for batch in self.batch_rules(rules, batch_size=batch_size):
            evaluations.extend(self.evaluate_rule_validity(batch))
        return evaluations

    @staticmethod
    def filter_expectations(expectations: List[Mapping], profiler: "DataProfiler") -> List[Mapping]:
        cleaned = profiler.rules_cleaner_enhanced(expectations)
        if profiler.llm is None:
            evaluations = cleaned
        else:
            evaluations = profiler.evaluate_rules_validity_batch(cleaned)
        logger.info(f"Evaluation Rules = {evaluations}")
        return DataProfiler.join_rules_with_expectations(evaluations, cleaned)

    @staticmethod
    def second_order_verifier(rule_evaluations: List[Mapping]) -> List[Mapping]:
        for evaluation in rule_evaluations:
            verdict = evaluation.get("evaluation", "not valid")
            confidence = evaluation.get("confidence", 0.0)
            support = evaluation.get("support", 0.0)
            if verdict == "not valid" and (confidence > 0.2 or support > 0.2):
                evaluation["evaluation"] = "valid"
        return rule_evaluations

    @staticmethod
    def join_rules_with_expectations(rule_evaluations: List[Mapping], expectations: List[Mapping]) -> List[Mapping]:
        verdicts = {
            evaluation.get("rule id", "None"): evaluation.get("evaluation", "not valid") == "valid"
            for evaluation in rule_evaluations
        }
        joined = []
        for expectation in expectations:
            copy = dict(expectation)
            if "metadata" in copy:
                copy["metadata"]["LLM Validated"] = verdicts.get(copy.get("rule_id", "none"), False)
            copy.pop("rule_id", None)
            joined.append(copy)
        return joined
