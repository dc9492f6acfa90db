"""Markdown pieces of the test-and-fix report: the tests, the root causes, the proposed fixes and
the reconciled fixes of one run."""

from typing import Any, Dict, List, Tuple

from jinja2 import Environment

# No autoescaping: the reports are markdown, code goes in unchanged.
env = Environment(trim_blocks=True, lstrip_blocks=True)

TESTS_TEMPLATE = """
## Debug Pipeline Test Summary

{{num_tests_run}} tests have been run on this pipeline,
we identified **{{num_failed_tests}}** that have failed.

{% for state, tests in failed_tests_dict.items() %}
### Line {{state.line_no}}: `{{ state.node.as_string() if state.node else "Unknown" }}`

{% for test in tests %}
- **{{ test.test.name or "Unknown" }}**: {{ test.test.description or "Unknown" }}
{% endfor %}
{% endfor %}
"""

RCA_TEMPLATE = """
## Debug Pipeline Failed Tests RCA Summary

{% for section in summary %}
### Failed tests at line {{ section.line_no }}: `{{ section.node_str }}`

{% for issue in section.issues %}
{{ issue }}
{% endfor %}
{% endfor %}
"""

FIXES_TEMPLATE = """
## LLM Fixes for Failed Tests

{% for state, state_fixes in code_fixes_indexed_by_origin.items() %}
### Fix for failed test(s) originating at line {{ state.line_no }} for variable {{ state.names }}

{% for sub_state, fix in state_fixes %}
#### Fix for test '{{ fix.originating_test.name }}' at line {{ sub_state.line_no }}

**Original code:**

```python
{{ sub_state.node.as_string() if sub_state.node else "Unknown" }}
```

**Fixed code:**

```python
{{ fix.code_fix }}
```

**Explanation:**

{{ fix.code_fix_description }}

{% endfor %}
{% endfor %}
"""

RECONCILED_TEMPLATE = """
## Reconciled LLM Fixes for Failed Tests

{% for state, reconciled_code_fix in reconciled_fixes_by_state.items() %}
### Reconciled fix for failed test(s) with root cause at line {{ state.line_no }} for variable {{ state.names }}

**Original code:**

```python
{{ state.node.as_string() if state.node else "Unknown" }}
```

**Reconciled code:**

```python
{{ reconciled_code_fix.code_fix }}
```

**Code Explanation:**

{{reconciled_code_fix.code_fix_description}}

**Reconciliation Explanation:**

{{ reconciled_code_fix.reconciliation_description }}

{% endfor %}
"""


def _render(template: str, **variables: Any) -> str:
    return env.from_string(template).render(**variables)


def summarize_pipeline_tests(test_run_dict: Dict[Any, List[Any]]) -> str:
    """Generate markdown summary of pipeline test results."""
    failed = {state: [result for result in results if result.number_of_issues() > 0]
              for state, results in test_run_dict.items()}  # fmt: skip
    failed_tests_dict = dict(sorted(((state, tests) for state, tests in failed.items() if tests),
                                    key=lambda item: item[0].line_no))  # fmt: skip
    return _render(
        TESTS_TEMPLATE,
        num_tests_run=sum(len(results) for results in test_run_dict.values()),
        num_failed_tests=sum(len(tests) for tests in failed_tests_dict.values()),
        failed_tests_dict=failed_tests_dict,
    )


def _issue_sentence(state: Any, features: Any, result: Any) -> str:
    return (f"Dataset with variable names `{state.names}` at line {state.line_no} has identified variables "
            f"`{features}` with issues causing `{result.test_name}`")  # fmt: skip


def summarize_rca_analysis(scan_results: Any, rca_issue_dict_by_state: Dict[Any, Tuple[Any, Any]]) -> str:
    """Generate markdown summary of RCA analysis."""
    summary = []
    for state, (_failed, rca_results) in rca_issue_dict_by_state.items():
        issues: List[str] = []
        section = {"line_no": state.line_no, "node_str": state.node.as_string() if state.node is not None else "Unknown",
                   "issues": issues}  # fmt: skip
        for context, result, features in rca_results.get_terminal_node_context():
            object_id = context.dataset.object_id
            if object_id is None:
                continue
            data_state = scan_results.get_state_by_object_id(object_id)
            if data_state is None or data_state.node is None:
                continue
            issues.append(_issue_sentence(data_state, features, result))
        summary.append(section)
    return _render(RCA_TEMPLATE, summary=summary)


def summarize_code_fixes(scan_results: Any, code_fixes_with_state: Dict[int, List[Any]]) -> str:
    code_fixes_indexed_by_origin: Dict[Any, List[Tuple[Any, Any]]] = {}
    for object_id, fixes in code_fixes_with_state.items():
        fixed_state = scan_results.get_state_by_object_id(object_id=object_id)
        if fixed_state is None:
            continue
        for fix in fixes:
            code_fixes_indexed_by_origin.setdefault(fix.originating_state, []).append((fixed_state, fix))
    return _render(FIXES_TEMPLATE, code_fixes_indexed_by_origin=code_fixes_indexed_by_origin)


def summarize_reconciled_code_fixes(scan_results: Any, reconciled_fixes: Dict[int, Any]) -> str:
    reconciled_fixes_by_state: Dict[Any, Any] = {}
    for object_id, fix in reconciled_fixes.items():
        state = scan_results.get_state_by_object_id(object_id=object_id)
        if state is not None:
            reconciled_fixes_by_state[state] = fix
    return _render(RECONCILED_TEMPLATE, reconciled_fixes_by_state=reconciled_fixes_by_state)
