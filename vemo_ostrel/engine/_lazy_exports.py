"""Package names imported when first looked up, so that a light part of a package can be imported
without the heavy libraries its other modules bring in."""
import importlib
from typing import Any, Callable, Dict, Tuple


def lazy_exports(package: str, homes: Dict[str, str], exported: list) -> Tuple[Callable, Callable]:
    """A package's module `__getattr__` and `__dir__` for names that live in its submodules;
    `homes` maps each name to its submodule."""
    namespace = importlib.import_module(package).__dict__

    def __getattr__(name: str) -> Any:
        home = homes.get(name)
        if home is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(f"{package}.{home}"), name)
        namespace[name] = value
        return value

    def __dir__() -> list:
        return sorted(set(namespace) | set(exported))

    return __getattr__, __dir__
