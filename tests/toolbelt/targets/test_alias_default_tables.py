"""Alias and default-target tables: first-seen order without duplicates, the
enable switches, SCons's own Alias and Default beside them, and reading the
tables back."""

import collections
import json
import shutil

import pytest


@pytest.fixture
def off(fresh_env):
    """An environment with both enable switches off."""
    return fresh_env(VELK_ALIAS_ENABLE=False, VELK_DEFAULT_ENABLE=False)


def alias_table(env):
    return env["VELK_MAIN_BUILDER"].env["VELK_ALIAS_TARGETS"]


def scons_alias(name):
    import SCons.Node.Alias

    return SCons.Node.Alias.default_ans.lookup(name)


def test_alias_without_sources_records_an_empty_entry(off):
    assert off.VkAlias("t-empty") == []
    assert alias_table(off) == {"t-empty": []}
    assert off.VkGetAliasTargets("t-empty") == []
    assert scons_alias("t-empty") is None


def test_alias_entries_keep_first_seen_order_without_duplicates(off):
    a, b, c = off.File("a"), off.File("b"), off.File("c")
    assert off.VkAlias("t-order", [a, b]) == [a, b]
    assert off.VkAlias("t-order", ["c", "b", a]) == [c, b, a]  # names become file nodes
    assert off.VkAlias("t-order", [c, c]) == [c, c]  # returned as converted
    assert off.VkGetAliasTargets("t-order", ensure_file_nodes=False) == [a, b, c]
    off.VkAlias("t-second")
    assert list(alias_table(off)) == ["t-order", "t-second"]


def test_switch_off_makes_no_alias_and_wraps_no_action(off):
    calls = []
    off._SConsAlias = lambda *args, **kw: calls.append(args)
    off.VkAlias("t-quiet", ["x"], action=lambda target, source, env: 0, cmdstr="Saying")
    assert calls == []
    assert [str(n) for n in alias_table(off)["t-quiet"]] == ["x"]


@pytest.mark.parametrize("cmdstr", [None, "Saying $TARGET"])
def test_switch_on_passes_the_call_to_scons_alias(fresh_env, cmdstr):
    import SCons.Action
    import SCons.Environment

    env = fresh_env()
    seen = []

    def recording_alias(env_, target, **kw):
        seen.append((env_, target, kw))
        return SCons.Environment.Base.Alias(env_, target, **kw)

    env._SConsAlias = recording_alias

    def action(target, source, env):
        return 0

    nodes = env.VkAlias("t-say" + str(bool(cmdstr)), ["src"], action=action, cmdstr=cmdstr, extra=1)
    (env_, target, kw), = seen
    assert env_ is env and target == "t-say" + str(bool(cmdstr))
    assert [str(s) for s in kw["source"]] == ["src"] and kw["extra"] == 1
    if cmdstr is None:
        assert kw["action"] is action
    else:
        assert isinstance(kw["action"], SCons.Action.FunctionAction)
        assert kw["action"].cmdstr == cmdstr
    assert nodes == [scons_alias(target)]
    assert alias_table(env)[target] == nodes


def test_scons_alias_records_nothing_and_ignores_the_switch(off):
    nodes = off.SConsAlias("t-plain", ["y"])
    assert nodes == [scons_alias("t-plain")]
    assert "t-plain" not in alias_table(off)


def test_reading_aliases_back(fresh_env):
    env = fresh_env()
    # Every node belongs to this environment here; the environment tree
    # decides that in a real build.
    env.AddMethod(lambda env, node: True, "VkIsSubenvNode")
    made = env.VkAlias("t-made", ["m1", "m2"])
    assert env.VkGetAliasTargets("t-made", ensure_file_nodes=False) is alias_table(env)["t-made"]
    assert env.VkGetAliasTargets("t-made", ensure_file_nodes=False) == made
    assert [str(n) for n in env.VkGetAliasTargets("t-made")] == ["m1", "m2"]
    env["VELK_ALIAS_ENABLE"] = False
    env.VkAlias("t-plain-nodes", ["p1"])
    env.VkAlias("t-none")
    everything = env.VkGetAllAliasTargets()
    assert isinstance(everything, collections.OrderedDict)
    assert {k: [str(n) for n in v] for k, v in everything.items()} == {
        "t-made": ["m1", "m2"], "t-plain-nodes": ["p1"], "t-none": []}
    assert list(everything) == ["t-made", "t-plain-nodes", "t-none"]
    assert env.VkGetAllAliasTargets(ensure_file_nodes=False)["t-made"] is alias_table(env)["t-made"]


