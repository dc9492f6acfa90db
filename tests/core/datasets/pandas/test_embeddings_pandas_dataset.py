import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.abstract_embeddings_dataset import EmbeddingsDatasetBackend
from vemo_ostrel.core.datasets.pandas import PandasEmbeddingsDataset
from vemo_ostrel.core.datasets.utils import hash_pandas_df
from vemo_ostrel.core.utils import load_sample


def frame():
    return pd.DataFrame({"item_id": [3, 1, 2], "e0": [0.5, 1.5, -2.0], "e1": [1.0, 0.0, 4.25], "e2": [7, 8, 9]})


def expected_checksum(ids, matrix) -> str:
    table = pd.DataFrame(np.asarray(matrix))
    table.insert(0, "item", list(ids))
    return str(hash_pandas_df(table))


class TestConstruction:
    def test_data_layout(self):
        dataset = PandasEmbeddingsDataset(frame().set_index(pd.Index([10, 20, 30])))
        data = dataset.embedding_values
        assert list(data.columns) == ["item_id", "embedding"]
        assert data.index.tolist() == [10, 20, 30]
        assert data["embedding"].iloc[2].tolist() == [-2.0, 4.25, 9.0]
        assert isinstance(data["embedding"].iloc[0], np.ndarray)
        assert dataset.embedding_values is dataset.embedding_values

    def test_item_column_anywhere(self):
        moved = frame()[["e0", "item_id", "e1", "e2"]].rename(columns={"item_id": "film"})
        dataset = PandasEmbeddingsDataset(moved, item_col="film")
        assert dataset.item_identifier == "film"
        assert dataset.embedding_values_for(2).tolist() == [-2.0, 4.25, 9.0]

    def test_names(self):
        assert PandasEmbeddingsDataset(frame()).name == "anonymous"
        assert PandasEmbeddingsDataset(frame(), name="").name == ""
        assert PandasEmbeddingsDataset(frame(), name="films").name == "films"
        assert PandasEmbeddingsDataset(frame()).backend is EmbeddingsDatasetBackend.PANDAS

    def test_input_untouched(self):
        source = frame()
        dataset = PandasEmbeddingsDataset(source)
        dataset.embedding_values_for(3)[0] = 99.0
        assert source["e0"].tolist() == [0.5, 1.5, -2.0]

    def test_missing_item_column(self):
        with pytest.raises(KeyError):
            PandasEmbeddingsDataset(frame(), item_col="nope")


class TestLookups:
    def test_duplicates_and_items(self):
        source = pd.concat([frame(), frame().iloc[[0]].assign(e0=100.0)], ignore_index=True)
        dataset = PandasEmbeddingsDataset(source)
        assert dataset.number_of_items == 4
        assert dataset.items["item_id"].tolist() == [3, 1, 2, 3]
        assert dataset.items is not dataset.items
        assert dataset.embedding_values_for(3)[0] == 0.5

    def test_unknown_item(self):
        dataset = PandasEmbeddingsDataset(frame())
        with pytest.raises(ValueError, match='^No item with id "42" in the dataset.$') as error:
            dataset.embedding_values_for(42)
        assert isinstance(error.value.__cause__, IndexError)

    def test_text_ids(self):
        dataset = PandasEmbeddingsDataset(frame().assign(item_id=["c", "a", "b"]))
        assert dataset.embedding_values_for("a").tolist() == [1.5, 0.0, 8.0]

    def test_empty(self):
        dataset = PandasEmbeddingsDataset(frame().iloc[:0])
        assert dataset.number_of_items == 0
        assert dataset.checksum == "0" and dataset.id == "dataset_0"
        with pytest.raises(ValueError):
            dataset.embedding_values_for(1)


class TestChecksum:
    def test_rows_with_each_component_as_a_value(self):
        source = frame()
        dataset = PandasEmbeddingsDataset(source)
        assert dataset.checksum == expected_checksum(source["item_id"], source[["e0", "e1", "e2"]])
        assert dataset.id == "dataset_" + dataset.checksum[:8]
        assert dataset.checksum.isdigit()

    def test_independent_of_order_and_names(self):
        base = PandasEmbeddingsDataset(frame())
        other = PandasEmbeddingsDataset(frame().iloc[::-1].rename(columns={"item_id": "film"}), name="x",
                                        item_col="film")
        assert other.checksum == base.checksum and other.id == base.id

    @pytest.mark.parametrize(
        "first, second",
        [
            # Equal when printed to 8 digits.
            ([0.1234567891, 1.0], [0.1234567894, 1.0]),
            # Differing only in a component that NumPy's printout abbreviates.
            (np.zeros(1500), np.concatenate([np.zeros(700), [1.0], np.zeros(799)])),
        ],
    )
    def test_vectors_that_print_alike_differ(self, first, second):
        one = PandasEmbeddingsDataset(pd.concat([pd.DataFrame({"item_id": [1]}), pd.DataFrame([first])], axis=1))
        two = PandasEmbeddingsDataset(pd.concat([pd.DataFrame({"item_id": [1]}), pd.DataFrame([second])], axis=1))
        assert str(one.embedding_values["embedding"].iloc[0]) == str(two.embedding_values["embedding"].iloc[0])
        assert one.checksum != two.checksum

    def test_reads_follow_changes_to_the_stored_frame(self):
        dataset = PandasEmbeddingsDataset(frame())
        before = dataset.checksum
        dataset.embedding_values["embedding"].iloc[1][2] = -1.0  # a vector changed in place
        in_place = dataset.checksum
        assert in_place != before
        assert in_place == expected_checksum([3, 1, 2], [[0.5, 1.0, 7], [1.5, 0.0, -1.0], [-2.0, 4.25, 9]])

        dataset.embedding_values.at[0, "embedding"] = np.array([0.0, 0.0, 0.0])  # a vector replaced
        assert dataset.checksum == expected_checksum([3, 1, 2], [[0, 0, 0], [1.5, 0.0, -1.0], [-2.0, 4.25, 9]])

        dataset.data = dataset.data.iloc[::-1]  # reordered rows: same content
        assert dataset.checksum == expected_checksum([3, 1, 2], [[0, 0, 0], [1.5, 0.0, -1.0], [-2.0, 4.25, 9]])
        dataset.data = dataset.data.iloc[:2]
        assert dataset.number_of_items == 2
        assert dataset.checksum == expected_checksum([2, 1], [[-2.0, 4.25, 9], [1.5, 0.0, -1.0]])

    def test_vectors_of_other_lengths_still_hash(self):
        dataset = PandasEmbeddingsDataset(frame())
        dataset.embedding_values.at[0, "embedding"] = [1.0, 2.0]
        assert dataset.checksum.isdigit()

    def test_item_column_alone(self):
        dataset = PandasEmbeddingsDataset(frame()[["item_id"]])
        assert dataset.embedding_values_for(1).size == 0
        assert dataset.checksum == str(hash_pandas_df(frame()[["item_id"]]))


def test_embeddings_sample():
    source = load_sample("embeddings")
    dataset = PandasEmbeddingsDataset(source, name="sample")
    assert dataset.number_of_items == len(source) == 300
    components = [c for c in source.columns if c != "item_id"]
    assert dataset.embedding_values_for("i0002").tolist() == source.loc[1, components].tolist()
    assert dataset.checksum == expected_checksum(source["item_id"], source[components])
    matrix = np.stack(dataset.embedding_values["embedding"].to_list())
    assert matrix.shape == (300, 16)
