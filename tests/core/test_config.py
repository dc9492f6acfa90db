import inspect
import json
import re
from dataclasses import dataclass

import pytest

from vemo_ostrel.core import config as cfg
from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.config import (
    DataclassEnhancedJSONEncoder,
    PipelineDetails,
    clear_config,
    get_config,
    get_function_config,
    get_pipeline_details,
    load_config,
    use_config_for_missing_args,
    use_config_section_for_missing_args,
    vemo_config,
    vemo_pipeline_details,
)


@pytest.fixture(autouse=True)
def fresh_state():
    def wipe():
        cfg._current_config.clear()
        cfg._current_pipeline_and_run_ids.clear()
        cfg._current_scan_names.clear()
        cfg._current_overriden_config.clear()

    wipe()
    yield
    wipe()


@pytest.fixture
def write_json(tmp_path):
    counter = iter(range(1000))

    def write(value, encoding="utf-8"):
        path = tmp_path / f"config_{next(counter)}.json"
        path.write_bytes(json.dumps(value).encode(encoding))
        return path

    return write


BIAS = {
    "protected": "sex",
    "privileged": "M",
    "unprivileged": "F",
    "positive_outcome_label": 1,
    "negative_outcome_label": 0,
}


# ---------------------------------------------------------------- configuration stack


def test_readers_on_empty_state_return_none():
    assert get_config() is None
    assert get_function_config() is None
    assert get_pipeline_details() is None
    assert clear_config() is None


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "utf-32"])
def test_load_config_pushes_parsed_file(write_json, encoding):
    path = write_json({"dataset": {"x": 1}, "other": [1, None]}, encoding)
    first = load_config(path)
    second = load_config(str(path))
    assert first == second == {"dataset": {"x": 1}, "other": [1, None]}
    assert get_config() is second
    assert list(first) == ["dataset", "other"]
    assert cfg._current_config == [first, second]
    clear_config()
    assert get_config() is None


def test_load_config_accepts_any_json_value(write_json):
    assert load_config(write_json([1, 2])) == [1, 2]
    assert get_config() == [1, 2]


