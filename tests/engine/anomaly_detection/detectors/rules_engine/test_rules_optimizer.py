import logging

import joblib
import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.anomaly_detection.detectors.rules_engine import rules_optimizer
from vemo_ostrel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import RulesEngineParamOptimizer

FEATURES = ["lam", "mu", "k", "c_r", "c_a", "max_iters", "num_samples", "num_features"]
DEFAULT_BOUNDS = {"lam": (25, 75), "mu": (15, 45), "k": (5, 15), "c_r": (0.425, 1.275),
                  "c_a": (0.6, 1.7999999999999998), "max_iters": (1, 20)}
TIME_FILE, EXPECTATIONS_FILE = "random_forest_execution_time_model.pkl", "random_forest_num_expectations_model.pkl"


def experiment_table(rows=40, seed=0):
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({
        "run": np.arange(rows),
        "lam": rng.integers(30, 61, rows), "mu": rng.integers(15, 46, rows), "k": rng.integers(5, 16, rows),
        "c_r": rng.uniform(0.4, 1.3, rows), "c_a": rng.uniform(0.6, 1.8, rows), "max_iters": rng.integers(1, 21, rows),
        "num_samples": rng.integers(100, 5000, rows), "num_features": rng.integers(3, 30, rows),
    })
    table["execution_time"] = table["max_iters"] * table["lam"] * table["num_samples"] / 1e4
    table["num_expectations"] = table["k"] + table["num_features"] // 3
    return table


@pytest.fixture
def home(tmp_path, monkeypatch):
    """Per-user folders and the working directory in a temporary place."""
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    work = tmp_path / "project"
    work.mkdir()
    monkeypatch.chdir(work)
    return tmp_path


@pytest.fixture(scope="module")
def fitted(tmp_path_factory):
    path = tmp_path_factory.mktemp("runs") / "runs.csv"
    experiment_table().to_csv(path, index=False)
    optimizer = RulesEngineParamOptimizer(data_path=str(path), columns_to_drop_time=["k", "not_a_column"],
                                          model_output_dir=str(tmp_path_factory.mktemp("models")))
    optimizer.fit_all_models()
    return optimizer


def test_default_construction_reads_no_model_and_uses_a_temporary_folder(home, caplog):
    caplog.set_level(logging.INFO, logger=rules_optimizer.__name__)
    optimizer = RulesEngineParamOptimizer()
    assert optimizer.model_output_dir == optimizer.temp_model_dir.name
    assert optimizer.data.empty and optimizer.rf_time_model is None and optimizer.rf_expectations_model is None
    assert optimizer.param_bounds == DEFAULT_BOUNDS and optimizer.param_bounds is not rules_optimizer._DEFAULT_BOUNDS
    assert optimizer.param_bounds["c_a"][1] != 1.8
    assert [r.getMessage() for r in caplog.records] == [
        "[WARN] Provided data_path='experiment_results_ES_MpL.csv' not found. Starting with empty data."
    ]
    with pytest.raises(RuntimeError, match=r"Call fit_all_models or load_models first\.$"):
        optimizer.recommend_parameters(pd.DataFrame())


def test_model_files_in_the_working_directory_are_never_read(home, fitted):
    planted = home / "project" / "models_output"
    planted.mkdir()
    joblib.dump(fitted.rf_time_model, planted / TIME_FILE)
    joblib.dump(fitted.rf_expectations_model, planted / EXPECTATIONS_FILE)
    optimizer = RulesEngineParamOptimizer()
    assert optimizer.model_output_dir != str(planted)
    with pytest.raises(RuntimeError):
        optimizer.recommend_parameters(pd.DataFrame({"x": [1.0]}))


def test_per_user_models_are_read_only_when_a_recommendation_is_asked_for(home, fitted, caplog):
    folder = home / "data" / "vemo_ostrel" / "models_output"
    folder.mkdir(parents=True)
    (folder / TIME_FILE).write_bytes(b"not a pickle")
    joblib.dump(fitted.rf_expectations_model, folder / EXPECTATIONS_FILE)
    caplog.set_level(logging.INFO, logger=rules_optimizer.__name__)
    optimizer = RulesEngineParamOptimizer(data_path="")
    assert optimizer.model_output_dir == str(folder)
    assert optimizer.rf_time_model is None and optimizer.rf_expectations_model is None
    assert caplog.records == []
    with pytest.raises(RuntimeError):
        optimizer.recommend_parameters(pd.DataFrame({"x": [1.0]}))
    assert optimizer.rf_expectations_model is not None and optimizer.rf_time_model is None
    assert any(r.getMessage().startswith("[ERROR] Failed to load time model from ") for r in caplog.records)
    joblib.dump(fitted.rf_time_model, folder / TIME_FILE)
    assert optimizer.recommend_parameters(pd.DataFrame({"x": [1.0] * 10}), 20, 100)["frac_rows"] > 0


