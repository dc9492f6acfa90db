"""Argument configuration"""

from __future__ import annotations

import copy
import dataclasses
import functools
import inspect
import json
import uuid
from contextlib import contextmanager
from dataclasses import dataclass
from json import JSONEncoder
from pathlib import Path
from typing import Any, Callable, Generator, Mapping, TypeVar

from vemo_ostrel.core.biasparams import BiasParams

FuncT = TypeVar("FuncT", bound=Callable[..., Any])

INSTANCE_MAPPINGS = {"bias_params": BiasParams}

# Process-wide state, shared by every thread (no lock by design).
_current_config: list = []
_current_pipeline_and_run_ids: list[PipelineDetails] = []
_current_scan_names: list = []
_current_overriden_config: dict = {}

# Recorded arguments end up in the library store; never keep credentials there.
_SECRET_NAMES = ("password", "secret", "token", "api_key", "dsn")
_REDACTED = "***"


@dataclass(frozen=True)
class PipelineDetails:
    name: str
    run_id: str


class DataclassEnhancedJSONEncoder(JSONEncoder):
    def default(self, o):
        if dataclasses.is_dataclass(o) and not isinstance(o, type):
            # Field by field: asdict would deep-copy every field first, whole datasets included
            # when a snapshot is among the recorded arguments.
            return {f.name: getattr(o, f.name) for f in dataclasses.fields(o)}
        return super().default(o)


def _load(src) -> Any:
    with open(str(src), "rb") as fh:
        return json.load(fh)


def load_config(src: str | Path) -> Mapping:
    """Load a configuration"""
    config = _load(src)
    _current_config.append(config)
    return config


@contextmanager
def vemo_config(src: str | Path):
    # A load failure leaves the stack untouched: nothing to pop.
    _current_config.append(_load(src))
    try:
        yield None
    finally:
        _current_config.pop()


def get_config() -> Mapping:
    """Load a configuration"""
    if _current_config:
        return _current_config[-1]
    return None


def get_function_config() -> Mapping | None:
    if not _current_scan_names:
        return None
    name = _current_scan_names[-1]
    return {name: _current_overriden_config[name]}


def clear_config():
    if _current_config:
        _current_config.clear()


@contextmanager
def vemo_pipeline_details(pipeline_name: str, run_id: str | None = None) -> Generator[PipelineDetails, None, None]:
    if run_id is None:
        run_id = str(uuid.uuid4())
    details = PipelineDetails(name=pipeline_name, run_id=run_id)
    _current_pipeline_and_run_ids.append(details)
    try:
        yield details
    finally:
        if _current_pipeline_and_run_ids:
            _current_pipeline_and_run_ids.pop()


def get_pipeline_details() -> PipelineDetails | None:
    if _current_pipeline_and_run_ids:
        return _current_pipeline_and_run_ids[-1]
    return None


def _is_secret_name(name) -> bool:
    if not isinstance(name, str):
        return False
    lowered = name.lower()
    return any(lowered == s or lowered.endswith("_" + s) for s in _SECRET_NAMES)


def _redact_secrets(values: dict) -> dict:
    """Return `values` with secret-named entries masked (a new dict only when something is masked)."""
    if not any(_is_secret_name(k) and v is not None for k, v in values.items()):
        return values
    return {k: (_REDACTED if _is_secret_name(k) and v is not None else v) for k, v in values.items()}