def test_load_config_failures_push_nothing(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        load_config(bad)
    with pytest.raises(FileNotFoundError):
        load_config(tmp_path / "missing.json")
    assert cfg._current_config == []


def test_vemo_config_block_scopes_configuration(write_json):
    outer = load_config(write_json({"a": 1}))
    with vemo_config(write_json({"b": 2})) as bound:
        assert bound is None
        assert get_config() == {"b": 2}
    assert get_config() is outer

    with pytest.raises(KeyError, match="boom"):
        with vemo_config(write_json({"c": 3})):
            raise KeyError("boom")
    assert get_config() is outer


def test_vemo_config_missing_file_leaves_stack(tmp_path, write_json):
    outer = load_config(write_json({"a": 1}))
    with pytest.raises(FileNotFoundError):
        with vemo_config(tmp_path / "nope.json"):
            pytest.fail("block must not run")
    assert cfg._current_config == [outer]


def test_vemo_config_exit_removes_last_entry_positionally(write_json):
    with vemo_config(write_json({"file": "A"})):
        load_config(write_json({"file": "B"}))
    assert get_config() == {"file": "A"}

    clear_config()
    with pytest.raises(IndexError):
        with vemo_config(write_json({"file": "C"})):
            clear_config()


def test_pipeline_details_blocks_nest():
    with vemo_pipeline_details("p") as outer:
        assert outer.name == "p"
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", outer.run_id)
        with vemo_pipeline_details("q", run_id="") as inner:
            assert inner == PipelineDetails("q", "")
            assert get_pipeline_details() is inner
        assert get_pipeline_details() is outer
    assert get_pipeline_details() is None

    with pytest.raises(RuntimeError):
        with vemo_pipeline_details("r", "id"):
            raise RuntimeError
    assert get_pipeline_details() is None


def test_pipeline_details_record():
    a, b = PipelineDetails("p", "1"), PipelineDetails(name="p", run_id="1")
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert repr(a) == "PipelineDetails(name='p', run_id='1')"
    with pytest.raises(AttributeError):
        a.run_id = "2"
    with pytest.raises(TypeError):
        PipelineDetails("p")


def test_encoder_writes_records_and_refuses_the_rest():
    assert json.dumps(PipelineDetails("p", "r"), cls=DataclassEnhancedJSONEncoder) == '{"name": "p", "run_id": "r"}'
    text = json.dumps({"bp": BiasParams("s", None, 0, 1, 0)}, cls=DataclassEnhancedJSONEncoder)
    assert text == (
        '{"bp": {"protected": "s", "privileged": null, "unprivileged": 0, '
        '"positive_outcome_label": 1, "negative_outcome_label": 0}}'
    )
    for bad in ({1}, PipelineDetails):
        with pytest.raises(TypeError):
            json.dumps(bad, cls=DataclassEnhancedJSONEncoder)


# ---------------------------------------------------------------- missing-argument decorators


def test_json_file_fills_missing_arguments_from_section(write_json):
    """The road a user takes: load a file, call with arguments left out."""
    seen = {}

    @use_config_for_missing_args
    def dataset(frame_name, split=0.2, bias_params=None, seed=None):
        seen["args"] = (frame_name, split, bias_params, seed)
        seen["running"] = get_function_config()
        return "built"

    load_config(
        write_json(
            {
                "dataset": {"split": 0.3, "bias_params": BIAS, "seed": None, "unused": 5},
                "scan_accuracy_metrics": {"split": 0.9},
            }
        )
    )
    assert dataset("frame") == "built"
    assert seen["args"] == ("frame", 0.3, BiasParams(**BIAS), None)
    assert isinstance(seen["args"][2], BiasParams)
    # The record is the effective arguments, readable while the call runs.
    assert seen["running"] == {"dataset": {"frame_name": "frame", "split": 0.3, "bias_params": BiasParams(**BIAS), "seed": None}}
    assert list(seen["running"]["dataset"]) == ["frame_name", "split", "bias_params", "seed"]
    assert get_function_config() is None
    assert cfg._current_overriden_config["dataset"]["split"] == 0.3

    # The caller's value beats the section; the section is not consulted then.
    dataset("frame", split=0.5, bias_params=None, seed=1)
    assert seen["args"] == ("frame", 0.5, None, 1)


def test_wrapper_keeps_identity_of_function():
    @use_config_section_for_missing_args("s")
    def f(a, b: int = 1):
        """doc"""

    assert f.__name__ == "f" and f.__doc__ == "doc"
    assert list(inspect.signature(f).parameters) == ["a", "b"]


SECTION_CASES = [
    # section s content, call args, call kwargs, expected (a, b), expected record
    ({"b": 2}, (5,), {}, (5, 2), {"a": 5, "b": 2}),
    ({"b": 2}, (5,), {"b": 3}, (5, 3), {"a": 5, "b": 3}),
    ({"b": None}, (5,), {}, (5, None), {"a": 5, "b": None}),
    ({"a": 7}, (), {}, (7, 1), {"a": 7, "b": 1}),
    (None, (5,), {}, (5, 1), {"a": 5, "b": 1}),
]


@pytest.mark.parametrize("section, args, kwargs, expected, record", SECTION_CASES)
def test_precedence_caller_section_default(write_json, section, args, kwargs, expected, record):
    calls = []

    @use_config_section_for_missing_args("s")
    def f(a, b=1):
        calls.append((a, b))

    if section is not None:
        load_config(write_json({"s": section}))
    f(*args, **kwargs)
    assert calls == [expected]
    assert cfg._current_overriden_config["s"] == record


def test_none_default_dropped_from_record_only_when_section_lacks_it(write_json):
    @use_config_section_for_missing_args("s")
    def g(a, c=None):
        return c

    assert g(1) is None
    assert cfg._current_overriden_config["s"] == {"a": 1, "c": None}
    load_config(write_json({"s": {"other": 1}}))
    assert g(1) is None
    assert cfg._current_overriden_config["s"] == {"a": 1}
    g(1, c=None)  # nothing missing: section not consulted, None kept
    assert cfg._current_overriden_config["s"] == {"a": 1, "c": None}


def test_missing_required_argument_fails_inside_call():
    @use_config_section_for_missing_args("s")
    def f(a, b=1):
        pass

    with pytest.raises(TypeError):
        f()
    assert cfg._current_scan_names == []
    assert cfg._current_overriden_config["s"] == {"b": 1}


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2, 3), {}, r"takes 2 positional arguments but 3 were given"),
        ((1,), {"a": 2}, r"got multiple values for argument 'a'"),
    ],
)
def test_caller_values_are_never_silently_dropped(args, kwargs, message):
    calls = []

    @use_config_section_for_missing_args("s")
    def f(a, b=1):
        calls.append((a, b))

    with pytest.raises(TypeError, match=message):
        f(*args, **kwargs)
    assert calls == [] and cfg._current_scan_names == [] and "s" not in cfg._current_overriden_config


def test_positional_values_pair_with_keyword_only_parameters_in_order():
    calls = []

    @use_config_section_for_missing_args("s")
    def f(a, *, b=None, c=None, **rest):
        calls.append((a, b, c, rest))

    f(1, 2, 3, d=4)
    assert calls == [(1, 2, 3, {"d": 4})]
    with pytest.raises(TypeError, match=r"takes 3 positional arguments but 4 were given"):
        f(1, 2, 3, 4)


@pytest.mark.parametrize(
    "bias, error",
    [
        ({k: v for k, v in BIAS.items() if k != "protected"}, TypeError),
        ({**BIAS, "extra": 1}, TypeError),
        ([1, 2], TypeError),
    ],
)
def test_bad_bias_params_section_fails_before_call(write_json, bias, error):
    calls = []

    @use_config_section_for_missing_args("s")
    def f(bias_params=None):
        calls.append(bias_params)

    f(bias_params=None)
    previous = cfg._current_overriden_config["s"]
    load_config(write_json({"s": {"bias_params": bias}}))
    with pytest.raises(error):
        f()
    assert calls == [None]
    assert cfg._current_scan_names == []
    assert cfg._current_overriden_config["s"] is previous


