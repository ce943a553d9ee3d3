"""Immediate builds while the scripts are read (VkBuildNow) and the list of
out-of-date nodes (VkChanged), in real SCons runs."""

import textwrap

import pytest

# Every build action appends its target's name to log.txt; mid.txt is built
# from src.txt, top.txt from mid.txt; `show` prints what VkChanged answers.
BODY = """
    import SCons.Node.Alias

    def make(target, source, env):
        data = "".join(open(str(s)).read() for s in source)
        with open(str(target[0]), "w") as fp:
            fp.write(data + "+" + str(target[0]))
        with open("log.txt", "a") as fp:
            fp.write(str(target[0]) + "\\n")
        return 1 if "fail" in str(target[0]) else 0

    def show(label, nodes):
        print(label, [str(n) for n in env.VkChanged(nodes)])

    mid = env.Command("mid.txt", "src.txt", make)
    top = env.Command("top.txt", mid, make)
"""


def setup(project, script, src="hello"):
    project.write("src.txt", src)
    project.sconstruct(textwrap.dedent(BODY) + textwrap.dedent(script))


def built(project):
    path = project.path("log.txt")
    return path.read_text().split() if path.exists() else []


def changed(out, label="CHANGED"):
    line = next(l for l in out.splitlines() if l.startswith(label + " "))
    return eval(line[len(label) + 1:])


def test_build_now_builds_while_the_scripts_are_read(project):
    setup(project, """
        show("BEFORE", top)
        env.VkBuildNow(top)
        print("READ", open("top.txt").read())
        show("AFTER", top)
        if ARGUMENTS.get("EXIT", "1") == "1":
            Exit(0)
    """)
    out = project.scons().stdout
    assert changed(out, "BEFORE") == ["mid.txt", "top.txt"]
    assert "READ hello+mid.txt+top.txt" in out
    assert changed(out, "AFTER") == []
    assert built(project) == ["mid.txt", "top.txt"]
    # The build ended in Exit before SCons's own build phase: only the
    # immediate build can have written the signatures.
    assert project.up_to_date("top.txt", "EXIT=0")

    out = project.scons().stdout
    assert built(project) == ["mid.txt", "top.txt"]  # nothing rebuilt
    project.write("src.txt", "changed")
    out = project.scons().stdout
    assert "READ changed+mid.txt+top.txt" in out
    assert built(project) == ["mid.txt", "top.txt"] * 2


def test_a_failing_build_keeps_the_signatures_of_nodes_built_before(project):
    setup(project, """
        fail = env.Command("fail.txt", mid, make)
        if ARGUMENTS.get("NOW"):
            env.VkBuildNow([fail, top])
    """)
    result = project.scons("NOW=1", check=False)
    assert result.returncode != 0
    assert built(project) == ["mid.txt", "fail.txt"]  # top.txt was never reached
    assert project.up_to_date("mid.txt")
    assert not project.up_to_date("top.txt")


def test_a_dry_run_records_nothing_as_built(project):
    # -n runs no action: what an immediate build would have built stays to
    # build, for the next run and for -q.
    setup(project, """
        if ARGUMENTS.get("NOW"):
            env.VkBuildNow(mid)
    """)
    project.scons()
    project.write("src.txt", "changed")
    project.scons("-n", "NOW=1", ".")
    assert not project.up_to_date(".")
    project.scons(".")
    assert project.read("top.txt") == "changed+mid.txt+top.txt"
    assert project.up_to_date(".")


@pytest.mark.parametrize("targets, expected_changed, expected_built", [
    # a path text is handled like its node
    ('"top.txt"', ["mid.txt", "top.txt"], ["mid.txt", "top.txt"]),
    ('[[], []]', [], []),
    # a shared out-of-date child: listed twice, reached and built once
    ('[env.Command("t1.txt", mid, make), env.Command("t2.txt", mid, make)]',
     ["mid.txt", "t1.txt", "mid.txt", "t2.txt"], ["mid.txt", "t1.txt", "t2.txt"]),
])
def test_targets(project, targets, expected_changed, expected_built):
    setup(project, """
        targets = %s
        show("CHANGED", targets)
        env.VkBuildNow(targets)
        Exit(0)
    """ % targets)
    out = project.scons().stdout
    assert changed(out) == expected_changed
    assert built(project) == expected_built


