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
status=$?
[ $# -eq 0 ] || exit "$status"
# NumPy picks its SIMD loops by CPU when it loads, and some float results differ in the last bit between
# them. The kernel and differential tests run once more with the widest loops this CPU has turned off
# (the second run takes the baseline loops where the first took AVX-512 or AVX2), so that an assertion
# that holds on one kind of CPU only fails on every machine. NumPy ignores names it does not know; we name only those it found.
wide="$(env -u PYTHONPATH .venv/bin/python -c '
from numpy.core._multiarray_umath import __cpu_features__ as found
print(" ".join(name for name in "AVX512F AVX512CD AVX512_SKX AVX2 FMA3".split() if found.get(name)))
')"
if [ -n "$wide" ]; then
    echo "The kernel and differential tests again, with NumPy's $wide loops off:"
    NPY_DISABLE_CPU_FEATURES="$wide" env -u PYTHONPATH .venv/bin/pytest -q "${parallel[@]}" \
        tests/native tests/core/algorithms tests/core/measures tests/core/test_calculation_handlers.py \
        tests/core/pipelines/test_infer_protected_pipeline.py || status=$?
fi
exit "$status"
