"""Loading tools of target types, builder packages and the shared tool
directory, running target-type and launcher scripts, and VkClean; each tool
module records when it is imported and when its generate runs."""

import glob
import json
import os
import py_compile
import shutil
import sys
import sysconfig
import zipfile

import pytest

from build_paths import FAKES

# A tool module that appends to the file named by $TOOL_LOG.
TOOL = (FAKES / "logging_tool.py").read_text(encoding="utf-8")


def shared_library():
    """An extension module of this runtime, to be renamed as a Windows one."""
    return sorted(glob.glob(os.path.join(sysconfig.get_config_var("DESTSHARED"), "*.so")))[0]


def write_tools(directory, files):
    """Fills a tool directory. Entries by name: "x.py" a tool module logging
    its tag; "x.pyc" the compiled form of such a module; "x.pyd" a renamed
    extension module; "x/" a tool package; anything else a text file."""
    os.makedirs(directory, exist_ok=True)
    for name, tag in files.items():
        path = os.path.join(directory, name)
        if name.endswith("/"):
            os.makedirs(path)
            with open(os.path.join(path, "__init__.py"), "w") as fp:
                fp.write(TOOL.format(tag=tag))
        elif name.endswith(".py"):
            with open(path, "w") as fp:
                fp.write(TOOL.format(tag=tag))
        elif name.endswith(".pyc"):
            source = path + ".src.py"
            with open(source, "w") as fp:
                fp.write(TOOL.format(tag=tag))
            py_compile.compile(source, cfile=path, doraise=True)
            os.remove(source)
        elif name.endswith(".pyd"):
            shutil.copyfile(shared_library(), path)
        else:
            with open(path, "w") as fp:
                fp.write("not a tool\n")


@pytest.fixture
def tools(project):
    """The project with $TOOL_LOG set; calling it returns the logged lines."""
    log = project.path("tools.log")
    project.env_extra["TOOL_LOG"] = str(log)

    def lines(kind="generate"):
        if not log.exists():
            return []
        return [l[len(kind) + 1:] for l in log.read_text().splitlines() if l.startswith(kind + " ")]

    return lines


def add_builder_package(project, builder, files):
    """Puts the package file of builder package "wright.<builder>" into the
    package repository; files=None gives a package without a tool directory."""
    stage = project.path("_stage/" + builder)
    os.makedirs(stage)
    if files is not None:
        write_tools(os.path.join(stage, "builder", "tools"), files)
    with open(os.path.join(stage, "manifest.json"), "w") as fp:
        json.dump({"name": "wright." + builder, "version": "1.0.0"}, fp)
    repository = project.path("_velk/repository")
    os.makedirs(repository, exist_ok=True)
    with zipfile.ZipFile(repository / ("wright.%s-1.0.0.zip" % builder), "w") as zf:
        for root, _, names in os.walk(stage):
            for name in names:
                full = os.path.join(root, name)
                zf.write(full, os.path.relpath(full, stage))


# --- builder packages --------------------------------------------------------

