import pytest

from vemo_ostrel.engine.entities.scanner import AgentStateFactory, DataStateFactory, StateFactory
from vemo_ostrel.engine.entities.scanner import agentstate_objects as agents

pydantic_ai = pytest.importorskip("pydantic_ai")
langgraph_graph = pytest.importorskip("langgraph.graph")


@pytest.fixture
def factory():
    return StateFactory(tuple(DataStateFactory.registered_types()), tuple(AgentStateFactory.registered_types()))


def test_registration_order():
    from langgraph.graph.state import CompiledStateGraph
    from pydantic_ai.agent import AbstractAgent

    assert AgentStateFactory.registered_types() == [AbstractAgent, CompiledStateGraph]


def test_pydantic_agent_state_reads_the_agent(factory):
    from pydantic_ai.models.test import TestModel

    agent = pydantic_ai.Agent(TestModel(), system_prompt="Be brief.")

    @agent.tool_plain
    def lookup(key: str) -> str:
        return key

    state = factory.create_state(agent, 5, ("main",))
    assert type(state) is agents.PydanticAgentState and state.value is agent
    assert state.system_prompt is agent._system_prompts and state.system_prompt == ("Be brief.",)
    # `toolsets` builds a new list at each read
    assert state.tools == agent.toolsets and state.model is agent.model
    assert "value" in state.metadata_json()


def test_compiled_graph_becomes_a_langgraph_agent_state(factory):
    from typing import TypedDict

    class Talk(TypedDict):
        text: str

    def shout(talk: Talk) -> Talk:
        return {"text": talk["text"].upper()}

    builder = langgraph_graph.StateGraph(Talk)
    builder.add_node("shout", shout)
    builder.add_edge(langgraph_graph.START, "shout")
    builder.add_edge("shout", langgraph_graph.END)
    graph = builder.compile()
    assert graph.invoke({"text": "hi"}) == {"text": "HI"}
    state = factory.create_state(graph, 1, ("main",))
    assert type(state) is agents.LangchainAgentState and state.value is graph
    assert state.system_prompt is None and state.model is None and len(state.tools) == 1
