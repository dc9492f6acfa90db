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
env -u PYTHONPATH .venv/bin/pytest -q "$@"