def test_missing_alias(fresh_env):
    import velk.exception

    env = fresh_env()
    with pytest.raises(velk.exception.BuildError) as error:
        env.VkGetAliasTargets("t-nowhere")
    assert error.value.message == ("Missing alias targets named `t-nowhere` ! tips. use "
                                   "env.VkAlias() to define alias targets.")
    assert env.VkGetAliasTargets("t-nowhere", exists_error=False) is None
    assert env.VkGetAllAliasTargets() == collections.OrderedDict()


def test_a_list_as_alias_name_is_a_type_error(off):
    with pytest.raises(TypeError):
        off.VkAlias(["t-a", "t-b"], ["z"])


def test_default_records_each_node_once(off):
    import SCons.Script

    before = list(SCons.Script.DEFAULT_TARGETS)
    off.VkDefault("d1", ["d2", "d1"])
    off.Default("d1")
    assert [str(n) for n in off.VkGetDefaultTargets()] == ["d1", "d2"]
    assert off.VkGetDefaultTargets() is off["VELK_MAIN_BUILDER"].env["VELK_DEFAULT_TARGETS"]
    assert off.Clone().VkGetDefaultTargets() is off.VkGetDefaultTargets()
    assert list(SCons.Script.DEFAULT_TARGETS) == before  # switch off: SCons's list untouched
    off.VkDefault()
    assert len(off.VkGetDefaultTargets()) == 2


@pytest.mark.parametrize("how", ["node", "on disk"])
def test_a_known_folder_is_recorded_as_that_folder(off, tmp_path, how):
    if how == "node":
        folder = off.Dir("t-folder")
    else:
        (tmp_path / "t-folder").mkdir()
    off.VkDefault("t-folder")
    off.VkAlias("t-folders", "t-folder")
    folder = off.Dir("t-folder")
    assert off.VkGetDefaultTargets() == [folder]
    assert alias_table(off)["t-folders"] == [folder]


def test_a_file_in_place_of_a_folder_still_fails(off, tmp_path):
    (tmp_path / "plainfile").write_text("x")
    off.File("plainfile")
    with pytest.raises(TypeError):
        off.VkDefault("plainfile/below")
    assert off.VkGetDefaultTargets() == []


def test_missing_main_builder_fails_before_recording(fresh_env):
    env = fresh_env()
    del env["VELK_MAIN_BUILDER"]
    with pytest.raises(KeyError):
        env.VkDefault("k1")
    with pytest.raises(KeyError):
        env.VkGetDefaultTargets()
    with pytest.raises(KeyError):
        env.VkAlias("t-k", ["k2"])
    assert scons_alias("t-k") is not None  # made before the table was looked up


class Probe:
    """A hashable object that counts the equality tests made on it."""

    comparisons = 0

    def __eq__(self, other):
        Probe.comparisons += 1
        return self is other

    __hash__ = object.__hash__


@pytest.mark.parametrize("method", ["VkDefault", "VkAlias"])
def test_recording_n_nodes_costs_linear_membership_tests(off, method):
    # A plain list's membership test would compare each new item with every
    # item recorded before it: about n*n/2 comparisons.
    probes = [Probe() for _ in range(2000)]
    Probe.comparisons = 0
    for start in range(0, len(probes), 100):
        chunk = probes[start:start + 100]
        if method == "VkDefault":
            off.VkDefault(chunk)
        else:
            off.VkAlias("t-probes", chunk)
    table = off.VkGetDefaultTargets() if method == "VkDefault" else alias_table(off)["t-probes"]
    assert table == probes
    assert Probe.comparisons < len(probes)


def test_a_table_changed_by_its_reader_keeps_no_duplicates(off):
    table = off.VkGetDefaultTargets()
    off.VkDefault("c1", "c2")
    c1, c2 = table
    table.remove(c1)
    extra = off.File("c3")
    table.append(extra)
    off.VkDefault("c1", "c3", "c2")
    assert table == [c2, extra, c1]
    table.clear()
    off.VkDefault("c2")
    assert table == [c2]


