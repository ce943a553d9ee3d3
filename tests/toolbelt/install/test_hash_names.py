"""Files and folders whose names begin with "#" copied, installed, packed and
unpacked by every method of file installation: each lands at its own place
below the declared target, the project's own file of the misread name is
left alone, nothing else is written, and a second run is up to date."""

import io
import zipfile

import pytest

from hash_names import build_writes_only

# One source below src, by the kind of name that begins with "#".
NAMES = {"file": "#notes.txt", "folder": "#docs/notes.txt"}

# Per method: the script's call ({name} the source's path below src,
# {first} its first component) and the outputs it makes.
METHODS = {
    "VkPutIntoPackageRoot": ('env.VkPutIntoPackageRoot(["src/{name}"], env.Dir("out/pkg"), srcroot="src")',
                             ["out/pkg/{name}"]),
    "VkPutIntoPackageRoot-text-root": ('env.VkPutIntoPackageRoot(env.Glob("src/*"), "out/pkg", "src")',
                                       ["out/pkg/{name}"]),
    "VkInstall": ('env.VkInstall("out/pkg", ["src/{name}"])', ["out/pkg/{base}"]),
    "VkInstall-found": ('env.VkInstall("out/pkg", env.Glob("src/*"))', ["out/pkg/{name}"]),
    "VkInstallAs-entries": ('env.Glob("src/*")\nenv.Glob("src/*/*")\n'
                            'env.VkInstallAs("out/pkg", env.Dir("src"), explict_entries=True)',
                            ["out/pkg/{name}"]),
    "VkCopyDataFiles": ('env.VkCopyDataFiles("", "*", "out/pkg", "src")', ["out/pkg/{name}"]),
    "VkCopyDataFiles-recursive": ('env.VkCopyDataFiles("/", "**/*.txt", "out/pkg", "src")',
                                  ["out/pkg/{name}"]),
    "VkInstallFiles": ('env.VkInstallFiles([["", "*"]], "out/pkg", "src", auto_ignore=False)',
                       ["out/pkg/{name}"]),
    "VkInstallDataFiles": ('env.VkInstallDataFiles("*", "out/pkg", "src")', ["out/pkg/{name}"]),
    "VkZip": ('env.VkZip(env.File("./{first}.zip"), "src/{first}", ziproot="src")', ["{first}.zip"]),
    "VkArchive-in-folder": ('env.VkArchive(env.File("src/{first}.tar.gz"), "src/{first}")',
                            ["src/{first}.tar.gz"]),
    "VkFileUnpack": ('env.VkFileUnpack("out/pkg", "in.zip")', ["out/pkg/{name}"]),
}


def content(name):
    return ("from src: %s\n" % name).encode()


@pytest.mark.parametrize("kind", sorted(NAMES))
@pytest.mark.parametrize("method", sorted(METHODS))
def test_hash_names_land_below_the_target(project, method, kind):
    name = NAMES[kind]
    fields = {"name": name, "first": name.split("/")[0], "base": name.split("/")[-1]}
    call, outputs = METHODS[method]
    project.write("src/" + name, content(name))
    if method == "VkFileUnpack":
        packed = io.BytesIO()
        with zipfile.ZipFile(packed, "w") as archive:
            archive.writestr(name, content(name))
        project.write("in.zip", packed.getvalue())
    project.sconstruct(call.format(**fields) + "\n")
    expected = {}
    for output in outputs:
        rel = output.format(**fields)
        archive = rel.endswith((".zip", ".tar.gz"))
        expected[rel] = None if archive else content(name)
    build_writes_only(project, expected)


# Declared only: a real source distribution also writes its own files
# beside setup.py. The project folder as a node or as a path text that
# names it literally.
@pytest.mark.parametrize("target", [lambda env: env.Dir("./#proj"), lambda env: "./#proj"],
                         ids=["node", "text"])
def test_source_distribution_lies_in_its_folder(fresh_env, tmp_path, target):
    env = fresh_env(VELK_BUILD_OPTIONS={"name": "demo", "version": "1.2.3"})
    (tmp_path / "#proj").mkdir()
    (tmp_path / "#proj" / "setup.py").write_text("")
    [node] = env.VkPydist(target(env), ["./#proj/setup.py"])
    assert node.get_abspath() == str(tmp_path / "#proj" / "dist" / "demo-1.2.3.tar.gz")


# A script below the top: the user's "#" names the top, a computed name's
# "#" is part of the name.
def test_a_hash_the_user_wrote_keeps_naming_the_top(project):
    project.write("src/#notes.txt", content("#notes.txt"))
    project.write("docs/#html/index.html", "<p>index</p>")
    project.write("dist/app.zip", "package")
    project.write("sub/SConscript", """
        Import("env")
        env.VkPutIntoPackageRoot(["#src/#notes.txt"], "#out/pkg", srcroot="#src")
        pkg = env.File("#dist/app.zip")
        env.VkTag(pkg, "vkpkg")
        env.VkPackageAttach(pkg, ["#src/#notes.txt", "#docs/#html"])
        env.VkBuildPackageAttachments(pkg, dest_dir="#att")
    """)
    project.sconstruct('SConscript("sub/SConscript", exports="env")\n')
    build_writes_only(project, {"out/pkg/#notes.txt": content("#notes.txt"),
                                "att/#notes.txt": content("#notes.txt"), "att/#html.zip": None})


# A script read through a variant folder installs its folder whole: each
# name beginning with "#" (a folder, a folder inside one, a file named "#"
# alone) is copied to its own place below the copy; the project's top is
# never read as one of them.
@pytest.mark.parametrize("duplicate", [0, 1])
def test_hash_names_in_a_folder_read_through_a_variant_folder(project, duplicate):
    names = ["src/#h/x.txt", "src/a/#/b.txt", "src/#", "src/#top.txt", "src/plain.txt"]
    for name in names:
        project.write("top/" + name, content(name))
    project.write("top/SConscript", """
        Import("env")
        env.VkInstallAs("out", env.Dir("src"))
    """)
    project.sconstruct('SConscript("top/SConscript", variant_dir="bld", duplicate=%d, '
                       'exports="env")\n' % duplicate)
    copies = {"bld/out/" + name[4:]: content(name) for name in names}
    before = project.snapshot()
    project.scons()
    after = project.snapshot()
    assert {rel: data for rel, data in after.items() if rel.startswith("bld/out/")} == copies
    assert all(after[rel] == data for rel, data in before.items())
    assert project.up_to_date()
