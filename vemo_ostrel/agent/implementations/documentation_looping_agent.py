"""Documentation of user code with a Gemini model: section notes first, then the documentation."""
from __future__ import annotations

import os
from typing import Any, Dict, List, Optional

from IPython.display import display
from pydantic import BaseModel
from pydantic_ai import Agent
from pydantic_ai.agent import AgentRunResult
from pydantic_ai.settings import ModelSettings

from vemo_ostrel.agent._common import llm_enabled, vendor_model
from vemo_ostrel.agent.base_agent_h import BaseAgent
from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState, ModelState
from vemo_ostrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

_INDENT = "        "
_REMINDER = ("Remember to keep all comments on the topic stated above, multiple other sections are being "
             "written so there is no need to comment on anything else.")
_SECTIONS = {
    "Technical": ("Running Technical Query", "Documentation Section: Technical Layer",
                  ["Data transformations", "Table structures", "Code dependencies", "Job schedules",
                   "Model details"]),
    "Businesss": ("Running Business Query", "Documentation Section: Business Layer",
                  ["Plain-English explanations of code functionality",
                   "Input and output formats (in business terms)",
                   "Business logic and rules (including key steps in processing)"]),
    "Governance": ("Running Governance Query", "Documentation Section: Governance Layer",
                   ["Potentially sensitive data (e.g. personal data)", "Compliance considerations",
                    "Data retention policies"]),
}


class DocumentationBuilderOutput(BaseModel):
    documentation: str


class DocumentationOutput(BaseModel):
    technical: str
    business: str


def _google_agent(api_key: str, model_name: str, system_prompt: str, output_type: type) -> Agent:
    model = vendor_model("google", api_key, model_name, ModelSettings(temperature=0.0))
    return Agent(model, system_prompt=system_prompt, output_type=output_type)


class _DocumentaionBuilderGoogleAgent(BaseAgent):
    _system_prompt = (
        "\nYou are a meticulous data science assistant. Your task is to provide detailed documentaion notes "
        "for the users code for the sub-section detailed below.\n\n"
        "Please make bullet points for your notes.\n\n"
        "Be as concise as possible while still being thorough.\n\n"
        "Make sure to only focus on the section requested below, other sections will be handled separately.\n\n"
        "Make no assumptions about external context, focus only on the code and metadata provided.\n\n"
        "Please focus on the following section:\n"
    )

    def __init__(self, api_key: str, agent: str = "gemini-2.5-pro", system_prompt: Optional[str] = None,
                 max_query_retries: int = 1):
        self.agent = _google_agent(api_key, agent, system_prompt or self._system_prompt,
                                   DocumentationBuilderOutput)
        self.max_query_retries = max_query_retries

    def _get_terminal_nodes(self, scan_results: AbstractCodeScannerResult) -> List[Dict[str, Any]]:
        selected = []
        for state in scan_results.values:
            if isinstance(state, ModelState):
                selected.append(state.metadata_json())
            elif isinstance(state, AbstractDataState):
                if not state.children or not state.parent:
                    selected.append(state.metadata_json())
            else:
                display(f"Error: Unknown Type - {type(state)}")
        return selected

    def _section_query(self, section: str, code: str, sr: List[Any]) -> AgentRunResult:
        progress, heading, focus = _SECTIONS[section]
        display(progress)
        items = "".join(f"\n            - {item}" for item in focus)
        prompt = (f"\n{_INDENT}{heading}\n\n{_INDENT}Focus on reviewing:{items}"
                  f"\n\n{_INDENT}Code:\n{_INDENT}{code}"
                  f"\n\n{_INDENT}Metadata from key nodes in code scan:\n{_INDENT}{sr}"
                  f"\n\n{_INDENT}{_REMINDER}\n{_INDENT}")
        return self.agent.run_sync(prompt)

    def _run_technical_query(self, code: str, sr: List[Any]) -> AgentRunResult:
        return self._section_query("Technical", code, sr)

    def _run_business_query(self, code: str, sr: List[Any]) -> AgentRunResult:
        return self._section_query("Businesss", code, sr)

    def _run_governance_query(self, code: str, sr: List[Any]) -> AgentRunResult:
        return self._section_query("Governance", code, sr)

    def _choose_query(self, code: str, sr: List[Any], section: str) -> Optional[AgentRunResult]:
        if section == "Technical":
            return self._run_technical_query(code, sr)
        if section == "Businesss":
            return self._run_business_query(code, sr)
        if section == "Governance":
            return self._run_governance_query(code, sr)
        display(f"Error: Section - {section} Not Found")
        return None

    def looping_query(self, code: str, scan_results: AbstractCodeScannerResult) -> Dict[str, str]:
        sr = self._get_terminal_nodes(scan_results)
        return {section: self._choose_query(code, sr, section).output.documentation
                for section in ("Technical", "Businesss")}


