"""Association-rule mining on a data frame, turned into rule-logic expectations."""

import copy
import inspect
import logging
import multiprocessing
import os
import time
import warnings
from concurrent.futures import ProcessPoolExecutor
from functools import partial
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd
from niaarm import Dataset, Feature, NiaARM, Rule
from niapy.algorithms import basic as _basic
from niapy.algorithms import modified as _modified
from niapy.algorithms import other as _other
from niapy.task import OptimizationType, Task

from vemo_ostrel import _native
from vemo_ostrel.engine.anomaly_detection.core.wrapper_rules_helpers import (
    _cramers_v,  # noqa: F401  (the single-table statistic; pairs run batched below)
    _kruskal_wallis_test,
    _spearman_corr_matrix,
)
from vemo_ostrel.engine.anomaly_detection.detectors import (
    clean_rules,
    consolidate_broader_rules,
    prune_redundant_rules,
)
from vemo_ostrel.engine.anomaly_detection.interpreters import RuleInterpreter
from vemo_ostrel.engine.implementations.vemo_tests.python.rule_grammar import quotable_in_rule

_ALGORITHM_NAMES = (
    "ArtificialBeeColonyAlgorithm",
    "BatAlgorithm",
    "BeesAlgorithm",
    "BacterialForagingOptimization",
    "CamelAlgorithm",
    "CoralReefsOptimization",
    "CuckooSearch",
    "CatSwarmOptimization",
    "DifferentialEvolution",
    "MultiStrategyDifferentialEvolution",
    "DynNpDifferentialEvolution",
    "AgingNpDifferentialEvolution",
    "DynNpMultiStrategyDifferentialEvolution",
    "EvolutionStrategy1p1",
    "EvolutionStrategyMp1",
    "EvolutionStrategyMpL",
    "EvolutionStrategyML",
    "FireflyAlgorithm",
    "ForestOptimizationAlgorithm",
    "FlowerPollinationAlgorithm",
    "FishSchoolSearch",
    "FireworksAlgorithm",
    "EnhancedFireworksAlgorithm",
    "DynamicFireworksAlgorithm",
    "DynamicFireworksAlgorithmGauss",
    "BareBonesFireworksAlgorithm",
    "GeneticAlgorithm",
    "GravitationalSearchAlgorithm",
    "GlowwormSwarmOptimization",
    "GlowwormSwarmOptimizationV1",
    "GlowwormSwarmOptimizationV2",
    "GlowwormSwarmOptimizationV3",
    "GreyWolfOptimizer",
    "HarrisHawksOptimization",
    "HarmonySearch",
    "HarmonySearchV1",
    "KrillHerd",
    "LionOptimizationAlgorithm",
    "MonarchButterflyOptimization",
    "MothFlameOptimizer",
    "MonkeyKingEvolutionV1",
    "MonkeyKingEvolutionV2",
    "MonkeyKingEvolutionV3",
    "ParticleSwarmAlgorithm",
    "ParticleSwarmOptimization",
    "CenterParticleSwarmOptimization",
    "ComprehensiveLearningParticleSwarmOptimizer",
    "OppositionVelocityClampingParticleSwarmOptimization",
    "MutatedCenterParticleSwarmOptimization",
    "MutatedCenterUnifiedParticleSwarmOptimization",
    "MutatedParticleSwarmOptimization",
    "SineCosineAlgorithm",
    "ClonalSelectionAlgorithm",
)


def _algorithm_class(name: str):
    for module in (_basic, _modified, _other):
        if hasattr(module, name):
            return getattr(module, name)
    raise ImportError(f"niapy has no algorithm {name}")


algorithm_mapping = {name: _algorithm_class(name) for name in _ALGORITHM_NAMES}

_TIME_WARNING = "Time threshold exceeded; returning empty."

_logger_name = __name__


def _in_order(members, order: List) -> List:
    """The members of a set in the given order, so every process visits them alike."""
    position = {name: i for i, name in enumerate(order)}
    return sorted(members, key=lambda name: position.get(name, len(position)))


def _float_column(frame: pd.DataFrame, column) -> np.ndarray:
    return frame[column].to_numpy(dtype=np.float64, na_value=np.nan)


