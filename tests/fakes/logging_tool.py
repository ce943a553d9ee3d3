"""Stands in for a tool module of a build script's author where a test
checks when tools are loaded: it appends "import <tag>" to the file named by
$TOOL_LOG when it is imported, and "generate <tag>" with the keywords given
when its generate runs. A test fills in the tag (str.format) as it writes
it into a tool folder."""

import os


def _log(line):
    with open(os.environ["TOOL_LOG"], "a") as fp:
        fp.write(line + "\n")


_log("import {tag}")


def generate(env, **kw):
    _log("generate {tag}" + "".join(" %s=%s" % item for item in sorted(kw.items())))


def exists(env):
    return True
