"""An ENV value whose copy calls VkClone again, then actions that call
VkClone: each must end in RecursionError naming VkClone.
"""

import os

from .common import record_fault, shape_root

NAME = "recloning"


class Recloning:
    """A value of ENV whose copying clones the environment again, without end."""

    def __init__(self, root):
        self.root = root

    def __deepcopy__(self, memo):
        self.root.VkClone("again-%d" % len(self.root["VELK_SUB_ENVS"]))
        return Recloning(self.root)


def declare(world, rng, work, avoid):
    """An ENV value whose deep copy calls VkClone, then VkClone in job
    threads: each must end in the RecursionError that names VkClone, and
    list no clone. Returns the calls made."""
    root = shape_root(world, "recloning")
    root["ENV"]["FUZZ_AGAIN"] = Recloning(root)
    expected = "maximum recursion depth exceeded in VkClone"

    def action(target, source, env):
        label = os.path.basename(str(target[0]))
        try:
            root.VkClone(label)
            record_fault(work, label, "VkClone of an ENV that clones again returned")
        except RecursionError as error:
            if str(error) != expected:
                record_fault(work, label, "VkClone of an ENV that clones again: RecursionError: %s" % error)
        if len(root["VELK_SUB_ENVS"]) != 0:
            record_fault(work, label, "VkClone of an ENV that clones again listed %d clones"
                         % len(root["VELK_SUB_ENVS"]))
        with open(str(target[0]), "w") as stream:
            stream.write(label)
        return 0

    for number in range(rng.choice((1, 4, 8))):
        root.Command("fuzz-recloning-%d.out" % number, [], action)
    return 1
