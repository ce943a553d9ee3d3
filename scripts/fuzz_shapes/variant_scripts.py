"""Scripts read through a variant folder (duplicate 0 or 1, the variant
folder missing or already there, a nested script below), whose folders hold
names like "#x", "a/#/b" and a file named "#", installed whole; and
VkBuildNow in them of a $SOURCE/$TARGET command, a chdir=1 command, a
Python action writing str(target), VkWriteFile, VkInstallAs of a built file
and of a folder, VkZip, VkCalcSha1, VkDumpJson, VkSymlink, as nodes or
names, and of a target that fails, caught by the script. In a small project
of its own: the scripts see os.getcwd(), env.fs.getcwd() and str(node)
unchanged by each call; every copy and target lies at its place below the
variant folder, nothing new lies in the source folder or at the top beyond
the variant folder and the build's records, one signature database only
(at the top), and the next run is up to date.
"""

import json
import os

from .common import PROJECT_HEAD, Problem, checked_project, tree_of

NAME = "variant-scripts"

# Each call the script may build at once: its declaration (`x`) and the
# files it makes below the script's variant folder, with their bytes (None:
# any).
NOW = {
    "command": ('x = env.Command("cmd.txt", "in.txt", "cp $SOURCE $TARGET")', {"cmd.txt": b"in\n"}),
    "chdir": ('x = env.Command("chdir.txt", "in.txt", "cp ${SOURCE.abspath} ${TARGET.file}", chdir=1)',
              {"chdir.txt": b"in\n"}),
    "python": ('x = env.Command("py.txt", "in.txt", write_name)', {"py.txt": None}),
    "write": ('x = env.VkWriteFile("wf.txt", "text $x")', {"wf.txt": b"text $x"}),
    "install file": ('x = env.VkInstallAs("ia/cmd2.txt", env.Command("cmd2.txt", "in.txt", "cp $SOURCE $TARGET"))',
                     {"ia/cmd2.txt": b"in\n", "cmd2.txt": b"in\n"}),
    "install folder": ('x = env.VkInstallAs("ia/tree", env.Dir("tree"))', {}),
    "zip": ('x = env.VkZip("z.zip", env.Dir("out/tree"), ziproot=env.Dir("out/tree"))', {"z.zip": None}),
    "sha1": ('x = env.VkCalcSha1("in.sha1", "in.txt")', {"in.sha1": None}),
    "json": ('x = env.VkDumpJson("d.json", {"k": ["$x", 1, None]})', {"d.json": None}),
    "symlink": ('x = env.VkSymlink("ln", "in.txt")', {}),
}

SCRIPT_HEAD = """\
import os
import SCons.Errors
Import("env", "check")
def write_name(target, source, env):
    with open(str(target[0]), "w") as stream:
        stream.write(str(target[0]))
def fail_while_read(target, source, env):
    if READING:
        return 1
    with open(str(target[0]), "w") as stream:
        stream.write("built")
"""

# The top script: checks a call to VkBuildNow, writing what changed to the
# problems file.
TOP = """\
import json, SCons.Errors
READING = True
PROBLEMS = []
def check(env, label, what, fails=False):
    here, there = os.getcwd(), env.fs.getcwd()
    nodes = env.arg2nodes(what, env.fs.Entry) if not isinstance(what, str) else []
    names = [str(node) for node in nodes]
    try:
        env.VkBuildNow(what)
        if fails:
            PROBLEMS.append("%s: a failing target built without an error" % label)
    except (SCons.Errors.BuildError, SCons.Errors.UserError, SCons.Errors.StopError) as error:
        if not fails:
            PROBLEMS.append("%s: %s: %s" % (label, type(error).__name__, error))
    except Exception as error:
        PROBLEMS.append("%s: %s: %s" % (label, type(error).__name__, error))
    if os.getcwd() != here:
        PROBLEMS.append("%s: the working folder became %s" % (label, os.getcwd()))
    if env.fs.getcwd() is not there:
        PROBLEMS.append("%s: the build's folder became %s" % (label, env.fs.getcwd()))
    if [str(node) for node in nodes] != names:
        PROBLEMS.append("%s: %r became %r" % (label, names, [str(node) for node in nodes]))
import builtins
builtins.READING = True
{variant}
builtins.READING = False
with open({problems!r}, "w") as stream:
    json.dump(PROBLEMS, stream)
"""
VARIANTS = {
    "VariantDir": 'VariantDir("bld", "src", duplicate={duplicate})\n'
                  'SConscript("bld/SConscript", exports={{"env": env, "check": check}})',
    "variant_dir": 'SConscript("src/SConscript", variant_dir="bld", duplicate={duplicate}, '
                   'exports={{"env": env, "check": check}})',
}