def _build_actual_config(
    function_sig: inspect.Signature,
    arg_names: list[str],
    current_wrapped_args: Mapping,
    default_params: Mapping | None = None,
) -> dict:
    actual_config = dict(current_wrapped_args)
    if "self" in actual_config:
        del actual_config["self"]
    if "cls" in actual_config:
        del actual_config["cls"]

    parameters = function_sig.parameters
    for name in arg_names:
        if name in current_wrapped_args:
            continue
        default = parameters[name].default
        if default is not inspect.Parameter.empty:
            actual_config[name] = default

    for name in arg_names:
        if name not in actual_config:
            continue
        try:
            text = json.dumps(actual_config[name], cls=DataclassEnhancedJSONEncoder)
        except (TypeError, OverflowError, ValueError, RecursionError):
            # The record is bookkeeping only: a value it cannot hold (including a
            # self-referencing one) is left out instead of failing the call.
            del actual_config[name]
            continue
        if text == "null" and default_params is not None and name not in default_params:
            del actual_config[name]

    if "extras" not in actual_config:
        extras_keys = []
        extras_dict = {}
        for key, value in actual_config.items():
            if key not in arg_names:
                extras_keys.append(key)
                extras_dict[key] = value
        if extras_dict:
            for key in extras_keys:
                del actual_config[key]
            actual_config["extras"] = extras_dict

    actual_config = _redact_secrets(actual_config)
    extras = actual_config.get("extras")
    if isinstance(extras, dict):
        redacted = _redact_secrets(extras)
        if redacted is not extras:
            actual_config = dict(actual_config)
            actual_config["extras"] = redacted
    return actual_config


def _make_wrapper(fn, section: str, expand_extras: bool):
    sig = inspect.signature(fn)
    arg_names = list(sig.parameters)
    kinds = [p.kind for p in sig.parameters.values()]
    # Positional values pair with the parameters in declaration order, keyword-only ones included.
    positional_names = [
        n for n, k in zip(arg_names, kinds) if k not in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)
    ]
    has_var_positional = inspect.Parameter.VAR_POSITIONAL in kinds

    @functools.wraps(fn)
    def wrapped(*args, **argd):
        # A surplus positional value or a keyword that repeats a positional one
        # would otherwise be dropped without a word; refuse it as the interpreter does.
        if not has_var_positional and len(args) > len(positional_names):
            n = len(positional_names)
            raise TypeError(
                f"{fn.__qualname__}() takes {n} positional argument{'' if n == 1 else 's'} "
                f"but {len(args)} {'was' if len(args) == 1 else 'were'} given"
            )
        argv = {}
        for name, value in zip(arg_names, args):
            argv[name] = value
        for name, value in argd.items():
            if name in argv:
                raise TypeError(f"{fn.__qualname__}() got multiple values for argument '{name}'")
            argv[name] = value

        missing_args = [name for name in arg_names if name not in argv]

        config = get_config()
        default_params = None
        if config is not None and missing_args and section in config:
            default_params = config[section]
            for name in missing_args:
                if name not in default_params:
                    continue
                # Copies, so a callee cannot change the configuration for later calls.
                value = copy.deepcopy(default_params[name])
                if name in INSTANCE_MAPPINGS:
                    argv[name] = INSTANCE_MAPPINGS[name](**value)
                else:
                    argv[name] = value
            if expand_extras and "extras" in default_params and "extras" not in missing_args:
                extras = default_params["extras"]
                if isinstance(extras, dict):
                    for key, value in extras.items():
                        if key not in argv:
                            argv[key] = copy.deepcopy(value)

        _current_overriden_config[section] = _build_actual_config(
            function_sig=sig,
            arg_names=arg_names,
            current_wrapped_args=argv,
            default_params=default_params,
        )
        _current_scan_names.append(section)
        try:
            return fn(**argv)
        finally:
            _current_scan_names.pop()

    return wrapped


def use_config_section_for_missing_args(section_name: str):
    """Decorate a function so that if it is called with missing parameters, we can
    retrieve them from the specified section in the currently loaded configuration"""

    def inner(fn: FuncT) -> FuncT:
        return _make_wrapper(fn, section_name, expand_extras=False)

    return inner


def use_config_for_missing_args(fn: FuncT) -> FuncT:
    """Decorate a function so that if it is called with missing parameters, we can
    retrieve them from the currently loaded configuration"""
    return _make_wrapper(fn, fn.__name__, expand_extras=True)