@pytest.mark.parametrize("packages, call, expected, ordered", [
    # a text or a list holding it: every module of the directory
    ({"a": {"x.py": "a/x", "y.py": "a/y"}}, '"a"', ["a/x", "a/y"], False),
    ({"a": {"x.py": "a/x", "y.py": "a/y"}}, '["a"]', ["a/x", "a/y"], False),
    # the names found for a are loaded for b from b's own directory
    ({"a": {"x.py": "a/x"}, "b": {"x.py": "b/x", "only_b.py": "b/only_b"}}, '["a", "b"]',
     ["a/x", "b/x"], True),
    # x.py beside a compiled x.pyc gives x once; y.pyd gives y (this SCons
    # finds y through its package of the same name); other entries nothing
    ({"a": {"x.py": "a/x", "x.pyc": "a/x.pyc", "y.pyd": None, "y/": "a/y", "notes.txt": None}},
     '"a"', ["a/x", "a/y"], False),
    # a directory without module files names nothing: the next one is listed
    ({"empty": {"notes.txt": None, "p/": "empty/p"}, "b": {"x.py": "b/x"}}, '["empty", "b"]',
     ["b/x"], True),
    # names given: exactly those, in the order given, for every builder
    ({"a": {"t1.py": "a/t1", "t2.py": "a/t2", "t3.py": "a/t3"}}, '"a", "t2", "t1"',
     ["a/t2", "a/t1"], True),
    ({"a": {"t1.py": "a/t1", "t2.py": "a/t2"}, "b": {"t1.py": "b/t1"}}, '("a", "b"), "t1"',
     ["a/t1", "b/t1"], True),
])
def test_load_builder_tools(project, tools, packages, call, expected, ordered):
    for builder, files in packages.items():
        add_builder_package(project, builder, files)
    project.sconstruct("print('RESULT', env.VkLoadBuilderTools(%s))\n" % call)
    assert "RESULT None" in project.scons().stdout
    assert (tools() if ordered else sorted(tools())) == expected
    # Each module ran once: a compiled file beside its source is not loaded.
    assert sorted(tools("import")) == sorted(expected)
    for builder in packages:  # installed on demand
        assert project.path("_velk/packages/wright.%s/1.0.0/manifest.json" % builder).is_file()


@pytest.mark.parametrize("packages, call, message, loaded", [
    ({}, '"zzz"', "Unknown package `wright.zzz`", []),
    ({"bare": None}, '"bare"', "FileNotFoundError", []),
    ({"a": {"t1.py": "a/t1"}}, '"a", "t1", "missing"', "No tool module 'missing' found", ["a/t1"]),
])
def test_load_builder_tools_errors(project, tools, packages, call, message, loaded):
    for builder, files in packages.items():
        add_builder_package(project, builder, files)
    project.sconstruct("env.VkLoadBuilderTools(%s)\n" % call)
    result = project.scons(check=False)
    assert result.returncode == 2
    assert message in result.stderr
    assert tools() == loaded


# --- target types and scripts --------------------------------------------------

@pytest.fixture
def source_tree(project):
    root = project.path("velk-src")
    project.env_extra["VELK_SOURCE_DIR"] = str(root)
    return root


def test_add_build_tool(project, tools, source_tree):
    write_tools(source_tree / "classes" / "demo" / "builder" / "tools",
                {"demo.py": "type/demo", "other.py": "type/other"})
    write_tools(project.path("site_scons/site_tools"), {"demo.py": "site/demo"})
    project.sconstruct("""
        print("RESULT", env.AddBuildTool("demo"))
        env.AddBuildTool("absent")
    """)
    result = project.scons(check=False)
    assert "RESULT None" in result.stdout
    assert tools() == ["type/demo"]
    assert "No tool module 'absent' found in %s" % (
        source_tree / "classes" / "absent" / "builder" / "tools") in result.stderr


