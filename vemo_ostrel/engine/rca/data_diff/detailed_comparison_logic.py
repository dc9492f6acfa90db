"""Significance tests and thresholds that turn the chain differential's results into decisions."""
from typing import Any, Dict, List, Mapping, Optional, Tuple

import numpy as np
import pandas as pd
from scipy.stats import bartlett, kurtosis, norm, skew, ttest_ind

Details = List[Dict[str, Any]]

_MESSAGES = {
    "moments": "Significant difference in moments",
    "mi": "Significant difference in MI",
    "corr": "Significant difference in correlation",
    "corr_det": "Significant difference in correlation determinant",
    "corr_avg": "Significant average difference in correlation",
    "cv": "Significant difference in CV",
    "target_corr": "Significant change in target-feature correlation",
}

_SIGNIFICANCE_COLUMNS = [
    "feature",
    "mean_child", "mean_parent", "mean_diff", "mean_p_value", "mean_significant",
    "var_child", "var_parent", "var_diff", "var_p_value", "var_significant",
    "skew_child", "skew_parent", "skew_diff", "skew_p_value", "skew_significant",
    "kurt_child", "kurt_parent", "kurt_diff", "kurt_p_value", "kurt_significant",
]


def _p_from_z(z: float) -> float:
    return float("nan") if np.isnan(z) else float(2.0 * norm.sf(abs(z)))


def _flag(p_value: float, alpha: float) -> int:
    return int(bool(p_value < alpha))  # NaN compares false


def _short_row(feature) -> Dict[str, Any]:
    row: Dict[str, Any] = {"feature": feature}
    for name in _SIGNIFICANCE_COLUMNS[1:]:
        row[name] = 0 if name.endswith("_significant") else np.nan
    return row


def _state_frame(state: Any) -> Any:
    """The step data the moment tests read: the state's pandas view, whatever library holds it."""
    if state is None:
        return pd.DataFrame()
    if hasattr(state, "dataframe"):
        return state.dataframe
    return getattr(state, "value", pd.DataFrame())


def _metadata(state: Any) -> Dict[str, Any]:
    meta: Dict[str, Any] = {}
    if hasattr(state, "state_id"):
        meta["uuid"] = str(state.state_id)
    if hasattr(state, "line_no"):
        meta["line_no"] = state.line_no
    if hasattr(state, "state_name"):
        meta["state_name"] = state.state_name
    return meta


def _is_float(value: Any) -> bool:
    return isinstance(value, (float, np.floating))