def test_aliases_and_always_build(project):
    setup(project, """
        def alias_action(target, source, env):
            with open("log.txt", "a") as fp:
                fp.write("alias\\n")
        al = env._SConsAlias(env, "al", [top], alias_action)[0]
        forced = env.Command("forced.txt", [], make)
        env.AlwaysBuild(forced)
        if ARGUMENTS.get("FIRST"):
            env.VkBuildNow(forced)
            Exit(0)
        show("CHANGED", [al, forced])
        env.VkBuildNow([al, forced])
        Exit(0)
    """)
    project.scons("FIRST=1")
    assert built(project) == ["forced.txt"]
    out = project.scons().stdout
    # The up-to-date always-built node is not listed; the alias comes after
    # the changed nodes below it.
    assert changed(out) == ["mid.txt", "top.txt", "al"]
    assert built(project) == ["forced.txt", "mid.txt", "top.txt", "alias", "forced.txt"]
    out = project.scons().stdout
    assert changed(out) == ["al"]
    assert built(project)[5:] == ["alias", "forced.txt"]


def test_each_call_builds_aliases_and_always_built_nodes_again(project):
    # A node built at once is not built again in the same run, but SCons
    # builds an alias and an always-built node in every run: each call does,
    # and so does the build phase for the always-built node.
    setup(project, """
        def alias_action(target, source, env):
            with open("log.txt", "a") as fp:
                fp.write("alias\\n")
        al = env._SConsAlias(env, "al", [top], alias_action)[0]
        forced = env.Command("forced.txt", [], make)
        env.AlwaysBuild(forced)
        env.VkBuildNow([al, forced])
        env.VkBuildNow([al, forced])
        show("CHANGED", [al, forced])
        env.Default(forced)
    """)
    out = project.scons().stdout
    assert changed(out) == ["al"]
    assert built(project) == ["mid.txt", "top.txt", "alias", "forced.txt", "alias", "forced.txt",
                              "forced.txt"]


def test_dependency_cycles_end(project):
    setup(project, """
        a = env.Command("a.txt", "src.txt", make)
        b = env.Command("b.txt", "src.txt", make)
        env.Depends(a, b)
        env.Depends(b, a)
        loop = env.Command("loop.txt", "src.txt", make)
        env.Depends(loop, loop)
        show("CHANGED", [a, loop])
        env.VkBuildNow([a, loop])
        Exit(0)
    """)
    out = project.scons().stdout
    # a node met again on its own path is skipped there
    assert changed(out) == ["b.txt", "a.txt", "loop.txt"]
    assert built(project) == ["b.txt", "a.txt", "loop.txt"]


def test_deep_dependency_chains(project):
    setup(project, """
        ns = SCons.Node.Alias.default_ans
        below = top[0]
        for i in range(50000):
            node = ns.Alias("deep%d" % i)
            node.add_source([below])
            below = node
        nodes = env.VkChanged(below)
        print("DEPTH", len(nodes), nodes[0], nodes[-1])
        Exit(0)
    """)
    # Both methods share the walk; SCons's own signatures of aliases recurse,
    # so only the listing can go this deep.
    out = project.scons().stdout
    assert "DEPTH 50002 mid.txt deep49999" in out


# Counters for the two tests below: `tests` counts the up-to-date tests made
# on each file node; `writes` holds, for each write of the signature
# database, how many builds log.txt had seen by then.
COUNTERS = """
    import collections
    import os
    import SCons.Node.FS
    import SCons.SConsign

    tests = collections.Counter()
    is_up_to_date = SCons.Node.FS.File.is_up_to_date
    def counting_is_up_to_date(self, *args, **kw):
        tests[str(self)] += 1
        return is_up_to_date(self, *args, **kw)
    SCons.Node.FS.File.is_up_to_date = counting_is_up_to_date

    writes = []
    write = SCons.SConsign.write
    def counting_write():
        writes.append(len(open("log.txt").read().split()) if os.path.exists("log.txt") else 0)
        write()
    SCons.SConsign.write = counting_write
"""


