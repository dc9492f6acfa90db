import json
import re
import uuid

import pandas as pd
import pytest

pytest.importorskip("langchain_core")
from langchain_core.language_models.fake_chat_models import FakeListChatModel, ParrotFakeChatModel
from langchain_core.messages import AIMessage
from langchain_core.runnables import RunnableLambda

from vemo_ostrel.engine.anomaly_detection.detectors.llm_data_profiler import abstract_llm
from vemo_ostrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import ChatGPT4oLLM, LLMProvider
from vemo_ostrel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler import DataProfiler


def expectation(description, name="pandas_logic_test", metadata=True, **parameters):
    record = {"name": name, "description": description, "parameters": parameters}
    if metadata:
        record["metadata"] = {}
    return record


def chat_backend(monkeypatch, model):
    monkeypatch.setattr(abstract_llm, "langchain_chat_openai_present", True)
    monkeypatch.setattr(abstract_llm, "ChatOpenAI", lambda **_: model)
    return ChatGPT4oLLM("k")


class Judge:
    """A fake chat model piped into a judge that reads the rule ids out of the prompt: rules whose text
    holds "sensible" are valid. Counts prompts and the rules in each."""

    def __init__(self):
        self.batches = []

    def __call__(self, message):
        rules = re.findall(r"^\s*Rule (\S+): (.*)$", message.content, flags=re.M)
        self.batches.append(len(rules))
        verdicts = [
            {"rule id": rule_id, "evaluation": "valid" if "sensible" in text else "not valid",
             "explanation": "because", "confidence": 0.9, "support": 0.1}
            for rule_id, text in rules
        ]
        return AIMessage(content="Here you go:\n```json\n" + json.dumps({"rule_evaluations": verdicts}) + "\n```\nDone.")


@pytest.fixture
def no_llm(monkeypatch):
    monkeypatch.delenv("VEMO_LLM_ENABLED", raising=False)
    monkeypatch.setattr(LLMProvider, "_instance", None)


def test_without_a_back_end_every_distinct_expectation_comes_back_unvalidated(no_llm):
    x1, y, x2, blank1, blank2 = (expectation("x"), expectation("y"), expectation("x"),
                                 expectation(None, metadata=False), expectation(None))
    del blank1["description"]
    blank2["description"] = ""
    profiler = DataProfiler(pd.DataFrame())
    assert profiler.llm is None
    result = DataProfiler.filter_expectations(expectations=[x1, y, x2, blank1, blank2], profiler=profiler)
    # ordered by last occurrence, each description keeping its first expectation
    assert [r.get("description", "") for r in result] == ["", "x", "y"]
    assert "description" not in result[0]
    assert result[1]["metadata"] == {"LLM Validated": False} and result[1]["metadata"] is x1["metadata"]
    assert [r["description"] for r in DataProfiler.filter_expectations([expectation(t) for t in "pqr"], profiler)] == ["r", "q", "p"]
    assert all("rule_id" not in r for r in result)
    assert uuid.UUID(x1["rule_id"]).version == 4 and "rule_id" not in x2
    assert DataProfiler.filter_expectations([], profiler) == []


def test_fake_chat_model_judges_in_batches_of_three(monkeypatch):
    judge = Judge()
    backend = chat_backend(monkeypatch, ParrotFakeChatModel() | RunnableLambda(judge))
    records = [expectation(f"rule {i} is {'sensible' if i % 2 else 'odd'}") for i in range(7)]
    result = DataProfiler.filter_expectations(records, DataProfiler(pd.DataFrame(), llm=backend))
    assert judge.batches == [3, 3, 1]
    verdicts = {r["description"]: r["metadata"]["LLM Validated"] for r in result}
    assert verdicts == {f"rule {i} is {'sensible' if i % 2 else 'odd'}": bool(i % 2) for i in range(7)}


@pytest.mark.parametrize(
    "reply, expected, logged",
    [
        ('Sure.\n```json\n{"rule_evaluations": [{"rule id": "a", "evaluation": "valid"}]}\n```\nThanks!',
         [{"rule id": "a", "evaluation": "valid"}], "[DataProfiler] Received rule evaluations from LLM"),
        ("}{", [], "[DataProfiler] Error with LLM: "),
        ("no json here", [], "[DataProfiler] No valid JSON from LLM response."),
        ('{"verdicts": []}', [], "[DataProfiler] Received rule evaluations from LLM"),
    ],
    ids=["prose around a fenced block", "braces reversed", "no braces", "no evaluations key"],
)
def test_reply_parsing(monkeypatch, caplog, reply, expected, logged):
    backend = chat_backend(monkeypatch, FakeListChatModel(responses=[reply]))
    caplog.set_level("INFO")
    assert DataProfiler(pd.DataFrame(), llm=backend).evaluate_rule_validity([expectation("r")]) == expected
    assert any(record.getMessage().startswith(logged) for record in caplog.records)