def test_plain_form_on_method_and_extras_expansion(write_json):
    class Snapshot:
        @use_config_for_missing_args
        def scan_x(self, t=1, **kwargs):
            return self, t, kwargs, list(cfg._current_scan_names)

        @classmethod
        @use_config_section_for_missing_args("scan_x")
        def execute(cls, t=1, **kwargs):
            return cls, t, kwargs

    load_config(write_json({"scan_x": {"extras": {"k": 5}}}))
    snap = Snapshot()
    obj, t, kwargs, names = snap.scan_x()
    assert obj is snap and t == 1 and kwargs == {"k": 5} and names == ["scan_x"]
    assert cfg._current_overriden_config["scan_x"] == {"t": 1, "extras": {"k": 5}}
    assert list(cfg._current_overriden_config["scan_x"]) == ["t", "extras"]

    assert snap.scan_x(k=7)[2] == {"k": 7}
    # The section form never expands extras.
    assert Snapshot.execute() == (Snapshot, 1, {})


def test_parameter_named_extras_receives_whole_object(write_json):
    @use_config_for_missing_args
    def scan_y(extras=None, **kwargs):
        return extras, kwargs

    load_config(write_json({"scan_y": {"extras": {"k": 5}}}))
    assert scan_y() == ({"k": 5}, {})


def test_unwritable_values_left_out_of_record_but_passed():
    frame = object()
    loop = []
    loop.append(loop)

    @use_config_section_for_missing_args("s")
    def f(data, nested, **kwargs):
        return data, nested, kwargs

    data, nested, kwargs = f(frame, loop, opaque=frame, n=1)
    assert data is frame and nested is loop and kwargs == {"opaque": frame, "n": 1}
    # A self-referencing value must not break the call either.
    assert cfg._current_overriden_config["s"] == {"extras": {"opaque": frame, "n": 1}}


def test_record_arguments_are_never_copied():
    """A record argument (a snapshot holding its datasets) is checked for the record without a copy."""

    class Uncopyable:
        def __deepcopy__(self, memo):
            raise AssertionError("copied")

    @dataclass
    class Holder:
        name: str
        data: object

    @use_config_section_for_missing_args("s")
    def f(snapshot, params):
        return snapshot

    holder = Holder("h", Uncopyable())
    assert f(holder, PipelineDetails("p", "r")) is holder
    assert cfg._current_overriden_config["s"] == {"params": PipelineDetails("p", "r")}


def test_nested_decorated_calls_report_innermost():
    seen = []

    @use_config_section_for_missing_args("B")
    def inner(y=2):
        seen.append(get_function_config())

    @use_config_section_for_missing_args("A")
    def outer(x=1, again=False):
        inner()
        seen.append(get_function_config())
        if again:
            outer(x=9)

    outer(again=True)
    assert seen[0] == {"B": {"y": 2}}
    assert seen[1] == {"A": {"x": 1, "again": True}}
    # The nested call under the same name left its record behind.
    assert cfg._current_overriden_config["A"] == {"x": 9, "again": False}
    assert cfg._current_scan_names == []


def test_function_error_pops_name_and_keeps_record():
    class Boom(Exception):
        pass

    @use_config_for_missing_args
    def dataset(x=3):
        raise Boom("kept")

    with pytest.raises(Boom, match="kept"):
        dataset()
    assert cfg._current_scan_names == []
    assert cfg._current_overriden_config["dataset"] == {"x": 3}


def test_configuration_values_reach_callee_as_copies(write_json):
    @use_config_for_missing_args
    def dataset(columns=None, bias_params=None, **kwargs):
        columns.append("mutated")
        kwargs["opts"]["mutated"] = True
        bias_params.protected = "mutated"
        return columns

    loaded = load_config(
        write_json({"dataset": {"columns": ["a"], "bias_params": BIAS, "extras": {"opts": {"x": 1}}}})
    )
    snapshot = json.loads(json.dumps(loaded))
    assert dataset() == ["a", "mutated"]
    assert dataset() == ["a", "mutated"]
    assert loaded == snapshot


def test_secrets_are_redacted_in_record_not_in_call(write_json):
    received = {}

    @use_config_for_missing_args
    def dataset(name, password=None, db_dsn=None, api_key=None, token_count=1, **kwargs):
        received.update(password=password, db_dsn=db_dsn, api_key=api_key, **kwargs)
        received["record"] = get_function_config()["dataset"]

    load_config(write_json({"dataset": {"db_dsn": "postgres://u:p@h/db", "extras": {"github_token": "ghp"}}}))
    dataset("n", password="hunter2", Secret="s")
    assert received["password"] == "hunter2"
    assert received["db_dsn"] == "postgres://u:p@h/db"
    assert received["github_token"] == "ghp" and received["Secret"] == "s"
    record = received["record"]
    assert record == {
        "name": "n",
        "password": "***",
        "db_dsn": "***",
        "token_count": 1,
        "extras": {"Secret": "***", "github_token": "***"},
    }
    # api_key stayed None and the section does not name it, so it is not recorded.
    assert "api_key" not in record
    assert "hunter2" not in json.dumps(cfg._current_overriden_config, default=str)