@pytest.mark.parametrize("always", [False, True], ids=["out of date", "always built"])
def test_a_ladder_of_shared_dependencies_builds_each_node_once(project, always):
    # Two nodes per level, each made from both nodes of the level below: the
    # paths double with each level, the nodes do not. The alias above the
    # top is requested twice.
    levels = 12
    setup(project, textwrap.dedent(COUNTERS) + textwrap.dedent("""
        def alias_action(target, source, env):
            with open("log.txt", "a") as fp:
                fp.write("alias\\n")
        below = ["src.txt"]
        for level in range(%d):
            below = [env.Command("l%%02d%%s.txt" %% (level, side), below, make) for side in "ab"]
            if %r:
                env.AlwaysBuild(below)
        al = env._SConsAlias(env, "ladder", below, alias_action)[0]
        if ARGUMENTS.get("NOW", "1") == "1":
            env.VkBuildNow([al, al])
            print("TESTS", dict(tests))
            print("WRITES", writes)
            Exit(0)
    """ % (levels, always)))
    out = project.scons().stdout
    ladder = ["l%02d%s.txt" % (level, side) for level in range(levels) for side in "ab"]
    assert built(project) == ladder + ["alias"]
    assert changed(out, "WRITES") == [len(ladder) + 1]
    tests = changed(out, "TESTS")
    # each node tested once, an always-built one not at all
    assert tests == ({"src.txt": 1} if always else dict.fromkeys(["src.txt"] + ladder, 1))
    assert project.read("l%02da.txt" % (levels - 1)).endswith("l%02da.txt" % (levels - 1))
    assert project.up_to_date(*ladder, "NOW=0") != always


@pytest.mark.parametrize("targets, run_twice, expected_writes, expected_built", [
    # many names in one call: one write, after the last build
    ('[env.Command("n%02d.txt" % i, "src.txt", make) for i in range(20)]', False,
     [20], ["n%02d.txt" % i for i in range(20)]),
    # nothing to build: no write
    ('[env.Command("n%02d.txt" % i, "src.txt", make) for i in range(20)]', True,
     [], ["n%02d.txt" % i for i in range(20)]),
    # a failing build: one write, which keeps what was built before it
    ('[top, env.Command("fail.txt", mid, make)]', False,
     [3], ["mid.txt", "top.txt", "fail.txt"]),
], ids=["names", "up to date", "failing"])
def test_the_signature_database_is_written_once_per_call(project, targets, run_twice,
                                                          expected_writes, expected_built):
    setup(project, textwrap.dedent(COUNTERS) + textwrap.dedent("""
        targets = %s
        if ARGUMENTS.get("NOW", "1") == "1":
            try:
                env.VkBuildNow(targets)
            finally:
                print("WRITES", writes)
            Exit(0)
    """ % targets))
    failing = "fail" in targets
    if run_twice:
        project.scons()
    out = project.scons(check=not failing).stdout
    assert changed(out, "WRITES") == expected_writes
    assert built(project) == expected_built
    if failing:
        assert project.up_to_date("mid.txt", "top.txt", "NOW=0")
        assert not project.up_to_date("fail.txt", "NOW=0")
    else:
        assert project.up_to_date(*expected_built, "NOW=0")


def test_a_failing_write_after_a_failing_build_names_both(project):
    # As a `finally` clause would: the write's error, raised while the
    # build's failure was handled.
    setup(project, """
        import SCons.SConsign

        def failing_write():
            raise RuntimeError("cannot write the signatures")
        SCons.SConsign.write = failing_write
        try:
            env.VkBuildNow([top, env.Command("fail.txt", mid, make)])
        except RuntimeError as error:
            print("RAISED", repr([str(error), type(error.__context__).__name__]))
        Exit(0)
    """)
    out = project.scons().stdout
    assert changed(out, "RAISED") == ["cannot write the signatures", "BuildError"]
    assert built(project) == ["mid.txt", "top.txt", "fail.txt"]


# SCons reads a script in a subfolder from that folder. Asked there first,
# the signature database was opened beside the script, empty, and written at
# the top: every later build rebuilt everything. Opened at the top before,
# a write from there left a copy of it beside the script.
@pytest.mark.parametrize("call", ["env.VkChanged(x)", "env.VkBuildNow(x)"])
@pytest.mark.parametrize("opened_at_top", [False, True])
def test_a_script_in_a_subfolder_keeps_the_project_signatures(project, call, opened_at_top):
    project.write("sub/src.txt", "s")
    project.write("top.txt", "t")
    project.write("sub/SConscript", f"""
Import("env")
x = env.Command("x.txt", "src.txt", Copy("$TARGET", "$SOURCE"))
{call}
""")
    project.sconstruct(f"""
        if {opened_at_top}:
            env.VkBuildNow(env.Command("top.out", "top.txt", Copy("$TARGET", "$SOURCE")))
        SConscript("sub/SConscript", exports="env")
    """)
    project.scons()
    assert project.read("sub/x.txt") == "s"
    assert project.up_to_date()
    assert not project.path("sub/.sconsign.dblite").exists()
    project.write("sub/src.txt", "changed")
    project.scons()
    assert project.read("sub/x.txt") == "changed"
    assert project.up_to_date()