# An ordinary project, built once with plain SCons environments and once with
# the platform's (the toolbelt loaded, both switches on); the outputs must be
# the same for every command line.
ORDINARY = """
import os
if ARGUMENTS.get("plain"):
    env = Environment(tools=[])
else:
    from velk.building import make_environment
    env = make_environment(tools=[])

def write(target, source, env):
    with open(str(target[0]), "w") as out:
        out.write("+".join(os.path.basename(str(s)) for s in source))

a = env.Command("out/a.txt", "src/a.in", write)
b = env.Command("out/b.txt", "src/b.in", write)
c = env.Command("out/c.txt", "src/c.in", write)
env.Command("gen/d.txt", "src/d.in", write)
env.Alias("pack", [a, b])
env.Alias("pack", c)
env.Alias("say", [c], Touch("said.txt"))
env.Alias("gendir", "gen")
env.Default(a)
env.Default("gen")
env.Default(env.Alias("pack"))
"""


def built_files(project):
    root = project.root
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.is_file() and p.parts[len(root.parts)] not in ("src", "_velk", ".sconsign.dblite")
                  and p.name != "SConstruct" and p.name != ".sconsign.dblite")


@pytest.mark.parametrize("targets", [[], ["pack"], ["say"], ["gendir"], ["out/b.txt"]])
def test_ordinary_default_and_alias_build_what_plain_scons_builds(project, tmp_path, targets):
    project.sconstruct(ORDINARY, header="")
    for name in "abcd":
        project.write("src/%s.in" % name, name)
    plain_root = tmp_path / "plain"
    shutil.copytree(project.root, plain_root)
    from projects import Project

    plain = Project(plain_root)
    plain.scons("plain=1", *targets)
    project.scons(*targets)
    assert built_files(project) == built_files(plain)
    assert built_files(project)  # something was built
    for rel in built_files(plain):
        assert project.read(rel) == plain.read(rel)
    assert project.up_to_date(*targets)


SWITCHES = """
import json, SCons.Script
def write(target, source, env):
    open(str(target[0]), "w").write("x")
a = env.Command("a.txt", [], write)
b = env.Command("b.txt", [], write)
env["VELK_DEFAULT_ENABLE"] = ARGUMENTS.get("default_enable") == "1"
env["VELK_ALIAS_ENABLE"] = ARGUMENTS.get("alias_enable") == "1"
env.Default(a)
env.Alias("onlyb", b)
env.SConsAlias("sconsb", b)
print("TABLES " + json.dumps({
    "defaults": [str(n) for n in env.VkGetDefaultTargets()],
    "scons_defaults": [str(n) for n in env.VkGetSconsDefaultTargets()],
    "same_list": env.VkGetSconsDefaultTargets() is SCons.Script.DEFAULT_TARGETS,
    "aliases": {k: [str(n) for n in v] for k, v in env.VkGetSconsAliasTargets().items()},
}))
"""


def tables(run):
    line = next(line for line in run.stdout.splitlines() if line.startswith("TABLES "))
    return json.loads(line[len("TABLES "):])


def test_switches_on_make_scons_default_and_alias(project):
    project.sconstruct(SWITCHES)
    run = project.scons("default_enable=1", "alias_enable=1")
    assert tables(run) == {"defaults": ["a.txt"], "scons_defaults": ["a.txt"], "same_list": True,
                           "aliases": {"onlyb": ["b.txt"], "sconsb": ["b.txt"]}}
    assert project.path("a.txt").exists() and not project.path("b.txt").exists()
    project.scons("default_enable=1", "alias_enable=1", "onlyb")
    assert project.path("b.txt").exists()


def test_switches_off_leave_scons_defaults_and_aliases_alone(project):
    project.sconstruct(SWITCHES)
    run = project.scons()
    assert tables(run) == {"defaults": ["a.txt"], "scons_defaults": [], "same_list": True,
                           "aliases": {"sconsb": ["b.txt"]}}
    # No SCons default: the whole directory is built.
    assert project.path("a.txt").exists() and project.path("b.txt").exists()
    assert project.scons("onlyb", check=False).returncode != 0  # no such SCons alias


def test_unhashable_items_are_recorded_once_too(off):
    item = {"not": "hashable"}
    node = off.File("u1")
    off.VkDefault([item, node])
    off.VkDefault([{"not": "hashable"}, node])  # equal: the table holds it already
    assert off.VkGetDefaultTargets() == [item, node]


