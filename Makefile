# A local .venv with the pinned dependencies and the C++ build. The demo needs only the package itself
# (`install`); the tests need the full set-up (`setup`): the test tools, the extras and Spark's Java runtime.
PYTHON ?= python3
VENV := .venv
BIN := $(VENV)/bin
# optional extras that the test suite exercises; each is added when something first uses it
EXTRAS ?= test
# extras installed afterwards under constraints frozen from the pins, so they never move one
PINNED_EXTRAS ?= expectations polars spark llm rules

.PHONY: build-tools install setup demo test bench clean

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)
	$(BIN)/python -m pip install -q --upgrade pip

build-tools: $(BIN)/python
	bash tools/install_system_deps.sh libxxhash-dev
	$(BIN)/python -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.0" ninja cmake

# the package with its C++ core and its own dependencies: everything examples/quickstart.py imports
install: build-tools
	env -u PYTHONPATH $(BIN)/python -m pip install -q --no-build-isolation .

setup: build-tools
	bash tools/install_system_deps.sh --optional openjdk-17-jre-headless
	env -u PYTHONPATH $(BIN)/python -m pip install -q --no-build-isolation ".[$(EXTRAS)]"
	env -u PYTHONPATH $(BIN)/python tools/install_extras.py $(PINNED_EXTRAS)

demo: install
	cd examples && env -u PYTHONPATH ../$(BIN)/python quickstart.py

test: setup
	bash tools/install_system_deps.sh --optional postgresql graphviz chromium
	bash tools/run_tests.sh

# The drift benchmark also times a third-party drift report; it lives in an environment of its own so
# that it never moves the pins (when it cannot be installed, the benchmark says so and goes on).
DRIFT_REPORT_VENV := .venv-drift-report

# Pinned with the pandas and NumPy lines it imports with: left free, pip picks a pandas it cannot import.
# The stamp names the pins, so an environment made under other ones is made again.
DRIFT_REPORT_PINS := "evidently>=0.4,<0.8" "pandas==2.2.*" "numpy<2"
DRIFT_REPORT_STAMP := $(DRIFT_REPORT_VENV)/pinned-evidently-0.4-0.7-pandas-2.2-numpy-1

$(DRIFT_REPORT_STAMP):
	rm -rf $(DRIFT_REPORT_VENV)
	$(PYTHON) -m venv $(DRIFT_REPORT_VENV)
	$(DRIFT_REPORT_VENV)/bin/python -m pip install -q $(DRIFT_REPORT_PINS) && touch $@ || rm -rf $(DRIFT_REPORT_VENV)

bench: setup $(DRIFT_REPORT_STAMP)
	env -u PYTHONPATH $(BIN)/python -m benchmarks.row_hash
	env -u PYTHONPATH $(BIN)/python -m benchmarks.build
	env -u PYTHONPATH $(BIN)/python -m benchmarks.drift_scan
	env -u PYTHONPATH $(BIN)/python -m benchmarks.quality_scans
	env -u PYTHONPATH $(BIN)/python -m benchmarks.trees
	env -u PYTHONPATH $(BIN)/python -m benchmarks.bias_pipelines
	env -u PYTHONPATH $(BIN)/python -m benchmarks.scan_store
	env -u PYTHONPATH $(BIN)/python -m benchmarks.steps
	env -u PYTHONPATH $(BIN)/python -m benchmarks.pipelines
	env -u PYTHONPATH $(BIN)/python -m benchmarks.issue_trees
	env -u PYTHONPATH $(BIN)/python -m benchmarks.bias_trees
	env -u PYTHONPATH $(BIN)/python -m benchmarks.eda_tree
	env -u PYTHONPATH $(BIN)/python -m benchmarks.spark
	env -u PYTHONPATH $(BIN)/python -m benchmarks.tracer
	env -u PYTHONPATH $(BIN)/python -m benchmarks.rules
	env -u PYTHONPATH $(BIN)/python -m benchmarks.builtin_tests
	env -u PYTHONPATH $(BIN)/python -m benchmarks.rca_pipelines
	env -u PYTHONPATH $(BIN)/python -m benchmarks.first_scan

clean:
	rm -rf build $(VENV)
