"""The scan store with 100,000 states: the C++ index against the Python reference path.

    python -m benchmarks.scan_store [--states N] [--lookups N]

Both stores hold the same state objects: 100 stacks per object id on average, drawn from a pool of
stacks that share prefixes the way nested calls and loops make them (a scan meets the same stack
again and again, as the stack builder hands out one tuple per frame).
"""
import argparse
import random

from benchmarks._report import report, timed
from vemo_ostrel.engine.entities.scanner import UnstructuredState
from vemo_ostrel.engine.implementations.scanner.helpers import tracer_switch
from vemo_ostrel.engine.implementations.scanner.scan_results import CodeScannerResult

FUNCTIONS = ["train", "load", "clean", "split", "fit", "score", "train_model", "report"]


def random_stack(rng: random.Random) -> tuple[str, ...]:
    stack = ["main"]
    for _ in range(rng.randint(0, 5)):
        if rng.random() < 0.3:
            line = rng.choice([6, 61, 12, 120])
            stack.append(f"for row in rows:,#{line}")
        else:
            stack.append(f"{rng.choice(FUNCTIONS)},{rng.getrandbits(3):016x}")
    return tuple(stack)


def make_states(count: int, objects: int, stacks: list, rng: random.Random):
    values = [object() for _ in range(objects)]
    states, seen = [], set()
    while len(states) < count:
        value, stack = rng.choice(values), rng.choice(stacks)
        if (id(value), stack) in seen:
            continue
        seen.add((id(value), stack))
        states.append(UnstructuredState(value=value, func_stack=stack, names={f"v{len(states)}"}, line_no=1))
    return values, states


def store_on(native: bool, states) -> CodeScannerResult:
    with tracer_switch.forced(native):
        store = CodeScannerResult()
    for state in states:
        store.add_result(state)
    return store


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--states", type=int, default=100_000)
    parser.add_argument("--lookups", type=int, default=20_000)
    args = parser.parse_args()
    rng = random.Random(7)
    stacks = list({random_stack(rng) for _ in range(max(1000, args.states // 20))})
    values, states = make_states(args.states, max(1, args.states // 100), stacks, rng)
    # requests deeper than, equal to and beside the stored stacks
    requests = [(id(rng.choice(values)), rng.choice(stacks) + random_stack(rng)[1:]) for _ in range(args.lookups)]
    unknown = [(i, request[1]) for i, request in enumerate(requests)]

    ours, native_store = timed(store_on, True, states, repeat=3)
    reference, reference_store = timed(store_on, False, states, repeat=3)
    report("additions", len(states), 1, ours, reference)

    def lookups(store, keys):
        return [store.get_best_state_by_id_and_func_stack(object_id, stack) for object_id, stack in keys]

    ours, found = timed(lookups, native_store, requests, repeat=3)
    reference, expected = timed(lookups, reference_store, requests)
    assert all(a is b for a, b in zip(found, expected))
    report("best-state lookups", len(states), 1, ours, reference, f"{len(requests):,} lookups")

    ours, _ = timed(lookups, native_store, unknown, repeat=3)
    reference, _ = timed(lookups, reference_store, unknown)
    report("lookups of ids never stored", len(states), 1, ours, reference, f"{len(unknown):,} lookups")

    def last_of(store):
        return [store.get_last_state_from_func_name(name) for name in FUNCTIONS + ["absent"]]

    ours, found = timed(last_of, native_store, repeat=3)
    reference, expected = timed(last_of, reference_store)
    assert all(a is b for a, b in zip(found, expected))
    report("last state of a function", len(states), 1, ours, reference, f"{len(FUNCTIONS) + 1} names")


if __name__ == "__main__":
    main()
