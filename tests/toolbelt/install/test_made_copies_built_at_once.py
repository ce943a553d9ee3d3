"""Immediate builds (VkBuildNow) and the list of what is out of date
(VkChanged) of the copy of a folder a step makes, and of an archive of that
copy, while the script is read: an up-to-date copy builds nothing and lists
nothing, and the build after such a reading is up to date; after a change of
the step's source the reading brings the step, the copy and what it was asked
for up to date (or lists them), and the build after it makes the rest; -q
agrees each time."""

import zipfile

import pytest

# The step makes build/html from src.txt, one page per word, and logs each
# run; the copy is archived.
SCRIPT = '''
import os, shutil
def make(target, source, env):
    out = str(target[0])
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    for number, word in enumerate(open(str(source[0])).read().split()):
        with open(os.path.join(out, "p%d.html" % number), "w") as stream:
            stream.write(word)
    with open("log.txt", "a") as stream:
        stream.write("step\\n")
env.Command(env.Dir("build/html"), "src.txt", make)
copy = env.VkInstallAs("out/pkg/html", env.Dir("build/html"))
archive = env.VkZip("out/pkg.zip", env.Dir("out/pkg"), ziproot="out/pkg")
'''

# What the script asks for while it is read, and what it prints then.
CALLS = {
    "VkBuildNow of the copy": 'env.VkBuildNow(copy)\n'
                              'print("READ", sorted(os.listdir("out/pkg/html")))\n',
    "VkBuildNow of the copy, then of its archive":
        'env.VkBuildNow(copy)\nenv.VkBuildNow(archive)\n'
        'print("READ", sorted(os.listdir("out/pkg/html")))\n',
    "VkBuildNow of the archive": 'env.VkBuildNow(archive)\n'
                                 'print("READ", sorted(os.listdir("out/pkg/html")))\n',
    "VkChanged of the copy": 'print("CHANGED", [str(n) for n in env.VkChanged(copy)])\n',
}


def write_words(project, words):
    project.write("src.txt", " ".join(words))


def pages(words):
    return ["p%d.html" % number for number in range(len(words))]


def steps_run(project):
    path = project.path("log.txt")
    return len(path.read_text().split()) if path.exists() else 0


def archived(project):
    with zipfile.ZipFile(project.path("out/pkg.zip")) as archive:
        return {name: archive.read(name).decode() for name in archive.namelist()}


def listed(stdout, label):
    line = next(line for line in stdout.splitlines() if line.startswith(label + " "))
    return eval(line[len(label) + 1:])


@pytest.mark.parametrize("jobs", ["1", "8"])
@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_made_folders_copy_asked_for_while_the_script_is_read(project, call, jobs):
    project.sconstruct(SCRIPT + CALLS[call])
    words = ["one", "two"]
    write_words(project, words)
    project.scons("-j", jobs)
    assert steps_run(project) == 1
    assert archived(project) == {"html/p0.html": "one", "html/p1.html": "two"}
    assert project.up_to_date()

    for round in range(2):
        # Nothing changed: nothing is built, nothing listed, while the
        # script is read or after.
        archive_time = project.path("out/pkg.zip").stat().st_mtime_ns
        result = project.scons("-j", jobs)
        assert "Install folder" not in result.stdout
        assert "is up to date" in result.stdout
        assert project.path("out/pkg.zip").stat().st_mtime_ns == archive_time
        if call.startswith("VkChanged"):
            assert listed(result.stdout, "CHANGED") == []
        else:
            assert listed(result.stdout, "READ") == pages(words)
        assert steps_run(project) == 1 + round
        assert project.up_to_date()

        # The step's source changes: the reading brings the step and the
        # copy up to date (or lists them), the build makes the rest.
        words = words + ["more%d" % round]
        write_words(project, words)
        result = project.scons("-j", jobs)
        if call.startswith("VkChanged"):
            changed = listed(result.stdout, "CHANGED")
            assert changed[-1] == "out/pkg/html"
            assert "build/html" in changed
            assert changed.index("build/html") < changed.index("out/pkg/html")
        else:
            assert listed(result.stdout, "READ") == pages(words)
        assert steps_run(project) == 2 + round
        assert sorted(project.path("out/pkg/html").iterdir()) == [
            project.path("out/pkg/html/" + page) for page in pages(words)]
        assert archived(project) == {"html/" + page: word
                                     for page, word in zip(pages(words), words)}
        assert project.up_to_date()
