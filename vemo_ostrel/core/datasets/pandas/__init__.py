"""Pandas datasets: the concrete simple, bias, recommender, embeddings and
time-series datasets built on ``base_pandas_dataset``."""
