"""A first tour of vemo_ostrel on the bundled sample data: configuration, datasets,
profiles, integrity checks, checksums, the result records every scan returns, and the
snapshot scans that find them."""
import warnings
from pathlib import Path

import pandas as pd

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.config import get_function_config, use_config_for_missing_args, vemo_config
from vemo_ostrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from vemo_ostrel.core.datasets.pandas import PandasEmbeddingsDataset, PandasRecommenderDataset, PandasTimeSeriesDataset
from vemo_ostrel.core.measures import cramersv, jensen_shannon, kolmogorov_smirnov, psi
from vemo_ostrel.core.metrics.accuracy.metrics import accuracy
from vemo_ostrel.core.metrics.bias.metrics import demographic_parity
from vemo_ostrel.core.metrics.metrics import metric_diff
from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vemo_ostrel.core.models import PrecalculatedModel
from vemo_ostrel.core.utils import load_sample

HERE = Path(__file__).resolve().parent
CATEGORICAL = ["gender", "employment", "housing", "credit_history", "purpose", "target"]


@use_config_for_missing_args
def check_accuracy(frame, threshold, bias_params):
    """Arguments left out come from the "check_accuracy" section of the loaded configuration."""
    accuracy = float((frame["prediction"] == frame["target"]).mean())
    print(f"accuracy {accuracy:.3f} against threshold {threshold}; protected feature {bias_params.protected!r}")
    print("effective arguments recorded:", sorted(get_function_config()["check_accuracy"]))
    return accuracy


def tabular_datasets(frame):
    simple = SimpleDatasetBuilder.dataset(frame, label="target", prediction="prediction", cat_col=CATEGORICAL)
    print(f"simple dataset: {simple.number_of_training_samples} training / {simple.number_of_validation_samples} "
          f"validation rows, features {list(simple.feature_names)}")
    print(f"  overall checksum {simple.overall_checksum}")
    bias = BiasDatasetBuilder.dataset(
        frame, label="target", prediction="prediction", cat_col=CATEGORICAL,
        bias_params=BiasParams("gender", "male", "female", 1, 0),
    )
    shares = bias.protected_validation.value_counts(normalize=True).round(3).to_dict()
    print(f"bias dataset protected by {bias.protected_name!r}; validation shares {shares}")
    profile = simple.generate_data_profile(group_by="housing")
    print(f"profile grouped by housing: {len(profile.feature_profiles)} feature profiles, e.g.")
    for feature_profile in profile.feature_profiles[:3]:
        print("  ", feature_profile.condition, feature_profile.feature, feature_profile.type.name,
              feature_profile.distinct_values, feature_profile.minimum, feature_profile.maximum)
    duplicates = list(simple.check_duplicate_row_violations())
    print(f"duplicate-row check: {len(duplicates)} rows repeat another row")
    return simple, bias


def project_and_snapshot(dataset, frame):
    """Projects and snapshots live in the per-user SQL store (VEMO_OSTREL_DSN picks another)."""
    from vemo_ostrel.core.projects import open as open_project

    project = open_project("credit")
    model = PrecalculatedModel(frame.drop(columns=["target"]), "prediction")
    snapshot = project.snapshots.create(name="quickstart", dataset=dataset, model=model,
                                        generate_data_profiles=True)
    print(f"project {project.name!r} holds snapshot {snapshot.name!r} (id {snapshot.id}); "
          f"{len(project.snapshots.get_all())} snapshots stored so far")


def snapshot_scans(frame):
    """Scan a snapshot of the credit data against its drifted sample; thresholds come from the JSON file."""
    from vemo_ostrel.core.projects import open as open_project

    bias_params = BiasParams("gender", "male", "female", 1, 0)
    base, drifted = (
        BiasDatasetBuilder.dataset(data, label="target", prediction="prediction", cat_col=CATEGORICAL,
                                   bias_params=bias_params, name=name)
        for name, data in (("credit", frame), ("credit_drifted", load_sample("credit_drifted")))
    )  # fmt: skip
    project = open_project("credit")
    model = PrecalculatedModel(frame.drop(columns=["target"]), "prediction")
    snapshot = project.snapshots.create(name="scanned", dataset=base, comparison_dataset=drifted, model=model,
                                        bias_params=bias_params)  # fmt: skip
    columns = ["name", "feature", "metric_value", "threshold"]
    # SciPy notes that the Anderson-Darling p-value is floored at 0.001; the floor is enough here.
    warnings.filterwarnings("ignore", message="p-value floored")
    with vemo_config(HERE / "quickstart_config.json"):
        for method in (snapshot.scan_accuracy_metrics, snapshot.scan_bias_metrics, snapshot.scan_distribution_change,
                       snapshot.scan_categorical_data_metrics, snapshot.scan_mixed_datatypes):  # fmt: skip
            _, issues, aggregates = method()
            found = issues[columns].to_string(index=False) if len(issues) else "  no issues"
            print(f"{method.__name__}: {int(aggregates['total_issues_tested'].sum())} tests\n{found}")
    print("stored scans:", [(scan.name, scan.type, scan.status.name) for scan in snapshot.get_all_scans()])