# The folder installed whole, below the script's folder: names that begin
# with "#" and a file named "#".
TREE = {"#x/f.txt": "f", "a/#/b": "b", "#": "hash", "plain.txt": "plain", "#h.txt": "h"}


def declare(world, rng, work, avoid):
    """A variant-folder project with VkBuildNow calls, checked in a small
    project. Returns the calls made."""
    duplicate = rng.choice((0, 1))
    variant = rng.choice(sorted(VARIANTS))
    exists = rng.random() < 0.3
    nested = rng.random() < 0.5
    calls = {}
    for where in ("", "nested/") if nested else ("",):
        calls[where] = [(name, rng.random() < 0.5) for name in rng.sample(sorted(NOW), rng.choice((2, 3, 5)))]
    failing = rng.random() < 0.3
    # Which copy the folder installed whole lands in.
    label = "%s duplicate=%d%s%s" % (variant, duplicate, ", variant folder there" if exists else "",
                                     ", nested script" if nested else "")

    def script(where):
        lines = [SCRIPT_HEAD, 'env.VkInstallAs("out/tree", env.Dir("tree"))\n']
        for name, by_name in calls[where]:
            declaration, made = NOW[name]
            lines.append(declaration + "\n")
            target = repr(sorted(made)[-1]) if by_name and made and name not in ("install folder",) else "x"
            lines.append("check(env, %r, %s)\n" % (where + name, target))
        if failing and where == "":
            lines.append('check(env, "failing", env.Command("late.txt", [], fail_while_read), fails=True)\n')
        if nested and where == "":
            lines.append('SConscript("nested/SConscript", exports={"env": env, "check": check})\n')
        return "".join(lines)

    def check(project):
        problems = project.top + ".problems"
        for where in calls:
            project.write("src/%sin.txt" % where, "in\n")
            for rel, text in TREE.items():
                project.write("src/%stree/%s" % (where, rel), text)
            project.write("src/%sSConscript" % where, script(where))
        project.write("SConstruct", PROJECT_HEAD + TOP.replace("{variant}", VARIANTS[variant].format(
            duplicate=duplicate)).replace("{problems!r}", repr(problems)))
        if exists:
            os.makedirs(project.path("bld"), exist_ok=True)
        sources = tree_of(project.path("src"), follow=False)
        top = set(os.listdir(project.top))
        project.build(when="the build (%s)" % label)
        with open(problems) as stream:
            found = json.load(stream)
        if found:
            raise Problem("VkBuildNow in a script (%s): %s" % (label, "; ".join(found)[:600]))
        for where, made in calls.items():
            expected = {}
            for name, _ in made:
                for rel, data in NOW[name][1].items():
                    expected[rel] = data
                if name == "install folder":
                    expected.update(("ia/tree/" + rel, text.encode()) for rel, text in TREE.items())
                if name == "symlink" and not os.path.islink(project.path("bld/%sln" % where)):
                    raise Problem("VkSymlink built at once (%s): no link at bld/%sln" % (label, where))
            if failing and where == "":
                expected["late.txt"] = b"built"
            expected.update(("out/tree/" + rel, text.encode()) for rel, text in TREE.items())
            for rel, data in expected.items():
                path = project.path("bld/%s%s" % (where, rel))
                try:
                    with open(path, "rb") as stream:
                        got = stream.read()
                except OSError as error:
                    raise Problem("%s: bld/%s%s is missing (%s)" % (label, where, rel, error.strerror))
                if data is not None and got != data:
                    raise Problem("%s: bld/%s%s holds %r, not %r" % (label, where, rel, got[:60], data))
        now = tree_of(project.path("src"), follow=False)
        if now != sources:
            raise Problem("%s: the source folder changed: %r" % (label, sorted(set(now) ^ set(sources))[:4]))
        new = set(os.listdir(project.top)) - top - {"bld", ".sconsign.dblite", ".velk-copies"}
        if new:
            raise Problem("%s: the build wrote %r at the top" % (label, sorted(new)))
        databases = [os.path.relpath(os.path.join(folder, name), project.top)
                     for folder, _, names in os.walk(project.top) for name in names if name.startswith(".sconsign")]
        if databases != [".sconsign.dblite"]:
            raise Problem("%s: signature databases %r" % (label, databases))
        project.up_to_date(when="the run after the build (%s)" % label)

    return checked_project(world, rng, work, NAME, check)
