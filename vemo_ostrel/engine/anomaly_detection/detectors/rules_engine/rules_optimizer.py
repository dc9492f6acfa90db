"""Predicts from a table of past mining runs how long a run takes and how many expectations it
yields, and proposes mining parameters (and row and column sampling fractions) for a data frame.

Model files are pickles: they are read only when a recommendation or an explicit load asks for
them, and a relative model folder lies in the per-user data folder, never in the working directory
of the process (which may be a scanned project's).
"""

import logging
import os
import tempfile
from pathlib import Path
from typing import Dict, List, Optional

import joblib
import numpy as np
import pandas as pd
import platformdirs
from sklearn.ensemble import RandomForestRegressor
from sklearn.model_selection import cross_val_score

logger = logging.getLogger(__name__)

_APP_NAME, _APP_AUTHOR = "vemo_ostrel", "vemo"
_PARAMETERS = ["lam", "mu", "k", "c_r", "c_a", "max_iters"]
_FEATURES = _PARAMETERS + ["num_samples", "num_features"]
_TARGETS = ["execution_time", "num_expectations"]
_RELEVANT = _FEATURES + _TARGETS
_DEFAULT_BOUNDS = {
    "lam": (25, 75),
    "mu": (15, 45),
    "k": (5, 15),
    "c_r": (0.425, 1.275),
    "c_a": (0.6, 1.7999999999999998),
    "max_iters": (1, 20),
}
_INTEGER_PARAMETERS = ("lam", "mu")
_FRACTIONS = [round(1.0 - 0.1 * i, 1) for i in range(10)]


def _model_folder(model_output_dir: str) -> str:
    """A relative model folder is taken inside the per-user data folder."""
    if os.path.isabs(model_output_dir):
        return model_output_dir
    return str(Path(platformdirs.user_data_dir(_APP_NAME, _APP_AUTHOR)) / model_output_dir)


