"""Path arguments: pathlib.Path, PurePosixPath and another os.PathLike
class as targets, sources, roots and list items of VkInstallAs, VkInstall
and VkPutIntoPackageRoot, declared in this build beside the same calls with
texts: the nodes returned are those of the text form (below another output
folder), and when the build ends the files built are the same.
"""

import os
import pathlib

from .common import make_entries, random_entries, record_fault, shape_env, shape_tree_root

NAME = "path-args"


class OwnPath:
    """An os.PathLike object of no library's."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path

    def __repr__(self):
        return "OwnPath(%r)" % self.path


KINDS = (str, pathlib.Path, pathlib.PurePosixPath, OwnPath)

# Per call: the statement, with {t} the output folder and {s} the source
# folder (both as path objects of the kind drawn, or texts) and P the kind.
CALLS = [
    "env.VkInstallAs(P({t} + '/as'), env.Dir({s}))",
    "env.VkInstallAs([P({t} + '/one.txt'), [P({t} + '/two')]], [P({s} + '/a.txt'), env.Dir({s} + '/sub')])",
    "env.VkInstallAs(P({t} + '/file.txt'), P({s} + '/a.txt'))",
    "env.VkInstall(P({t} + '/flat'), P({s}))",
    "env.VkInstall(P({t} + '/flat2'), [P({s} + '/a.txt'), [P({s} + '/sub/b.txt')]])",
    "env.VkPutIntoPackageRoot(P({s}), P({t} + '/root'), srcroot=P(os.path.dirname({s})))",
    "env.VkPutIntoPackageRoot([P({s} + '/sub')], {t} + '/root2', srcroot=P({s}))",
    "env.VkPutIntoPackageRoot(env.Dir({s} + '/sub'), P({t} + '/root3'), P({s}))",
]


def declare(world, rng, work, avoid):
    """The same installs with texts and with path objects. Returns the calls
    made."""
    import atexit

    top = shape_tree_root(work, "paths")
    src = os.path.join(top, "src")
    entries = random_entries(rng)
    make_entries(src, entries + [["f", "a.txt", "a", 0o644], ["d", "sub", None, 0o755],
                                 ["f", "sub/b.txt", "b", 0o644]])
    out = shape_tree_root(work, "paths-out")
    env = shape_env(out)
    kind = rng.choice(KINDS[1:])
    calls = rng.sample(CALLS, rng.choice((2, 4)))
    made = 0
    for call in calls:
        results = []
        for form, folder in ((str, "text"), (kind, "path")):
            statement = call.format(t=repr(os.path.join(out, folder)), s=repr(src))
            try:
                nodes = eval(statement, {"env": env, "P": form, "os": os})
                results.append(("nodes", [os.path.relpath(str(node), os.path.join(out, folder))
                                          for node in nodes]))
            except Exception as error:
                results.append(("error", type(error).__name__))
            made += 1
        if results[0] != results[1]:
            record_fault(work, "paths", "%s with %s gives %r, with texts %r"
                         % (call, kind.__name__, results[1], results[0]))

    def check():
        from .common import tree_of

        text, path = (tree_of(os.path.join(out, folder)) for folder in ("text", "path"))
        if text != path:
            wrong = sorted(set(text.items()) ^ set(path.items()))
            record_fault(work, "paths", "with %s the build made other files than with texts: %r"
                         % (kind.__name__, wrong[:3]))

    atexit.register(check)
    return made