class DocumentationLoopingAgent(BaseAgent):
    _system_prompt = (
        "\nYou are a meticulous data science assistant. Your task is to provide documentaion for the users "
        "code using the notes generated previously.\n\n"
        "The code has already been picked apart in great detail with notes written, it is attached only for "
        "context.\n\n"
        "Please write documentation with the following sections:\n"
        "    - Technical Layer: Explanations of data transformations, table scrtuctures, code dependencies, "
        "job schedules, and model details.\n"
        "    - Business Layer: A 'plain-business English' explanations of what the code does, its inputs, and "
        "its output formats. Please leave a space in the report for the user to add the name of the data "
        "owner and key stakeholders.\n\n"
        "- Use a professional, friendly, and concise tone.\n"
        "- Return the content for each heading in markdown format in a bullet point list.\n"
        "- Provide only the requested documentation, avoid adding any extra information.\n"
        "- Remember to focus on the code provided and avoid making assumptions about external context.\n\n"
        "- Code will be provided for context, but please stick to the feedback already generated.\n"
        "- Feedback has been provided for the Technical, Busienss, and Governance Layers.\n"
    )

    def __init__(self, api_key: str, agent: str = "gemini-2.5-pro", system_prompt: Optional[str] = None,
                 max_query_retries: int = 1):
        self.api_key = api_key
        self.agent = _google_agent(api_key, agent, system_prompt or self._system_prompt, DocumentationOutput)
        self.max_query_retries = max_query_retries

    def _final_prompt(self, code: str, results_dict: Dict[str, str]) -> str:
        return (f"\n{_INDENT}The full code for context:\n{_INDENT}{code}"
                f"\n\n{_INDENT}All of the restuts for each heading in dictionary format:\n{_INDENT}{results_dict}")

    def _final_query(self, code: str, results_dict: Dict[str, str]) -> AgentRunResult:
        return self.agent.run_sync(self._final_prompt(code, results_dict) + f"\n{_INDENT}")

    def _final_feedback_query(self, code: str, results_dict: Dict[str, str], feedback_details: str) -> AgentRunResult:
        prompt = (self._final_prompt(code, results_dict)
                  + f"\n\n\n{_INDENT}The user has previosuly run this workflow and said they weren't happy with "
                  "the output. They provided the following feedback on the documentation generated last time:"
                  f"\n{_INDENT}{feedback_details}"
                  f"\n\n{_INDENT}Please update the documentation based on this feedback.\n{_INDENT}")
        return self.agent.run_sync(prompt)

    def query(self, code: str, scan_results: AbstractCodeScannerResult):
        notes = _DocumentaionBuilderGoogleAgent(self.api_key).looping_query(code, scan_results)
        return self._final_query(code, notes), notes

    def feedback_query(self, code: str, scan_results: AbstractCodeScannerResult, feedback_details: str):
        notes = _DocumentaionBuilderGoogleAgent(self.api_key).looping_query(code, scan_results)
        return self._final_feedback_query(code, notes, feedback_details), notes


class PydanticAIAgentProvider:
    _instance: Optional[BaseAgent] = None

    @classmethod
    def get_instance(cls) -> Optional[BaseAgent]:
        if not llm_enabled():
            return None
        if cls._instance is None:
            api_key = os.environ.get("GOOGLE_API_KEY")
            if api_key:
                cls._instance = DocumentationLoopingAgent(api_key=api_key)
        return cls._instance