def other_datasets():
    scores, items = load_sample("recommender"), load_sample("recommender_items")
    recommender = PandasRecommenderDataset(scores, items)
    print(f"recommender dataset: {recommender.number_of_users} users, {recommender.number_of_items} items, "
          f"checksum {recommender.overall_checksum}")
    embeddings = PandasEmbeddingsDataset(load_sample("embeddings"), name="items")
    print(f"embeddings dataset: {embeddings.number_of_items} items, checksum {embeddings.checksum}")
    series = load_sample("timeseries")
    series = series.set_index(pd.to_datetime(series["timestamp"]))
    timeseries = PandasTimeSeriesDataset(series["value"], "daily", predictions=series["prediction"])
    print(f"time series {timeseries.name!r}: id {timeseries.id}, checksum {timeseries.overall_checksum}")


def measures_and_metrics(frame):
    drifted = load_sample("credit_drifted")
    for measure in (psi, jensen_shannon, kolmogorov_smirnov):
        print("income drift against 'credit_drifted':", measure(frame["income"], drifted["income"]))
    print(f"association of housing with the target: {cramersv(frame['housing'], frame['target'])}")
    overall = accuracy(pred=frame["prediction"], label=frame["target"])
    gap = metric_diff(demographic_parity, pred=frame["prediction"], label=frame["target"],
                      protected=frame["gender"], privileged="male", unprivileged="female",
                      positive_outcome_label=1, negative_outcome_label=0)
    print(f"{overall}; demographic parity gap (male - female) {gap}")


def records(frame, accuracy):
    mask = (frame["gender"] == "female").to_numpy()
    segment = (
        SegmentBuilder()
        .add_name("female")
        .add_business_rule("`gender` == 'female'")
        .add_mask(mask)
        .add_total_number_of_samples(len(frame))
        .build()
    )
    print(f"segment {segment.name!r}: {segment.business_rule}, {segment.number_of_samples} of "
          f"{segment.total_number_of_samples} rows")
    segment_accuracy = float((frame["prediction"][mask] == frame["target"][mask]).mean())
    issue = (
        IssueBuilder()
        .add_issue_name("low_accuracy")
        .add_feature_name("gender")
        .add_segment(segment.name)
        .add_threshold((0.9, 1.0))
        .add_value(segment_accuracy)
        .build()
    )
    aggregate = IssueAggregate(name=issue.name, threshold=issue.threshold)
    if issue.threshold[0] <= segment_accuracy <= issue.threshold[1]:
        aggregate.add_issue_tested()
    else:
        aggregate.add_issue_found(issue)
    print(f"issue {issue.name!r} in segment {issue.segment!r}: accuracy {issue.value:.3f} outside {issue.threshold}"
          f" (overall {accuracy:.3f})")
    print(aggregate)


def print_issues(title, issues):
    print(title)
    if len(issues) == 0:
        print("  none")
        return
    print(issues[["name", "feature", "measure", "measure_value", "threshold"]].to_string(index=False))


