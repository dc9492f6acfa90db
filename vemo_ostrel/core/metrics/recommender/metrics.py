"""Recommender metrics: predicted scores against engagement, item metadata or a second prediction set."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict

import numpy as np
import pandas as pd

from vemo_ostrel import _native
from vemo_ostrel.core import _registries
from vemo_ostrel.core.metrics.recommender import _ranking
from vemo_ostrel.core.metrics.utils import FloatFunctionOrNoneType, with_handler

RECOMMENDER_METRICS_REGISTRY: list = []
__RECOMMENDATION_METRIC_HANDLER_REGISTRY: Dict[str, Dict[type, Callable]] = {}

_SCORE_COLUMN_MISSING = (
    "DataFrame must contain at least one column that is not a user or item column to be used as the score column."
)
_PRED_LABEL_TYPES = "pred and label must be pandas dataframes."
_PRED_METADATA_TYPES = "pred and item_metadata must be pandas dataframes."


@dataclass(frozen=True)
class RecommenderMetric:
    """Recommender Metric dataclass storing name and value."""

    name: str
    value: float


def proxy_recommender_metric(calculation_name: str, atype: type):
    return _registries.handler_registration(__RECOMMENDATION_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def get_proxy_metric_handler(calculation_name: str, atype: type) -> FloatFunctionOrNoneType:
    return _registries.stored_handler(__RECOMMENDATION_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def register_recommender_metric(f):
    return _registries.register_once(RECOMMENDER_METRICS_REGISTRY, f)


def recommender_metric(custom_metric_callable):
    return register_recommender_metric(_registries.record_wrapper(RecommenderMetric, custom_metric_callable))


_with_recommender_handler = with_handler(get_proxy_function=get_proxy_metric_handler, enforce_type=pd.DataFrame)


def _get_score_column(df, user_col, item_col):
    for column in df.columns:
        if column != user_col and column != item_col:
            return column
    raise ValueError(_SCORE_COLUMN_MISSING)


def _get_binary_positives(df, score_col, threshold) -> np.ndarray:
    return (df[score_col] >= threshold).to_numpy(dtype=bool, na_value=False)


def _check_frames(pred, label) -> None:
    if not isinstance(pred, pd.DataFrame) or not isinstance(label, pd.DataFrame):
        raise TypeError(_PRED_LABEL_TYPES)


def _check_exact_frames(pred, label) -> None:
    if type(pred) is not pd.DataFrame or type(label) is not pd.DataFrame:
        raise TypeError(_PRED_LABEL_TYPES)


def _positive_counts(pred, label, relevance_threshold, user_col, item_col):
    pred_col = _get_score_column(pred, user_col, item_col)
    label_col = _get_score_column(label, user_col, item_col)
    pred_pos = _get_binary_positives(pred, pred_col, relevance_threshold)
    label_pos = _get_binary_positives(label, label_col, relevance_threshold)
    if len(pred_pos) != len(label_pos):
        # Rows pair by position; a one-row frame spread over the other would count its one
        # positive many times (a recall above 1).
        raise ValueError("pred and label must have the same number of rows.")
    correct_pos = int(np.sum(pred_pos & label_pos))
    return correct_pos, int(np.sum(pred_pos)), int(np.sum(label_pos))


def _ratio(numerator: int, denominator: int) -> float:
    return numerator / denominator if denominator != 0 else float("nan")


@recommender_metric
@_with_recommender_handler
def precision(pred, label, relevance_threshold=0.5, user_col="user_id", item_col="item_id", **_) -> float:
    _check_frames(pred, label)
    correct_pos, all_pred_pos, _all_pos = _positive_counts(pred, label, relevance_threshold, user_col, item_col)
    return _ratio(correct_pos, all_pred_pos)


@recommender_metric
@_with_recommender_handler
def recall_score(pred, label, relevance_threshold=0.5, user_col="user_id", item_col="item_id", **_) -> float:
    _check_frames(pred, label)
    correct_pos, _all_pred_pos, all_pos = _positive_counts(pred, label, relevance_threshold, user_col, item_col)
    return _ratio(correct_pos, all_pos)


@recommender_metric
@_with_recommender_handler
def f1_score(pred, label, relevance_threshold=0.5, user_col="user_id", item_col="item_id", **_) -> float:
    _check_frames(pred, label)
    correct_pos, all_pred_pos, all_pos = _positive_counts(pred, label, relevance_threshold, user_col, item_col)
    prec = _ratio(correct_pos, all_pred_pos)
    rec = _ratio(correct_pos, all_pos)
    if np.isnan(prec) or np.isnan(rec) or prec + rec == 0:
        return float("nan")
    return float(2 * (prec * rec) / (prec + rec))


@dataclass
class _Joined:
    """pred left-joined with label on user and item: scores per joined row, users as codes."""

    pred: np.ndarray
    label: np.ndarray
    users: np.ndarray
    n_users: int


def _join_scores(pred, label, user_col, item_col) -> _Joined:
    pred_col = _get_score_column(pred, user_col, item_col)
    label_col = _get_score_column(label, user_col, item_col)
    _ranking.key_columns([pred, label], [user_col, item_col])
    # Joined whole, the frames would suffix a score column the other frame also carries, and the
    # plain name would be gone.
    if pred_col in label.columns:
        raise KeyError(pred_col)
    if label_col in pred.columns:
        raise KeyError(label_col)
    pred_scores = _ranking.float_scores(pred, pred_col)
    label_scores = _ranking.float_scores(label, label_col)
    join = _ranking.left_join_rows([pred[user_col], pred[item_col]], [label[user_col], label[item_col]])
    if join.first_codes is None:
        users, uniques = _ranking.group_codes(pred[user_col])
        n_users = len(uniques)
    else:
        users, n_users = join.first_codes, join.n_first
    return _Joined(
        pred=pred_scores[join.left],
        label=_ranking.take_or_nan(label_scores, join.right),
        users=users[join.left],
        n_users=n_users,
    )


def _group_cumsum(values: np.ndarray, top: _ranking.TopK) -> np.ndarray:
    running = np.cumsum(values)
    before = np.concatenate(([0], running))[top.offsets[:-1]]
    return running - np.repeat(before, top.sizes)


def _relevance_at_k(pred, label, k, relevance_threshold, user_col, item_col):
    _check_exact_frames(pred, label)
    joined = _join_scores(pred, label, user_col, item_col)
    top = _ranking.top_k(joined.users, joined.n_users, joined.pred, _ranking.check_k(k))
    predicted = joined.pred[top.rows] >= relevance_threshold
    actual = joined.label[top.rows] >= relevance_threshold
    cumulative = _group_cumsum((predicted & actual).astype(np.int64), top)
    return top, actual, cumulative


@recommender_metric
@_with_recommender_handler
def map_at_k(pred, label, k=3, relevance_threshold=0.5, user_col="user_id", item_col="item_id", **_) -> float:
    top, actual, cumulative = _relevance_at_k(pred, label, k, relevance_threshold, user_col, item_col)
    ap_terms = cumulative / top.position * actual
    means, _count = _ranking.group_mean(ap_terms[actual], top.group[actual], top.n_groups)
    return _ranking.nan_mean(means)


@recommender_metric
@_with_recommender_handler
def mar_at_k(pred, label, k=3, relevance_threshold=0.5, user_col="user_id", item_col="item_id", **_) -> float:
    top, actual, cumulative = _relevance_at_k(pred, label, k, relevance_threshold, user_col, item_col)
    group = top.group
    total_relevant = np.bincount(group, weights=actual, minlength=top.n_groups)[group]
    with np.errstate(divide="ignore", invalid="ignore"):
        ar_terms = cumulative / total_relevant * actual
    means, _count = _ranking.group_mean(ar_terms[actual], group[actual], top.n_groups)
    return _ranking.nan_mean(means)


def _discounted_gain(codes, n_groups, order_scores, gains, k):
    top = _ranking.top_k(codes, n_groups, order_scores, k)
    terms = gains[top.rows] / np.log2(top.position + 1.0)
    return _ranking.group_sum(terms, top.group, n_groups), top.sizes > 0


@recommender_metric
@_with_recommender_handler
def ndcg(pred, label, k=3, user_col="user_id", item_col="item_id", **_) -> float:
    _check_exact_frames(pred, label)
    joined = _join_scores(pred, label, user_col, item_col)
    k = _ranking.check_k(k)
    dcg, users = _discounted_gain(joined.users, joined.n_users, joined.pred, joined.label, k)
    idcg, _users = _discounted_gain(joined.users, joined.n_users, joined.label, joined.label, k)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratios = dcg[users] / idcg[users]
    return _ranking.nan_mean(ratios)


def _rating_errors(pred, label, user_col, item_col) -> np.ndarray:
    _check_frames(pred, label)
    predicted = _ranking.float_scores(pred, _get_score_column(pred, user_col, item_col))
    actual = _ranking.float_scores(label, _get_score_column(label, user_col, item_col))
    with np.errstate(invalid="ignore"):  # inf - inf is a missing error like any other NaN
        return predicted - actual


@recommender_metric
@_with_recommender_handler
def mae(pred, label, user_col="user_id", item_col="item_id", **_) -> float:
    errors = _rating_errors(pred, label, user_col, item_col)
    return float(np.mean(np.abs(errors))) if errors.size else float("nan")


@recommender_metric
@_with_recommender_handler
def rmse(pred, label, user_col="user_id", item_col="item_id", **_) -> float:
    errors = _rating_errors(pred, label, user_col, item_col)
    return float(np.sqrt(np.mean(errors**2))) if errors.size else float("nan")


@recommender_metric
@_with_recommender_handler
def coverage(pred, relevance_threshold=0.5, user_col="user_id", item_col="item_id", **_) -> float:
    if not isinstance(pred, pd.DataFrame):
        raise TypeError("pred must be  a pandas dataframes.")
    score_col = _get_score_column(pred, user_col, item_col)
    if len(pred) == 0:
        return float("nan")
    items = pred[item_col]
    covered = items[_get_binary_positives(pred, score_col, relevance_threshold)].nunique(dropna=False)
    return covered / items.nunique(dropna=False)


def _check_similarity_input(matrix: np.ndarray) -> np.ndarray:
    """The cosine similarity's own input checks: missing, infinite or empty input is refused."""
    from sklearn.metrics.pairwise import check_pairwise_arrays  # heavy; loaded on first use

    checked, _ = check_pairwise_arrays(matrix, None)
    return np.ascontiguousarray(checked, dtype=np.float64)