def _codes(frame: pd.DataFrame, columns: List) -> tuple:
    """Category codes of the columns (missing -1) as a column-major matrix, with each column's level count."""
    codes = np.empty((len(frame), len(columns)), dtype=np.int64, order="F")
    levels = np.empty(len(columns), dtype=np.int64)
    for j, column in enumerate(columns):
        categorical = frame[column].astype("category").cat
        codes[:, j] = categorical.codes.to_numpy()
        levels[j] = len(categorical.categories)
    return codes, levels


def _distinct_upto(series: pd.Series, cap: int) -> int:
    """nunique(dropna=False) counted no further than cap: a scan that usually stops after a few rows."""
    values = series.to_numpy()
    if values.dtype.kind == "f" and values.dtype.itemsize <= 8:
        return _native.rules_distinct_upto_f64(np.ascontiguousarray(values, dtype=np.float64), cap)
    if values.dtype.kind in "iu" and values.dtype.itemsize == 8:
        # equal 64-bit patterns are equal integers, signed or not
        return _native.rules_distinct_upto_i64(np.ascontiguousarray(values).view(np.int64), cap)
    if values.dtype.kind in "iu":
        return _native.rules_distinct_upto_i64(values.astype(np.int64), cap)
    return min(series.nunique(dropna=False), cap)


def _accepted_parameters(algorithm_class) -> set:
    valid = set(inspect.signature(algorithm_class.__init__).parameters)
    if algorithm_class.__bases__:
        valid |= set(inspect.signature(algorithm_class.__bases__[0].__init__).parameters)
    return valid


def _backtick_free(frame: pd.DataFrame, logger: logging.Logger) -> pd.DataFrame:
    """The frame without columns whose name a rule cannot quote: a backtick, a `#` or a lone quote
    in the name (pandas' query tokenizer reads a comment or a string there)."""
    refused = [c for c in frame.columns if not quotable_in_rule(c)]
    for column in refused:
        reason = "a backtick" if "`" in str(column) else "a character pandas cannot read"
        logger.warning("Column %r left out of rule mining: %s in its name cannot be quoted in a rule.", column, reason)
    return frame.drop(columns=refused) if refused else frame


