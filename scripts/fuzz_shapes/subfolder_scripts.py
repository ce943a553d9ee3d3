"""Scripts read from subfolders (a plain SConscript, and a project read by
VkNewConstruct, whose environment stands in for the default one) that ask
VkChanged or VkBuildNow while they are read: each answer must come (a
decider that asks itself for ever is a fault) and no signature database may
be left beside the script.
"""

import os
import sys

from .common import record_fault, shape_env, shape_tree_root

NAME = "subfolder-scripts"


def declare(world, rng, work, avoid):
    """Scripts in subfolders that ask what changed, or build at once, while
    they are read. Returns the calls made."""
    import atexit

    top = shape_tree_root(work, "scripts")
    out = shape_tree_root(work, "scripts-out")
    shaped = shape_env(out)
    toolbelt = sys.modules["SCons.Tool.toolbelt"]
    asks = ("env.VkChanged(x)", "env.VkBuildNow(x)")
    folders = []
    for name in ("plain", "nested"):
        folder = os.path.join(top, name, "$sub dir")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "src.txt"), "w") as stream:
            stream.write(name)
        with open(os.path.join(folder, "SConstruct" if name == "nested" else "SConscript"), "w") as stream:
            stream.write('Import("env")\nx = env.Command(%r, "src.txt", Copy("$TARGET", "$SOURCE"))\n%s\n'
                         % (os.path.join(out, name + ".txt"), rng.choice(asks)))
        folders.append(folder)

    def check():
        for folder in folders:
            if os.path.exists(os.path.join(folder, ".sconsign.dblite")):
                record_fault(work, "scripts", "a signature database was left beside the %s script"
                             % os.path.basename(os.path.dirname(folder)))

    atexit.register(check)
    made = 0
    for folder in rng.sample(folders, 2):
        try:
            if folder == folders[0]:
                shaped.SConscript(os.path.join(folder.replace("$", "$$"), "SConscript"), exports={"env": shaped})
            else:
                toolbelt.VkNewConstruct(shaped, folder)
        except RecursionError as error:
            record_fault(work, "scripts", "reading the %s script: RecursionError: %s"
                         % (os.path.basename(os.path.dirname(folder)), str(error)[:200]))
        made += 1
    return made