def test_failing_back_end_costs_only_its_batch(monkeypatch):
    backend = chat_backend(monkeypatch, FakeListChatModel(responses=['{"rule_evaluations": [{"rule id": "0", "evaluation": "valid"}]}']))
    calls = iter([None, ConnectionError("down")])

    real = backend.send_prompt

    def flaky(prompt):
        error = next(calls)
        if error:
            raise error
        return real(prompt)

    backend.send_prompt = flaky
    profiler = DataProfiler(pd.DataFrame(), llm=backend)
    assert profiler.evaluate_rules_validity_batch([expectation("a"), expectation("b")], batch_size=1) == [
        {"rule id": "0", "evaluation": "valid"}
    ]


def test_join_uses_the_last_verdict_per_id_and_ignores_strangers():
    records = [dict(expectation("a"), rule_id="1"), dict(expectation("b"), rule_id="2"),
               dict(expectation("c", metadata=False), rule_id="3"), expectation("d")]
    evaluations = [
        {"rule id": "1", "evaluation": "not valid"},
        {"rule id": "1", "evaluation": "valid"},
        {"rule id": "2", "evaluation": "Valid"},
        {"rule id": "9", "evaluation": "valid"},
        {"evaluation": "valid"},
    ]
    joined = DataProfiler.join_rules_with_expectations(evaluations, records)
    assert [r.get("metadata") for r in joined] == [{"LLM Validated": True}, {"LLM Validated": False}, None, {"LLM Validated": False}]
    assert all("rule_id" not in r for r in joined) and records[0]["rule_id"] == "1"


@pytest.mark.parametrize(
    "evaluation, verdict",
    [
        ({"evaluation": "not valid", "confidence": 0.2, "support": 0.2}, "not valid"),
        ({"evaluation": "not valid", "confidence": 0.21, "support": 0.0}, "valid"),
        ({"support": 0.5}, "valid"),
        ({"evaluation": "maybe", "confidence": 0.9}, "maybe"),
    ],
)
def test_second_order_verifier(evaluation, verdict):
    evaluations = [evaluation]
    assert DataProfiler.second_order_verifier(evaluations) is evaluations
    assert evaluation.get("evaluation") == verdict


@pytest.mark.parametrize(
    "record, text",
    [
        (expectation("When a, expect b to satisfy the condition.", "expect_column_values_to_be_between", min_value=0, max_value=10),
         "When a, expect b to be between 0 and 10."),
        (expectation("expect b to satisfy the condition", "expect_column_values_to_be_between", min_value=r"\1", max_value=2),
         r"expect b to be between \1 and 2"),
        (expectation("expect b to satisfy the condition", "expect_column_values_to_be_between", min_value=0),
         "expect b to satisfy the condition"),
        (expectation("expect b to satisfy the condition", min_value=0, max_value=1), "expect b to satisfy the condition"),
    ],
)
def test_between_descriptions_name_their_range(record, text):
    assert DataProfiler._rewrite_rule_description(record) == text
    assert "satisfy" in record["description"]


def test_prompt_layout():
    profiler = DataProfiler(pd.DataFrame(), llm=object())
    one = profiler.generate_rule_evaluation_prompt([dict(expectation("a > 1"), rule_id="r1")])
    lines = one.split("\n")
    assert lines[0] == "" and lines[1].startswith("Use common sense")
    assert lines[7] == '    {' and lines[-2] == "Rule r1: a > 1" and lines[-1] == ""
    two = profiler.generate_rule_evaluation_prompt([expectation("a"), expectation("")])
    lines = two.split("\n")
    assert lines[1].startswith(" " * 20 + "Use common sense") and lines[2] == ""
    assert lines[-3:] == [" " * 20 + "Rule 0: a", "Rule 1: No description", ""]


def test_dataset_summary():
    frame = pd.DataFrame({"n": [1, 2], "s": ["a", "b"], "b": [True, False]})
    table = DataProfiler(frame, llm=object()).generate_dataset_summary()
    rows = [[cell.strip() for cell in line.strip("|").split("|")] for line in table.splitlines()]
    assert rows[0] == ["Column Name", "Data Type", "Mean"]
    assert rows[2:] == [["n", "int64", "1.50"], ["s", "object", "N/A"], ["b", "bool", "0.50"]]
