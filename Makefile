# Set-up is shared by demo and test: a local .venv, the pinned dependencies, the C++ build.
PYTHON ?= python3
VENV := .venv
BIN := $(VENV)/bin
# optional extras that the test suite exercises; each is added when something first uses it
EXTRAS ?= test

.PHONY: setup demo test bench clean

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)
	$(BIN)/python -m pip install -q --upgrade pip

setup: $(BIN)/python
	bash tools/install_system_deps.sh
	$(BIN)/python -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.0" ninja cmake
	env -u PYTHONPATH $(BIN)/python -m pip install -q --no-build-isolation ".[$(EXTRAS)]"

demo: setup
	cd examples && env -u PYTHONPATH ../$(BIN)/python quickstart.py

test: setup
	bash tools/install_system_deps.sh --optional postgresql
	bash tools/run_tests.sh

bench: setup
	env -u PYTHONPATH $(BIN)/python -m benchmarks.row_hash
	env -u PYTHONPATH $(BIN)/python -m benchmarks.build

clean:
	rm -rf build $(VENV)
