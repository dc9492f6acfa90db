"""Benchmarks: each prints this project's time against a reference measured in the same run."""
