"""Routing of metric calls to back-end handlers."""

from __future__ import annotations

from functools import wraps
from typing import Any, Callable, Optional, Sequence

FloatFunctionOrNoneType = Optional[Callable[..., float]]
GetProxyHandlerType = Callable[[str, type], FloatFunctionOrNoneType]


def _verify_type(arg: Any, enforce_type: type) -> None:
    if not isinstance(arg, enforce_type):
        raise TypeError(f"First positional argument must be of type {enforce_type}.")


def _verify_kwargs_type(arg_name: str, kwargs: dict, enforce_type: type) -> None:
    if not isinstance(kwargs.get(arg_name), enforce_type):
        raise TypeError(f"Argument {arg_name} must be of type {enforce_type}.")


def with_handler(
    get_proxy_function: GetProxyHandlerType,
    metric_name: Optional[str] = None,
    arg_names: Sequence[str] = ("data", "pred"),
    enforce_type: Optional[type] = None,
):
    """Make a decorator that hands a call to the back-end handler registered
    for the exact class of the dispatch argument, or runs the metric itself."""

    def decorator(metric_func):
        @wraps(metric_func)
        def wrapper(*args, **kwargs):
            dispatch_arg = None
            dispatch_name = None
            for name in arg_names:
                value = kwargs.get(name)
                if value is not None:
                    dispatch_arg, dispatch_name = value, name
                    break
            if dispatch_name is None:
                if not args:
                    raise ValueError(
                        f"None of the specified argument names {arg_names} were found in kwargs."
                    )
                dispatch_arg = args[0]

            handler = get_proxy_function(metric_name or metric_func.__name__, type(dispatch_arg))
            if handler is not None:
                return handler(*args, **kwargs)

            if enforce_type is not None:
                if dispatch_name is not None:
                    _verify_kwargs_type(dispatch_name, kwargs, enforce_type)
                else:
                    _verify_type(dispatch_arg, enforce_type)
            return metric_func(*args, **kwargs)

        return wrapper

    return decorator
