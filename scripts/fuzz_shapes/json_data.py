"""VkDumpJson of values holding names that are not UTF-8 in every shape
(texts, lists, tuples, nested, dict keys and values, beside None and
numbers), texts holding "$", "$(", "${...}", "$$" and an expression, and
package objects of the core package (path objects that JSON holds as their
folder). In a small project of its own: no traceback, json.loads of the file
equals the value (tuples as lists, a package as its folder), names that are
not UTF-8 written as \\udcXX, the next run up to date; a package moved to
another folder under the same name and version (its representation stays)
rewrites the file and the run before says so, and so does a changed byte.
Now and then the script asks whether the file is out of date (VkChanged)
before it adds to the data: the file holds what the script left.
"""

import json
import os

from .common import PROJECT_HEAD, RAW_NAME, Problem, checked_project

NAME = "json-data"

TEXTS = ["$x", "$(", "$)", "${TARGET}", "$$", "${__import__('os').getpid()}", "a  b", "$SOURCE", "plain"]
RAW = [os.fsdecode(b"caf\xe9.txt"), os.fsdecode(b"\xff"), os.fsdecode(b"a\x80b")]

# Folders of the small project that hold a package (one name and version in
# all), among which the build's arguments choose: names that differ only in
# blanks or in "$" signs, a "#" name and a name that is not UTF-8.
PACKAGE_FOLDERS = ["pa", "p b", "p  b", "$p", "$$p", "#p", RAW_NAME + "p"]
PACKAGES = 2

# The SConstruct's package objects: PKG<n> names the folder of PKGS[n] (the
# hex bytes of its name).
PACKAGES_HEAD = """\
from velk.core.package import PackageBase
PKGS = [PackageBase(os.fsdecode(bytes.fromhex(ARGUMENTS["PKG%%d" %% n]))) for n in range(%d)]
""" % PACKAGES


class Package:
    """A package object in a value: PKGS[number] of the SConstruct."""

    def __init__(self, number):
        self.number = number

    def __repr__(self):
        return "PKGS[%d]" % self.number


def random_value(rng, depth=0):
    roll = rng.random()
    if depth > 2 or roll < 0.4:
        return rng.choice([None, 1, 2.5, -3, True, Package(rng.randrange(PACKAGES))] + TEXTS + RAW
                          + [rng.choice(TEXTS) + rng.choice(RAW)])
    items = [random_value(rng, depth + 1) for _ in range(rng.choice((0, 1, 2, 3)))]
    if roll < 0.6:
        return items
    if roll < 0.8:
        return tuple(items)
    return {rng.choice(TEXTS + RAW) + str(number): item for number, item in enumerate(items)}


def plain(value, folders):
    """The value as JSON gives it back: tuples as lists, each package as its
    folder (of `folders`, by number)."""
    if isinstance(value, (list, tuple)):
        return [plain(item, folders) for item in value]
    if isinstance(value, dict):
        return {key: plain(item, folders) for key, item in value.items()}
    if isinstance(value, Package):
        return folders[value.number]
    return value


def holds_raw(value):
    return "\\udc" in json.dumps(value)


def packages_in(value):
    """The numbers of the packages the value holds."""
    if isinstance(value, (list, tuple)):
        return set().union(*(packages_in(item) for item in value))
    if isinstance(value, dict):
        return set().union(*(packages_in(item) for item in value.values()))
    return {value.number} if isinstance(value, Package) else set()


def changed(value):
    """The value with one byte of a name that is not UTF-8 changed."""
    return {"changed": value, RAW[0]: [os.fsdecode(b"caf\xe8.txt")]}


def declare(world, rng, work, avoid):
    """VkDumpJson of a random value, checked in a small project. Returns the
    calls made."""
    value = random_value(rng)
    if rng.random() < 0.5:
        value = [value, rng.choice(RAW), (rng.choice(TEXTS), rng.choice(RAW))]
    if rng.random() < 0.5:
        value = {rng.choice(TEXTS): value, rng.choice(RAW): Package(rng.randrange(PACKAGES))}
    chosen = rng.sample(PACKAGE_FOLDERS, PACKAGES)
    moved_one = rng.randrange(PACKAGES)
    moved = list(chosen)
    moved[moved_one] = rng.choice([name for name in PACKAGE_FOLDERS if name not in chosen])
    judged_before_the_end = rng.random() < 0.3

    def check(project):
        for name in PACKAGE_FOLDERS:
            project.write(os.path.join(name, "manifest.json"), '{"name": "fw", "version": "1.0"}')

        def arguments(folders):
            return ["PKG%d=%s" % (number, os.fsencode(name).hex()) for number, name in enumerate(folders)]

        def build(data, folders, when):
            expected = plain(data, [project.path(name) for name in folders])
            if judged_before_the_end:
                body = ("DATA = {'v': %r}\nj = env.VkDumpJson('d.json', DATA)\nenv.VkChanged(j)\n"
                        "DATA['late'] = 'late'\n" % (data,))
                expected = {"v": expected, "late": "late"}
            else:
                body = "env.VkDumpJson('d.json', %r)\n" % (data,)
            project.write("SConstruct", PROJECT_HEAD + PACKAGES_HEAD + body)
            project.build(*arguments(folders), when=when)
            with open(project.path("d.json"), "rb") as stream:
                text = stream.read().decode("utf-8")
            if json.loads(text) != expected:
                raise Problem("%s: d.json holds %r for %r" % (when, text[:300], expected))
            if holds_raw(expected) and "\\udc" not in text:
                raise Problem("%s: d.json holds no \\udcXX escape for %r" % (when, expected))

        build(value, chosen, "the build of VkDumpJson")
        project.up_to_date(*arguments(chosen), when="the run after VkDumpJson")
        if moved_one in packages_in(value):
            status, _ = project.scons("-q", *arguments(moved), when="the run after a package moved")
            if status == 0:
                raise Problem("the run after package %d moved from %r to %r is up to date"
                              % (moved_one, chosen[moved_one], moved[moved_one]))
        build(value, moved, "the build after a package moved")
        project.up_to_date(*arguments(moved), when="the run after a package moved")
        build(changed(value), moved, "the build after a changed byte")
        project.up_to_date(*arguments(moved), when="the run after a changed byte")

    return checked_project(world, rng, work, NAME, check)