def _check_metadata_frames(pred, item_metadata) -> None:
    if not isinstance(pred, pd.DataFrame) or not isinstance(item_metadata, pd.DataFrame):
        raise TypeError(_PRED_METADATA_TYPES)


def _top_lists(pred, score_col, user_col, k):
    """Each user's top-k rows of pred, the scores of those rows, and the users by code."""
    scores = _ranking.float_scores(pred, score_col)
    codes, users = _ranking.group_codes(pred[user_col])
    top = _ranking.top_k(codes, len(users), scores, k)
    return top, scores[top.rows], users


def _with_metadata(pred, top, item_metadata, item_col) -> _ranking.Join:
    """Kept rows left-joined with the metadata rows of their items."""
    items = pred[item_col].iloc[top.rows]
    return _ranking.left_join_rows([items], [item_metadata[item_col]])


@recommender_metric
@_with_recommender_handler
def personalisation(pred, item_metadata, k=3, user_col="user_id", item_col="item_id", **_) -> float:
    _check_metadata_frames(pred, item_metadata)
    score_col = _get_score_column(pred, user_col, item_col)
    features = list(item_metadata.columns)
    try:
        features.remove(item_col)
    except ValueError as err:
        raise ValueError(f"Item metadata does not contain the index column {item_col}.") from err
    top, scores, _users = _top_lists(pred, score_col, user_col, _ranking.check_k(k))
    group = top.group
    with np.errstate(divide="ignore", invalid="ignore"):
        weights = scores / _ranking.group_sum(scores, group, top.n_groups)[group]
    join = _with_metadata(pred, top, item_metadata, item_col)
    values = _ranking.take_or_nan(_ranking.numeric_features(item_metadata, features), join.right)
    with np.errstate(invalid="ignore"):
        weighted = values * weights[join.left][:, None]
    profiles = _ranking.group_row_sums(weighted, group[join.left], top.n_groups)[top.sizes > 0]
    profiles = _check_similarity_input(profiles)
    n_users = profiles.shape[0]
    num_pairs = n_users * (n_users - 1) / 2
    if num_pairs == 0:
        return float("nan")
    offdiagonal = _native.rec_cosine_offdiagonal_sum(profiles)
    return 1.0 - offdiagonal / (2 * num_pairs)