# What a reader may do to a table handed out as it is; each takes the table
# and the nodes by name.
CHANGES = {
    "item": lambda t, n: t.__setitem__(1, n["e"]),
    "slice": lambda t, n: t.__setitem__(slice(0, 2), [n["e"], n["f"]]),
    "insert": lambda t, n: t.insert(0, n["e"]),
    "delete": lambda t, n: t.__delitem__(0),
    "remove": lambda t, n: t.remove(n["b"]),
    "pop": lambda t, n: t.pop(),
    "sort": lambda t, n: t.sort(key=str, reverse=True),
    "reverse": lambda t, n: t.reverse(),
    "clear": lambda t, n: t.clear(),
    "extend": lambda t, n: t.extend([n["e"], n["f"]]),
    "list.__setitem__": lambda t, n: list.__setitem__(t, 2, n["f"]),
    "append": lambda t, n: t.append(n["e"]),
    "del slice": lambda t, n: t.__delitem__(slice(0, 2)),
    "+=": lambda t, n: t.__iadd__([n["e"], n["b"]]),
    "same length": lambda t, n: t.__setitem__(slice(None), [n["f"], n["e"], n["a"]]),
}


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("table_of", ["default", "alias"])
@pytest.mark.parametrize("kept", [True, False], ids=["kept", "dropped"])
@pytest.mark.parametrize("through", ["getter", "main builder"])
def test_a_change_to_a_handed_out_table_is_honoured_by_the_next_recording(off, table_of, change, kept,
                                                                          through):
    # The table reaches the reader through a getter of ours, or straight from
    # the main builder's environment, where no getter sees it go.
    nodes = {name: off.File("h-" + name) for name in "abcef"}
    main = off["VELK_MAIN_BUILDER"].env
    if table_of == "default":
        record, read = off.VkDefault, off.VkGetDefaultTargets
        if through == "main builder":
            read = lambda: main["VELK_DEFAULT_TARGETS"]
    else:
        record = lambda *items: off.VkAlias("t-changed", list(items))
        read = lambda: off.VkGetAliasTargets("t-changed", ensure_file_nodes=False)
        if through == "main builder":
            read = lambda: main["VELK_ALIAS_TARGETS"]["t-changed"]
    record(nodes["a"], nodes["b"], nodes["c"])
    record(nodes["a"])
    if kept:  # the reader keeps the table and changes it between recordings
        table = read()
        CHANGES[change](table, nodes)
    else:  # the reader changes it once and lets it go
        CHANGES[change](read(), nodes)
    expected = list(read())
    # The first recording asks for every node the change may have added or
    # taken away; the later ones one at a time.
    for names in ("ebca", "b", "c", "e", "a", "f"):
        record(*(nodes[name] for name in names))
        for name in names:
            if nodes[name] not in expected:
                expected.append(nodes[name])
        assert read() == expected, names
        if kept and names == "c":
            CHANGES[change](table, nodes)
            expected = list(table)


@pytest.mark.parametrize("table_of", ["default", "alias"])
def test_a_table_kept_from_the_main_builder_and_changed_is_honoured(off, table_of):
    a, b, e = (off.File("k-" + name) for name in "abe")
    main = off["VELK_MAIN_BUILDER"].env
    if table_of == "default":
        record = off.VkDefault
        read = lambda: main["VELK_DEFAULT_TARGETS"]
    else:
        record = lambda node: off.VkAlias("t-kept", node)
        read = lambda: main["VELK_ALIAS_TARGETS"]["t-kept"]
    record(a)
    record(b)
    table = read()  # not through a getter
    table[1] = e
    record(b)
    record(e)
    assert table == [a, e, b]


@pytest.mark.parametrize("table_of", ["default", "alias"])
def test_a_kept_table_changed_before_a_getter_hands_it_out_is_honoured(off, table_of):
    # The change comes before the getter: what the getter hands out is not
    # what the tables last recorded.
    a, b, c, e = (off.File("g-" + name) for name in "abce")
    main = off["VELK_MAIN_BUILDER"].env
    if table_of == "default":
        record = off.VkDefault
        kept = lambda: main["VELK_DEFAULT_TARGETS"]
        get = off.VkGetDefaultTargets
    else:
        record = lambda node: off.VkAlias("t-kept-got", node)
        kept = lambda: main["VELK_ALIAS_TARGETS"]["t-kept-got"]
        get = lambda: off.VkGetAliasTargets("t-kept-got", ensure_file_nodes=False)
    record(a)
    record(b)
    record(c)
    table = kept()
    table[1] = e
    assert get() is table
    record(b)
    record(e)
    assert table == [a, e, c, b]


