"""Shapes that random arguments seldom make, which a build of scripts/fuzz
declares now and then beside its random calls, and whose work runs in SCons's
job threads. One module per family, holding

- NAME, which seeds the family's random generator: renaming a family changes
  its shapes for every seed;
- declare(world, rng, work, avoid), which declares one shape in the build
  being read (`work` is its working folder, `avoid` what its random values
  keep away from) and returns the number of calls it made. A fault goes to
  the build's faults file (common.record_fault); a Python error raised out of
  it is no fault (the random calls before may have left the environment unfit
  for the shape).

A build walks FAMILIES in this order. A new family is a new module here and
one line below.
"""

import importlib

FAMILIES = tuple(importlib.import_module(__name__ + "." + module) for module in (
    "env_nodes",
    "stacked_rewrites",
    "folder_installs",
    "env_holders",
    "recloning",
    "special_files",
    "raw_bytes",
    "late_targets",
    "subfolder_scripts",
    "made_folders",
    "made_copies",
    "own_files",
    "folder_modes",
    "path_args",
    "variant_scripts",
    "build_links",
    "clashes",
    "json_data",
    "refused_calls",
    "one_place",
    "loaded_twice",
))