def test_build_vk_target(project, source_tree):
    script = project.write("velk-src/classes/demo/builder/main.py", """
        import os
        Import("env")
        print("MARK", env["MARK"])
        print("CWD", os.getcwd())
        print("OPTION", env["VK_TARGET_OPTION"])
        if env.get("FAIL"):
            raise ValueError("script failed")
        Return("env")
    """)
    project.write("setup.json", json.dumps({"demo": {"opt": 1}, "other": 2}))
    project.write("sub/SConscript", """
        Import("env")
        print("SUB CWD", __import__("os").getcwd())
    """)
    project.sconstruct("""
        target_env = env.Clone(MARK="the target's environment", VK_SETUP_FILE="setup.json")
        result = target_env.BuildVkTarget("demo", "app")
        print("RETURNED", result is target_env)
        print("NAME", target_env["VK_TARGET_NAME"])
        print("RAW", target_env["VK_TARGET_BUILD_DIR"])
        for build_dir in ("out1", "out2"):
            target_env["VK_BUILD_DIR"] = build_dir
            print("EXPANDED", target_env.subst("$VK_TARGET_BUILD_DIR"))
        # scripts are read without changing directory from now on
        env.SConscript("sub/SConscript", exports="env")

        failing = env.Clone(MARK="x", FAIL=1)
        try:
            failing.BuildVkTarget("demo", "broken")
        except ValueError as exc:
            print("FAILED", exc, failing["VK_TARGET_NAME"], failing["VK_TARGET_OPTION"])
    """)
    out = project.scons().stdout
    assert "MARK the target's environment" in out
    assert "CWD %s" % project.root in out and "SUB CWD %s" % project.root in out
    assert "OPTION {'opt': 1}" in out
    assert "RETURNED True" in out
    assert "NAME app" in out
    assert "RAW %s" % os.path.join("$VK_BUILD_DIR", "app") in out
    assert "EXPANDED out1/app" in out and "EXPANDED out2/app" in out
    assert "FAILED script failed broken None" in out
    assert script.is_file()


def test_launch_script(project, tmp_path):
    wright = tmp_path / "wright"
    project.env_extra["VELK_WRIGHT_SCRIPT_PATH"] = str(wright)
    project.write(str(wright / "kickoff.py"), """
        Import("env", "script_path", "script_entry")
        print("LAUNCHED", env["MARK"], script_path, script_entry)
        Return("script_entry")
    """)
    project.sconstruct("""
        launcher_env = env.Clone(MARK="launcher")
        print("RESULT", launcher_env.VkLaunchScript("app/main.py", "framework_main"))
    """)
    out = project.scons().stdout
    assert "LAUNCHED launcher app/main.py framework_main" in out
    assert "RESULT framework_main" in out


# --- the shared tool directory and VkTool ----------------------------------------

@pytest.fixture
def shared(project, tools, tmp_path):
    """A shared tool directory, a tool directory D, a directory E with one
    tool file, and a directory D2 with a tool named like a shared one."""
    wright = tmp_path / "wright"
    project.env_extra["VELK_WRIGHT_SCRIPT_PATH"] = str(wright)
    write_tools(wright / "tools", {"one.py": "shared/one", "two.py": "shared/two",
                                   "one.pyc": "shared/one.pyc", "cache/": "shared/cache"})
    write_tools(tmp_path / "D", {"t.py": "D/t", "u.pyd": None, "u/": "D/u", "v.pyc": "D/v",
                                 "w.x.py": "D/w.x", "z.py/": "D/z"})
    write_tools(tmp_path / "E", {"mytool.py": "E/mytool", "else.py": "E/else"})
    write_tools(tmp_path / "D2", {"one.py": "D2/one"})
    return tmp_path


def test_tool_path_and_list(project, shared):
    os.remove(shared / "wright" / "tools" / "cache" / "__init__.py")
    project.sconstruct("""
        import os
        print("PATH", env.VkToolPath())
        print("LIST", env.VkToolList())
        print("LISTING", os.listdir(env.VkToolPath()))
    """)
    out = project.scons().stdout
    assert "PATH %s" % (shared / "wright" / "tools") in out
    names = eval(out.split("LIST ", 1)[1].splitlines()[0])
    listing = eval(out.split("LISTING ", 1)[1].splitlines()[0])
    assert names == [entry.split(".")[0] for entry in listing]
    assert sorted(names) == ["cache", "one", "one", "two"]


