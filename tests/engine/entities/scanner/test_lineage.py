from vemo_ostrel.engine.entities.scanner import FunctionMapping


def test_lineage_of_a_lone_state(plain_state):
    state = plain_state(names=["df"])
    assert state.lineage == f'digraph G {{\n{state._to_node_str()} [shape="circle", label="df", fontsize=12]\n\n\n\n}}'


def test_lineage_with_one_parent_and_a_null_mapping(plain_state):
    parent = plain_state(names=["a", "b"])
    child = plain_state(names=["c"], parents=[parent])
    lines = child.lineage.split("\n")
    assert lines[0] == "digraph G {" and lines[-1] == "}"
    body = child.lineage[len("digraph G {\n"):-2]
    nodes_text, edges_text = body.split("\n\n\n")
    assert f'{parent._to_node_str()} -> {child._to_node_str()}[label="none"]\n' == edges_text
    node = parent._to_node_str()
    assert any(f'{node} [shape="circle", label="{label}", fontsize=12]' in nodes_text for label in ("a,\nb", "b,\na"))
    assert nodes_text.count("fontsize=12]") == 2
    child.parent_func_mapping = FunctionMapping(function_name="merge")
    assert '[label="merge"]' in child.lineage


def test_diamond_lineage_draws_each_node_and_edge_once(plain_state):
    top = plain_state(names=["top"])
    left, right = plain_state(names=["l"], parents=[top]), plain_state(names=["r"], parents=[top])
    bottom = plain_state(names=["b"], parents=[left, right])
    text = bottom.lineage
    assert text.count('shape="circle"') == 4 and text.count(" -> ") == 4


def stacked_diamonds(plain_state, layers):
    state = plain_state(names=["x"])
    for _ in range(layers):
        left, right = plain_state(names=["l"], parents=[state]), plain_state(names=["r"], parents=[state])
        state = plain_state(names=["x"], parents=[left, right])
    return state


def test_deep_and_diamond_lineage_is_walked_once(plain_state):
    # A script reassigning `df` thousands of times, and 40 stacked diamonds (2**40 paths).
    state = plain_state(names=["df"])
    for _ in range(5000):
        state = plain_state(names=["df"], parents=[state])
    assert state.lineage.count(" -> ") == 5000
    assert stacked_diamonds(plain_state, 40).lineage.count(" -> ") == 160


def test_nameless_parent_is_bypassed_one_way(plain_state):
    grand = plain_state(names=["g"])
    nameless = plain_state(parents=[grand])
    state = plain_state(names=["s"], parents=[nameless])
    assert state._remove_nameless_parent_states(state) == {grand}
    assert state.parent == {grand} and state not in nameless.children
    assert grand.children == {nameless} and nameless.parent == {grand}


def test_nameless_chain_collapses_at_every_level(plain_state):
    grand = plain_state(names=["g"])
    q = plain_state(parents=[grand])
    p = plain_state(parents=[q])
    s = plain_state(names=["s"], parents=[p])
    s.remove_nameless_parent_states()
    assert s.parent == {grand} and p.parent == {grand}
    assert p not in q.children and s not in p.children


def test_clean_up_edge_cases(plain_state):
    orphan_parent = plain_state()
    s = plain_state(names=["s"], parents=[orphan_parent])
    assert s._remove_nameless_parent_states(s) == set() and s.parent == set()
    b = plain_state()
    a = plain_state(names=["a"], parents=[b])
    t = plain_state(names=["t"], parents=[a])
    returned = t._remove_nameless_parent_states(t)
    assert returned == {a} and returned is not t.parent and a.parent == {b}
    assert t._remove_nameless_parent_states(t) == {a}  # idempotent


def test_clean_up_of_long_nameless_chains_and_diamonds(plain_state):
    top = plain_state(names=["top"])
    state = top
    for _ in range(5000):
        state = plain_state(parents=[state])
    tail = plain_state(names=["tail"], parents=[state])
    tail.remove_nameless_parent_states()
    assert tail.parent == {top}
    nameless = plain_state(parents=[top])
    for _ in range(40):
        nameless = plain_state(parents=[plain_state(parents=[nameless]), plain_state(parents=[nameless])])
    end = plain_state(names=["end"], parents=[nameless])
    end.remove_nameless_parent_states()
    assert end.parent == {top}