def test_fitting_scores_both_regressors_on_their_features(fitted, caplog):
    assert list(fitted.data.columns) == FEATURES[:6] + FEATURES[6:] + ["execution_time", "num_expectations"]
    assert list(fitted.rf_time_model.feature_names_in_) == [f for f in FEATURES if f != "k"]
    assert list(fitted.rf_expectations_model.feature_names_in_) == FEATURES
    results = fitted.time_model_results
    assert list(results) == ["cv_r2_mean", "cv_r2_std", "oob_r2", "feature_importances"]
    importances = results["feature_importances"]
    assert list(importances.columns) == ["Feature", "Importance"]
    assert importances["Importance"].is_monotonic_decreasing and len(importances) == 7
    model = fitted.rf_time_model
    caplog.set_level(logging.INFO, logger=rules_optimizer.__name__)
    fitted.fit_time_model()
    assert fitted.rf_time_model is model and fitted.time_model_results is results
    assert caplog.records[-1].getMessage() == "[INFO] Time regressor already fitted; skipping re-training."


def test_cross_validation_spread_is_the_population_deviation(monkeypatch, tmp_path):
    experiment_table().to_csv(tmp_path / "runs.csv", index=False)
    monkeypatch.setattr(rules_optimizer, "cross_val_score", lambda *a, **k: np.array([0.1, 0.2, 0.3, 0.4, 0.5]))
    optimizer = RulesEngineParamOptimizer(str(tmp_path / "runs.csv"), model_output_dir=str(tmp_path))
    optimizer.fit_time_model(overwrite=True)
    assert round(optimizer.time_model_results["cv_r2_std"], 4) == 0.1414


@pytest.mark.parametrize(
    "content, message",
    [
        ("lam,mu,execution_time\n", "time"),
        ("a,b\n1,2\n3,4\n", "time"),
    ],
    ids=["header only", "no relevant column"],
)
def test_tables_without_runs_cannot_train(tmp_path, content, message):
    (tmp_path / "runs.csv").write_text(content)
    optimizer = RulesEngineParamOptimizer(str(tmp_path / "runs.csv"), model_output_dir=str(tmp_path))
    with pytest.raises(ValueError, match=rf"^\[ERROR\] No historical data to train {message} regressor\.$"):
        optimizer.fit_all_models()


def test_save_and_load(tmp_path, fitted, caplog):
    empty = RulesEngineParamOptimizer(data_path="", model_output_dir=str(tmp_path))
    caplog.set_level(logging.INFO, logger=rules_optimizer.__name__)
    empty.save_models()
    assert [r.levelname for r in caplog.records] == ["WARNING", "WARNING"] and list(tmp_path.iterdir()) == []
    joblib.dump(fitted.rf_time_model, tmp_path / TIME_FILE)
    with pytest.raises(FileNotFoundError, match=r"^\[ERROR\] Could not find model PKLs\.$"):
        empty.load_models()
    assert empty.rf_time_model is None
    empty.rf_time_model, empty.rf_expectations_model = fitted.rf_time_model, fitted.rf_expectations_model
    empty.save_models()
    loaded = RulesEngineParamOptimizer(data_path="", model_output_dir=str(tmp_path))
    loaded.load_models()
    assert list(loaded.rf_time_model.feature_names_in_) == list(fitted.rf_time_model.feature_names_in_)


def test_bounds_from_the_table(tmp_path):
    table = experiment_table().drop(columns=["c_a"])
    table.loc[:, "lam"] = np.linspace(30, 60, len(table)).astype(int)
    table.to_csv(tmp_path / "runs.csv", index=False)
    optimizer = RulesEngineParamOptimizer(str(tmp_path / "runs.csv"), model_output_dir=str(tmp_path))
    optimizer.derive_param_bounds_from_csv()
    assert list(optimizer.param_bounds) == ["lam", "mu", "k", "c_r", "max_iters"]
    assert optimizer.param_bounds["lam"] == (30, 60)


def test_grids_use_their_own_generator(fitted):
    frame = pd.DataFrame(np.zeros((1000, 8)))
    np.random.seed(123)
    before = np.random.get_state()[1].copy()
    grid = fitted._build_param_grid(frame, [1.0, 0.5], [1.0], 50)
    assert (np.random.get_state()[1] == before).all()
    assert list(grid.columns) == FEATURES and len(grid) == 100 and list(grid.index) == list(range(100))
    assert grid["lam"].dtype == np.int64 and grid["k"].dtype == np.float64
    assert grid["lam"].between(25, 75).all() and grid["c_a"].between(0.6, 1.8).all()
    assert not grid.iloc[:50, :6].reset_index(drop=True).equals(grid.iloc[50:, :6].reset_index(drop=True))
    assert grid["num_samples"].tolist() == [1000.0] * 50 + [500.0] * 50
    first = fitted._build_param_grid_for_pair(frame, 1.0, 1.0, 20)
    last = fitted._build_param_grid_for_pair(frame, 0.1, 0.1, 20)
    pd.testing.assert_frame_equal(first.iloc[:, :6], last.iloc[:, :6])
    pd.testing.assert_frame_equal(fitted._build_param_grid(frame, [1.0], [1.0], 20), first)