class DetailedComparisonLogic:
    """Decisions over raw chain results.

    `target_col` is the column the chain differential treated as the target (its `exclude_col`, or
    the model's label name); the moment tests leave the same column out.
    """

    def __init__(self, chain_results: Mapping, target_col: Optional[str] = "target"):
        self.chain_results = chain_results
        self.target_col = target_col

    def diff_moments_significance(self, df_child: Any, df_parent: Any, exclude_col: Optional[str] = "target",
                                  alpha: float = 0.1) -> pd.DataFrame:
        if not hasattr(df_child, "columns"):
            df_child = pd.DataFrame(df_child)
        if not hasattr(df_parent, "columns"):
            df_parent = pd.DataFrame(df_parent)
        if exclude_col is not None and exclude_col != "":
            if exclude_col in df_child.columns:
                df_child = df_child.drop(columns=[exclude_col])
            if exclude_col in df_parent.columns:
                df_parent = df_parent.drop(columns=[exclude_col])
        features = (set(df_child.select_dtypes(include=[np.number]).columns)
                    & set(df_parent.select_dtypes(include=[np.number]).columns))
        rows = []
        # One row of library tests per feature; the tests themselves are vectorised over the rows.
        for feature in sorted(features):
            child = df_child[feature].dropna()
            parent = df_parent[feature].dropna()
            n_c, n_p = len(child), len(parent)
            if n_c < 2 or n_p < 2:
                rows.append(_short_row(feature))
                continue
            mean_child, mean_parent = child.mean(), parent.mean()
            _, mean_p = ttest_ind(child, parent, equal_var=False, nan_policy="omit")
            var_child, var_parent = child.var(ddof=1), parent.var(ddof=1)
            _, var_p = bartlett(child, parent)
            skew_child, skew_parent = skew(child, bias=False), skew(parent, bias=False)
            skew_diff = skew_child - skew_parent
            skew_p = _p_from_z(skew_diff / np.sqrt(6.0 / n_c + 6.0 / n_p))
            kurt_child = kurtosis(child, fisher=True, bias=False)
            kurt_parent = kurtosis(parent, fisher=True, bias=False)
            kurt_diff = kurt_child - kurt_parent
            kurt_p = _p_from_z(kurt_diff / np.sqrt(24.0 / n_c + 24.0 / n_p))
            values = [
                mean_child, mean_parent, mean_child - mean_parent, mean_p,
                var_child, var_parent, var_child - var_parent, var_p,
                skew_child, skew_parent, skew_diff, skew_p,
                kurt_child, kurt_parent, kurt_diff, kurt_p,
            ]
            row: Dict[str, Any] = {"feature": feature}
            for block in range(4):
                names = _SIGNIFICANCE_COLUMNS[1 + 5 * block: 6 + 5 * block]
                child_v, parent_v, diff_v, p_v = (float(v) for v in values[4 * block: 4 * block + 4])
                row.update(zip(names, (child_v, parent_v, diff_v, p_v, _flag(p_v, alpha))))
            rows.append(row)
        return pd.DataFrame(rows) if rows else pd.DataFrame()

    def evaluate_moments(self, diff_df: pd.DataFrame) -> Tuple[bool, Details]:
        if diff_df.empty:
            return False, []
        df_reset = diff_df.reset_index()
        hit = ((df_reset["mean_significant"] == 1) | (df_reset["skew_significant"] == 1)
               | (df_reset["kurt_significant"] == 1))
        return bool(hit.any()), df_reset[hit].to_dict(orient="records")

    def evaluate_mi(self, diff_series: pd.Series, threshold: float) -> Tuple[bool, Details]:
        if diff_series.empty:
            return False, []
        mask = diff_series.abs() > threshold
        picked = diff_series[mask]
        return bool(mask.any()), [{"feature": label, "mi_diff": value} for label, value in picked.items()]

    def evaluate_corr(self, diff_df: pd.DataFrame, threshold: float) -> Tuple[bool, Details]:
        if diff_df.empty:
            return False, []
        values = diff_df.to_numpy()
        rows, cols = np.triu_indices(n=values.shape[0], k=1, m=values.shape[1])
        cells = values[rows, cols].astype(float)
        keep = ~np.isnan(cells) & (np.abs(cells) > threshold)
        row_labels, col_labels = diff_df.index, diff_df.columns
        pairs = [{"feature_pair": (row_labels[i], col_labels[j]), "corr_diff": diff_df.loc[row_labels[i], col_labels[j]]}
                 for i, j in zip(rows[keep], cols[keep])]
        return bool(pairs), pairs

    def evaluate_cv(self, cv_df: pd.DataFrame) -> Tuple[bool, Details]:
        if cv_df.empty or "significant_10" not in cv_df.columns:
            return False, []
        hit = cv_df["significant_10"] == 1
        return bool(hit.any()), cv_df[hit].to_dict(orient="records")

    def evaluate_target_corr(self, df: pd.DataFrame, threshold: float) -> Tuple[bool, Details]:
        if df.empty or "p_value" not in df.columns:
            return False, []
        hit = df["p_value"] < threshold
        selected = df[hit]
        # The table keeps its feature as the row label: name it in each record.
        details = [{"feature": label, **record}
                   for label, record in zip(selected.index, selected.to_dict(orient="records"))]
        return bool(hit.any()), details

    def _evaluate(self, metric: str, raw_diff: Any, record: Mapping, moments_threshold: float,
                  corr_threshold: float, mi_threshold: float,
                  target_corr_threshold: float) -> Optional[Tuple[bool, Details]]:
        if metric == "moments" and isinstance(raw_diff, pd.DataFrame):
            signif_df = self.diff_moments_significance(
                _state_frame(record.get("child_state")), _state_frame(record.get("parent_state")),
                exclude_col=self.target_col, alpha=moments_threshold)
            return self.evaluate_moments(signif_df)
        if metric == "mi" and isinstance(raw_diff, pd.Series):
            return self.evaluate_mi(raw_diff, mi_threshold)
        if metric == "corr" and isinstance(raw_diff, pd.DataFrame):
            return self.evaluate_corr(raw_diff, corr_threshold)
        if metric in ("corr_det", "corr_avg") and _is_float(raw_diff):
            triggered = bool(abs(raw_diff) > corr_threshold)
            return triggered, ([{metric: raw_diff}] if triggered else [])
        if metric == "cv" and isinstance(raw_diff, pd.DataFrame):
            return self.evaluate_cv(raw_diff)
        if metric == "target_corr" and isinstance(raw_diff, pd.DataFrame):
            return self.evaluate_target_corr(raw_diff, target_corr_threshold)
        return None

    def make_decisions(self, moments_threshold: float = 0.1, corr_threshold: float = 0.1,
                       mi_threshold: float = 0.05,
                       target_corr_threshold: float = 0.05) -> Dict[str, Dict[int, Dict[str, Any]]]:
        decisions: Dict[str, Dict[int, Dict[str, Any]]] = {}
        for chain_name, steps in self.chain_results.items():
            decisions[chain_name] = {}
            for step_idx, record in steps.items():
                if "info" in record:
                    decisions[chain_name][step_idx] = {"info": record["info"]}
                    continue
                child_state = record.get("child_state")
                parent_state = record.get("parent_state")
                metric_decisions: Dict[str, Any] = {}
                for metric, raw_diff in record.get("diffs", {}).items():
                    outcome = self._evaluate(metric, raw_diff, record, moments_threshold, corr_threshold,
                                             mi_threshold, target_corr_threshold)
                    if outcome is None:
                        triggered, details, msg = False, [], f"Metric {metric} not evaluated"
                    else:
                        triggered, details = outcome
                        msg = _MESSAGES[metric] if triggered else "OK"
                    metric_decisions[metric] = {
                        "triggered": triggered,
                        "message": msg,
                        "triggered_features": details,
                        "child_metadata": _metadata(child_state) if triggered else {},
                        "parent_metadata": _metadata(parent_state) if triggered else {},
                    }
                decisions[chain_name][step_idx] = {"decisions": metric_decisions}
        return decisions
