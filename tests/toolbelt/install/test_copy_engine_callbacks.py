"""The copy engine while substitution runs the build script's own code: a
source list that this code changes is walked as the runtime walks a list
(what was removed is not visited), and no freed memory is read."""

import json
import sys

import pytest

from projects import SCONSTRUCT_HEADER

SCRIPT = """
import json, os
sources = ["$FIRST", "b.txt", "c.txt"]
def first(target, source, env, for_signature):
    {change}
    return "a.txt"
env["FIRST"] = first
found = env.VkCopyDataFiles("out/", sources, "T", ".", dummy={dummy})
print(json.dumps([os.path.relpath(str(p), "T") for p in found]))
"""


@pytest.mark.parametrize("change, expected", [
    ("sources.clear()", ["out/a.txt"]),
    ("del sources[1:]", ["out/a.txt"]),
    ("pass", ["out/a.txt", "out/b.txt", "out/c.txt"]),
])
@pytest.mark.parametrize("dummy", [True, False])
def test_a_source_list_changed_by_substitution(project, change, expected, dummy):
    for name in ("a.txt", "b.txt", "c.txt"):
        project.write(name, name)
    project.write("script.py", SCONSTRUCT_HEADER + SCRIPT.format(change=change, dummy=dummy))
    result = project.run([sys.executable, "script.py"], env={"PYTHONMALLOC": "malloc"})
    assert result.returncode == 0, result.stderr[-2000:]
    assert json.loads(result.stdout.splitlines()[-1]) == expected