class _Predicts:
    """A regressor stand-in whose prediction is a function of the candidate's columns."""

    feature_names_in_ = np.array(FEATURES, dtype=object)

    def __init__(self, fn):
        self.fn = fn

    def predict(self, inputs):
        return np.asarray(self.fn(inputs), dtype=float)


def stubbed(time_fn, threshold, tmp_path):
    optimizer = RulesEngineParamOptimizer(data_path="", time_threshold=threshold, model_output_dir=str(tmp_path))
    optimizer.rf_time_model = _Predicts(time_fn)
    optimizer.rf_expectations_model = _Predicts(lambda x: x["k"] * 2)
    return optimizer


def test_phase_a_accepts_below_the_callers_threshold(tmp_path):
    frame = pd.DataFrame(np.zeros((1000, 8)))
    # every candidate predicts 25 or more: only the caller's threshold of 300 accepts one
    optimizer = stubbed(lambda x: x["lam"].astype(float), 300.0, tmp_path)
    chosen = optimizer.recommend_parameters(frame, n_candidates_phaseA=50)
    assert list(chosen) == FEATURES + ["_predicted_time", "_predicted_expectations", "frac_rows", "frac_columns"]
    assert isinstance(chosen["lam"], int) and isinstance(chosen["mu"], int) and isinstance(chosen["max_iters"], float)
    assert (chosen["num_samples"], chosen["num_features"], chosen["frac_rows"], chosen["frac_columns"]) == (1000.0, 8.0, 1.0, 1.0)
    grid = optimizer._build_param_grid(frame, [1.0], [1.0], 50)
    assert chosen["lam"] == grid["lam"].min() and chosen["_predicted_time"] == grid["lam"].min()
    assert chosen["_predicted_expectations"] == pytest.approx(chosen["k"] * 2)


def test_phase_b_finds_the_fraction_pair_and_prefers_earlier_rows(tmp_path, caplog):
    frame = pd.DataFrame(np.zeros((1000, 8)))
    optimizer = stubbed(lambda x: (x["num_samples"] - 300).abs() / 100 + (x["num_features"] - 4).abs(), 1.0, tmp_path)
    caplog.set_level(logging.INFO, logger=rules_optimizer.__name__)
    chosen = optimizer.recommend_parameters(frame, n_candidates_phaseA=10, total_candidates_phaseB=50)
    assert (chosen["num_samples"], chosen["num_features"], chosen["frac_rows"], chosen["frac_columns"]) == (300.0, 4.0, 0.3, 0.5)
    assert chosen["lam"] == optimizer._build_param_grid_for_pair(frame, 0.3, 0.5, 1)["lam"][0]
    messages = [r.getMessage() for r in caplog.records]
    assert "[PHASE B] => Generating up to 50 combos total (1 combos per fraction pair)." in messages
    assert "[PHASE B] => built param grid with shape=(100, 8) for fraction-based approach." in messages


@pytest.mark.parametrize("predicted, accepted", [(3.0, False), (2.999, True)])
def test_the_bound_is_strict(tmp_path, caplog, predicted, accepted):
    optimizer = stubbed(lambda x: np.full(len(x), predicted), 3.0, tmp_path)
    caplog.set_level(logging.INFO, logger=rules_optimizer.__name__)
    chosen = optimizer.recommend_parameters(pd.DataFrame(np.zeros((10, 2))), 5, 100)
    assert bool(chosen) is accepted
    if not accepted:
        assert caplog.records[-1].getMessage() == "[PHASE B] => no combos <3.0 => returning empty."


@pytest.mark.parametrize("frame", [pd.DataFrame(index=range(3)), pd.DataFrame({"x": []})])
def test_empty_frames_are_refused(tmp_path, frame):
    with pytest.raises(ValueError, match="Provided data is empty"):
        stubbed(lambda x: x["lam"], 300.0, tmp_path).recommend_parameters(frame)


def test_missing_bounds_give_the_regressor_zeros(tmp_path):
    optimizer = stubbed(lambda x: x["c_a"] + 1.0, 300.0, tmp_path)
    del optimizer.param_bounds["c_a"]
    chosen = optimizer.recommend_parameters(pd.DataFrame(np.zeros((5, 2))), 5)
    assert "c_a" not in chosen and chosen["_predicted_time"] == 1.0
