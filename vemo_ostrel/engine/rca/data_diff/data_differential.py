"""Statistics of a data frame and their change between a child frame and its parent frame."""
import logging
from typing import Any, Hashable, List, Optional, Union

import numpy as np
import pandas as pd
from scipy.stats import kurtosis, norm, skew
from sklearn.feature_selection import mutual_info_classif, mutual_info_regression

MOMENTS = ("mean", "var", "skew", "kurt")
# the estimators' default neighbour count: a column needs more complete rows than this
_MI_NEIGHBOURS = 3

logger = logging.getLogger(__name__)


def _label_union(first: pd.Index, second: pd.Index) -> pd.Index:
    return first.union(second)


def _numeric_labels(df: pd.DataFrame) -> List[Hashable]:
    return list(df.select_dtypes(include=[np.number]).columns)


def _without(labels: List[Hashable], exclude_col: Optional[Hashable]) -> List[Hashable]:
    if exclude_col is not None and exclude_col != "" and exclude_col in labels:
        labels = list(labels)
        labels.remove(exclude_col)
    return labels


def _is_set(col: Optional[Hashable]) -> bool:
    return col is not None and not (isinstance(col, str) and col == "")


def _two_sided_p(z: float) -> float:
    return float("nan") if np.isnan(z) else float(2.0 * norm.sf(abs(z)))


def _column_moments(values: np.ndarray) -> tuple:
    n = len(values)
    if n == 0:
        return (np.nan,) * 4
    if n == 1:
        return values[0], np.nan, np.nan, np.nan
    return (np.mean(values), np.var(values, ddof=1),
            skew(values, bias=False), kurtosis(values, fisher=False, bias=False))


def _encode_labels(y: pd.Series) -> np.ndarray:
    """Class labels as integer codes; text classes get codes instead of a cast that fails on words."""
    codes, _ = pd.factorize(y, sort=True)
    return codes


