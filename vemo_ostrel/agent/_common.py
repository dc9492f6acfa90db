"""What the agent bases share: building library agents, value tests of the summaries, the
standalone parse of proposed code and blocking wrappers of asynchronous runs."""
from __future__ import annotations

import ast
import asyncio
import os
from contextlib import contextmanager
from typing import Any, Awaitable, Callable, Iterator, TypeVar

import pydantic_ai
from pydantic_ai import Agent, ModelRetry
from pydantic_ai.exceptions import UnexpectedModelBehavior
from pydantic_ai.settings import ModelSettings

from vemo_ostrel.engine.utils.code_utils import verify_code

T = TypeVar("T")

# 1.x releases that know the combined retry budget warn on the separate output-retry option.
_HAS_RETRY_BUDGET = hasattr(pydantic_ai, "AgentRetries")


def output_retry_options(output_retries: int) -> dict[str, Any]:
    """Agent options that limit the output validator's retry requests to ``output_retries``."""
    if _HAS_RETRY_BUDGET:
        return {"retries": {"output": output_retries}}
    return {"output_retries": output_retries}


def new_agent(model: Any, **options: Any) -> Agent:
    retries = options.pop("output_retries", None)
    if retries is not None:
        options.update(output_retry_options(retries))
    return Agent(model, **options)


GAVE_UP_MESSAGE = "Agent failed to produce valid Python code after multiple attempts."


def agent_model(agent: Any, api_key: str, model_name: str | None, temperature: float) -> Any:
    """The model an agent base asks its vendor subclass for; no name means the vendor's default."""
    return agent.get_model(
        api_key=api_key,
        model_name=model_name if model_name else agent.get_default_model_name(),
        settings=ModelSettings(temperature=temperature),
    )


@contextmanager
def gave_up_as(error_class: type[Exception]) -> Iterator[None]:
    """The library giving up on the model's answers becomes ``error_class``, caused by it."""
    try:
        yield
    except UnexpectedModelBehavior as error:
        raise error_class(GAVE_UP_MESSAGE) from error


def is_set(value: Any) -> bool:
    """Present and neither null, false, zero nor an empty text or collection."""
    if value is None:
        return False
    try:
        return bool(value)
    except (TypeError, ValueError):  # arrays and frames have no single truth value
        return True


def is_given(value: Any) -> bool:
    return value is not None


def clean_list(value: Any) -> list:
    """The non-null items of a list or tuple; anything else gives no items."""
    if isinstance(value, (list, tuple)):
        return [item for item in value if item is not None]
    return []


def parse_or_retry(code: str, suffix: str = ". Please fix the Python syntax and try again.") -> None:
    """Parse ``code`` as a module; a syntax error goes back to the model as a retry request."""
    try:
        ast.parse(code)
    except SyntaxError as error:
        line = error.lineno if error.lineno else "unknown"
        raise ModelRetry(f"Syntax error on line {line}: {error.msg}{suffix}") from error


def retry_on_checker_errors(fixed_code: str, what: str = "fix(es)",
                            tail: str = ".Please fix the Python syntax and try again.") -> None:
    """Send the checker's syntax errors of the whole fixed source back to the model."""
    count, errors, _warnings = verify_code(fixed_code)  # lint findings alone are accepted
    if count > 0 and errors:
        raise ModelRetry(f"The code {what} led to errors in the code: {errors}{tail}")


def running_loop() -> asyncio.AbstractEventLoop | None:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


def run_blocking(make_awaitable: Callable[[], Awaitable[T]], message: str) -> T:
    """Run an awaitable to its end on a new event loop, refused inside a running one."""
    if running_loop() is not None:
        raise RuntimeError(message)
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(make_awaitable())
    finally:
        loop.close()


# --- vendors and providers ---

VENDOR_DEFAULT_MODELS = {"google": "gemini-2.5-pro", "openai": "gpt-4o", "anthropic": "claude-sonnet-4-5"}
# Read in this order, each only while the earlier ones are unset; the first names the vendor.
KEY_VARIABLES = (("AGENT_API_KEY", "google"), ("GOOGLE_API_KEY", "google"),
                 ("OPENAI_API_KEY", "openai"), ("ANTHROPIC_API_KEY", "anthropic"))


def vendor_model(vendor: str, api_key: str, model_name: str, settings: Any = None) -> Any:
    """The vendor's chat model; its client library is loaded only when that vendor is used."""
    if vendor == "google":
        from pydantic_ai.models.google import GoogleModel
        from pydantic_ai.providers.google import GoogleProvider

        model_class, provider = GoogleModel, GoogleProvider(api_key=api_key)
    elif vendor == "openai":
        from pydantic_ai.models.openai import OpenAIChatModel
        from pydantic_ai.providers.openai import OpenAIProvider

        model_class, provider = OpenAIChatModel, OpenAIProvider(api_key=api_key)
    elif vendor == "anthropic":
        from pydantic_ai.models.anthropic import AnthropicModel
        from pydantic_ai.providers.anthropic import AnthropicProvider

        model_class, provider = AnthropicModel, AnthropicProvider(api_key=api_key)
    else:
        raise ValueError(f"Unknown LLM vendor {vendor!r}")
    if settings is None:
        return model_class(model_name, provider=provider)
    return model_class(model_name, provider=provider, settings=settings)


class _Vendor:
    """What a vendor class adds to a role's agent base: how to build its model."""

    vendor: str

    def get_model(self, api_key: str, model_name: str, settings: Any) -> Any:
        return vendor_model(self.vendor, api_key, model_name, settings)

    def get_default_model_name(self) -> str:
        return VENDOR_DEFAULT_MODELS[self.vendor]

    def get_provider_name(self) -> str:
        return self.vendor


class GoogleVendor(_Vendor):
    vendor = "google"


class OpenAIVendor(_Vendor):
    vendor = "openai"


class AnthropicVendor(_Vendor):
    vendor = "anthropic"


def llm_enabled() -> bool:
    return os.environ.get("VEMO_LLM_ENABLED", "0") != "0"


def provide(provider: type, vendor_classes: dict[str, type]) -> Any:
    """The provider's shared agent: built once from the first key variable set, or None."""
    if not llm_enabled():
        return None
    if provider._instance is None:
        for variable, vendor in KEY_VARIABLES:
            api_key = os.environ.get(variable)
            if api_key:
                provider._instance = vendor_classes[vendor](api_key=api_key)
                break
    return provider._instance
