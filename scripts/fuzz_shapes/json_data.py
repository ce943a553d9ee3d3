"""VkDumpJson of values holding names that are not UTF-8 in every shape
(texts, lists, tuples, nested, dict keys and values, beside None and
numbers) and texts holding "$", "$(", "${...}", "$$" and an expression. In a
small project of its own: no traceback, json.loads of the file equals the
value (tuples as lists), names that are not UTF-8 written as \\udcXX, the
next run up to date, a changed byte rewrites the file.
"""

import json
import os

from .common import PROJECT_HEAD, Problem, checked_project

NAME = "json-data"

TEXTS = ["$x", "$(", "$)", "${TARGET}", "$$", "${__import__('os').getpid()}", "a  b", "$SOURCE", "plain"]
RAW = [os.fsdecode(b"caf\xe9.txt"), os.fsdecode(b"\xff"), os.fsdecode(b"a\x80b")]


def random_value(rng, depth=0):
    roll = rng.random()
    if depth > 2 or roll < 0.4:
        return rng.choice([None, 1, 2.5, -3, True] + TEXTS + RAW + [rng.choice(TEXTS) + rng.choice(RAW)])
    items = [random_value(rng, depth + 1) for _ in range(rng.choice((0, 1, 2, 3)))]
    if roll < 0.6:
        return items
    if roll < 0.8:
        return tuple(items)
    return {rng.choice(TEXTS + RAW) + str(number): item for number, item in enumerate(items)}


def plain(value):
    """The value as JSON gives it back: tuples as lists."""
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    return value


def holds_raw(value):
    return "\\udc" in json.dumps(value)


def changed(value):
    """The value with one byte of a name that is not UTF-8 changed."""
    return {"changed": value, RAW[0]: [os.fsdecode(b"caf\xe8.txt")]}


def declare(world, rng, work, avoid):
    """VkDumpJson of a random value, checked in a small project. Returns the
    calls made."""
    value = random_value(rng)
    if rng.random() < 0.5:
        value = [value, rng.choice(RAW), (rng.choice(TEXTS), rng.choice(RAW))]

    def check(project):
        def build(data, when):
            project.write("SConstruct", PROJECT_HEAD + "env.VkDumpJson('d.json', %r)\n" % (data,))
            project.build(when=when)
            with open(project.path("d.json"), "rb") as stream:
                text = stream.read().decode("utf-8")
            if json.loads(text) != plain(data):
                raise Problem("%s: d.json holds %r for %r" % (when, text[:300], data))
            if holds_raw(data) and "\\udc" not in text:
                raise Problem("%s: d.json holds no \\udcXX escape for %r" % (when, data))

        build(value, "the build of VkDumpJson")
        project.up_to_date(when="the run after VkDumpJson")
        build(changed(value), "the build after a changed byte")
        project.up_to_date(when="the run after a changed byte")

    return checked_project(world, rng, work, NAME, check)
