#!/usr/bin/env bash
# Rebuilds and reinstalls the package into .venv; one build at a time (the build folder is shared).
set -euo pipefail
cd "$(dirname "$0")/.."
exec 9>/tmp/vemo_ostrel_build.lock
flock 9
env -u PYTHONPATH .venv/bin/python -m pip install -q --no-build-isolation --no-deps . 2>&1 | grep -v "^WARNING: Location" || true
