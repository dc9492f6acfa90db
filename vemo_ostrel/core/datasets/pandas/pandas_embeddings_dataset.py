"""The pandas embeddings dataset: one embedding vector per item."""

from typing import Optional

import numpy as np
import pandas as pd

from vemo_ostrel.core.datasets.abstract_embeddings_dataset import AbstractEmbeddingsDataset, EmbeddingsDatasetBackend
from vemo_ostrel.core.datasets.utils import hash_pandas_df

__all__ = ["PandasEmbeddingsDataset"]

EMBEDDING_COLUMN = "embedding"
DEFAULT_NAME = "anonymous"


def _identities(vectors: np.ndarray) -> np.ndarray:
    return np.fromiter(map(id, vectors), dtype=np.intp, count=len(vectors))


def _stack_vectors(vectors: np.ndarray) -> np.ndarray:
    """The vectors as the rows of one matrix."""
    lengths = np.fromiter(map(len, vectors), dtype=np.int64, count=len(vectors))
    width = int(lengths[0]) if len(lengths) else 0
    if np.all(lengths == width):
        if width == 0:
            return np.empty((len(vectors), 0))
        return np.concatenate(vectors.tolist()).reshape(len(vectors), width)
    # Vectors of one dataset share a length; should a caller have changed some,
    # the shorter rows are padded rather than refused.
    return pd.DataFrame(vectors.tolist()).to_numpy()


class PandasEmbeddingsDataset(AbstractEmbeddingsDataset[pd.DataFrame, np.ndarray]):
    """Pandas implementation of the AbstractEmbeddingsDataset: items with one embedding vector each."""

    def __init__(self, embeddings: pd.DataFrame, name: Optional[str] = None, item_col: str = "item_id"):
        self._item_id = item_col
        self.__dataset_name = DEFAULT_NAME if name is None else name
        data = pd.DataFrame()
        data[item_col] = embeddings[item_col]
        positions = [i for i, label in enumerate(embeddings.columns) if label != item_col]
        components = embeddings.iloc[:, positions].to_numpy(copy=True)
        # One array per row, in the input's column order; rows are views of one matrix.
        vectors = pd.Series(list(components), index=embeddings.index, dtype=object)
        data[EMBEDDING_COLUMN] = vectors
        self.data = data
        # While the stored column still holds these very vectors, the matrix
        # they view is their current content and need not be stacked again.
        # Holding the vectors keeps their identities from being reused.
        self._components = components
        self._vectors = vectors.to_numpy()
        self._vector_ids = _identities(self._vectors)

    @property
    def backend(self) -> EmbeddingsDatasetBackend:
        return EmbeddingsDatasetBackend.PANDAS

    @property
    def checksum(self) -> str:
        # Each component is a value of its own in the row text, so no two
        # distinct vectors share a text (a printed array is rounded and abbreviated).
        data = self.data
        if len(data) == 0:
            return "0"
        vectors = data[EMBEDDING_COLUMN].to_numpy()
        if len(vectors) == len(self._vectors) and np.array_equal(_identities(vectors), self._vector_ids):
            matrix = self._components
        else:
            matrix = _stack_vectors(vectors)
        table = pd.DataFrame(matrix, copy=False)
        table.insert(0, "item", data[self._item_id].to_numpy())
        return str(hash_pandas_df(table))

    @property
    def id(self) -> str:
        return "dataset_" + self.checksum[:8]

    @property
    def name(self) -> str:
        return self.__dataset_name

    @property
    def item_identifier(self) -> str:
        return self._item_id

    @property
    def items(self) -> pd.DataFrame:
        return self.data[[self._item_id]]

    @property
    def number_of_items(self) -> int:
        return len(self.data)

    @property
    def embedding_values(self) -> pd.DataFrame:
        return self.data

    def embedding_values_for(self, item_id: int) -> np.ndarray:
        selected = self.data.loc[self.data[self._item_id] == item_id, EMBEDDING_COLUMN]
        try:
            return selected.iloc[0]
        except IndexError as error:
            raise ValueError(f'No item with id "{item_id}" in the dataset.') from error