# A script read through a variant folder, or from its own folder: a command,
# a command run in its target's folder, a written file and an install of the
# command's file, built at once when NOW=1; the top script copies the
# command's file in the build phase.
FOLDER_SCRIPT = """
Import("env")
m = env.Command("made.txt", "in.txt", "cp $SOURCE $TARGET")
c = env.Command("sub/cd.txt", "in.txt", "cp ${SOURCE.abspath} ${TARGET.file}", chdir=1)
w = env.VkWriteFile("w.txt", "written")
i = env.VkInstallAs("inst/made.txt", m)
print("CHANGED", [str(n) for n in env.VkChanged([m, w])])
print("NAME", str(m[0]))
if ARGUMENTS.get("NOW", "1") == "1":
    env.VkBuildNow([m, c, w, i])
    print("READ", open(m[0].abspath).read().strip(), open(w[0].abspath).read())
    print("NAME", str(m[0]))
Return("m")
"""

LAYOUTS = [
    pytest.param('variant_dir="bld", duplicate=0', "bld", id="variant folder"),
    pytest.param('variant_dir="bld", duplicate=1', "bld", id="variant folder with copies"),
    pytest.param("", "top", id="subfolder"),
]


@pytest.mark.parametrize("how, place", LAYOUTS)
def test_build_now_in_a_script_read_from_another_folder(project, tmp_path, how, place):
    """Each target is made at its own place, as the build phase makes it, and
    nothing is written into the sources or the project's top; the build phase
    and the next runs find everything up to date."""
    from projects import Project

    def setup(p):
        p.write("top/in.txt", "hello\n")
        p.write("top/SConscript", FOLDER_SCRIPT)
        p.sconstruct(f"""
            m = SConscript("top/SConscript", exports="env", {how})
            env.Command("copy.txt", m, "cp $SOURCE $TARGET")
        """)

    # The same scripts, every target built by the build phase.
    plain = Project(tmp_path / "plain")
    setup(plain)
    plain.scons("NOW=0")

    setup(project)
    out = project.scons().stdout
    assert "CHANGED ['made.txt', 'w.txt']" in out
    assert "READ hello written" in out
    # Names stay those of the script's own folder while it is read.
    assert out.count("NAME made.txt") == 2
    assert project.snapshot() == plain.snapshot()
    assert list(project.root.rglob(".sconsign*")) == [project.path(".sconsign.dblite")]
    assert project.read(place + "/made.txt") == "hello\n"
    assert project.read(place + "/sub/cd.txt") == "hello\n"
    assert project.read(place + "/inst/made.txt") == "hello\n"
    assert project.read("copy.txt") == "hello\n"
    out = project.scons().stdout
    assert "CHANGED []" in out and "cp " not in out
    assert project.up_to_date()

    project.write("top/in.txt", "changed\n")
    out = project.scons().stdout
    assert "READ changed written" in out
    assert project.read("copy.txt") == project.read(place + "/inst/made.txt") == "changed\n"
    assert project.up_to_date()
    plain.write("top/in.txt", "changed\n")
    plain.scons("NOW=0")
    assert project.snapshot() == plain.snapshot()


def test_a_failed_build_now_goes_back_to_the_script_folder(project):
    """A script that goes on after a failed immediate build reads names from
    its own folder still, and works in the same folders as before."""
    project.write("top/in.txt", "hello\n")
    project.write("top/SConscript", """
Import("env")
import os
import SCons.Errors
where = lambda: (os.getcwd(), env.fs.getcwd().get_abspath())
before = where()
bad = env.Command("bad.txt", "in.txt", "false")
try:
    env.VkBuildNow(bad)
except SCons.Errors.BuildError as error:
    print("FAILED", error.node)
print("SAME", where() == before)
env.Command("made.txt", "in.txt", "cp $SOURCE $TARGET")
env.VkBuildNow("made.txt")
""")
    project.sconstruct('SConscript("top/SConscript", exports="env", variant_dir="bld", duplicate=0)\n')
    out = project.scons("bld/made.txt").stdout
    assert "FAILED bad.txt" in out and "SAME True" in out
    assert project.read("bld/made.txt") == "hello\n"
    assert sorted(p.name for p in project.path("top").iterdir()) == ["SConscript", "in.txt"]