@recommender_metric
@_with_recommender_handler
def intra_list_similarity(pred, item_metadata, k=3, user_col="user_id", item_col="item_id", **_) -> float:
    _check_metadata_frames(pred, item_metadata)
    score_col = _get_score_column(pred, user_col, item_col)
    features = [column for column in item_metadata.columns if column != item_col]
    top, _scores, users = _top_lists(pred, score_col, user_col, _ranking.check_k(k))
    join = _with_metadata(pred, top, item_metadata, item_col)
    if len(join.left) == 0:
        return float("nan")
    matrix = _ranking.take_or_nan(item_metadata[features].to_numpy(), join.right)
    offsets = _ranking.contiguous_offsets(top.group[join.left], top.n_groups)
    listed = np.diff(offsets) > 0
    if matrix.shape[1] == 0:
        # Lists are compared user by user in ascending order of the ids: the refusal names the
        # first one's shape.
        listed_codes = np.flatnonzero(listed)
        first = listed_codes[users[listed_codes].argsort()[0]]
        _check_similarity_input(matrix[offsets[first] : offsets[first + 1]])
    per_user = _native.rec_group_mean_cosine(_check_similarity_input(matrix), offsets)
    return _ranking.nan_mean(per_user[listed])


@recommender_metric
@_with_recommender_handler
def concept_drift(pred, label, pred_test, label_test, **_) -> float:
    pred, label = np.asarray(pred), np.asarray(label)
    pred_test, label_test = np.asarray(pred_test), np.asarray(label_test)
    if len(pred) == 0 or len(pred_test) == 0:
        return float("nan")
    train_rmse = np.sqrt(np.mean((pred - label) ** 2))
    test_rmse = np.sqrt(np.mean((pred_test - label_test) ** 2))
    return float(abs(test_rmse - train_rmse))


