import pytest

from vemo_ostrel.agent.prompts import PydanticPrompt, get_prompt
from vemo_ostrel.agent.prompts import utils as prompt_utils
from vemo_ostrel.agent.prompts.utils import PromptLoader


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(prompt_utils, "PROMPT_DATA_DIR", tmp_path)
    return tmp_path


def test_package_prompt_files_hold_every_entry_asked_for():
    for name in ("system_prompt", "documentation_system_prompt", "assessment_system_prompt"):
        assert get_prompt(name).strip()
    loader = PromptLoader("reconciliation_prompts.yml")
    assert loader.render("reconciliation_agent", "system").strip()
    assert "NEEDLE" in loader.render("reconciliation_agent", "user", imports_description="NEEDLE")


@pytest.mark.parametrize("text, name, value, cause", [
    ("a: ''\n", "a", "", None),
    ("a: text\n", "b", None, "Prompt 'b' not found in config"),
    ("a: null\n", "a", None, "Prompt 'a' not found in config"),
    ("", "a", None, "prompt file root is not a mapping"),
    ("- a\n", "a", None, "prompt file root is not a mapping"),
    ("a: [\n", "a", None, None),
])
def test_get_prompt(data_dir, text, name, value, cause):
    (data_dir / "system_prompt.yml").write_text(text)
    if value is not None:
        assert get_prompt(name) == value
        return
    with pytest.raises(Exception, match="^Unable to open config$") as caught:
        get_prompt(name)
    assert caught.value.__cause__ is not None
    if cause:
        assert str(caught.value.__cause__) == cause


def test_get_prompt_reads_the_file_each_time(data_dir):
    path = data_dir / "system_prompt.yml"
    path.write_text("a: one\n")
    assert get_prompt("a") == "one"
    path.write_text("a: two\n")
    assert get_prompt("a") == "two"


@pytest.mark.parametrize("text, error, message", [
    ("", TypeError, "YAML root must be a dictionary"),
    ("- a\n", TypeError, "YAML root must be a dictionary"),
    ("first: text\nsecond: more\n", TypeError, "Agent 'first' must be a dictionary"),
])
def test_loader_layout(data_dir, text, error, message):
    (data_dir / "p.yml").write_text(text)
    with pytest.raises(error, match=f"^{message}$"):
        PromptLoader("p.yml")


@pytest.mark.parametrize("agent_key, template_type, message", [
    ("missing", "user", "Agent key 'missing' not found."),
    ("empty", "user", "Agent key 'empty' not found."),
    ("agent", "user", "Template type 'user' not found for agent 'agent'."),
    ("agent", "blank", "Template type 'blank' not found for agent 'agent'."),
])
def test_render_refusals(data_dir, agent_key, template_type, message):
    (data_dir / "p.yml").write_text("agent:\n  system: hi\n  blank: ''\nempty: {}\n")
    with pytest.raises(ValueError, match=f"^{message}$"):
        PromptLoader("p.yml").render(agent_key, template_type)


def test_render_leaves_plain_text_unescaped(data_dir):
    """Prompts are plain text: code in a variable must reach the model exactly as written."""
    (data_dir / "p.yml").write_text("agent:\n  user: 'a < b and {{ code }}{{ unset }}'\n  n: 12\n")
    loader = PromptLoader("p.yml")
    assert loader.render("agent", "user", code='x = "<b>" & y') == 'a < b and x = "<b>" & y'
    assert loader.render("agent", "n") == "12"


def test_code_fix_prompt():
    bare = PydanticPrompt()
    assert bare == PydanticPrompt(imports="") and isinstance(bare, str)
    assert bare.startswith("\nThe following code snippets (indexed by dataset id)")
    assert "\nImports:\n\n\nDo not reinterpret the metadata; use the summaries exactly as written.\n\n" in bare
    assert bare.endswith("a short explanation explaining why the code was fixed.\n")
    assert len(bare) == 772 + 175
    with_imports = PydanticPrompt(imports="import pandas as pd\nimport numpy as np")
    assert ("\nImports:\nThese are the packages imported in my script: import pandas as pd\nimport numpy as np"
            "\n\nDo not reinterpret") in with_imports
    assert all(line == line.rstrip() for line in with_imports.split("\n"))
