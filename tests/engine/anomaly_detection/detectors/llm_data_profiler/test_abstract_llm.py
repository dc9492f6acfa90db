import pytest

pytest.importorskip("langchain_core")
from langchain_core.language_models.fake import FakeListLLM
from langchain_core.language_models.fake_chat_models import FakeListChatModel

from vemo_ostrel.engine.anomaly_detection.detectors.llm_data_profiler import abstract_llm
from vemo_ostrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import (
    LLM,
    ChatGPT4oLLM,
    GoogleLLM,
    LLMLoadingError,
    LLMProvider,
    LocalOllama,
)


class _Clients:
    """Stands in for the LangChain client classes: records each build, answers with fake models."""

    def __init__(self, monkeypatch, reply="  the reply \n", fail=None):
        self.built = []
        for attr, flag, make in [
            ("ChatOpenAI", "langchain_chat_openai_present", lambda: FakeListChatModel(responses=[reply])),
            ("ChatGoogleGenerativeAI", "langchain_chat_google_present", lambda: FakeListChatModel(responses=[reply])),
            ("OllamaLLM", "langchain_chat_ollama_present", lambda: FakeListLLM(responses=[reply])),
        ]:
            monkeypatch.setattr(abstract_llm, attr, self._factory(attr, make, fail))
            monkeypatch.setattr(abstract_llm, flag, True)

    def _factory(self, attr, make, fail):
        def build(**kwargs):
            self.built.append((attr, kwargs))
            if fail == attr:
                raise RuntimeError("no client")
            return make()

        return build


@pytest.fixture
def provider(monkeypatch):
    monkeypatch.setattr(LLMProvider, "_instance", None)
    for name in ("VEMO_LLM_ENABLED", "OPENAI_API_KEY", "GOOGLE_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.mark.parametrize(
    "env, expected, kwargs",
    [
        ({"OPENAI_API_KEY": "k"}, None, None),
        ({"VEMO_LLM_ENABLED": "0", "OPENAI_API_KEY": "k"}, None, None),
        ({"VEMO_LLM_ENABLED": "1", "OPENAI_API_KEY": "k1", "GOOGLE_API_KEY": "k2"}, "ChatOpenAI",
         {"model": "gpt-4o", "temperature": 0.0, "api_key": "k1"}),
        ({"VEMO_LLM_ENABLED": "", "OPENAI_API_KEY": "", "GOOGLE_API_KEY": "k2"}, "ChatGoogleGenerativeAI",
         {"model": "gemini-2.0-flash-001", "temperature": 0.0, "max_tokens": None, "max_retries": 2, "google_api_key": "k2"}),
        ({"VEMO_LLM_ENABLED": "false"}, "OllamaLLM", {"model": "llama3.1"}),
    ],
)
def test_provider_chooses_from_the_environment(provider, env, expected, kwargs):
    clients = _Clients(provider)
    for name, value in env.items():
        provider.setenv(name, value)
    chosen = LLMProvider.get_instance()
    if expected is None:
        assert chosen is None and clients.built == []
    else:
        assert clients.built == [(expected, kwargs)]
        assert list(kwargs) == list(clients.built[0][1])
        assert isinstance(chosen, LLM)


def test_provider_keeps_one_back_end_across_the_switch(provider):
    _Clients(provider)
    provider.setenv("VEMO_LLM_ENABLED", "1")
    first = LLMProvider.get_instance()
    assert isinstance(first, LocalOllama) and LLMProvider.get_instance() is first
    provider.setenv("VEMO_LLM_ENABLED", "0")
    assert LLMProvider.get_instance() is None
    provider.setenv("VEMO_LLM_ENABLED", "1")
    provider.setenv("OPENAI_API_KEY", "later")
    assert LLMProvider.get_instance() is first


