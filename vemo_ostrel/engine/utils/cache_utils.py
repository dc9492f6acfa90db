"""A bounded mapping that drops the least recently used entry when full."""
from __future__ import annotations

from collections import OrderedDict
from collections.abc import ItemsView, Iterator, Mapping, MutableMapping, ValuesView
from typing import Generic, TypeVar

KT = TypeVar("KT")
VT = TypeVar("VT")


class LRUCache(MutableMapping[KT, VT], Generic[KT, VT]):
    """At most ``maxlen`` entries; reading or assigning a key makes it the most recently used.

    Not thread-safe: a cache shared between threads is guarded by its user.
    """

    def __init__(self, maxlen: int = 32, items: Mapping[KT, VT] | None = None) -> None:
        if maxlen < 1:
            raise ValueError("maxlen must be at least 1.")
        self._maxlen = maxlen
        self.d: OrderedDict[KT, VT] = OrderedDict()
        if items is not None:
            if len(items) > maxlen:
                raise ValueError("items must not exceed maxlen.")
            for key, value in items.items():
                self[key] = value

    @property
    def maxlen(self) -> int:
        return self._maxlen

    def __getitem__(self, key: KT) -> VT:
        self.d.move_to_end(key)
        return self.d[key]

    def __setitem__(self, key: KT, value: VT) -> None:
        if key in self.d:
            self.d.move_to_end(key)
        elif len(self.d) == self._maxlen:
            # evict before inserting, so the cache never holds more than maxlen entries
            self.d.popitem(last=False)
        self.d[key] = value

    def __delitem__(self, key: KT) -> None:
        del self.d[key]

    def __iter__(self) -> Iterator[KT]:
        return iter(self.d)

    def __len__(self) -> int:
        return len(self.d)

    # the views read the entries in place: reading through __getitem__ would reorder them
    # while they are being iterated
    def values(self) -> ValuesView[VT]:
        return self.d.values()

    def items(self) -> ItemsView[KT, VT]:
        return self.d.items()

    def peek(self, key: KT) -> VT:
        """The value under ``key``, leaving the recency order as it is."""
        return self.d[key]

    def clear(self) -> None:
        self.d.clear()
