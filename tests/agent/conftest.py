"""Agents run against scripted pydantic-ai models only: a real model request fails the test."""
import textwrap
import uuid

import pandas as pd
import pytest
from pydantic_ai import models
from pydantic_ai.messages import ModelRequest, ModelResponse, RetryPromptPart, ToolCallPart
from pydantic_ai.models.function import AgentInfo, FunctionModel

models.ALLOW_MODEL_REQUESTS = False

SCRIPT = textwrap.dedent('''\
    import pandas as pd

    df = pd.DataFrame({"age": [20.0, None, 40.0, 30.0], "city": ["Oslo", "Oslo", "Rome", "Oslo"]})
    clean = df.dropna()
    if True:
        wide = clean.assign(
            age2=clean["age"] * 2)
    summary = wide.describe()
''')


class Script:
    """Scripted answers for a FunctionModel; every request it saw is kept."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.requests = []

    def __call__(self, messages, info: AgentInfo) -> ModelResponse:
        self.requests.append((messages, info))
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, Exception):
            raise answer
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, answer)])

    @property
    def model(self):
        return FunctionModel(self.__call__, model_name="scripted")

    def retry_messages(self):
        """The retry texts sent back to the model, in order."""
        return [part.content for messages, _ in self.requests for message in messages[-1:]
                if isinstance(message, ModelRequest)
                for part in message.parts if isinstance(part, RetryPromptPart)]

    def instructions(self, index=0):
        return self.requests[index][0][-1].instructions


@pytest.fixture(scope="session")
def scanned():
    """(scan result, source) of a small pandas script; scanned once, its first scan is the slow one."""
    from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    result = DebuggerCodeScanner().scan_code(SCRIPT)
    assert result.scan_errors is None
    return result, SCRIPT


def state_named(scan_result, name):
    return next(s for s in scan_result.values if name in s.names)


def make_test(name="null_check", **parameters):
    from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest, FeatureType

    return EntityTest(name=name, category=Category.GENERAL, parameters=parameters, number_of_datasets_required=1,
                      number_of_models_required=0, description="Checks for missing values.",
                      feature_type=[FeatureType.NUMERICAL], version="1.0.0", active=True)


def failed_result(test, feature="age", value=0.25):
    from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult

    issues = pd.DataFrame({"name": ["nulls"], "feature": [feature], "value": [value], "threshold": [[0.0, 0.1]]})
    summary = pd.DataFrame({"name": ["nulls"], "features": [[feature]], "measure": [value]})
    return EntityTestResult(run_id=uuid.uuid4(), test_name=test.name, test_params=test.parameters,
                            test_started=None, result=(pd.DataFrame(), issues, summary), test=test)


def rca_for(scan_result, *states_and_results):
    """Root-cause results whose terminal contexts are the given (state, test result) pairs."""
    from vemo_ostrel.engine.entities.rca_config import VemoDataset, VemoTestContext
    from vemo_ostrel.engine.entities.results import RCAResults

    results = {}
    for i, (state, result) in enumerate(states_and_results):
        dataset = VemoDataset(name=",".join(sorted(state.names)), object_id=state.object_id, state=state, base=True)
        results[(f"N{i}", VemoTestContext(dataset=dataset))] = result
    return RCAResults(results=results)


def scripted_agent_class(base):
    """A vendor-less subclass of an agent base whose model is the Script passed as ``script``."""

    class Scripted(base):
        def __init__(self, script, **kwargs):
            self.script = script
            self.model_calls = []
            super().__init__(api_key="fake-key", **kwargs)

        def get_model(self, api_key, model_name, settings):
            self.model_calls.append((api_key, model_name, settings))
            return self.script.model

        def get_default_model_name(self):
            return "scripted-default"

        def get_provider_name(self):
            return "scripted"

    return Scripted


@pytest.fixture(scope="session")
def support():
    import sys

    return sys.modules[__name__]
