"""A first tour of vemo_ostrel: configuration, result records and dataset checksums."""
from pathlib import Path

import numpy as np
import pandas as pd

from vemo_ostrel.core.config import get_function_config, use_config_for_missing_args, vemo_config
from vemo_ostrel.core.datasets._row_hash import hash_pandas_df
from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder

HERE = Path(__file__).resolve().parent


@use_config_for_missing_args
def check_accuracy(frame, threshold, bias_params):
    """Arguments left out come from the "check_accuracy" section of the loaded configuration."""
    accuracy = float((frame["prediction"] == frame["label"]).mean())
    print(f"accuracy {accuracy:.3f} against threshold {threshold}; protected feature {bias_params.protected!r}")
    print("effective arguments recorded:", sorted(get_function_config()["check_accuracy"]))
    return accuracy


def main():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(
        {
            "age": rng.integers(18, 80, 1000),
            "income": rng.normal(50_000, 15_000, 1000).round(2),
            "gender": rng.choice(["male", "female"], 1000),
            "label": rng.integers(0, 2, 1000),
        }
    )
    frame["prediction"] = np.where(rng.random(1000) < 0.85, frame["label"], 1 - frame["label"])

    with vemo_config(HERE / "quickstart_config.json"):
        accuracy = check_accuracy(frame)

    # the checksum of a frame does not depend on the order of its rows
    checksum = f"{hash_pandas_df(frame):x}"
    shuffled = f"{hash_pandas_df(frame.sample(frac=1.0, random_state=1)):x}"
    print(f"checksum {checksum} (shuffled rows: {'same' if shuffled == checksum else 'different'})")

    mask = (frame["gender"] == "female").to_numpy()
    segment = (
        SegmentBuilder()
        .add_name("female")
        .add_business_rule("`gender` == 'female'")
        .add_mask(mask)
        .add_total_number_of_samples(len(frame))
        .build()
    )
    issue = (
        IssueBuilder()
        .add_issue_name("low_accuracy")
        .add_feature_name("gender")
        .add_segment(segment.name)
        .add_threshold((0.9, 1.0))
        .add_value(accuracy)
        .build()
    )
    aggregate = IssueAggregate(name=issue.name, threshold=issue.threshold)
    if issue.threshold[0] <= accuracy <= issue.threshold[1]:
        aggregate.add_issue_tested()
    else:
        aggregate.add_issue_found(issue)
    print(f"segment {segment.name!r}: {segment.business_rule}, {segment.number_of_samples} of "
          f"{segment.total_number_of_samples} rows")
    print(issue.name, issue.segment, issue.value)
    print(aggregate)


if __name__ == "__main__":
    main()
