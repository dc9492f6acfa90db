import pydantic
import pytest
from semver import Version

from vemo_ostrel.engine.utils.semver_pydantic import VemoSemanticVersion


class Record(pydantic.BaseModel):
    version: VemoSemanticVersion


@pytest.mark.parametrize(
    "text, parts",
    [
        ("1.2.3", (1, 2, 3, None, None)),
        ("1.2.3-rc.1+build.7", (1, 2, 3, "rc.1", "build.7")),
        ("0.0.0", (0, 0, 0, None, None)),
    ],
)
def test_text_round_trip(text, parts):
    record = Record(version=text)
    assert isinstance(record.version, Version)
    assert tuple(record.version.to_tuple()) == parts
    assert record.model_dump_json() == f'{{"version":"{text}"}}'
    assert Record.model_validate_json(record.model_dump_json()) == record
    assert record.model_dump(mode="json") == {"version": text}
    assert record.model_dump()["version"] is record.version


def test_version_object_is_held_as_given():
    version = Version(4, 5, 6)
    assert Record(version=version).version is version


@pytest.mark.parametrize(
    "build, error_type",
    [
        (lambda: Record(version="1.2"), "value_error"),
        (lambda: Record(version="1"), "value_error"),
        (lambda: Record.model_validate_json('{"version": 2}'), "string_type"),
        (lambda: Record.model_validate_json('{"version": null}'), "string_type"),
    ],
    ids=["no patch", "major only", "json number", "json null"],
)
def test_invalid_versions(build, error_type):
    with pytest.raises(pydantic.ValidationError) as raised:
        build()
    errors = raised.value.errors()
    assert error_type in {error["type"] for error in errors}
    assert all(error["loc"][0] == "version" for error in errors)


def test_python_object_of_other_type_reports_both_union_members():
    with pytest.raises(pydantic.ValidationError) as raised:
        Record(version=2)
    types = {error["type"] for error in raised.value.errors()}
    assert types == {"is_instance_of", "string_type"}


def test_json_schema_is_a_plain_string():
    assert Record.model_json_schema()["properties"]["version"] == {"title": "Version", "type": "string"}
