import pytest

from vemo_ostrel.engine.entities.scanner.base_state_objects import get_redundant_ancestors


@pytest.fixture
def chain(frame_state):
    c = frame_state(names=["c"])
    b = frame_state(names=["b"], parents=[c])
    a = frame_state(names=["a"], parents=[b])
    return a, b, c


def test_chain_queries(chain):
    a, b, c = chain
    assert a._get_ancestors() == {b: 1, c: 2}
    assert a.is_descendent(candidate_state=c) and not c.is_descendent(candidate_state=a)
    assert not a.is_descendent(candidate_state=a)
    assert a.get_all_states_between(parent_state=c) == {b}
    assert a.get_all_states_between(parent_state=b) == set() == a.get_all_states_between(parent_state=a)
    assert c._get_ancestors() == {} and c.get_all_states_between(parent_state=a) == set()


def test_shortest_distance_in_a_diamond(frame_state):
    d = frame_state()
    b, c = frame_state(parents=[d]), frame_state(parents=[d])
    a = frame_state(parents=[b, c, d])
    assert a._get_ancestors()[d] == 1


def test_lowest_common_ancestors(frame_state):
    r = frame_state()
    p = frame_state(parents=[r])
    x, y = frame_state(parents=[p]), frame_state(parents=[p])
    assert x.get_lowest_common_ancestor_states(comparison_state=y) == {p}
    p1, p2 = frame_state(), frame_state()
    x2, y2 = frame_state(parents=[p1, p2]), frame_state(parents=[p1, p2])
    assert x2.get_lowest_common_ancestor_states(comparison_state=y2) == {p1, p2}
    assert x2.get_lowest_common_ancestor_states(comparison_state=x) == set()
    twin = frame_state(frame=x.value)
    assert x.get_lowest_common_ancestor_states(comparison_state=twin) == {x}


def test_lowest_common_ancestor_above_an_ancestor(frame_state):
    z = frame_state()
    y = frame_state(parents=[z])
    x = frame_state(parents=[y])
    assert x.get_lowest_common_ancestor_states(comparison_state=y) == {z}
    lone = frame_state()
    assert frame_state(parents=[lone]).get_lowest_common_ancestor_states(comparison_state=lone) == set()


def test_redundant_ancestors_through_non_members(frame_state, plain_state):
    r = frame_state()
    middle = plain_state(parents=[r])
    p = frame_state(parents=[middle])
    assert get_redundant_ancestors(ancestors={p, r}) == {r}
    assert get_redundant_ancestors(ancestors=set()) == set()


def test_states_between_pass_through_other_kinds(frame_state, plain_state, model):
    top = frame_state()
    other = plain_state(parents=[top])
    bottom = frame_state(parents=[other])
    assert bottom.get_all_states_between(parent_state=top) == {other}


def test_deep_chains_and_stacked_diamonds(frame_state):
    # Thousands of reassignments and 40 stacked diamonds: no recursion, no walk per path.
    root = state = frame_state()
    for _ in range(5000):
        state = frame_state(parents=[state])
    assert len(state._get_ancestors()) == 5000 and state._get_ancestors()[root] == 5000
    assert len(state.get_all_states_between(parent_state=root)) == 4999
    other = frame_state(parents=[root])
    assert state.get_lowest_common_ancestor_states(comparison_state=other) == {root}
    assert state.id_features_in_lineage == {"a"}
    top = state = frame_state()
    for _ in range(40):
        state = frame_state(parents=[frame_state(parents=[state]), frame_state(parents=[state])])
    assert state._get_ancestors()[top] == 80
    assert len(state.get_all_states_between(parent_state=top)) == 119
    assert state.is_descendent(candidate_state=top)
