"""Refinement of mined association rules: duplicates, covered rules and redundant longer rules.

Works on the mining library's rule and item objects through their attributes only; rules and
input lists are never changed, and the filters return new lists holding the same rule objects.
"""

from typing import Iterable, List, Sequence


def _is_categorical(item) -> bool:
    return getattr(item, "dtype", None) == "cat"


def _item_covers(item1, item2) -> bool:
    """Whether ``item1``'s condition holds wherever ``item2``'s does (both on one column)."""
    cat1, cat2 = _is_categorical(item1), _is_categorical(item2)
    if cat1 != cat2:
        # one column mined both ways: the two conditions cannot be compared, so neither covers
        return False
    if cat1:
        categories1 = getattr(item1, "categories", None)
        categories2 = getattr(item2, "categories", None)
        if categories1 is None or categories2 is None:
            return True
        return set(categories2) <= set(categories1)
    bounds = [getattr(item, attr, None) for item in (item1, item2) for attr in ("min_val", "max_val")]
    if any(bound is None for bound in bounds):
        return True
    min1, max1, min2, max2 = bounds
    # written as the failing comparisons, so a NaN bound never fails its own side
    return not (min1 > min2 or max1 < max2)


def _list_covers(items1: Sequence, items2: Sequence) -> bool:
    """Whether every condition of ``items1`` holds wherever all conditions of ``items2`` hold.

    Items are matched by column name: a condition of ``items1`` on a column that ``items2`` leaves
    open restricts more, so ``items1`` does not cover; a column only ``items2`` restricts is fine.
    """
    for item1 in items1:
        partners = [item2 for item2 in items2 if item2.name == item1.name]
        if not any(_item_covers(item1, item2) for item2 in partners):
            return False
    return True


def is_antecedent_broader(antecedent1, antecedent2) -> bool:
    return _list_covers(antecedent1, antecedent2)


def is_consequent_broader(consequent1, consequent2) -> bool:
    return _list_covers(consequent1, consequent2)


def is_rule_broader(rule1, rule2) -> bool:
    return is_antecedent_broader(rule1.antecedent, rule2.antecedent) and is_consequent_broader(
        rule1.consequent, rule2.consequent
    )


def consolidate_broader_rules(rules: Iterable) -> List:
    """Drop every rule that another rule covers while it does not cover that rule."""
    rules = list(rules)
    kept = []
    for i, rule in enumerate(rules):
        dropped = False
        for j, other_rule in enumerate(rules):
            if j == i or is_rule_broader(rule, other_rule):
                continue
            if is_rule_broader(other_rule, rule):
                dropped = True
                break
        if not dropped:
            kept.append(rule)
    return kept


def clean_rules(rules: Iterable) -> List:
    """Drop repeats (equal antecedent and consequent lists), keeping the first of each."""
    kept = []
    for rule in rules:
        if not any(
            other.antecedent == rule.antecedent and other.consequent == rule.consequent for other in kept
        ):
            kept.append(rule)
    return kept


def prune_redundant_rules(rules: Iterable) -> List:
    """Drop a rule whose antecedent only adds conditions to a kept rule with the same consequent
    without raising the confidence; the result is ordered by antecedent length."""
    kept = []  # (rule, texts of its antecedent items), the texts made once per rule
    for rule in sorted(rules, key=lambda r: len(r.antecedent)):
        texts = {str(item) for item in rule.antecedent}
        redundant = any(
            other.consequent == rule.consequent and texts >= other_texts and rule.confidence <= other.confidence
            for other, other_texts in kept
        )
        if not redundant:
            kept.append((rule, texts))
    return [rule for rule, _ in kept]
