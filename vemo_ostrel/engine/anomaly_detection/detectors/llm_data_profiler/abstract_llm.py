"""Prompt-in, text-out LLM back-ends over LangChain clients, and the process-wide provider.

LLM use is off unless VEMO_LLM_ENABLED is set to anything but "0"; a missing client integration
only switches its back-end off.
"""

import logging
import os
from abc import ABC, abstractmethod
from typing import Optional

try:
    from langchain_core.messages import HumanMessage
except Exception:
    HumanMessage = None

try:
    from langchain_ollama.llms import OllamaLLM

    langchain_chat_ollama_present = True
except Exception:
    OllamaLLM = None
    langchain_chat_ollama_present = False

try:
    from langchain_openai import ChatOpenAI

    langchain_chat_openai_present = HumanMessage is not None
except Exception:
    ChatOpenAI = None
    langchain_chat_openai_present = False

try:
    from langchain_google_genai import ChatGoogleGenerativeAI

    langchain_chat_google_present = HumanMessage is not None
except Exception:
    ChatGoogleGenerativeAI = None
    langchain_chat_google_present = False

logger = logging.getLogger(__name__)


class LLMLoadingError(Exception):
    pass


class LLMProvider:
    _instance: Optional["LLM"] = None

    @classmethod
    def get_instance(cls) -> Optional["LLM"]:
        # the switch comes first: a back-end built earlier is kept, not returned, while it is off
        if os.environ.get("VEMO_LLM_ENABLED", "0") == "0":
            return None
        if cls._instance is None:
            openai_key = os.environ.get("OPENAI_API_KEY")
            google_key = os.environ.get("GOOGLE_API_KEY")
            if langchain_chat_openai_present and openai_key:
                cls._instance = ChatGPT4oLLM(openai_api_key=openai_key)
            elif langchain_chat_google_present and google_key:
                cls._instance = GoogleLLM(google_api_key=google_key)
            elif langchain_chat_ollama_present:
                cls._instance = LocalOllama()
        return cls._instance


class LLM(ABC):
    @abstractmethod
    def send_prompt(self, prompt: str) -> str:
        """Send ``prompt`` to the model and return its reply text."""

    @property
    @abstractmethod
    def name(self) -> str:
        """Human-readable label of the running back-end."""


class LocalOllama(LLM):
    def __init__(self, model_name: str = "llama3.1"):
        self.logger = logger
        try:
            self.logger.info(f"Loading Ollama model '{model_name}'...")
            self.model_name = model_name
            self.model = OllamaLLM(model=model_name)
            self.logger.info("Ollama model loaded successfully.")
        except Exception as e:
            raise LLMLoadingError("Error loading Ollama model.") from e

    def send_prompt(self, prompt: str) -> str:
        try:
            return self.model.invoke(prompt)
        except Exception as e:
            raise ValueError("Error during Ollama prompt generation.") from e

    @property
    def name(self) -> str:
        return f'Local Ollama running ("{self.model_name}")'


def _chat_reply(chat_model, prompt: str) -> str:
    return chat_model.invoke([HumanMessage(content=prompt)]).content.strip()


class ChatGPT4oLLM(LLM):
    def __init__(self, openai_api_key: str, model: str = "gpt-4o", temperature: float = 0.0):
        self.logger = logger
        self.logger.info(f"Loading ChatGPT4o model '{model}' using LangChain's ChatOpenAI...")
        if not langchain_chat_openai_present:
            raise ImportError("LangChain's ChatOpenAI integration is not installed.")
        self.model = model
        try:
            self.chat_model = ChatOpenAI(model=model, temperature=temperature, api_key=openai_api_key)
            self.logger.info("ChatGPT4o model (via ChatOpenAI) loaded successfully.")
        except Exception as e:
            raise ValueError("Error loading ChatGPT4o model") from e

    def send_prompt(self, prompt: str) -> str:
        try:
            return _chat_reply(self.chat_model, prompt)
        except Exception as e:
            raise ValueError(f"Error during ChatGPT4o prompt generation: {e}") from e

    @property
    def name(self) -> str:
        return f'ChatGPT4o running ("{self.model}")'


class GoogleLLM(LLM):
    def __init__(self, google_api_key: str, model: str = "gemini-2.0-flash-001", temperature: float = 0.0):
        self.logger = logger
        self.logger.info(f"Loading Google GenAI model '{model}' using LangChain's ChatGoogleGenerativeAI..")
        if not langchain_chat_google_present:
            raise ImportError("LangChain's ChatGoogleGenerativeAI integration is not installed.")
        self.model = model
        try:
            self.chat_model = ChatGoogleGenerativeAI(
                model=model, temperature=temperature, max_tokens=None, max_retries=2, google_api_key=google_api_key
            )
            self.logger.info(f"{model} model (via ChatGoogleGenerativeAI) loaded successfully.")
        except Exception as e:
            raise ValueError(f"Error loading ChatGoogleGenerativeAI model '{model}'") from e

    def send_prompt(self, prompt: str) -> str:
        try:
            return _chat_reply(self.chat_model, prompt)
        except Exception as e:
            raise ValueError(f"Error during ChatGoogleGenerativeAI {self.model} prompt generation") from e

    @property
    def name(self) -> str:
        return f'ChatGoogleGenerativeAI running ("{self.model}")'