@pytest.mark.parametrize("call, expected, result", [
    # a list: one after the other, nothing returned
    ('["two", "one"]', ["shared/two", "shared/one"], "None"),
    # a name of the shared directory, keywords passed to the tool
    ('"one", flavour="mild"', ["shared/one flavour=mild"], "one"),
    # a toolpath wins over the shared directory
    ('"one", toolpath=[r"{tmp}/D2"]', ["D2/one"], "one"),
    # the absolute path of a tool file
    ('r"{tmp}/E/mytool.py", level=2', ["E/mytool level=2"], "mytool"),
    # every single-dot .py or .pyd file of an absolute directory
    ('r"{tmp}/D"', ["D/t", "D/u"], "None"),
    # anything else: the build tool's own search
    ('"textfile"', [], "textfile"),
])
def test_tool(project, shared, tools, call, expected, result):
    project.sconstruct("""
        loaded = env.VkTool(%s)
        print("RESULT", getattr(loaded, "name", loaded))
        print("TOOLS", env["TOOLS"])
    """ % call.format(tmp=shared))
    out = project.scons().stdout
    assert "RESULT %s" % result in out
    # only the list is loaded in a defined order
    assert (tools() if call.startswith("[") else sorted(tools())) == expected
    if result == "textfile":
        assert "'textfile'" in out.split("TOOLS ", 1)[1]


def test_a_tool_that_adds_to_the_list_being_loaded(project, shared, tools):
    # each tool adds itself to the list again as it is loaded: the list is
    # loaded as it was given, once, and the call ends
    (shared / "grow").mkdir()
    (shared / "grow" / "grow.py").write_text(
        "def generate(env, **kw):\n"
        "    env['GROWING'].append(env['GROWING'][0])\n"
        "def exists(env):\n"
        "    return True\n")
    project.sconstruct("""
        env["GROWING"] = [r"%s", ["one"]]
        env.VkTool(env["GROWING"])
        print("GROWN", len(env["GROWING"]))
    """ % (shared / "grow" / "grow.py"))
    result = project.run([sys.executable, "-m", "SCons", "-Q"], check=True, timeout=60)
    assert "GROWN 3" in result.stdout
    assert tools() == ["shared/one"]


def test_tool_needs_the_shared_directory(project, tools, tmp_path):
    project.env_extra["VELK_WRIGHT_SCRIPT_PATH"] = str(tmp_path / "nowhere")
    write_tools(tmp_path / "E", {"mytool.py": "E/mytool"})
    project.sconstruct("""
        print("PATH", env.VkToolPath())
        print("EXPLICIT", env.VkTool("mytool", toolpath=[r"%s"]).name)
        env.VkTool(r"%s")
    """ % (tmp_path / "E", tmp_path / "E" / "mytool.py"))
    result = project.scons(check=False)
    assert "PATH %s" % (tmp_path / "nowhere" / "tools") in result.stdout
    assert "EXPLICIT mytool" in result.stdout
    assert result.returncode == 2 and "FileNotFoundError" in result.stderr
    assert tools() == ["E/mytool"]


# --- VkClean -----------------------------------------------------------------------

def test_clean_empties_the_directory_and_ends_the_build(project, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    project.write("build/a.txt", "a")
    project.write("build/sub/b.txt", "b")
    os.symlink(outside, project.path("build/link"))
    project.sconstruct("""
        env.Command("target.txt", [], Touch("$TARGET"))
        env.VkClean("build")
        print("AFTER CLEAN")
    """)
    result = project.scons("target.txt")
    assert result.returncode == 0
    assert "Cleaning Environment" in result.stdout
    assert "AFTER CLEAN" not in result.stdout
    assert project.path("build").is_dir() and os.listdir(project.path("build")) == []
    assert not project.path("target.txt").exists()
    assert (outside / "keep.txt").read_text() == "keep"


def test_clean_failure_does_not_end_the_build(project):
    project.write("not-a-dir", "x")
    project.sconstruct("""
        try:
            env.VkClean("not-a-dir")
        except NotADirectoryError:
            print("RAISED")
        print("GOES ON")
    """)
    out = project.scons().stdout
    assert "RAISED" in out and "GOES ON" in out
    assert project.read("not-a-dir") == "x"
