import json
import os
from pathlib import Path

import pytest
from pydantic import ValidationError

from vemo_ostrel.engine.rca import RCAConfigTestPool
from vemo_ostrel.engine.test_pool.config_test_pool import ConfigTestPool


def _config(name, version="1.0.0", test="scan_missing_data", threshold=0.5):
    return {
        "test_name": name,
        "test_version": version,
        "rca_config": {
            "tests": {
                "nodes": {"A": [test]},
                "config": {"A": {test: {"threshold": threshold}}},
                "config_overrides": {"A": {test: {"threshold": "threshold"}}},
            },
            "rca": {"graph": [["A", "A", {"condition": "failure", "switch_to_parent_context": True}]],
                    "default_entrypoint": "A"},
        },
    }


def _write(folder, name, configs):
    path = folder / name
    path.write_text(json.dumps(configs, ensure_ascii=False), encoding="utf-8")
    return path


def test_default_pool_resolves_every_graph_against_the_shipped_test_pool():
    pool = RCAConfigTestPool()
    assert len(pool) > 0
    aliases = {test.alias for test in ConfigTestPool().list_all_configs}
    for cfg in pool.cfgs:
        config = cfg.rca_config
        graph_nodes = {node for edge in config.rca.graph for node in edge[:2]} - {"T"}
        assert graph_nodes <= set(config.tests.nodes), cfg.test_name
        assert cfg.test_name in aliases, cfg.test_name
        for label, names in config.tests.nodes.items():
            missing = set(names) - aliases
            assert not missing, (cfg.test_name, label, missing)
            assert set(config.tests.config.get(label, {})) <= set(names), (cfg.test_name, label)


def test_lookup_membership_and_size_follow_the_last_configuration_of_a_name(tmp_path):
    _write(tmp_path, "a.json", [_config("t1", threshold=0.1), _config("t2"), _config("t1", "2.0.0", threshold=0.2)])
    _write(tmp_path, "empty.json", [])
    pool = RCAConfigTestPool(tmp_path)
    assert len(pool.cfgs) == 3 and len(pool) == 2
    assert pool["t1"] is pool.cfgs[2]
    assert str(pool["t1"].test_version) == "2.0.0"
    assert "t2" in pool and "nope" not in pool
    with pytest.raises(KeyError, match="nope"):
        pool["nope"]


def test_later_file_in_listing_order_wins(tmp_path):
    _write(tmp_path, "one.json", [_config("t", threshold=1)])
    _write(tmp_path, "two.json", [_config("t", threshold=2)])
    last = [name for name in os.listdir(tmp_path) if name.endswith(".json")][-1]
    expected = 1 if last == "one.json" else 2
    assert RCAConfigTestPool(tmp_path)["t"].rca_config.tests.config["A"]["scan_missing_data"]["threshold"] == expected


@pytest.mark.parametrize("entries", [
    {},
    {"notes.txt": "not json at all", "UPPER.JSON": "[oops"},
    {"sub": None},
])
def test_folders_without_json_entries_give_an_empty_pool(tmp_path, entries):
    for name, content in entries.items():
        if content is None:
            (tmp_path / name).mkdir()
            _write(tmp_path / name, "nested.json", [_config("nested")])
        else:
            (tmp_path / name).write_text(content)
    pool = RCAConfigTestPool(tmp_path)
    assert len(pool) == 0 and "nested" not in pool


def test_hidden_json_file_is_read(tmp_path):
    _write(tmp_path, ".hidden.json", [_config("hidden")])
    assert "hidden" in RCAConfigTestPool(tmp_path)


@pytest.mark.parametrize("make_path", [
    lambda tmp: tmp / "missing",
    lambda tmp: _write(tmp, "single.json", [_config("t")]),
])
def test_missing_folder_or_file_path_gives_empty_pool(tmp_path, make_path):
    assert len(RCAConfigTestPool(make_path(tmp_path))) == 0


def test_json_text_builds_a_pool_and_a_folder_name_text_is_json(tmp_path):
    pool = RCAConfigTestPool(json.dumps([_config("a"), _config("b")]))
    assert len(pool) == 2
    with pytest.raises(ValidationError):
        RCAConfigTestPool(str(tmp_path))


@pytest.mark.parametrize("bad", [
    "{not json",
    json.dumps({"test_name": "x"}),
    json.dumps([_config("v", version="not-a-version")]),
    json.dumps([{**_config("g"), "rca_config": {**_config("g")["rca_config"], "rca": {"graph": [], "default_entrypoint": "A"}}}]),
])
def test_invalid_file_fails_the_whole_construction(tmp_path, bad):
    _write(tmp_path, "good.json", [_config("good")])
    (tmp_path / "bad.json").write_text(bad, encoding="utf-8")
    with pytest.raises(ValidationError):
        RCAConfigTestPool(tmp_path)


def test_json_named_folder_is_an_input_output_error(tmp_path):
    (tmp_path / "dir.json").mkdir()
    with pytest.raises(IsADirectoryError):
        RCAConfigTestPool(tmp_path)


def test_files_are_read_as_utf8_whatever_the_platform_default(tmp_path, monkeypatch):
    import builtins

    from vemo_ostrel.engine.rca import rca_config_pool

    def latin1_default_open(file, mode="r", *args, encoding=None, **kwargs):
        return builtins.open(file, mode, *args, encoding=encoding or "latin-1", **kwargs)

    monkeypatch.setattr(rca_config_pool, "open", latin1_default_open, raising=False)
    _write(tmp_path, "u.json", [_config("naïve_test_µ")])
    assert "naïve_test_µ" in RCAConfigTestPool(Path(tmp_path))


def test_changes_to_a_looked_up_configuration_stay_in_the_pool(tmp_path):
    _write(tmp_path, "a.json", [_config("t", threshold=0.5)])
    pool = RCAConfigTestPool(tmp_path)
    pool["t"].rca_config.apply_test_overrides({"threshold": 0.75})
    assert pool["t"].rca_config.tests.config["A"]["scan_missing_data"]["threshold"] == 0.75
