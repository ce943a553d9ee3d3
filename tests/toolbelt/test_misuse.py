"""Misuse of any attached method gives Python exceptions, never a crash."""

import json

from test_registration import ATTACHMENTS, SIGNATURES

# Python source of the argument lists each method is called with.
ARGUMENT_SETS = ("[[], [42], [None], [b'\\xff'], [object()], [[1, [2]]], [{'k': 1}], [42, 42], "
                 "[None, None], ['text', 3.5], [object(), b'x'], [42, 42, 42], [None] * 3, "
                 "[{'k': 1}, [], 7], [object()] * 3, [42] * 4, [None] * 4, [b'x'] * 5, [object()] * 6]")
SET_COUNT = 19


def test_every_method_survives_misuse(project):
    names = sorted({attached for _, attached in ATTACHMENTS})
    project.sconstruct(f"""
        import json
        names = {names!r}
        argument_sets = {ARGUMENT_SETS}
        outcomes = {{}}
        for name in names:
            method = getattr(env, name)
            kinds = []
            for args in argument_sets:
                try:
                    method(*args)
                    kinds.append("returned")
                except KeyboardInterrupt:
                    raise
                except BaseException as exc:
                    kinds.append(type(exc).__name__)
            outcomes[name] = kinds
        print("OUTCOMES", json.dumps(outcomes))
        Exit(0)
    """)
    result = project.scons(check=True)
    line = next(l for l in result.stdout.splitlines() if l.startswith("OUTCOMES "))
    outcomes = json.loads(line[len("OUTCOMES "):])
    assert sorted(outcomes) == names
    functions = {attached: function for function, attached in ATTACHMENTS}
    for name, kinds in outcomes.items():
        assert len(kinds) == SET_COUNT
        # A method with required parameters called without them: the binding's TypeError.
        params = SIGNATURES[functions[name]].split(", ")[1:]
        if any("=" not in p and not p.startswith("*") for p in params):
            assert kinds[0] == "TypeError", (name, kinds)
