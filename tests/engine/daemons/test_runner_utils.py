"""Whole-file batch runs on stand-ins: how many tests run, what a failing test costs, and which
results get a root-cause walk, in which order."""

import logging
import types

import pytest

from vemo_ostrel.engine.daemons import runner_utils, utils
from vemo_ostrel.engine.entities.rca_config import rca_config
from vemo_ostrel.engine.implementations import rca


class _State:
    def __init__(self, name, line_no):
        self.names, self.line_no = {name}, line_no


_state = _State


class Repository:
    def __init__(self, tests):
        self.tests = tests

    def recommend(self, state):
        return [types.SimpleNamespace(name=f"{state.line_no}:{i}") for i in range(self.tests.get(state.line_no, 0))]


class Runner:
    def __init__(self, failing=()):
        self.ran, self.failing = [], failing

    def run(self, test):
        self.ran.append(test.name)
        if test.name in self.failing:
            raise RuntimeError(test.name)
        return test.name


@pytest.mark.parametrize(
    "tests, max_tests, failing, expected",
    [
        ({1: 20, 2: 0}, 15, (), {1: [f"1:{i}" for i in range(15)]}),
        ({1: 3, 2: 2}, 0, (), {}),
        ({1: 2, 2: 2}, 15, ("1:0", "1:1", "2:0"), {2: ["2:1"]}),
    ],
)
def test_run_tests_keeps_results_by_state(tests, max_tests, failing, expected, caplog):
    states = [_state("a", 1), _state("b", 2)]
    scan = types.SimpleNamespace(debug_candidate_test_states=states)
    runner = Runner(failing)
    with caplog.at_level(logging.DEBUG, logger=runner_utils.__name__):
        got = runner_utils.run_tests(scan, Repository(tests), runner, rca_repo=object(), max_tests=max_tests)
    assert {state.line_no: results for state, results in got.items()} == expected
    assert [r.getMessage() for r in caplog.records] == [
        f"Unhandled exception while running {name} on variable with names {{'{'ab'[int(name[0]) - 1]}'}}"
        for name in failing
    ]
    # the older flat batch stops at the first failure
    scan.candidate_test_states = states
    if failing:
        with pytest.raises(RuntimeError):
            utils.run_tests(scan, Repository(tests), Runner(failing), rca_repo=object(), max_tests=max_tests)
    else:
        flat = utils.run_tests(scan, Repository(tests), Runner(), rca_repo=object(), max_tests=max_tests)
        assert flat == [r for results in expected.values() for r in results]


def _result(name, issues, config="cfg", test="test"):
    return types.SimpleNamespace(name=name, rca_config=config, test=test, number_of_issues=lambda: issues)


def test_rca_runs_for_the_last_qualifying_result_of_each_state_ordered_by_line(monkeypatch):
    walked = []
    monkeypatch.setattr(rca_config.VemoTestContext, "from_test", staticmethod(lambda test_config, scan_results: test_config))
    monkeypatch.setattr(rca.VemoLineageRCARunner, "run",
                        staticmethod(lambda rca_config, test_context, code_scanner_result: walked.append(test_context)
                                     or "analysis:" + test_context))  # fmt: skip
    s30, s12a, s12b, skipped = _state("a", 30), _state("b", 12), _state("c", 12), _state("d", 1)
    results = {
        s30: [_result("x", 1, test="t30")],
        s12a: [_result("y", 2, test="first"), _result("z", 1, test="second")],
        s12b: [_result("w", 3, test="t12b")],
        skipped: [_result("no config", 1, config=None), _result("no issues", 0), _result("no test", 1, test=None)],
    }
    got = runner_utils.run_rca_on_test_results(results, scan_results=None)
    assert list(got) == [s12a, s12b, s30]
    assert got[s12a][0].name == "z" and got[s12a][1] == "analysis:second"
    assert walked == ["t30", "first", "second", "t12b"]
    assert runner_utils.run_rca_on_test_results({}, scan_results=None) == {}
