"""The row conditions a pandas logic test accepts: names (backtick-quoted ones too), literals,
comparisons, `in`/`not in`, `and`/`or`/`not` and parentheses. A rule comes from a request or a
stored configuration, and `DataFrame.query` would otherwise evaluate calls, attribute access and
local-variable references in it."""

import ast
import tokenize
from typing import Any, List, Optional

_BOOLEAN = (ast.And, ast.Or)
_COMPARISON = (ast.Eq, ast.NotEq, ast.Lt, ast.LtE, ast.Gt, ast.GtE, ast.In, ast.NotIn)
_LITERAL = (int, float, complex, str, bool, type(None))


class RuleError(ValueError):
    """A rule outside the condition grammar."""


def _quote_backticks(rule: str, names: Optional[List[str]] = None) -> str:
    """`rule` with each backtick-quoted name replaced by a plain identifier (the names go to
    `names`), string literals left alone."""
    out = []
    i = 0
    count = 0
    while i < len(rule):
        char = rule[i]
        if char in "\"'":
            end = i + 1
            while end < len(rule) and rule[end] != char:
                end += 2 if rule[end] == "\\" else 1
            out.append(rule[i : end + 1])
            i = end + 1
        elif char == "`":
            end = rule.find("`", i + 1)
            if end < 0:
                raise RuleError(f"Rule {rule!r} has a backtick-quoted name without its closing backtick.")
            if end == i + 1:
                raise RuleError(f"Rule {rule!r} has an empty backtick-quoted name.")
            if names is not None:
                names.append(rule[i + 1 : end])
            out.append(f" _quoted_name_{count} ")
            count += 1
            i = end + 1
        else:
            out.append(char)
            i += 1
    return "".join(out)


def _is_literal(node: ast.AST) -> bool:
    if isinstance(node, ast.Constant):
        return isinstance(node.value, _LITERAL)
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
        return isinstance(node.operand, ast.Constant) and isinstance(node.operand.value, (int, float, complex))
    return False


def _check_operand(node: ast.AST, rule: str) -> None:
    if isinstance(node, ast.Name) or _is_literal(node):
        return
    if isinstance(node, (ast.List, ast.Tuple)) and all(_is_literal(e) for e in node.elts):
        return
    _refuse(node, rule)


def _check(node: ast.AST, rule: str) -> None:
    if isinstance(node, ast.BoolOp) and isinstance(node.op, _BOOLEAN):
        for value in node.values:
            _check(value, rule)
    elif isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
        _check(node.operand, rule)
    elif isinstance(node, ast.Compare) and all(isinstance(op, _COMPARISON) for op in node.ops):
        for operand in [node.left, *node.comparators]:
            _check_operand(operand, rule)
    elif isinstance(node, ast.Name) or (isinstance(node, ast.Constant) and isinstance(node.value, bool)):
        return  # a boolean column or a constant truth value
    else:
        _refuse(node, rule)


def _refuse(node: ast.AST, rule: str) -> None:
    kinds = {
        ast.Call: "a function call",
        ast.Attribute: "attribute access",
        ast.Subscript: "indexing",
        ast.BinOp: "arithmetic or a bitwise operator (use and/or/not)",
        ast.Lambda: "a lambda",
        ast.Tuple: "a tuple or empty parentheses",
        ast.Compare: "a comparison operator outside ==, !=, <, <=, >, >=, in, not in",
    }
    kind = next((text for cls, text in kinds.items() if isinstance(node, cls)), type(node).__name__)
    raise RuleError(
        f"Rule {rule!r} holds {kind}; a rule may hold only column names, literals, comparisons, "
        "in / not in, and / or / not and parentheses."
    )


def _pandas_names(text: str) -> Optional[List[str]]:
    """The backtick-quoted names pandas' own query tokenizer reads in `text`, or None when it
    cannot read them (a `#` starts a comment there, a lone quote a string)."""
    from pandas.core.computation.parsing import (
        BACKTICK_QUOTED_STRING,
        create_valid_python_identifier,
        tokenize_string,
    )

    try:
        names = [value for kind, value in tokenize_string(text) if kind == BACKTICK_QUOTED_STRING]
        for name in names:
            create_valid_python_identifier(name)
    except (SyntaxError, ValueError, tokenize.TokenError):
        return None
    return names


def quotable_in_rule(name: Any) -> bool:
    """Whether a column of this name can be backtick-quoted in a rule that pandas reads as written."""
    text = str(name)
    if "`" in text or not text:
        return False
    return _pandas_names(f'`{text}` == "x" or `{text}` == \'y\'') == [text, text]


def check_rule(rule: str) -> None:
    """Raise `RuleError` unless `rule` is a condition of the grammar."""
    if not isinstance(rule, str) or not rule.strip():
        raise RuleError(f"Rule {rule!r} is not a condition: a non-empty text is needed.")
    names: List[str] = []
    try:
        tree = ast.parse(_quote_backticks(rule, names).strip(), mode="eval")
    except SyntaxError as error:
        raise RuleError(f"Rule {rule!r} is not a condition: {error.msg}.") from None
    _check(tree.body, rule)
    if names and _pandas_names(rule) != names:
        unreadable = next((name for name in names if not quotable_in_rule(name)), names[0])
        raise RuleError(f"Rule {rule!r} quotes the name {unreadable!r}, which pandas cannot read in a query "
                        "(a # or an unbalanced quote, for instance).")