class RuleEngine:
    METRIC_PRESETS = {
        "high_support_high_amplitude": {"support": 0.5, "confidence": 0.1, "amplitude": 0.4, "comprehensibility": 0.0},
        "high_confidence_comprehensibility": {
            "support": 0.1,
            "confidence": 0.6,
            "amplitude": 0.0,
            "comprehensibility": 0.3,
        },
        "balanced": {"support": 0.25, "confidence": 0.25, "amplitude": 0.25, "comprehensibility": 0.25},
        "custom": {"support": 0.16129, "confidence": 0.16129, "amplitude": 0.16129, "comprehensibility": 0.51613},
    }

    def __init__(
        self,
        dataframe: pd.DataFrame,
        algorithm_name: str = "EvolutionStrategyMpL",
        metrics: Optional[Dict[str, float]] = None,
        metrics_mode: Optional[str] = "custom",
        allow_exceptions: bool = False,
        exception_support_threshold: float = 0.01,
        exception_conf_threshold: float = 0.9,
        algorithm_params: Optional[Dict[str, Any]] = None,
        min_support: float = 0,
        min_fitness: float = 0.25,
        decimal_places: int = 2,
        population_size: int = 40,
        max_iters: int = 15,
        random_seed: int = 42,
        estimated_time: Optional[float] = None,
        optimizer=None,
    ):
        self.dataframe = dataframe
        self.algorithm_name = algorithm_name
        self.min_support = min_support
        self.min_fitness = min_fitness
        self.decimal_places = decimal_places
        self.random_seed = random_seed
        self.population = population_size
        self.max_iters = max_iters
        self.estimated_time = estimated_time
        self.optimizer = optimizer
        self.logger = logging.getLogger(_logger_name)
        self.allow_exceptions = allow_exceptions
        self.exception_support_threshold = exception_support_threshold
        self.exception_conf_threshold = exception_conf_threshold
        self.exception_rules: List[Rule] = []

        if metrics_mode:
            if metrics_mode not in self.METRIC_PRESETS:
                raise ValueError(f"Unknown metrics_mode '{metrics_mode}'")
            chosen = dict(self.METRIC_PRESETS[metrics_mode])
        elif metrics:
            chosen = dict(metrics)
        else:
            chosen = {"support": 0.7, "comprehensibility": 0.15, "amplitude": 0.15}
        total_w = 0
        for weight in chosen.values():
            total_w += weight
        self.metrics = {k: v / total_w for k, v in chosen.items()} if total_w > 0 else chosen

        if algorithm_params:
            self.algorithm_params = dict(algorithm_params)
        else:
            self.algorithm_params = {
                "population_size": population_size,
                "differential_weight": 0.5,
                "crossover_probability": 0.9,
                "max_iters": max_iters,
                "lam": population_size,
                "mu": 30,
                "k": 10,
                "c_r": 0.85,
                "c_a": 1.2,
            }
        self.rules: Optional[List[Rule]] = None
        self.expectations = None
        self.cat_col_mappings: Dict[Any, Dict[str, int]] = {}

    # -- categorical remapping -------------------------------------------------------------------

    def remap_categorical_columns(self, df: pd.DataFrame) -> pd.DataFrame:
        """Mine signed integer columns with very few values as categories; remember each value's text."""
        out = df.copy(deep=True)
        self.cat_col_mappings.clear()
        n_rows = len(df)
        candidates = [
            c for c in df.columns if str(df[c].dtype) in ("int16", "int32", "int64") and df[c].nunique() / n_rows < 0.001
        ]
        for column in candidates:
            values = pd.unique(df[column].to_numpy())  # first-occurrence order
            self.cat_col_mappings[column] = {str(v): int(v) for v in values}
            out[column] = df[column].astype("string")
        return out

    def remap_rules(self, rules: List[Rule]) -> None:
        """Give categorical items of remapped columns their integer values back, in place."""
        for rule in rules:
            for item in list(rule.antecedent) + list(rule.consequent):
                if isinstance(item, Feature) and item.dtype == "cat" and item.name in self.cat_col_mappings:
                    mapping = self.cat_col_mappings[item.name]
                    item.categories = [mapping[c] for c in item.categories]

    def auto_categorize(self, df: pd.DataFrame) -> pd.DataFrame:
        """Text columns and two-valued numeric columns become categorical, in place."""
        for column in df.select_dtypes(include="object").columns:
            df[column] = df[column].astype("category")
        two_valued = [c for c in df.select_dtypes(include=np.number).columns if _distinct_upto(df[c], 3) == 2]
        for column in two_valued:
            df[column] = df[column].astype("category")
        return df

    # -- feature reduction -----------------------------------------------------------------------

    def reduce_features(
        self,
        *,
        spearman_corr_threshold: float = 0.3,
        kruskal_pvalue_threshold: float = 0.05,
        cramers_v_threshold: float = 0.3,
        sample_size: int = 5000,
        max_dataframe_sample_size: int = 10000,
        use_spearman_corr: bool = True,
        use_kruskal: bool = True,
        use_cramers_v: bool = True,
    ):
        """Keep the columns associated with other columns; the engine's frame is replaced."""
        entry = self.dataframe
        # auto_categorize replaces whole columns, so a shallow copy keeps the engine's frame intact
        original_df = self.auto_categorize(entry.copy(deep=False))
        df_sampled = entry.sample(n=min(len(entry), max_dataframe_sample_size), random_state=self.random_seed)
        n_sample = len(df_sampled)

        bool_cols = list(df_sampled.select_dtypes(include="bool").columns)
        numerical_cols = [c for c in df_sampled.select_dtypes(include="number").columns if c not in bool_cols]
        categorical_cols = list(df_sampled.select_dtypes(include=["object", "category"]).columns) + bool_cols
        numerical_to_keep = set(numerical_cols)
        categorical_to_keep = set(categorical_cols)
        num_corr_matrix = None
        rng = np.random.default_rng(self.random_seed)

        if use_spearman_corr and len(numerical_cols) > 1:
            data = np.column_stack([_float_column(df_sampled, c) for c in numerical_cols])
            num_corr_matrix = np.abs(_spearman_corr_matrix(data))
            strong_i, strong_j = np.nonzero(np.triu(num_corr_matrix >= spearman_corr_threshold, k=1))
            corr_nums = {numerical_cols[i] for i in np.concatenate([strong_i, strong_j])}
            numerical_to_keep &= corr_nums

        codes, levels = _codes(df_sampled, categorical_cols)
        if use_kruskal and numerical_to_keep and categorical_cols:
            draw = min(n_sample, sample_size)
            keep_from_cat = set()
            for num_col in _in_order(numerical_to_keep, numerical_cols):
                values = _float_column(df_sampled, num_col)
                for j in range(len(categorical_cols)):
                    positions = rng.choice(n_sample, size=draw, replace=False)
                    drawn_codes = codes[positions, j]
                    order = np.argsort(drawn_codes, kind="stable")
                    sorted_codes = drawn_codes[order]
                    bounds = np.flatnonzero(np.diff(sorted_codes)) + 1
                    if len(bounds) == 0:
                        continue  # one group: nothing to compare
                    groups = np.split(values[positions][order], bounds)
                    _, p_value = _kruskal_wallis_test(groups)
                    if not np.isnan(p_value) and p_value < kruskal_pvalue_threshold:
                        keep_from_cat.add(num_col)
                        break
            numerical_to_keep = keep_from_cat

        cramers = None

        def pair_table():
            # every pair test draws the same rows (the seed is given afresh), so one draw serves all; a
            # table's rows and columns are the codes that occur, so codes of the whole sample serve too
            positions = (
                pd.Series(np.arange(n_sample)).sample(n=min(n_sample, sample_size), random_state=self.random_seed)
            ).to_numpy()
            return _native.rules_cramers_v_pairs(np.asfortranarray(codes[positions]), levels)

        if use_cramers_v and len(categorical_cols) > 1:
            cramers = pair_table()
            strong_a, strong_b = np.nonzero(np.triu(cramers >= cramers_v_threshold, k=1))
            cat_pairs = {categorical_cols[i] for i in np.concatenate([strong_a, strong_b])}
            categorical_to_keep &= cat_pairs

        total = numerical_to_keep | categorical_to_keep
        frame_order = list(entry.columns)
        if not total and len(entry.columns) <= 20:
            features_to_keep = list(entry.columns)
        else:
            max_feat = max(int(np.floor(0.5 * len(entry.columns))), 20)
            cap = max_feat // 2
            if len(numerical_to_keep) > cap and num_corr_matrix is not None:
                counts = (num_corr_matrix >= spearman_corr_threshold).sum(axis=1) - 1
                ranked = np.argsort(-counts, kind="stable")
                numerical_to_keep = {numerical_cols[i] for i in ranked[:cap]}
            if len(categorical_to_keep) > cap:
                if cramers is None:
                    cramers = pair_table()
                visiting = _in_order(categorical_to_keep, categorical_cols)
                index = {c: i for i, c in enumerate(categorical_cols)}
                scores_cat = {
                    c1: int(np.sum(np.delete(cramers[index[c1]], index[c1]) >= cramers_v_threshold)) for c1 in visiting
                }
                ranked_cat = sorted(visiting, key=lambda c: -scores_cat[c])
                categorical_to_keep = set(ranked_cat[:cap])
            features_to_keep = _in_order(numerical_to_keep | categorical_to_keep, frame_order)

        if not features_to_keep:
            self.logger.info("No features met reduction criteria; restoring original.")
            self.dataframe = original_df
            return

        self.logger.info(f"Reduced features from {len(original_df.columns)} to {len(features_to_keep)}.")
        cov_before = _estimate_coverage(original_df)
        cov_after = _estimate_coverage(original_df[features_to_keep])
        drop = cov_before - cov_after
        if drop > 0.1:
            self.logger.warning(f"Coverage dropped by {drop:.2%}; re-adding top variance features.")
            variances = original_df.select_dtypes(include="number").var()
            ordered = variances.sort_values(ascending=False, na_position="last", kind="stable").index
            missing = [c for c in ordered if c not in features_to_keep]
            features_to_keep.extend(missing[:5])
        self.dataframe = entry[features_to_keep]

    # -- mining ----------------------------------------------------------------------------------

    def generate_expectations(
        self,
        *,
        smart_adjustment: bool = False,
        spearman_corr_threshold: float = 0.5,
        kruskal_pvalue_threshold: float = 0.025,
        cramers_v_threshold: float = 0.5,
        sample_size: int = 5000,
        max_dataframe_sample_size: int = 20000,
        use_spearman_corr: bool = True,
        use_kruskal: bool = True,
        use_cramers_v: bool = True,
        debugging: bool = False,
        time_threshold: float = 300.0,
        optimize: bool = False,
        min_support_threshold: float = 0.0,
        min_confidence_threshold: float = 0.0,
        top_k: Optional[int] = None,
        cutoff_percentage: int = 70,
    ):
        """Mine rules on the engine's frame and return them as rule-logic expectations."""
        start = time.time()
        if smart_adjustment:
            self.logger.info("Using smart adjustment")
            self.reduce_features(
                spearman_corr_threshold=spearman_corr_threshold,
                kruskal_pvalue_threshold=kruskal_pvalue_threshold,
                cramers_v_threshold=cramers_v_threshold,
                sample_size=sample_size,
                max_dataframe_sample_size=max_dataframe_sample_size,
                use_spearman_corr=use_spearman_corr,
                use_kruskal=use_kruskal,
                use_cramers_v=use_cramers_v,
            )

        base = _backtick_free(self.dataframe.reset_index(drop=True), self.logger)
        df = self.remap_categorical_columns(base)

        if optimize and self.optimizer:
            self.optimizer.time_threshold = time_threshold
            best = self.optimizer.recommend_parameters(data=df)
            if not best:
                warnings.warn(_TIME_WARNING, RuntimeWarning)
                return {}
            self.algorithm_params = best
            if "_predicted_time" in best:
                self.estimated_time = best["_predicted_time"]
            if self.algorithm_params.get("frac_rows", 1) < 1:
                df = df.sample(frac=self.algorithm_params["frac_rows"], random_state=self.random_seed)
            if self.algorithm_params.get("frac_columns", 1) < 1:
                df = df.sample(frac=self.algorithm_params["frac_columns"], axis=1, random_state=self.random_seed)

        # Measures of rules whose categories went back to integers are taken on the same rows and
        # columns of the unconverted frame, where those integers are the values.
        original = Dataset(base.loc[df.index, df.columns].copy())
        dataset = Dataset(df)
        problem = NiaARM(
            dimension=dataset.dimension,
            features=dataset.features,
            transactions=dataset.transactions,
            metrics=self.metrics,
            logging=True,
        )
        algorithm_class = algorithm_mapping.get(self.algorithm_name)
        if not algorithm_class:
            raise ValueError(f"Algorithm '{self.algorithm_name}' not supported.")

        alg_params = dict(self.algorithm_params)
        budget = alg_params.pop("max_iters", self.max_iters)
        if self.estimated_time is None:
            self.estimated_time = self.predict_execution_time(self.algorithm_params)
        if self.estimated_time > time_threshold:
            warnings.warn(_TIME_WARNING, RuntimeWarning)
            return {}

        valid = _accepted_parameters(algorithm_class)
        filtered = {k: v for k, v in alg_params.items() if k in valid}
        algorithm = algorithm_class(**filtered, seed=self.random_seed)
        task = Task(
            problem=problem,
            max_iters=budget,
            optimization_type=OptimizationType.MAXIMIZATION,
            cutoff_value=None,
        )
        algorithm.run(task)

        fitness = np.array([rule.fitness for rule in problem.rules])
        if fitness.size:
            cutoff = np.percentile(fitness, cutoff_percentage)
            problem.rules = [rule for rule in problem.rules if rule.fitness >= cutoff]
        problem.rules = sorted(problem.rules, key=_fitness, reverse=True)

        cleaned = clean_rules(problem.rules)
        self.remap_rules(cleaned)
        consolidated = consolidate_broader_rules(cleaned)
        pruned = prune_redundant_rules(consolidated)

        supports = np.array([rule.support for rule in pruned])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            adapt_thr = np.mean(supports) - 1.5 * np.std(supports)

        self.exception_rules = []
        core_rules = []
        for rule in pruned:
            if self.allow_exceptions and rule.support < adapt_thr and rule.confidence >= self.exception_conf_threshold:
                self.exception_rules.append(rule)
            else:
                core_rules.append(rule)

        filtered_rules = [
            simplify_rule(arule=rule, dataset=original)
            for rule in core_rules
            if rule.support >= min_support_threshold
            and rule.confidence >= min_confidence_threshold
            and len(rule.antecedent) + len(rule.consequent) <= 4
            and rule.rhs_support < 0.9
            and rule.coverage < 0.9
        ]
        filtered_rules.sort(key=_fitness, reverse=True)
        if top_k is not None:
            filtered_rules = filtered_rules[:top_k]
        self.rules = filtered_rules

        self.expectations = RuleInterpreter().interpret(
            filtered_rules, min_support=self.min_support, min_fitness=self.min_fitness
        )
        self.logger.info(f"Execution time: {time.time() - start:.2f}s")
        if debugging:
            return self.expectations, cleaned, pruned
        return self.expectations

    # -- run-time estimate -----------------------------------------------------------------------

    def predict_execution_time(self, params: Dict[str, float]) -> float:
        """A linear estimate, in seconds, of a mining run with these parameters; at least 0.1."""
        num_samples = params.get("num_samples", 0)
        mu = params.get("mu", 0)
        max_iters = params.get("max_iters", 0)
        num_features = params.get("num_features", 0)
        lam = params.get("lam", 0)
        k = params.get("k", 0)
        c_r = params.get("c_r", 0)
        c_a = params.get("c_a", 0)
        self.n_samples_coefficient = 8.964049515011809e-06
        self.population_size_coefficient = -0.006306010596848766
        self.max_iters_coefficient = 0.0817230249541186
        self.num_features_coefficient = 0.20892530833716727
        self.lam_coefficient = 0.005
        self.k_coefficient = 0.003
        self.c_r_coefficient = 0.002
        self.c_a_coefficient = 0.004
        self.intercept = -4.591155824247615
        t = (
            self.n_samples_coefficient * num_samples
            + self.population_size_coefficient * mu
            + self.max_iters_coefficient * max_iters
            + self.num_features_coefficient * num_features
            + self.lam_coefficient * lam
            + self.k_coefficient * k
            + self.c_r_coefficient * c_r
            + self.c_a_coefficient * c_a
            + self.intercept
        )
        return 0.1 if 0.1 > t else t