class RulesEngineParamOptimizer:
    def __init__(
        self,
        data_path: str = "experiment_results_ES_MpL.csv",
        columns_to_drop_time: Optional[List[str]] = None,
        columns_to_drop_expectations: Optional[List[str]] = None,
        time_threshold: float = 300.0,
        model_output_dir: str = "models_output",
        time_model_filename: str = "random_forest_execution_time_model.pkl",
        expectations_model_filename: str = "random_forest_num_expectations_model.pkl",
        random_state: int = 42,
    ):
        self.data_path = data_path
        self.columns_to_drop_time = columns_to_drop_time or []
        self.columns_to_drop_expectations = columns_to_drop_expectations or []
        self.time_threshold = time_threshold
        self.model_output_dir = _model_folder(model_output_dir)
        self.time_model_filename = time_model_filename
        self.expectations_model_filename = expectations_model_filename
        self.random_state = random_state
        if not os.path.isdir(self.model_output_dir):
            self.temp_model_dir = tempfile.TemporaryDirectory()
            self.model_output_dir = self.temp_model_dir.name

        self.data = pd.DataFrame()
        if data_path and os.path.isfile(data_path):
            self.data = pd.read_csv(data_path)
            logger.info(f"[INFO] Historical data loaded from {data_path}, shape={self.data.shape}")
        elif data_path:
            logger.warning(f"[WARN] Provided data_path='{data_path}' not found. Starting with empty data.")
        if not self.data.empty:
            used = set(self.data.columns) & set(_RELEVANT)
            self.data = self.data[[c for c in self.data.columns if c in used]]
            logger.info(f"[INFO] Restricting data to relevant columns: {used}")

        self.rf_time_model = None
        self.rf_expectations_model = None
        self.time_model_results: Dict = {}
        self.expectations_model_results: Dict = {}
        self.param_bounds = dict(_DEFAULT_BOUNDS)

    def _paths(self):
        return (
            os.path.join(self.model_output_dir, self.time_model_filename),
            os.path.join(self.model_output_dir, self.expectations_model_filename),
        )

    def _load_stored_models(self) -> None:
        """Reads each regressor that is still missing from its file, when the file is there."""
        time_path, expectations_path = self._paths()
        for attr, path, label in (
            ("rf_time_model", time_path, "time"),
            ("rf_expectations_model", expectations_path, "expectations"),
        ):
            if getattr(self, attr) is not None:
                continue
            if not os.path.exists(path):
                logger.info(f"[INFO] {label.capitalize()} model file {path} not found. A new model will be trained.")
                continue
            try:
                with open(path, "rb") as handle:
                    setattr(self, attr, joblib.load(handle))
                logger.info(f"[INFO] Loaded {label} model from {path}")
            except Exception as e:
                logger.error(f"[ERROR] Failed to load {label} model from {path}: {e}")

    def _fit(self, overwrite, model_attr, target, withheld, results_attr, label, name):
        if getattr(self, model_attr) is not None and not overwrite:
            logger.info(f"[INFO] {label} regressor already fitted; skipping re-training.")
            return
        if self.data.empty:
            raise ValueError(f"[ERROR] No historical data to train {name} regressor.")
        y = self.data[target]
        dropped = set(withheld) | set(_TARGETS)
        x = self.data[[c for c in self.data.columns if c not in dropped and c in _FEATURES]]
        model = RandomForestRegressor(n_estimators=100, random_state=self.random_state, oob_score=True)
        scores = cross_val_score(model, x, y, cv=5, scoring="r2")
        model.fit(x, y)
        importances = pd.DataFrame({"Feature": list(x.columns), "Importance": model.feature_importances_})
        importances = importances.sort_values("Importance", ascending=False)
        setattr(self, model_attr, model)
        setattr(
            self,
            results_attr,
            {
                "cv_r2_mean": float(np.mean(scores)),
                "cv_r2_std": float(np.std(scores)),
                "oob_r2": model.oob_score_,
                "feature_importances": importances,
            },
        )
        logger.info(
            f"[INFO] {label} Regressor => OOB R^2={model.oob_score_:.4f}, CV R^2 mean={np.mean(scores):.4f}"
        )

    def fit_time_model(self, overwrite: bool = False) -> None:
        self._fit(overwrite, "rf_time_model", "execution_time", self.columns_to_drop_time,
                  "time_model_results", "Time", "time")

    def fit_expectations_model(self, overwrite: bool = False) -> None:
        self._fit(overwrite, "rf_expectations_model", "num_expectations", self.columns_to_drop_expectations,
                  "expectations_model_results", "Expectations", "expectations")

    def fit_all_models(self, overwrite: bool = False) -> None:
        self.fit_time_model(overwrite=overwrite)
        self.fit_expectations_model(overwrite=overwrite)

    def save_models(self) -> None:
        time_path, expectations_path = self._paths()
        if self.rf_time_model is not None:
            joblib.dump(self.rf_time_model, time_path)
            logger.info(f"[INFO] Time regressor saved to {time_path}")
        else:
            logger.warning("[WARN] No time regressor in memory to save.")
        if self.rf_expectations_model is not None:
            joblib.dump(self.rf_expectations_model, expectations_path)
            logger.info(f"[INFO] Expectations regressor saved to {expectations_path}")
        else:
            logger.warning("[WARN] No expectations regressor in memory to save.")

    def load_models(self) -> None:
        time_path, expectations_path = self._paths()
        if not (os.path.isfile(time_path) and os.path.isfile(expectations_path)):
            raise FileNotFoundError("[ERROR] Could not find model PKLs.")
        self.rf_time_model = joblib.load(time_path)
        self.rf_expectations_model = joblib.load(expectations_path)
        logger.info("[INFO] Time & expectations regressors loaded from disk.")

    def derive_param_bounds_from_csv(self) -> None:
        self.param_bounds.clear()
        for name in _PARAMETERS:
            if name in self.data.columns:
                self.param_bounds[name] = (self.data[name].min(), self.data[name].max())
        logger.info(f"[INFO] Derived param bounds: {self.param_bounds}")

    # candidate grids and recommendation

    def _draw_table(self, rng, rows, cols, row_frac, col_frac, n_candidates) -> pd.DataFrame:
        table = {}
        for name, (low, high) in self.param_bounds.items():
            if name in _INTEGER_PARAMETERS:
                int_low, int_high = max(1, int(np.floor(low))), int(np.ceil(high))
                table[name] = rng.integers(int_low, int_high + 1, size=n_candidates)
            else:
                table[name] = rng.uniform(low, high, size=n_candidates)
        table["num_samples"] = row_frac * rows
        table["num_features"] = col_frac * cols
        return pd.DataFrame(table)

    def _build_param_grid(self, data, row_fracs, col_fracs, n_candidates) -> pd.DataFrame:
        rows, cols = data.shape
        # a generator of our own: the process-wide NumPy one is left alone
        rng = np.random.default_rng(self.random_state)
        tables = [
            self._draw_table(rng, rows, cols, row_frac, col_frac, n_candidates)
            for row_frac in row_fracs
            for col_frac in col_fracs
        ]
        return pd.concat(tables, ignore_index=True)

    def _build_param_grid_for_pair(self, data, row_frac, col_frac, n_candidates) -> pd.DataFrame:
        # a grid of one pair: every pair starts from the same seed and so gets the same draws
        return self._build_param_grid(data, [row_frac], [col_frac], n_candidates)

    @staticmethod
    def _model_inputs(grid, model, results) -> pd.DataFrame:
        inputs = grid.copy()
        categorical = list(inputs.select_dtypes(include=["object", "category"]).columns)
        if categorical:
            inputs = pd.get_dummies(inputs, columns=categorical)
        if hasattr(model, "feature_names_in_"):
            features = list(model.feature_names_in_)
        else:
            features = list(results["feature_importances"]["Feature"])
        for feature in features:
            if feature not in inputs.columns:
                inputs[feature] = 0
        return inputs.reindex(columns=features, fill_value=0)

    def _pareto_optimization(self, param_grid):
        if self.rf_time_model is None or self.rf_expectations_model is None:
            raise RuntimeError("[ERROR] Regressors not fitted or loaded.")
        time_inputs = self._model_inputs(param_grid, self.rf_time_model, self.time_model_results)
        expectation_inputs = self._model_inputs(
            param_grid, self.rf_expectations_model, self.expectations_model_results
        )
        df_all = param_grid.copy()
        df_all["_predicted_time"] = self.rf_time_model.predict(time_inputs)
        df_all["_predicted_expectations"] = self.rf_expectations_model.predict(expectation_inputs)
        df_pareto = df_all.copy()
        logger.info(f"[INFO] Pareto => returning {len(df_pareto)} combos (unfiltered).")
        return df_all, df_pareto

    def _fastest(self, scored) -> Optional[Dict[str, float]]:
        accepted = scored[scored["_predicted_time"] < self.time_threshold]
        if accepted.empty:
            return None
        row = accepted.loc[accepted["_predicted_time"].idxmin()]
        chosen = {name: float(value) for name, value in row.items()}
        for name in _INTEGER_PARAMETERS:
            if name in chosen:
                chosen[name] = int(chosen[name])
        return chosen

    def recommend_parameters(
        self, data: pd.DataFrame, n_candidates_phaseA: int = 500, total_candidates_phaseB: int = 2000
    ) -> Dict[str, float]:
        if self.rf_time_model is None or self.rf_expectations_model is None:
            self._load_stored_models()
        if self.rf_time_model is None or self.rf_expectations_model is None:
            raise RuntimeError("[ERROR] Regressors not fitted or loaded. Call fit_all_models or load_models first.")
        if data.empty:
            raise ValueError("[ERROR] Provided data is empty => cannot propose hyperparams.")
        if not self.param_bounds:
            self.derive_param_bounds_from_csv()
        rows, cols = data.shape
        bound = self.time_threshold

        logger.info("[PHASE A] => row=1.0, col=1.0 => generating combos.")
        grid = self._build_param_grid(data, [1.0], [1.0], n_candidates_phaseA)
        chosen = self._fastest(self._pareto_optimization(grid)[1])
        if chosen is not None:
            chosen.update(frac_rows=1.0, frac_columns=1.0)
            logger.info(f"[PHASE A] => Found a param set <{bound} => returning.")
            return chosen

        logger.warning(f"[PHASE A] => no combos <{bound} => going to Phase B: virtual second-order")
        pairs = [(r, c) for r in _FRACTIONS for c in _FRACTIONS]
        per_pair = max(1, total_candidates_phaseB // len(pairs))
        logger.info(
            f"[PHASE B] => Generating up to {total_candidates_phaseB} combos total ({per_pair} combos per fraction pair)."
        )
        grid = pd.concat(
            [self._build_param_grid_for_pair(data, r, c, per_pair) for r, c in pairs], ignore_index=True
        )
        logger.info(f"[PHASE B] => built param grid with shape={grid.shape} for fraction-based approach.")
        chosen = self._fastest(self._pareto_optimization(grid)[1])
        if chosen is None:
            logger.warning(f"[PHASE B] => no combos <{bound} => returning empty.")
            return {}
        chosen["frac_rows"] = round(chosen["num_samples"] / rows, 3)
        chosen["frac_columns"] = round(chosen["num_features"] / cols, 3)
        logger.info(f"[PHASE B] => Found fraction-based solution <{bound} => returning.")
        return chosen
