import pytest

from vemo_ostrel.core import config as cfg


@pytest.fixture(autouse=True)
def unhashed(request, monkeypatch):
    # Builders always hash what they build; most tests here look at everything but the
    # checksums. A module that sets HASHED keeps the real hashing.
    if getattr(request.module, "HASHED", False):
        return
    pytest.importorskip("pyspark")
    from vemo_ostrel.spark.datasets import simple_spark_dataset

    monkeypatch.setattr(simple_spark_dataset, "hash_df", lambda frame: 0)


@pytest.fixture(autouse=True)
def no_config():
    cfg._current_config.clear()
    cfg._current_overriden_config.clear()
    yield
    cfg._current_config.clear()
    cfg._current_overriden_config.clear()


class FrameFactoryRecorder:
    """Stands in for a frame factory: records its arguments, returns a builder of a known dataset."""

    def __init__(self):
        self.calls = []
        self.dataset = object()

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        dataset = self.dataset
        return type("Built", (), {"build": lambda self: dataset})()


@pytest.fixture
def record_frame_factories(monkeypatch):
    """Replace both frame factories of a builder class by one recorder."""

    def install(builder_class):
        recorder = FrameFactoryRecorder()
        monkeypatch.setattr(builder_class, "from_spark_dataframe", recorder)
        monkeypatch.setattr(builder_class, "from_split_spark_dataframes", recorder)
        return recorder

    return install
