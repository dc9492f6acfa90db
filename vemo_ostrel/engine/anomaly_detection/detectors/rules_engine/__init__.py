from .rules_helpers import (
    consolidate_broader_rules,
    is_antecedent_broader,
    is_consequent_broader,
    is_rule_broader,
)

__all__ = ["consolidate_broader_rules", "is_antecedent_broader", "is_consequent_broader", "is_rule_broader"]
