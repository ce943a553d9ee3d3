"""Targets declared by an action on files the build has already found up to
date (one with a dependency of its own), alone and beside a new target,
through the one-off builder's functions and a builder of the module: each
must be refused with a UserError naming the file (declared, the file alone
is never written, and the pair stops the build for ever: a timeout fault).
"""

import os

from .common import record_fault, shape_env, shape_tree_root

NAME = "late-targets"


def declare(world, rng, work, avoid):
    """Targets declared by an action on files the build has finished with.
    Returns the calls made."""
    import SCons.Errors

    top = shape_tree_root(work, "late")
    out = shape_tree_root(work, "late-out")
    shaped = shape_env(out)
    os.makedirs(top, exist_ok=True)
    kept = []
    for number in range(3):
        path = os.path.join(top, "kept $%d.txt" % number)
        with open(path, "w") as stream:
            stream.write("kept")
        kept.append(path.replace("$", "$$"))
    shaped.Depends(kept[0], kept[1])

    def listing(target, source, env):
        with open(str(target[0]), "w") as stream:
            stream.write("listed")
        return 0

    declarations = [
        ("write", lambda targets: shaped.VkWriteFile(targets, "late")),
        ("json", lambda targets: shaped.VkDumpJson(targets, {"late": 1})),
        ("one-off", lambda targets: shaped.VkEzBuild(targets, [], listing)),
        ("module", lambda targets: shaped.VkFileGen(targets, kept[2], FILE_TEMPLATE_VALUES={})),
    ]
    chosen = rng.sample(declarations, rng.choice((1, 2, len(declarations))))
    finished = rng.choice(kept[:2])

    def action(target, source, env):
        label = os.path.basename(str(target[0]))
        for name, declare in chosen:
            for targets in ([finished], [finished, os.path.join(top, "new-%s.txt" % name)]):
                try:
                    declare(targets)
                except SCons.Errors.UserError as error:
                    if "already finished with" not in str(error):
                        record_fault(work, label, "late %s refused for another reason: %s" % (name, error))
                except Exception as error:
                    record_fault(work, label, "late %s: %s: %s" % (name, type(error).__name__, str(error)[:300]))
                else:
                    record_fault(work, label, "late %s declared %s, which the build had found up to date"
                                 % (name, [str(t) for t in targets]))
        with open(str(target[0]), "w") as stream:
            stream.write(label)
        return 0

    late = shaped.Command(os.path.join(out, "late.out"), [], action)
    shaped.Depends(late, kept)
    return 1
