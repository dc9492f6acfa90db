"""Adapters that let a user function with its own parameter names be called
with the library's standard metric keywords."""

from __future__ import annotations

from functools import wraps
from inspect import getfullargspec
from typing import Callable
from warnings import warn


def keyword_map_decorator_factory(target_keyword: str, src_keyword: str) -> Callable:
    def keyword_map_decorator(f):
        @wraps(f)
        def wrapper(*args, **kwargs):
            if src_keyword in kwargs:
                kwargs[target_keyword] = kwargs.pop(src_keyword)
            # taken afresh each call, from f itself rather than what it wraps
            spec = getfullargspec(f)
            if spec.varkw is None:
                kwargs = {key: value for key, value in kwargs.items() if key in spec.args}
            return f(*args, **kwargs)

        return wrapper

    return keyword_map_decorator


def prediction_values(target_keyword: str) -> Callable:
    return keyword_map_decorator_factory(target_keyword, "pred")


def actual_values(akeyword: str) -> Callable:
    return keyword_map_decorator_factory(akeyword, "label")


def protected_values(akeyword: str) -> Callable:
    return keyword_map_decorator_factory(akeyword, "protected")


def data_values(akeyword: str) -> Callable:
    return keyword_map_decorator_factory(akeyword, "data")


def positive_outcome(akeyword: str) -> Callable:
    return keyword_map_decorator_factory(akeyword, "positive_outcome_label")


def negative_outcome(akeyword: str) -> Callable:
    return keyword_map_decorator_factory(akeyword, "negative_outcome_label")


def privileged_class(akeyword: str) -> Callable:
    return keyword_map_decorator_factory(akeyword, "privileged")


def unprivileged_class(akeyword: str) -> Callable:
    return keyword_map_decorator_factory(akeyword, "unprivileged")


def custom_metric(custom_metric_callable: Callable) -> Callable:
    warn("This function is deprecated.", DeprecationWarning, stacklevel=2)
    return custom_metric_callable
