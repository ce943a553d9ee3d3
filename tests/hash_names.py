"""Builds of files and folders whose names begin with "#", which the build
tool reads as the project's top folder when such a name is handed to it as
text: the project's own files where a misread name would land, seeded with
text of their own, and the check that a build wrote exactly its declared
outputs, left those files alone and is up to date when run again."""

OWN = b"the project's own file\n"


def misread(rel):
    """The project paths that `rel` names when a "#" in it is read as the
    project's top: what follows each "#"."""
    parts = rel.split("#")
    return ["#".join(parts[i:]) for i in range(1, len(parts))]


def seed_own_files(project, outputs):
    """Writes the project's own file at every place that a misread output
    would land; returns their paths."""
    own = sorted({path for rel in outputs for path in misread(rel)})
    for rel in own:
        project.write(rel, OWN)
    return own


def build_writes_only(project, outputs, args=()):
    """Builds the project and checks what the build wrote: exactly the files
    `outputs` names (a mapping of relative path to the bytes expected, or
    None for any content), nothing removed, the project's own files at the
    misread places untouched; then a second run is up to date."""
    own = seed_own_files(project, outputs)
    before = project.snapshot()
    result = project.scons(*args)
    after = project.snapshot()
    # A plain module: pytest does not rewrite these asserts, so each says
    # what it found.
    written = sorted(rel for rel in after if before.get(rel) != after[rel])
    assert written == sorted(outputs), "the build wrote %r, not %r\n%s" % (
        written, sorted(outputs), result.stdout)
    removed = sorted(set(before) - set(after))
    assert removed == [], "the build removed %r" % removed
    for rel in own:
        assert after[rel] == OWN, "the project's own %s was changed" % rel
    for rel, content in outputs.items():
        if content is not None:
            assert after[rel] == content, "%s holds %r" % (rel, after[rel])
    assert project.up_to_date(*args), "a second run is not up to date"
    return after