def test_an_item_replaced_in_the_middle_does_not_hide_the_item_it_replaced(off):
    a, b, c, e = (off.File("m-" + name) for name in "abce")
    off.VkDefault(a, b, c)
    table = off.VkGetDefaultTargets()
    table[1] = e
    off.VkDefault(b)
    off.VkDefault(e)
    assert table == [a, e, c, b]


def test_targets_are_flattened_as_scons_flattens_them(off):
    import collections

    a, b, c, d, e, f = (off.File("fl-" + name) for name in "abcdef")
    keys = {f: 1}.keys()
    shapes = [a, [b, (c, [d])], collections.deque([e]), collections.UserList([a]), keys, None, 0]
    off.VkDefault(*shapes)
    assert off.VkGetDefaultTargets() == [a, b, c, d, e, f, None, 0]
    # An alias refuses None among its sources: no build can make or read it.
    shapes.remove(None)
    assert off.VkAlias("t-flat", shapes) == off.arg2nodes(shapes, off.fs.Entry)


def test_a_replaced_arg2nodes_is_honoured(off):
    made = off.File("made-by-hand")
    off.AddMethod(lambda env, args, node_factory=None, **kw: [made], "arg2nodes")
    off.VkDefault(off.File("given"))
    assert off.VkGetDefaultTargets() == [made]


@pytest.mark.parametrize("junk", ["junk", ["a", "b"], [None, "not records"]])
def test_a_membership_entry_of_another_shape_is_made_anew(off, junk):
    # The records are a module attribute, which a script can reach.
    import sys

    a, b = off.File("shape-a"), off.File("shape-b")
    off.VkDefault(a)
    records = sys.modules["SCons.Tool.toolbelt"]._table_members
    records[id(off["VELK_MAIN_BUILDER"].env)] = junk
    off.VkDefault(a, b)
    assert off.VkGetDefaultTargets() == [a, b]


@pytest.mark.parametrize("method", ["VkDefault", "VkAlias"])
def test_a_list_that_arg2nodes_keeps_and_empties_while_recording_is_walked_safely(off, method):
    # The replaced arg2nodes hands back a list of its own; hashing one of its
    # items empties that list in the middle of the recording, and new lists
    # of the same size take the memory its items were in (a walk of the list
    # itself would then read decoys, or freed memory under the sanitizer).
    kept, fillers, decoy = [], [], object()

    class Emptying:
        def __hash__(self):
            kept.clear()
            fillers.extend([decoy] * 4 for _ in range(64))
            return 1

    first, last = off.File("kept-first"), off.File("kept-last")
    emptying = Emptying()

    def arg2nodes(env, args, node_factory=None, **kw):
        kept[:] = [first, emptying, last, off.File("kept-more")]
        return kept

    off.AddMethod(arg2nodes, "arg2nodes")
    if method == "VkDefault":
        off.VkDefault("anything")
        recorded = off.VkGetDefaultTargets()
    else:
        off.VkAlias("t-emptied", "anything")
        recorded = off.VkGetAliasTargets("t-emptied", ensure_file_nodes=False)
    # What arg2nodes gave is recorded as it was given.
    assert recorded[:3] == [first, emptying, last] and len(recorded) == 4


def test_a_list_that_holds_itself_is_a_recursion_error(off):
    looped = [off.File("loop")]
    looped.append(looped)
    with pytest.raises(RecursionError):
        off.VkDefault(looped)
    assert off.VkGetDefaultTargets() == []


def test_a_list_that_holds_itself_is_a_recursion_error_in_a_build_job(project):
    # Build jobs run in threads whose C stack ends before the recursion
    # limit: the loop must be found, not followed down the stack.
    project.sconstruct("""\
def record(target, source, env):
    looped = [env.File("loop")]
    looped.append(looped)
    for method in (env.VkDefault, lambda nodes: env.VkAlias("looped", nodes)):
        try:
            method(looped)
        except RecursionError as error:
            message = str(error)
        else:
            message = "no error"
        with open(str(target[0]), "a") as stream:
            stream.write(message + "\\n")
    return 0

for name in ("a", "b", "c"):
    env.Command("out/%s.txt" % name, [], record)
""")
    project.scons("-j", "3")
    for name in "abc":
        lines = project.read("out/%s.txt" % name).splitlines()
        assert len(lines) == 2 and all("recursion" in line for line in lines), lines


