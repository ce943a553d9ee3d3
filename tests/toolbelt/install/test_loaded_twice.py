"""The toolbelt loaded again beside SCons's tool loading (imported by name
before or after make_environment, and from its file under another name):
the script builds as with the module loaded once (plain builders, a nested
construct, a folder installed whole, the script's own file over one of its
files, a call SCons refuses at one), whichever module's functions it calls,
and the next run is up to date."""

import zipfile

import pytest

from test_copy_engine import installed, make_tree

HEAD = """\
import glob, importlib.util, os, sys
import SCons.Errors
from velk.building import make_environment, tools_dir

def by_name():
    sys.path.insert(0, tools_dir())
    try:
        import toolbelt
    finally:
        sys.path.remove(tools_dir())
    return toolbelt

def other_name():
    path = glob.glob(os.path.join(tools_dir(), "toolbelt*.so"))[0]
    spec = importlib.util.spec_from_file_location("vendored.toolbelt", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module

"""

# The loads of the module besides SCons's tool loading: those made before
# make_environment, those made after it.
LOADS = {
    "by name before the tool": (["by_name"], []),
    "by name after the tool": ([], ["by_name"]),
    "under another name after the tool": ([], ["other_name"]),
    "by name, then under another name": (["by_name"], ["other_name"]),
}

BODY = """\
one = Builder(action=Copy("$TARGET", "$SOURCE"), single_source=True)
env.Append(BUILDERS={"One": one})
env.Command("out/plain.txt", "in.txt", Copy("$TARGET", "$SOURCE"))
copy = loaded[-1].VkInstallAs(env, "out/share", env.Dir("defaults"))
env.VkInstallAs("out/share/a.txt", env.File("override/a.txt"))
try:
    env.One("out/share/b.txt", ["in.txt", "override/a.txt"])
except SCons.Errors.UserError as error:
    print("REFUSED", error)
loaded[0].VkNewConstruct(env, "sub")
fresh = SCons.Environment.Environment(tools=[])
loaded[0].generate(fresh)
fresh.VkZip("out/share.zip", copy, ziproot="out/share")
"""


@pytest.mark.parametrize("loads", sorted(LOADS))
def test_a_script_that_loads_the_module_again_builds(project, loads):
    before, after = LOADS[loads]
    make_tree(str(project.root), ["defaults/a.txt", "defaults/b.txt", "defaults/sub/c.txt",
                                  "override/a.txt", "in.txt", "sub/nested.in"])
    project.write("sub/SConstruct", 'Import("env")\n'
                                    'env.Command("nested.txt", "nested.in", Copy("$TARGET", "$SOURCE"))\n')
    project.write("SConstruct", HEAD
                  + "loaded = [%s]\n" % "".join(name + "(), " for name in before)
                  + "env = make_environment()\n"
                  + "import SCons.Environment\n"
                  + "loaded += [%s]\n" % "".join(name + "(), " for name in after)
                  + BODY)
    result = project.scons("-j", "8")
    assert "Traceback" not in result.stderr
    assert "REFUSED More than one source given for single-source builder" in result.stdout
    assert project.read("out/plain.txt") == "in.txt"
    assert project.read("sub/nested.txt") == "sub/nested.in"
    assert installed(project.path("out/share")) == ["a.txt", "b.txt", "sub/c.txt"]
    assert project.read("out/share/a.txt") == "override/a.txt"
    assert project.read("out/share/b.txt") == "defaults/b.txt"
    with zipfile.ZipFile(project.path("out/share.zip")) as archive:
        assert archive.read("a.txt") == b"override/a.txt"
    assert project.up_to_date()


def test_the_module_loaded_again_holds_the_first_ones_functions_and_state(tmp_path):
    from projects import run_python

    got = run_python(tmp_path, """
        import glob, importlib.util, json, os, sys
        import SCons.Builder
        from velk.building import make_environment, tools_dir
        env = make_environment()
        tool = sys.modules["SCons.Tool.toolbelt"]
        check = SCons.Builder._node_errors
        call = SCons.Builder.BuilderBase.__dict__["__call__"]
        sys.path.insert(0, tools_dir())
        import toolbelt
        path = glob.glob(os.path.join(tools_dir(), "toolbelt*.so"))[0]
        spec = importlib.util.spec_from_file_location("vendored.toolbelt", path)
        other = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(other)
        names = [name for name in vars(tool) if not name.startswith("__")]
        print(json.dumps({
            "different": [name for name in names
                          if getattr(toolbelt, name, None) is not getattr(tool, name)
                          or getattr(other, name, None) is not getattr(tool, name)],
            "count": len(names),
            "own": [toolbelt.__name__, other.__name__, toolbelt.__file__ == tool.__file__],
            "check kept": SCons.Builder._node_errors is check,
            "call kept": SCons.Builder.BuilderBase.__dict__["__call__"] is call,
        }))
    """)
    assert got["different"] == []
    assert got["count"] > 93
    assert got["own"] == ["toolbelt", "vendored.toolbelt", True]
    assert got["check kept"]
    assert got["call kept"]


# A folder a step makes, copied and read by a checksum through each loaded
# module; what SCons's main module holds as the start of its build before
# the first copy, after it, and after the last.
MADE_COPIES = """\
import SCons.Script.Main
modules = [sys.modules["SCons.Tool.toolbelt"]] + loaded
env.Command(env.Dir("gen/pkg"), "in.txt", "mkdir -p $TARGET && cp $SOURCE $TARGET/a.txt")
starts = [SCons.Script.Main._build_targets]
for number, module in enumerate(modules):
    module.VkInstallAs(env, "out/pkg%d" % number, env.Dir("gen/pkg"))
    module.VkCalcSha1(env, "out/a%d.sha" % number, "out/pkg%d/a.txt" % number)
    starts.append(SCons.Script.Main._build_targets)
print("STARTS", starts[0] is not starts[1], all(start is starts[1] for start in starts[1:]))
"""


@pytest.mark.parametrize("loads", sorted(LOADS))
def test_a_made_folders_copy_read_by_a_checksum_with_the_module_loaded_again(project, loads):
    import hashlib

    before, after = LOADS[loads]
    project.write("SConstruct", HEAD
                  + "loaded = [%s]\n" % "".join(name + "(), " for name in before)
                  + "env = make_environment()\n"
                  + "loaded += [%s]\n" % "".join(name + "(), " for name in after)
                  + MADE_COPIES)
    copies = 1 + len(before) + len(after)
    for version in ("v1", "v2", "v3"):
        project.write("in.txt", version)
        result = project.scons("-j", "8")
        assert "Traceback" not in result.stderr
        # SCons's build start is wrapped once, by the first copy declared.
        assert "STARTS True True" in result.stdout
        digest = hashlib.sha1(version.encode()).hexdigest()
        for number in range(copies):
            assert project.read("out/pkg%d/a.txt" % number) == version
            assert project.read("out/a%d.sha" % number) == digest
        assert project.up_to_date()