class DataDifferential:
    """Computes raw metrics and differences between two states (child and parent).
    It includes:
    - Statistical Moments
    - Mutual Information (MI)
    - Correlation-based metrics (matrix differences, determinant, average difference)
    - Coefficient of Variation (CV) difference with significance test
    - Target–Feature Correlation differences using Fisher’s z–test
    """

    @staticmethod
    def calc_moments(df: pd.DataFrame, exclude_col: Optional[str] = None) -> pd.DataFrame:
        if df.empty:
            return pd.DataFrame()
        rows = []
        # One vectorised library call per column: columns drop their missing values separately.
        for label in _without(_numeric_labels(df), exclude_col):
            values = df[label].dropna().to_numpy()
            rows.append((label, *_column_moments(values)))
        return pd.DataFrame(rows, columns=["feature", *MOMENTS]).set_index("feature")

    @staticmethod
    def diff_moments(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                     exclude_col: Optional[str] = None) -> pd.DataFrame:
        child = DataDifferential.calc_moments(df_child, exclude_col)
        parent = DataDifferential.calc_moments(df_parent, exclude_col)
        features = _label_union(child.index, parent.index)
        index = pd.MultiIndex.from_product([features, list(MOMENTS)], names=["feature", "moment"])
        if len(features) == 0:
            return pd.DataFrame({"diff": pd.Series([], dtype=float)}, index=index)

        def aligned(table: pd.DataFrame) -> np.ndarray:
            if table.empty and len(table.columns) == 0:
                return np.full((len(features), len(MOMENTS)), np.nan)
            return table.reindex(index=features, columns=list(MOMENTS)).to_numpy(dtype=float)

        diff = (aligned(child) - aligned(parent)).reshape(-1)
        return pd.DataFrame({"diff": diff}, index=index)

    @staticmethod
    def calc_mi(df: pd.DataFrame, label_col: str = "target",
                discrete_features: Union[bool, str, List[bool]] = "auto") -> pd.Series:
        empty = pd.Series(dtype=float, name="MI")
        if df.empty or label_col not in df.columns:
            return empty
        # The estimators take only complete numeric data: rows without a label are left out, and
        # a column with gaps or infinities is measured on its own complete rows.
        frame = df[df[label_col].notna()]
        features = frame.drop(columns=[label_col]).select_dtypes(include=[np.number])
        if features.shape[1] == 0:
            return empty
        y = frame[label_col]
        regression = pd.api.types.is_numeric_dtype(y)
        target = y.to_numpy(dtype=float) if regression else _encode_labels(y)
        finite = np.isfinite(features.to_numpy(dtype=float, na_value=np.nan))
        complete = finite.all(axis=0)

        def estimate(X: pd.DataFrame, rows: Any) -> np.ndarray:
            if regression:
                return mutual_info_regression(X, target[rows], discrete_features=discrete_features, random_state=0)
            return mutual_info_classif(X, target[rows], discrete_features=discrete_features, random_state=0)

        mi_vals = np.full(features.shape[1], np.nan)
        if complete.any():
            # one joint call for the complete columns, as the estimator's neighbours are drawn
            mi_vals[complete] = estimate(features.iloc[:, complete], slice(None))
        for position in np.flatnonzero(~complete):
            rows = finite[:, position]
            if rows.sum() <= _MI_NEIGHBOURS:
                logger.warning("MI of column %r left out: too few complete rows", features.columns[position])
                continue
            mi_vals[position] = estimate(features.iloc[rows, [position]], rows)[0]
        kept = ~np.isnan(mi_vals)
        return pd.Series(mi_vals[kept], index=features.columns[kept], name="MI")

    @staticmethod
    def diff_mi(df_child: pd.DataFrame, df_parent: pd.DataFrame, label_col: str = "target") -> pd.Series:
        mi_child = DataDifferential.calc_mi(df_child, label_col).fillna(0)
        mi_parent = DataDifferential.calc_mi(df_parent, label_col).fillna(0)
        feats = _label_union(mi_child.index, mi_parent.index)
        diff = mi_child.reindex(feats, fill_value=0.0) - mi_parent.reindex(feats, fill_value=0.0)
        return pd.Series(diff.to_numpy(dtype=np.float64), index=feats, name="mi_diff", dtype=np.float64)

    @staticmethod
    def calc_corr_matrix(df: pd.DataFrame, exclude_col: Optional[str] = None) -> pd.DataFrame:
        if df.empty:
            return pd.DataFrame()
        numeric_cols = _without(_numeric_labels(df), exclude_col)
        if not numeric_cols:
            return pd.DataFrame()
        return df[numeric_cols].corr()

    @staticmethod
    def _aligned(c_child: pd.DataFrame, c_parent: pd.DataFrame):
        common_idx = _label_union(c_child.index, c_parent.index)
        return (c_child.reindex(index=common_idx, columns=common_idx),
                c_parent.reindex(index=common_idx, columns=common_idx))

    @staticmethod
    def diff_corr_matrix(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                         exclude_col: Optional[str] = None) -> pd.DataFrame:
        c_child, c_parent = DataDifferential._aligned(
            DataDifferential.calc_corr_matrix(df_child, exclude_col),
            DataDifferential.calc_corr_matrix(df_parent, exclude_col))
        return c_child - c_parent

    @staticmethod
    def calc_corr_det_val(df: pd.DataFrame, exclude_col: Optional[str] = None) -> float:
        cmat = DataDifferential.calc_corr_matrix(df, exclude_col)
        if cmat.empty:
            return np.nan
        return float(np.linalg.det(cmat.to_numpy()))

    @staticmethod
    def diff_corr_det(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                      exclude_col: Optional[str] = None) -> float:
        val_child = DataDifferential.calc_corr_det_val(df_child, exclude_col)
        val_parent = DataDifferential.calc_corr_det_val(df_parent, exclude_col)
        return float(abs(val_child - val_parent))

    @staticmethod
    def compute_corr_avg_distance(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                                  exclude_col: Optional[str] = None) -> float:
        c_child = DataDifferential.calc_corr_matrix(df_child, exclude_col)
        if c_child.empty or len(c_child) < 2:
            return 0.0
        c_parent = DataDifferential.calc_corr_matrix(df_parent, exclude_col)
        if c_parent.empty or len(c_parent) < 2:
            return 0.0
        c_child, c_parent = DataDifferential._aligned(c_child, c_parent)
        diff_matrix = (c_child - c_parent).abs().to_numpy()
        mask = ~np.eye(len(diff_matrix), dtype=bool)
        return float(np.mean(diff_matrix[mask]))

    @staticmethod
    def calc_corr_avg_distance(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                               exclude_col: Optional[str] = None) -> float:
        return DataDifferential.compute_corr_avg_distance(df_child, df_parent, exclude_col)

    @staticmethod
    def diff_corr_avg_distance(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                               exclude_col: Optional[str] = None) -> float:
        return DataDifferential.calc_corr_avg_distance(df_child, df_parent, exclude_col)

    @staticmethod
    def diff_cv(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                exclude_col: Optional[str] = None, alpha: float = 0.1) -> pd.DataFrame:
        if df_child.empty or df_parent.empty:
            return pd.DataFrame()
        if _is_set(exclude_col):
            if exclude_col in df_child.columns:
                df_child = df_child.drop(columns=[exclude_col])
            if exclude_col in df_parent.columns:
                df_parent = df_parent.drop(columns=[exclude_col])
        parent_numeric = set(_numeric_labels(df_parent))
        candidates = sorted(label for label in _numeric_labels(df_child) if label in parent_numeric)
        rows = []
        for label in candidates:
            child = df_child[label].dropna()
            parent = df_parent[label].dropna()
            n_child, n_parent = len(child), len(parent)
            if n_child < 2 or n_parent < 2:
                continue
            cv_child, cv_parent = _cv(child), _cv(parent)
            row = {"feature": label, "cv_parent": cv_parent, "cv_child": cv_child,
                   "cv_diff": np.nan, "z_stat": np.nan, "p_value": np.nan, "significant_10": 0}
            if not (np.isnan(cv_child) or np.isnan(cv_parent)) and cv_child > 0 and cv_parent > 0:
                se = np.sqrt(1.0 / (2.0 * (n_child - 1)) + 1.0 / (2.0 * (n_parent - 1)))
                z_stat = (np.log(cv_child) - np.log(cv_parent)) / se
                p_value = 2.0 * norm.sf(abs(z_stat))
                row.update(cv_diff=cv_child - cv_parent, z_stat=z_stat, p_value=p_value,
                           significant_10=int(p_value < alpha))
            rows.append(row)
        return pd.DataFrame(rows) if rows else pd.DataFrame()

    @staticmethod
    def diff_target_corr_fisher(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                                target: str = "target") -> pd.DataFrame:
        if target not in df_child.columns or target not in df_parent.columns:
            return pd.DataFrame()
        child_feats = df_child.select_dtypes(include=[np.number]).columns.difference([target])
        parent_feats = df_parent.select_dtypes(include=[np.number]).columns.difference([target])
        rows = []
        for feature in child_feats.intersection(parent_feats, sort=False):
            child = df_child[[target, feature]].dropna()
            parent = df_parent[[target, feature]].dropna()
            n_child, n_parent = len(child), len(parent)
            if n_child < 4 or n_parent < 4:
                continue
            child_corr = child[target].corr(child[feature])
            parent_corr = parent[target].corr(parent[feature])
            if abs(child_corr) >= 1 or abs(parent_corr) >= 1:
                continue
            z_child = 0.5 * np.log((1 + child_corr) / (1 - child_corr))
            z_parent = 0.5 * np.log((1 + parent_corr) / (1 - parent_corr))
            z_diff = z_child - z_parent
            z_stat = z_diff / np.sqrt(1.0 / (n_child - 3) + 1.0 / (n_parent - 3))
            rows.append({"feature": feature, "child_corr": child_corr, "parent_corr": parent_corr,
                         "z_diff": z_diff, "z_stat": z_stat, "p_value": _two_sided_p(z_stat),
                         "n_child": int(n_child), "n_parent": int(n_parent)})
        if not rows:
            return pd.DataFrame()
        return pd.DataFrame(rows).set_index("feature")


def _cv(values: pd.Series) -> float:
    mean = values.mean()
    if mean == 0:
        return np.nan
    return float(values.std(ddof=1) / mean)