@pytest.mark.parametrize("method", ["VkDefault", "VkAlias"])
def test_a_node_whose_name_holds_nul_is_refused_before_anything_is_recorded(off, method):
    import SCons.Errors
    import SCons.Node.FS

    # Made by hand: the file system's own look-up of such a name fails.
    good, bad = off.File("nul-ok"), SCons.Node.FS.File("nul-\x00-bad", off.Dir("."), off.fs)
    with pytest.raises(SCons.Errors.UserError, match="%s: refusing the target or source" % method):
        if method == "VkDefault":
            off.VkDefault([good, [bad]])
        else:
            off.VkAlias("t-nul", [good, [bad]])
    assert off.VkGetDefaultTargets() == [] and "t-nul" not in alias_table(off)


def test_a_node_class_registered_as_a_sequence_later_is_flattened_as_scons_flattens_it(off):
    # What flatten takes a node class for is remembered between calls; an
    # abstract base class registering that class changes the answer.
    import collections.abc

    import SCons.Node.FS

    class Bundle(SCons.Node.FS.File):
        def __iter__(self):
            return iter(self.inside)

    first = Bundle("bundle-first", off.Dir("."), off.fs)
    second = Bundle("bundle-second", off.Dir("."), off.fs)
    first.inside = second.inside = [off.File("bundle-a"), off.File("bundle-b")]
    off.VkDefault(first)
    assert off.VkGetDefaultTargets() == [first]
    collections.abc.KeysView.register(Bundle)
    off.VkDefault([second])
    assert off.arg2nodes([second], off.fs.Entry) == first.inside
    assert off.VkGetDefaultTargets() == [first] + first.inside


def test_a_module_replaced_in_sys_modules_is_asked_again(off, monkeypatch):
    # SCons's tables of sequence types are kept between calls only while
    # sys.modules holds the module they came from.
    import sys
    import types

    import SCons.Util

    class Bag:
        def __init__(self, items):
            self.items = items

        def __iter__(self):
            return iter(self.items)

    a, b, c = (off.File("swap-" + name) for name in "abc")
    off.VkDefault([a])
    replaced = types.ModuleType("SCons.Util")
    replaced.__dict__.update(SCons.Util.__dict__)
    replaced.SequenceTypes = SCons.Util.SequenceTypes + (Bag,)
    monkeypatch.setitem(sys.modules, "SCons.Util", replaced)
    off.VkDefault(Bag([b, c]))
    assert off.VkGetDefaultTargets() == [a, b, c]
    monkeypatch.undo()
    bag = Bag([a])
    off.VkDefault([bag])  # the stock module again: a Bag is one item
    assert off.VkGetDefaultTargets() == [a, b, c, bag]


@pytest.mark.parametrize("record, read", [
    (lambda env, item: env.VkDefault([item]), lambda env: env.VkGetDefaultTargets()),
    (lambda env, item: env.VkAlias("t-freed", [item]),
     lambda env: env.VkGetAliasTargets("t-freed", ensure_file_nodes=False)),
    (lambda env, item: (env.VkDefault([item]), env.VkGetDefaultTargets()),
     lambda env: env.VkGetDefaultTargets()),
], ids=["default", "alias", "default handed out"])
def test_a_replaced_main_builder_frees_what_its_tables_held(off, record, read):
    # A process that makes one main builder after another (a test run, an
    # IDE) must not keep every recorded object alive for good.
    import gc
    import weakref

    import velk.building
    from velk.building import MainBuilder

    class Item:
        pass

    item = Item()
    record(off, item)
    gone = weakref.ref(item)
    del item
    # (the fixture puts the process's main builder back afterwards)
    velk.building._MAIN_BUILDER = None
    off["VELK_MAIN_BUILDER"] = MainBuilder(targets=[])
    gc.collect()
    assert gone() is None
    # The new main builder's tables record as before.
    again = Item()
    record(off, again)
    assert read(off) == [again]