# A folder target made from mid.txt, and a listing made from the folder.
# SCons judges a folder target by the states its build gave the folder's
# children, and a folder, as what a file depends on, by its own state.
FOLDER = """
    import os

    def make_folder(target, source, env):
        out = str(target[0])
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "copy.txt"), "w") as fp:
            fp.write(open("mid.txt").read())
        with open("log.txt", "a") as fp:
            fp.write(out + "\\n")

    def make_listing(target, source, env):
        with open(str(target[0]), "w") as fp:
            fp.write(open(os.path.join(str(source[0]), "copy.txt")).read())
        with open("log.txt", "a") as fp:
            fp.write(str(target[0]) + "\\n")

    folder = env.Command(env.Dir("folder"), [], make_folder)
    env.Depends(folder, mid)
    env.Command("listing.txt", folder, make_listing)
    if ARGUMENTS.get("NOW") == "1":
        show("CHANGED", folder)
        env.VkBuildNow(folder)
        print("READ", open("folder/copy.txt").read())
"""


@pytest.mark.parametrize("jobs", ["1", "8"])
def test_a_folder_target_is_built_again_when_what_it_depends_on_is(project, jobs):
    setup(project, FOLDER)
    out = project.scons("-j", jobs, "NOW=1", "listing.txt").stdout
    assert changed(out) == ["mid.txt", "folder"]
    assert built(project) == ["mid.txt", "folder", "listing.txt"]
    assert project.up_to_date("NOW=1", "listing.txt")

    project.write("src.txt", "changed")
    out = project.scons("-j", jobs, "NOW=1", "listing.txt").stdout
    assert changed(out) == ["mid.txt", "folder"]
    assert "READ changed+mid.txt" in out
    # The listing of the folder built while the script was read is made
    # again by the build.
    assert built(project)[3:] == ["mid.txt", "folder", "listing.txt"]
    assert project.read("listing.txt") == "changed+mid.txt"
    assert project.up_to_date("NOW=1", "listing.txt")

    out = project.scons("-j", jobs, "NOW=1", "listing.txt").stdout
    assert changed(out) == []
    project.scons("-j", jobs, "NOW=0", "listing.txt")
    assert len(built(project)) == 6
    assert project.up_to_date("NOW=0", "listing.txt")


def test_what_a_scanner_finds_stays_a_dependency_after_an_immediate_build(project):
    # The scanner's dependency is found after the node is readied: what
    # SCons stores for it must hold it all the same, or the next build finds
    # "a new dependency" and builds it again.
    project.write("inc.txt", "included")
    setup(project, """
        import SCons.Scanner

        def includes(node, env, path):
            return [env.File("inc.txt")]

        scanned = env.Command("scanned.txt", "src.txt", make,
                              target_scanner=SCons.Scanner.ScannerBase(includes))
        if ARGUMENTS.get("NOW") == "1":
            env.VkBuildNow(scanned)
    """)
    for now in ("1", "1", "0", "1", "0"):
        project.scons("NOW=" + now, "scanned.txt")
        assert built(project) == ["scanned.txt"]
    project.write("inc.txt", "changed")
    project.scons("NOW=1", "scanned.txt")
    assert built(project) == ["scanned.txt"] * 2
    assert project.up_to_date("NOW=0", "scanned.txt")


def test_a_clean_run_removes_what_an_immediate_build_made_while_it_was_read(project):
    setup(project, """
        if ARGUMENTS.get("NOW") == "1":
            env.VkBuildNow(top)
    """)
    project.scons("NOW=1", "top.txt")
    project.write("src.txt", "changed")
    # The reading of the clean run builds top.txt again; the clean removes
    # it all the same.
    project.scons("-c", "NOW=1", "top.txt")
    assert built(project) == ["mid.txt", "top.txt"] * 2
    assert not project.path("mid.txt").exists() and not project.path("top.txt").exists()


def test_an_archive_of_a_folder_asked_for_at_once_is_made_only_when_the_folder_changed(project):
    # SCons decides a folder that a file depends on by the folder's state.
    project.write("src/a.txt", "a")
    project.sconstruct("""
        archive = env.VkZip("out/src.zip", env.Dir("src"))
        print("CHANGED", [str(n) for n in env.VkChanged(archive)])
        env.VkBuildNow(archive)
    """)
    out = project.scons().stdout
    assert changed(out) == ["out/src.zip"]
    made = project.path("out/src.zip").stat().st_mtime_ns
    for _ in range(2):
        out = project.scons().stdout
        assert changed(out) == []
        assert project.path("out/src.zip").stat().st_mtime_ns == made
        assert project.up_to_date()
    project.write("src/a.txt", "changed")
    out = project.scons().stdout
    assert changed(out) == ["out/src.zip"]
    assert project.up_to_date()
