"""polars and the agent libraries register their captured types by name: the scanner builds without
importing them, and a script that imports them gets the same states as when they were loaded first."""
import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("polars")
pytest.importorskip("pydantic_ai")

SCRIPT = '''
import polars as pl
from pydantic_ai import Agent
from pydantic_ai.models.test import TestModel

frame = pl.DataFrame({"a": [1, 2, 3]})
lazy = frame.lazy()


def double(f):
    return f.with_columns(b=pl.col("a") * 2)


doubled = double(frame)
agent = Agent(TestModel())
'''

PROBE = r'''
import json, sys
if sys.argv[1] == "loaded first":
    import polars, pydantic_ai
from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
from vemo_ostrel.engine.implementations.scanner.helpers import astroid_utils

OPTIONAL = ("polars", "pyspark", "pydantic_ai", "langgraph")
scanner = DebuggerCodeScanner()
loaded = sorted(name for name in OPTIONAL if name in sys.modules)
defaults = [sorted(astroid_utils.compute_default_qnames()[0]), astroid_utils.default_qnames_version()]
result = scanner.scan_code(sys.argv[2])
states = sorted(
    # a function's stack entry ends in a hash of its frame, which differs from one process to the next
    [type(s).__name__, s.line_no, sorted(s.names), [entry.split(",")[0] for entry in s.func_stack]]
    for s in result.values
)
after = [sorted(astroid_utils.compute_default_qnames()[0]), astroid_utils.default_qnames_version()]
print(json.dumps({"loaded": loaded, "states": states, "defaults": defaults, "after": after}))
'''


def _scan(tmp_path, how):
    home = tmp_path / how.replace(" ", "-")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(XDG_DATA_HOME=str(home / "data"), XDG_CONFIG_HOME=str(home / "config"))
    done = subprocess.run([sys.executable, "-c", PROBE, how, SCRIPT], capture_output=True, text=True,
                          cwd=str(tmp_path), env=env, timeout=300)  # fmt: skip
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def test_the_scanner_builds_without_the_optional_libraries_and_captures_them_once_imported(tmp_path):
    lazy, loaded_first = _scan(tmp_path, "lazy"), _scan(tmp_path, "loaded first")
    assert lazy["loaded"] == [] and loaded_first["loaded"] == ["polars", "pydantic_ai"]
    assert lazy["states"] == loaded_first["states"]
    kinds = {kind for kind, *_ in lazy["states"]}
    assert {"PolarsDataFrameState", "PolarsLazyDataFrameState", "PydanticAgentState"} <= kinds
    # the default capture names and their stamp do not depend on what was imported
    assert lazy["defaults"] == lazy["after"] == loaded_first["defaults"]
    assert "polars.dataframe.frame.DataFrame" in lazy["defaults"][0]
