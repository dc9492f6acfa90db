"""A mined rule written as one pandas query expression: not (antecedent) or (consequent)."""

import json

try:  # only named in annotations; rules arrive from the mining library
    from niaarm import Feature, Rule
except ImportError:  # pragma: no cover - the rules extra is not installed
    Feature = Rule = object


def _name_text(name) -> str:
    return f"`{name}`"


def _single_category_text(value) -> str:
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return str(value)


def feature_to_logical_str(afeature: Feature) -> str:
    """The condition of one rule item."""
    if afeature.dtype == "cat":
        if len(afeature.categories) > 1:
            return f"{_name_text(afeature.name)} in {json.dumps(afeature.categories)}"
        return f"{_name_text(afeature.name)} == {_single_category_text(afeature.categories[0])}"
    return f"{afeature.min_val} <= {_name_text(afeature.name)} <= {afeature.max_val}"


def rule_to_logical_expression(arule: Rule) -> str:
    """True for a row where the antecedent fails or the consequent holds."""
    antecedent = " and ".join(f"({feature_to_logical_str(f)})" for f in arule.antecedent)
    consequent = " and ".join(f"({feature_to_logical_str(f)})" for f in arule.consequent)
    return f"not ({antecedent}) or ({consequent})"
