"""Agents on scripted pydantic-ai models for the LLM actions, and a service entry point that runs
the real service with them installed (`python -m scripted_agents`, this folder on the path)."""

import os
import re

from pydantic_ai import models
from pydantic_ai.messages import ModelResponse, ToolCallPart
from pydantic_ai.models.function import FunctionModel
from pydantic_ai.models.test import TestModel

from vemo_ostrel.agent.code_fix_base_agent import AbstractCodeFixAgent
from vemo_ostrel.agent.code_reconciliation_base_agent import AbstractCodeFixReconciliationAgent
from vemo_ostrel.agent.implementations.code_assessment_agents.code_looping_agents import (
    AbstractBaseCodeLoopingAgent,
)
from vemo_ostrel.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider
from vemo_ostrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
from vemo_ostrel.agent.providers.providers import CodeAssessmentProvider

models.ALLOW_MODEL_REQUESTS = False

REPORT = {"summary": "s", "immediate_fixes": "i", "lineage_review": "l", "code_quality_and_maintain": "c",
          "model_and_analysis": "m", "efficiency": "e"}
FIX_SUFFIX = "  # reviewed"


def _fix_response(messages, info):
    instructions = messages[-1].instructions or messages[0].instructions
    snippets = instructions[instructions.index("<code_snippets>"):]
    ids = [int(i) for i in re.findall(r"<dataset_id>(\d+)</dataset_id>", snippets)]
    codes = re.findall(r"<code>(.*?)</code>", snippets, re.S)
    fixes = [{"object_id": i, "code_fix": code.rstrip() + FIX_SUFFIX, "code_fix_description": "scripted fix"}
             for i, code in zip(ids, codes)]
    return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"code_fixes": fixes})])


class _Scripted:
    model = None

    def get_model(self, api_key, model_name, settings):
        return self.model

    def get_default_model_name(self):
        return "scripted"

    def get_provider_name(self):
        return "openai"


class ScriptedFixAgent(_Scripted, AbstractCodeFixAgent):
    model = FunctionModel(_fix_response, model_name="scripted")


class ScriptedReconciliationAgent(_Scripted, AbstractCodeFixReconciliationAgent):
    model = TestModel()


def install() -> None:
    """Put scripted agents into the code-fix, reconciliation and assessment slots."""
    PydanticCodeFixAgentProvider._instance = ScriptedFixAgent(api_key="scripted")
    PydanticCodeReconciliationAgentProvider._instance = ScriptedReconciliationAgent(api_key="scripted")
    CodeAssessmentProvider._instance = AbstractBaseCodeLoopingAgent(model=TestModel(custom_output_args=REPORT),
                                                                    custom_system_prompt="")


if __name__ == "__main__":
    from vemo_ostrel.agent.providers import providers
    from vemo_ostrel.engine.daemons.full import daemon

    install()
    os.environ["VEMO_LLM_ENABLED"] = "1"
    # a settings update would forget the scripted agents: put them back after every reset
    reset = providers.reset_all_providers

    def reset_then_install() -> None:
        reset()
        if os.environ.get("VEMO_LLM_ENABLED", "0") != "0":
            install()

    providers.reset_all_providers = reset_then_install
    daemon.main()
