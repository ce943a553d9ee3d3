"""The toolbelt loaded again in a build's SConstruct: imported by name
before or after make_environment, or from its file under another name,
and its functions called through that module (VkInstallAs of a folder, the
script's own file over one of its files, generate into a new environment).
In a small project of its own: the build ends 0, the copy holds the
folder's files and the script's own, the next run is up to date.
"""

from .common import PROJECT_HEAD, Problem, as_copied, checked_project, make_entries, random_entries, \
    tree_difference, tree_of

NAME = "loaded-twice"

LOADS = {
    "by name": "import sys\nfrom velk.building import tools_dir\nsys.path.insert(0, tools_dir())\n"
               "import toolbelt as again\nsys.path.remove(tools_dir())\n",
    "another name": "import glob, importlib.util\nfrom velk.building import tools_dir\n"
                    "spec = importlib.util.spec_from_file_location('vendored.toolbelt', "
                    "glob.glob(os.path.join(tools_dir(), 'toolbelt*.so'))[0])\n"
                    "again = importlib.util.module_from_spec(spec)\nspec.loader.exec_module(again)\n",
}


def declare(world, rng, work, avoid):
    """A script loading the module again, checked in a small project.
    Returns the calls made."""
    load = rng.choice(sorted(LOADS))
    before = load == "by name" and rng.random() < 0.5
    entries = random_entries(rng)
    files = [entry[1] for entry in entries if entry[0] == "f"]
    own = rng.choice(files) if files and rng.random() < 0.7 else None
    label = "the module loaded %s %s the tool%s" % (load, "before" if before else "after",
                                                     ", own file %r" % own if own else "")

    def check(project):
        make_entries(project.path("defaults"), entries)
        project.write("override/own", "mine")
        head = PROJECT_HEAD.replace("env = make_environment()\n", "")
        lines = [head, LOADS[load] if before else "", "env = make_environment()\n",
                 "" if before else LOADS[load],
                 'again.VkInstallAs(env, "out/share", env.Dir("defaults"))\n',
                 'env.Command("out/plain.txt", "override/own", Copy("$TARGET", "$SOURCE"))\n',
                 "import SCons.Environment\nfresh = SCons.Environment.Environment(tools=[])\n"
                 "again.generate(fresh)\n"]
        if own:
            lines.append('fresh.VkInstallAs(env.fs.File(%r), env.File("override/own"))\n' % ("out/share/" + own))
        project.write("SConstruct", "".join(lines))
        project.build(when="the build (%s)" % label)
        expected = as_copied(tree_of(project.path("defaults")))
        copy = tree_of(project.path("out/share"))
        if own:
            expected[own] = (b"mine", copy.get(own, (None, None))[1])
        problem = tree_difference(expected, copy)
        if problem:
            raise Problem("%s: %s" % (label, problem))
        project.up_to_date(when="the run after the build (%s)" % label)

    return checked_project(world, rng, work, NAME, check)