def test_provider_without_any_integration_retries_later(provider):
    clients = _Clients(provider)
    for flag in ("langchain_chat_openai_present", "langchain_chat_google_present", "langchain_chat_ollama_present"):
        provider.setattr(abstract_llm, flag, False)
    provider.setenv("VEMO_LLM_ENABLED", "1")
    assert LLMProvider.get_instance() is None
    provider.setattr(abstract_llm, "langchain_chat_ollama_present", True)
    assert isinstance(LLMProvider.get_instance(), LocalOllama) and len(clients.built) == 1


def test_a_failed_build_reaches_the_caller_and_is_not_remembered(provider):
    clients = _Clients(provider, fail="ChatOpenAI")
    provider.setenv("VEMO_LLM_ENABLED", "1")
    provider.setenv("OPENAI_API_KEY", "k")
    for _ in range(2):
        with pytest.raises(ValueError, match="^Error loading ChatGPT4o model$") as caught:
            LLMProvider.get_instance()
        assert isinstance(caught.value.__cause__, RuntimeError)
    assert [attr for attr, _ in clients.built] == ["ChatOpenAI", "ChatOpenAI"]
    assert LLMProvider._instance is None


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: LocalOllama(), "^Error loading Ollama model\\.$"),
        (lambda: GoogleLLM("k"), "^Error loading ChatGoogleGenerativeAI model 'gemini-2.0-flash-001'$"),
    ],
)
def test_client_build_failures_are_wrapped(monkeypatch, make, message):
    _Clients(monkeypatch, fail="OllamaLLM")
    monkeypatch.setattr(abstract_llm, "ChatGoogleGenerativeAI", None)  # not callable: the build fails
    with pytest.raises((LLMLoadingError, ValueError), match=message) as caught:
        make()
    assert caught.value.__cause__ is not None


@pytest.mark.parametrize(
    "cls, flag, message",
    [
        (ChatGPT4oLLM, "langchain_chat_openai_present", "LangChain's ChatOpenAI integration is not installed."),
        (GoogleLLM, "langchain_chat_google_present", "LangChain's ChatGoogleGenerativeAI integration is not installed."),
    ],
)
def test_missing_chat_integrations_raise_import_errors(monkeypatch, caplog, cls, flag, message):
    monkeypatch.setattr(abstract_llm, flag, False)
    caplog.set_level("INFO", logger=abstract_llm.__name__)
    with pytest.raises(ImportError) as caught:
        cls("k")
    assert str(caught.value) == message and caught.value.__cause__ is None
    assert caplog.records and caplog.records[0].getMessage().startswith("Loading ")


def test_chat_back_ends_trim_replies_and_ollama_does_not(monkeypatch):
    _Clients(monkeypatch)
    chat, google, ollama = ChatGPT4oLLM("k"), GoogleLLM("k"), LocalOllama()
    assert chat.send_prompt("hi") == google.send_prompt("hi") == "the reply"
    assert ollama.send_prompt("hi") == "  the reply \n"
    assert (chat.name, google.name, ollama.name) == (
        'ChatGPT4o running ("gpt-4o")',
        'ChatGoogleGenerativeAI running ("gemini-2.0-flash-001")',
        'Local Ollama running ("llama3.1")',
    )


class _Broken:
    def invoke(self, _):
        raise ConnectionError("refused by server")


@pytest.mark.parametrize(
    "cls, message",
    [
        (ChatGPT4oLLM, "Error during ChatGPT4o prompt generation: refused by server"),
        (GoogleLLM, "Error during ChatGoogleGenerativeAI gemini-2.0-flash-001 prompt generation"),
        (LocalOllama, "Error during Ollama prompt generation."),
    ],
)
def test_failed_prompts_raise_value_errors_with_the_cause(monkeypatch, cls, message):
    _Clients(monkeypatch)
    backend = cls() if cls is LocalOllama else cls("k")
    setattr(backend, "model" if cls is LocalOllama else "chat_model", _Broken())
    with pytest.raises(ValueError) as caught:
        backend.send_prompt("hi")
    assert str(caught.value) == message and isinstance(caught.value.__cause__, ConnectionError)