def _fitness(rule: Rule):
    return rule.fitness


class MultiFractionRuleEngine:
    """A wrapper that orchestrates multiple runs of RuleEngine in parallel."""

    def __init__(
        self,
        dataframe: pd.DataFrame,
        *,
        algorithm_name: str = "EvolutionStrategyMpL",
        min_fitness: float = 0.25,
        population_size: int = 10,
        max_iters: int = 15,
        random_seed: int = 42,
        frac_rows: float = 1.0,
        frac_columns: float = 1.0,
        n_runs: int = 3,
        debug_decimal_places: int = 2,
        extra_algorithm_params: Optional[Dict[str, Any]] = None,
        metrics: Optional[Dict[str, float]] = None,
        metrics_mode: Optional[str] = None,
    ):
        self.dataframe = dataframe
        self.algorithm_name = algorithm_name
        self.min_fitness = min_fitness
        self.population_size = population_size
        self.max_iters = max_iters
        self.random_seed = random_seed
        self.frac_rows = frac_rows
        self.frac_columns = frac_columns
        self.n_runs = n_runs
        self.debug_decimal_places = debug_decimal_places
        self.algorithm_params = {"population_size": population_size, "max_iters": max_iters}
        if extra_algorithm_params:
            self.algorithm_params.update(extra_algorithm_params)
        self.metrics = metrics
        self.metrics_mode = metrics_mode
        self.logger = logging.getLogger(_logger_name)

    def _engine(self, dataframe: pd.DataFrame, seed: int) -> RuleEngine:
        return RuleEngine(
            dataframe=dataframe,
            algorithm_name=self.algorithm_name,
            metrics=self.metrics,
            metrics_mode=self.metrics_mode,
            allow_exceptions=False,
            algorithm_params=self.algorithm_params,
            min_support=0.0,
            min_fitness=self.min_fitness,
            decimal_places=self.debug_decimal_places,
            population_size=self.population_size,
            max_iters=self.max_iters,
            random_seed=seed,
        )

    def _sample_dataframe(self, rng: np.random.Generator) -> pd.DataFrame:
        n_rows = len(self.dataframe)
        rows = rng.choice(n_rows, size=max(1, int(self.frac_rows * n_rows)), replace=False)
        sample = self.dataframe.iloc[rows].copy()
        n_cols = sample.shape[1]
        take = max(1, int(self.frac_columns * n_cols))
        if take < n_cols:
            columns = rng.choice(n_cols, size=take, replace=False)
            sample = sample.iloc[:, columns]
        return sample

    def _run_single(self, run_idx, smart_adjustment, min_support_threshold, min_confidence_threshold, top_k, **kwargs):
        seed = self.random_seed + run_idx
        sample = self._sample_dataframe(np.random.default_rng(seed))
        result = self._engine(sample, seed).generate_expectations(
            smart_adjustment=smart_adjustment,
            debugging=True,
            min_support_threshold=min_support_threshold,
            min_confidence_threshold=min_confidence_threshold,
            top_k=top_k,
            **kwargs,
        )
        if not isinstance(result, tuple):
            return []  # the run gave up on its time limit: it contributes no rules
        _, _, pruned = result
        return pruned

    def generate_aggregated_expectations(
        self,
        *,
        smart_adjustment: bool = True,
        debugging: bool = True,
        min_support_threshold: float,
        min_confidence_threshold: float,
        top_k: Optional[int] = None,
        **kwargs,
    ):
        if self.frac_rows >= 1.0 and self.frac_columns >= 1.0:
            return self._engine(self.dataframe, self.random_seed).generate_expectations(
                smart_adjustment=smart_adjustment,
                debugging=debugging,
                min_support_threshold=min_support_threshold,
                min_confidence_threshold=min_confidence_threshold,
                top_k=top_k,
                **kwargs,
            )

        workers = min(self.n_runs, os.cpu_count() or 1)
        run = partial(
            self._run_single,
            smart_adjustment=smart_adjustment,
            min_support_threshold=min_support_threshold,
            min_confidence_threshold=min_confidence_threshold,
            top_k=top_k,
            **kwargs,
        )
        # a fresh interpreter per worker: forking would copy this process's threads and locks
        method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
        with ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context(method)) as pool:
            futures = [pool.submit(run, i) for i in range(self.n_runs)]
        all_rules = []
        for future in futures:
            all_rules.extend(future.result())

        consolidated = consolidate_broader_rules(all_rules)
        kept = [
            rule
            for rule in consolidated
            if rule.support >= min_support_threshold and rule.confidence >= min_confidence_threshold
        ]
        final_rules = sorted(kept, key=_fitness, reverse=True)
        if top_k is not None:
            final_rules = final_rules[:top_k]
        expectations = RuleInterpreter().interpret(
            final_rules, min_support=min_support_threshold, min_fitness=self.min_fitness
        )
        if debugging:
            return expectations, all_rules, final_rules
        return expectations