@recommender_metric
@_with_recommender_handler
def prediction_drift(pred, pred_test, **_) -> float:
    train, test = np.asarray(pred), np.asarray(pred_test)
    if len(train) == 0 or len(test) == 0:
        return float("nan")
    train_mean, train_std = float(np.mean(train)), float(np.std(train))
    test_mean, test_std = float(np.mean(test)), float(np.std(test))
    # relative to the mean's size: a negative mean floored at 1e-06 would blow the drift up a millionfold
    mean_drift = abs(train_mean - test_mean) / max(abs(train_mean), 1e-06)
    std_drift = abs(train_std - test_std) / max(train_std, 1e-06)
    drift = float((mean_drift + std_drift) / 2)
    return round(drift, 2)


@recommender_metric
@_with_recommender_handler
def reconstruction_loss(pred, pred_test, **_) -> float:
    train, test = np.asarray(pred), np.asarray(pred_test)
    if len(train) == 0 or len(test) == 0:
        return float("nan")
    min_len = min(len(train), len(test))
    loss = float(np.mean(np.abs(train[:min_len] - test[:min_len])))
    return round(loss, 2)


def reset_recommender_metric_registry() -> None:
    """Reset metrics by removing metrics added since we loaded this module."""
    _registries.trim_registry(RECOMMENDER_METRICS_REGISTRY, __final_metric_counts["RECOMMENDER_METRICS"])


__final_metric_counts = {"RECOMMENDER_METRICS": len(RECOMMENDER_METRICS_REGISTRY)}
