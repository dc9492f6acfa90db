"""A user's script: the frames of these functions count as user code in the tests."""
import json


def load_settings(path):
    return parse_settings(path)  # LOAD_CALL


def parse_settings(path):
    raise KeyError(path)  # RAISE


def read_payload(text):
    return json.loads(text)  # LIBRARY_CALL


def read_with_hook(text):
    return json.loads(text, object_hook=reject_objects)  # HOOK_CALL


def reject_objects(obj):
    raise ValueError("objects are not allowed")  # HOOK_RAISE


def reload_settings(path):
    try:
        load_settings(path)
    except KeyError as err:
        raise RuntimeError("settings could not be reloaded") from err  # CHAINED_RAISE


def line_of(marker):
    """The line of this file that carries the comment `# marker`."""
    with open(__file__) as f:
        for number, line in enumerate(f, 1):
            if line.rstrip().endswith(f"# {marker}"):
                return number
    raise LookupError(marker)
