"""A first tour of vemo_ostrel: configuration, result records and dataset checksums."""
from pathlib import Path

from vemo_ostrel.core.config import get_function_config, use_config_for_missing_args, vemo_config
from vemo_ostrel.core.datasets._row_hash import hash_pandas_df
from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vemo_ostrel.core.utils import load_sample

HERE = Path(__file__).resolve().parent


@use_config_for_missing_args
def check_accuracy(frame, threshold, bias_params):
    """Arguments left out come from the "check_accuracy" section of the loaded configuration."""
    accuracy = float((frame["prediction"] == frame["target"]).mean())
    print(f"accuracy {accuracy:.3f} against threshold {threshold}; protected feature {bias_params.protected!r}")
    print("effective arguments recorded:", sorted(get_function_config()["check_accuracy"]))
    return accuracy


def main():
    frame = load_sample("credit")
    print(f"sample data 'credit': {frame.shape[0]} rows, columns {list(frame.columns)}")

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
    print(f"segment {segment.name!r}: {segment.business_rule}, {segment.number_of_samples} of "
          f"{segment.total_number_of_samples} rows")
    print(f"issue {issue.name!r} in segment {issue.segment!r}: accuracy {issue.value:.3f} outside {issue.threshold}")
    print(aggregate)


if __name__ == "__main__":
    main()
