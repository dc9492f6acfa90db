#!/usr/bin/env bash
# The whole test suite against the installed package, with a throw-away PostgreSQL server for
# the store tests (when one cannot be started, those tests say why and skip).
set -uo pipefail
cd "$(dirname "$0")/.."
if url="$(bash tools/test_postgres.sh start)"; then
    export VEMO_OSTREL_TEST_PG_URL="$url"
    trap 'bash tools/test_postgres.sh stop "$VEMO_OSTREL_TEST_PG_URL" >/dev/null 2>&1' EXIT
else
    echo "PostgreSQL could not be started; its store tests will be skipped" >&2
fi
# Tests run in parallel worker processes (pytest-xdist), one per core up to four; a file's tests stay
# on one worker and all Spark tests share one (see tests/conftest.py). VEMO_OSTREL_TEST_WORKERS=0
# runs them in this process.
workers="${VEMO_OSTREL_TEST_WORKERS:-}"
if [ -z "$workers" ]; then
    cores="$(nproc 2>/dev/null || echo 1)"
    workers=$(( cores < 4 ? cores : 4 ))
fi
parallel=()
if [ "$workers" -gt 1 ] && env -u PYTHONPATH .venv/bin/python -c "import xdist" 2>/dev/null; then
    parallel=(-n "$workers" --dist loadgroup)
fi
env -u PYTHONPATH .venv/bin/pytest -q "${parallel[@]}" "$@"