def drift_scans(frame):
    """Drift from the credit sample to a drifted one: of each feature, of the target, and of the
    target within the classes of each feature (concept drift)."""
    from vemo_ostrel.core.projects import open as open_project

    base = SimpleDatasetBuilder.dataset(frame, label="target", prediction="prediction", cat_col=CATEGORICAL)
    drifted = SimpleDatasetBuilder.dataset(load_sample("credit_drifted"), label="target", prediction="prediction",
                                           cat_col=CATEGORICAL)
    model = PrecalculatedModel(frame.drop(columns=["target"]), "prediction")
    snapshot = open_project("credit").snapshots.create(name="drift", dataset=base, comparison_dataset=drifted,
                                                       model=model)
    # PSI above 0.1 or Jensen-Shannon above 0.15 is drift, and so is a KS p-value below 0.001
    thresholds = {"psi": (0.0, 0.1), "jensen_shannon": (0.0, 0.15), "kolmogorov_smirnov": (0.001, 1.0)}
    _, issues, _ = snapshot.scan_drift_metrics(thresholds=thresholds, ignore_lower_threshold=False)
    print_issues("feature drift issues:", issues)
    _, issues, _ = snapshot.scan_target_drift_metrics(thresholds=thresholds, ignore_lower_threshold=False)
    print_issues("target drift issues:", issues)
    _, issues, _ = snapshot.scan_concept_drift_metrics(thresholds={"jensen_shannon_distance": (0.0, 0.09)},
                                                       concept_drift_measures=["jensen_shannon_distance"])
    print_issues("concept drift issues:", issues)
    print("scans stored:", [(scan.name, scan.type, len(scan.issues)) for scan in snapshot.get_all_scans()])


def quality_scans():
    """The data itself: the customer sample has repeated rows, gaps, a zero-heavy column, age
    slips and a flag that leaks the target; its later extract brings a new region."""
    from vemo_ostrel.core.pipelines.fingerprint import compare_datasets
    from vemo_ostrel.core.projects import open as open_project

    customer_categories = ["region", "plan", "late_payment", "churned"]
    frames, datasets = {}, {}
    for name in ("customers", "customers_later"):
        frames[name] = load_sample(name)
        datasets[name] = SimpleDatasetBuilder.dataset(frames[name], label="churned", prediction="prediction",
                                                      cat_col=customer_categories, name=name)  # fmt: skip
    project = open_project("customers")
    earlier, later = (
        project.snapshots.create(name=name, dataset=datasets[name], comparison_dataset=comparison,
                                 model=PrecalculatedModel(frames[name].drop(columns=["churned"]), "prediction"))
        for name, comparison in (("customers", datasets["customers_later"]), ("customers_later", None))
    )  # fmt: skip
    scans = (
        ("repeated rows", earlier.scan_duplicate_rows, {}, "value"),
        ("null or zero share above 0.7", earlier.scan_missing_data, {"threshold": 0.7}, "measure_value"),
        ("null or zero cells above 30%", earlier.scan_sparsity, {"threshold": 0.3}, "measure_value"),
        ("values beyond 3 standard deviations", earlier.scan_outliers, {}, "measure_value"),
        ("features that leak the target", earlier.scan_target_leakage, {}, "measure_value"),
        ("categories missing or unknown in the later extract", earlier.unknown_missing_categories_scan, {}, "value"),
    )  # fmt: skip
    for title, method, arguments, value in scans:
        _, issues, _ = method(**arguments)
        rows = issues[["name", "feature", value]].to_string(index=False) if len(issues) else "  none"
        print(f"{method.__name__} ({title}):\n{rows}")
    suite = [{"expect_column_values_to_be_between": {"column": "customer_age", "min_value": 18, "max_value": 100}}]
    try:
        _, issues, aggregates = earlier.scan_expectations(json_suite=suite)
    except ImportError as missing:  # the expectations extra is optional
        print(f"expectation scans skipped: {missing}")
    else:
        print(f"scan_expectations: {int(aggregates['issues_found'].sum())} ages outside 18..100")
        _, issues, _ = later.scan_data_changes(earlier)
        print("scan_data_changes: the later extract changed in", sorted(set(issues["feature"])))
    relation = compare_datasets(frames["customers"], frames["customers_later"])
    print(f"compare_datasets: the later extract is a {relation.type.name.lower()} of the first; "
          f"{relation.passed} of {relation.total} statistics agree within 10%")
    _, issues, _ = later.scan_fingerprints(earlier)
    print(f"scan_fingerprints: {len(issues)} statistics differ by more than 1%:", sorted(set(issues["feature"])))
    print("stored:", [(scan.type, scan.status.name) for scan in earlier.get_all_scans()])


def main():
    frame = load_sample("credit")
    print(f"sample data 'credit': {frame.shape[0]} rows, columns {list(frame.columns)}")
    with vemo_config(HERE / "quickstart_config.json"):
        accuracy = check_accuracy(frame)
    simple, _ = tabular_datasets(frame)
    project_and_snapshot(simple, frame)
    snapshot_scans(frame)
    other_datasets()
    measures_and_metrics(frame)
    records(frame, accuracy)
    drift_scans(frame)
    quality_scans()


if __name__ == "__main__":
    main()
