"""Targets and sources that no build can make or read (None, a name holding
NUL) are refused where they are declared, naming the method and the item,
by every builder and target-declaring method; a parallel build with one ends
at once instead of waiting for a job that died."""

import json
import sys

import pytest

# (statement, the method the error names, the item as the error shows it)
CASES = [
    ('env.VkEzBuild("t1.txt", [(None, None, None)], act, "x")', "VkEzBuild", "None"),
    ('env.VkEzBuild([(None, None, None)], [], act, "x")', "VkEzBuild", "None"),
    ('env.VkEzBuild("t\\x00.txt", [], act, "x")', "VkEzBuild", "'t\\x00.txt'"),
    ('env.VkEzBuild("t2.txt", ["s\\x00.txt"], act, "x")', "VkEzBuild", "'s\\x00.txt'"),
    ('env.VkEzBuild("t3.txt", [b"s\\x00.txt"], act, "x")', "VkEzBuild", "b's\\x00.txt'"),
    ('env.PackageInstall(["p.install"], [None])', "PackageInstall", "None"),
    ('env.PackageInstall([None], ["p.zip"])', "PackageInstall", "None"),
    ('env.VkInstallPackage([None])', "VkInstallPackage", "None"),
    ('env.VkInstallPackage(None)', "VkInstallPackage", "None"),
    ('env.VkWriteFile("w\\x00.txt", "text")', "VkWriteFile", "'w\\x00.txt'"),
    ('env.VkDumpJson("d\\x00.json", [1])', "VkDumpJson", "'d\\x00.json'"),
    ('env.VkCalcSha1("s.sha1", [None])', "VkCalcSha1", "None"),
    ('env.VkFileGen("g.txt", [None])', "VkFileGen", "None"),
    ('env.VkPydist("dist", [None])', "VkPydist", "None"),
    ('env.VkFileUnpack("unpacked", [None])', "VkFileUnpack", "None"),
    ('env.NuitkaModule("out", [None])', "NuitkaModule", "None"),
    ('env.NuitkaExe("out", ["app.py", None])', "NuitkaExe", "None"),
    ('env.NuitkaIsolatedExe("out", ["a\\x00.py"])', "NuitkaIsolatedExe", "'a\\x00.py'"),
    ('env.VkInstallAs("i\\x00.txt", "src.txt")', "VkInstallAs", "'i\\x00.txt'"),
    ('env.VkInstallAs(["i.txt"], [None])', "VkInstallAs", "None"),
    ('env.VkInstall("root", ["s\\x00.txt"])', "VkInstall", "'s\\x00.txt'"),
    ('env.VkPutIntoPackageRoot([None], "root")', "VkPutIntoPackageRoot", "None"),
    ('env.VkSymlink("l\\x00", "src.txt")', "VkSymlink", "'l\\x00'"),
    ('env.VkAlias("al", ["a\\x00.txt"])', "VkAlias", "'a\\x00.txt'"),
    ('env.VkAlias("al", [None])', "VkAlias", "None"),
    ('env.VkDefault(["d\\x00.txt"])', "VkDefault", "'d\\x00.txt'"),
    ('env.VkDefault("ok.txt", [None])', "VkDefault", "None"),
    ('env.VkCopyDataFiles("o\\x00", "*.txt", ".", ".")', "VkCopyDataFiles", "'o\\x00'"),
    ('env.VkInstallDataFiles("*.txt", "o\\x00", ".")', "VkInstallDataFiles", "'o\\x00'"),
]

SCRIPT = """
import json
import SCons.Errors
env.Tool("nuitka")

def act(target, source, env):
    open(str(target[0]), "w").close()

outcomes = []
for statement in %r:
    try:
        exec(statement)
        outcomes.append(["declared", ""])
    except SCons.Errors.UserError as exc:
        outcomes.append(["UserError", str(exc)])
    except Exception as exc:
        outcomes.append([type(exc).__name__, str(exc)])
print("OUTCOMES " + json.dumps(outcomes))
Exit(0)
"""


def test_bad_items_are_refused_at_declaration(project):
    project.write("src.txt", "s\n")
    project.sconstruct(SCRIPT % [statement for statement, _, _ in CASES])
    result = project.scons(check=True)
    line = next(l for l in result.stdout.splitlines() if l.startswith("OUTCOMES "))
    outcomes = json.loads(line[len("OUTCOMES "):])
    for (statement, method, item), (kind, message) in zip(CASES, outcomes):
        assert kind == "UserError", (statement, kind, message)
        assert message.startswith("%s: refusing the target or source %s: " % (method, item)), (statement, message)


def test_good_items_still_declare_and_build(project):
    project.write("src.txt", "s\n")
    project.sconstruct("""
        def act(target, source, env):
            with open(str(target[0]), "w") as f:
                f.write(open(str(source[0])).read())
        env.VkEzBuild("out/a.txt", ["src.txt"], act, "copy")
        env.VkEzBuild("out/b.txt", [("src.txt",)], act, "copy")
    """)
    project.scons("-j", "3")
    assert project.read("out/a.txt") == project.read("out/b.txt") == "s\n"
    assert project.up_to_date("-j", "3")


@pytest.mark.parametrize("bad", ['env.VkEzBuild("bad.txt", [(None, None, None)], act, "bad")',
                                 'env.PackageInstall(["p.install"], [None])',
                                 'env.VkDefault(["ok0.txt", None])'])
def test_a_parallel_build_with_a_bad_item_ends_at_declaration(project, bad):
    project.sconstruct("""
        def act(target, source, env):
            open(str(target[0]), "w").close()
        for i in range(6):
            env.VkEzBuild("ok%%d.txt" %% i, [], act, "ok")
        %s
    """ % bad)
    result = project.run([sys.executable, "-m", "SCons", "-Q", "-j", "3"], timeout=60)
    assert result.returncode == 2, result.stderr
    assert "refusing the target or source None" in result.stderr
    assert not any(project.path("ok%d.txt" % i).exists() for i in range(6))