def _estimate_coverage(df: pd.DataFrame) -> float:
    """Sum of the supports of the rules a fresh mining problem over the frame lists."""
    dataset = Dataset(df.copy(deep=False))  # the data set replaces columns it retypes; not the caller's
    problem = NiaARM(
        dimension=dataset.dimension,
        features=dataset.features,
        transactions=dataset.transactions,
        metrics={"support": 1.0},
        logging=False,
    )
    total = 0
    for rule in problem.rules:
        total += rule.support
    return total


def filter_complete_coverage_attributes(feature_list: List[Feature], dataset: Dataset) -> List[Feature]:
    """The items that restrict something: an item that holds on every row is left out."""
    if len(feature_list) <= 1:
        return copy.deepcopy(feature_list)
    transactions = dataset.transactions
    n_rows = len(transactions)
    result = []
    for item in feature_list:
        if item.dtype == "cat" and isinstance(item.categories, list):
            count = np.isin(transactions[item.name], item.categories).sum()
        else:
            values = pd.Series(transactions[item.name]).to_numpy()
            count = ((values >= item.min_val) & (values <= item.max_val)).sum()
        if count != n_rows:
            result.append(copy.deepcopy(item))
    return result


def simplify_rule(dataset: Dataset, arule: Rule) -> Rule:
    """A new rule without the items that hold on every row, measured on the data set's rows."""
    antecedent = filter_complete_coverage_attributes(feature_list=arule.antecedent, dataset=dataset)
    consequent = filter_complete_coverage_attributes(feature_list=arule.consequent, dataset=dataset)
    return Rule(
        antecedent=antecedent,
        consequent=consequent,
        fitness=arule.fitness,
        transactions=dataset.transactions,
    )
