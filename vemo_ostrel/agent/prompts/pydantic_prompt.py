"""The user prompt of every code-fix query."""
from vemo_ostrel.agent.prompts.prompt import Prompt

_HEAD = (
    "\n"
    "The following code snippets (indexed by dataset id) produced datasets that resulted in a "
    "failed test as outlined in the test summary.\n"
    "\n"
    "Use the following rules to suggest a code fix.\n"
    "\n"
    "1. Fix only the issues shown in the test summary as having their root cause in the test and "
    "associated datasets.\n"
    "2. If you are unable to identify the root cause issue then consider all issues to have their "
    "root cause in the test and associated\n"
    "dataset.\n"
    "3. The suggested code fix should preserve the schema and integrity of any dataframe.\n"
    "4. Fix the issue at the original lines identified by the code snippet. Keep the code fix as "
    "specific the features (if any)\n"
    "associated with the issue as possible but under no circumstances violate the schema and "
    "integrity of any dataframes.\n"
    "\n"
    "Imports:\n"
)
_TAIL = (
    "\n\n"
    "Do not reinterpret the metadata; use the summaries exactly as written."
    "\n\n"
    "Output the corrected Python code snippets and a short explanation explaining why the code "
    "was fixed.\n"
)


class PydanticPrompt(Prompt):
    """Fixed instructions for fixing the snippets whose datasets failed a test, with the imports."""

    @staticmethod
    def _create_prompt(imports: str = "") -> str:
        description = f"These are the packages imported in my script: {imports}" if imports else ""
        return _HEAD + description + _TAIL
