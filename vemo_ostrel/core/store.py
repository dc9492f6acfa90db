"""Attribute store shared by the steps of a pipeline and its nested pipelines."""

from __future__ import annotations

from typing import Any

# Heavy entries kept out of a saved state so a stored pipeline stays small.
NO_PICKLE_ITEMS = {"repaired_datasets", "model", "dataset"}

_FIELDS = ("_db", "_parent_store", "_pipeline_name")


class Store:
    """Keyed values shared by reference; reads fall back to the parent store, writes stay local."""

    def __init__(self, parent_store: Store | None = None):
        object.__setattr__(self, "_db", {})
        object.__setattr__(self, "_parent_store", parent_store)
        object.__setattr__(self, "_pipeline_name", None)

    def set_pipeline(self, pipeline) -> None:
        self.set_attribute("_pipeline_name", pipeline.name.lower())

    def get_attribute(self, name: str) -> Any:
        store = self
        # Walk the chain iteratively: long chains must not hit the recursion limit.
        while store is not None:
            owner = store._pipeline_name
            if owner is not None and name == owner:
                return store
            db = store._db
            if name in db:
                return db[name]
            store = store._parent_store
        raise AttributeError(name)

    def set_attribute(self, name: str, value: Any) -> None:
        if name == "_pipeline_name":
            object.__setattr__(self, "_pipeline_name", value)
        else:
            self._db[name] = value

    def delete_attribute(self, name: str) -> None:
        try:
            del self._db[name]
        except KeyError:
            raise AttributeError(name) from None

    def get(self, name: str, default: Any) -> Any:
        try:
            return self.get_attribute(name)
        except AttributeError:
            return default

    def set_default(self, field: str, default_value: Any) -> None:
        try:
            self.get_attribute(field)
        except AttributeError:
            self.set_attribute(field, default_value)

    def get_state(self) -> dict:
        return {
            "_db": {key: value for key, value in self._db.items() if key not in NO_PICKLE_ITEMS},
            "_pipeline_name": self._pipeline_name,
            "_parent_store": self._parent_store,
        }

    def set_state(self, state: dict) -> None:
        for field in _FIELDS:
            object.__setattr__(self, field, state[field])

    # Attribute-style access by key, the way steps use the store.
    def __getattr__(self, name: str) -> Any:
        # Only reached when normal lookup fails; the own fields and dunder probes
        # (copy, pickle, introspection) must never fall into the keyed read,
        # which needs those fields to exist.
        if name in _FIELDS or (name.startswith("__") and name.endswith("__")):
            raise AttributeError(name)
        return self.get_attribute(name)

    def __setattr__(self, name: str, value: Any) -> None:
        self.set_attribute(name, value)

    def __delattr__(self, name: str) -> None:
        self.delete_attribute(name)

    def __getstate__(self) -> dict:
        return self.get_state()

    def __setstate__(self, state: dict) -> None:
        self.set_state(state)
