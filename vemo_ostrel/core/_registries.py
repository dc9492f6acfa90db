"""The registry machinery that the calculation handlers, every metric family and the measure
decorators repeat over their own registries: back-end handlers by calculation name and exact
class, registries of metrics or measures, and the wrapper that makes a function's result a
(name, value) record."""

from functools import wraps
from typing import Any, Callable, Dict, List, Optional

HandlerRegistry = Dict[str, Dict[Any, Callable]]


def handler_registration(handlers: HandlerRegistry, calculation_name: str, atype: Any) -> Callable:
    """A decorator that stores a handler under the calculation name and exact class and returns it unchanged."""

    def wrapped_register(handler: Callable) -> Callable:
        handlers.setdefault(calculation_name, {})[atype] = handler
        return handler

    return wrapped_register


def stored_handler(handlers: HandlerRegistry, calculation_name: str, atype: Any) -> Optional[Callable]:
    # a subclass finds nothing: the class must be the very one registered
    try:
        return handlers[calculation_name][atype]
    except KeyError:
        return None


def register_once(registry: List[Callable], f: Callable) -> Callable:
    # membership by equality, which for functions is identity
    if f not in registry:
        registry.append(f)
    return f


def trim_registry(registry: List[Callable], count: int) -> None:
    """Drop entries from the end until only the first count remain."""
    while len(registry) > count:
        registry.pop()


def record_wrapper(record_type: type, f: Callable) -> Callable:
    """f made to return record_type(name=its name, value=its result)."""

    @wraps(f)
    def wrapped_metric(*args, **kwargs):
        name = f.__name__
        return record_type(name=name, value=f(*args, **kwargs))

    return wrapped_metric


def dataset_dispatch(get_proxy_function: Callable, metric_name: str) -> Callable:
    """Dispatch on the class of the ``dataset`` keyword alone; a handler gets the keywords only."""

    def decorator(metric_func):
        @wraps(metric_func)
        def wrapper(*args, **kwargs):
            handler = get_proxy_function(metric_name, type(kwargs.get("dataset")))
            if handler is None:
                return metric_func(*args, **kwargs)
            return handler(**kwargs)

        return wrapper

    return decorator
