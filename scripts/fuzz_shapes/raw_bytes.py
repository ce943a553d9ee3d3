"""VkZip, VkArchive, VkWriteFile and VkDumpJson of names and texts of bytes
that are not UTF-8: the tar, the text and the JSON files must hold the bytes
(checked when the build ends), a zip is refused, and no error of these
targets comes with a traceback.
"""

import os

from .common import RAW_NAME, checked_declaration, record_fault, shape_env, shape_tree_root, special_tree

NAME = "raw-bytes"


def declare(world, rng, work, avoid):
    """Names and texts of bytes that are not UTF-8. Returns the calls made."""
    import atexit

    top = shape_tree_root(work, "raw")
    special_tree(rng, top, 0)
    with open(os.path.join(top, RAW_NAME + ".bin"), "w") as stream:
        stream.write("raw")
    out = shape_tree_root(work, "raw-out")
    env = shape_env(out)
    byte = os.fsdecode(bytes([rng.choice((0x80, 0xe9, 0xff))]))
    text = rng.choice(("", "plain ", "caf\u00e9 ", "two  blanks ")) + byte + rng.choice(("", "\n", " end"))
    expected = {}
    checked_declaration(work, "raw zip", lambda: env.VkZip(out + "/tree.zip", top, top))
    checked_declaration(work, "raw zip-named", lambda: env.VkZip(out + "/named.zip",
                                                                  os.path.join(top, RAW_NAME + ".bin"), top))
    checked_declaration(work, "raw tar", lambda: env.VkArchive(out + "/tree.tar.gz", top, top))
    for number, keywords in enumerate(rng.sample([{}, {"subst": True}, {"encoding": "utf-8"},
                                                  {"encoding": "latin-1", "subst": True}], 2)):
        path = "%s/w%d.txt" % (out, number)
        encoding = keywords.get("encoding") or "utf-8"
        expected[path] = text.encode(encoding, "surrogateescape")
        checked_declaration(work, "raw " + path, lambda: env.VkWriteFile(path, text, **keywords))
    checked_declaration(work, "raw utf-16", lambda: env.VkWriteFile(out + "/w16.txt", text, encoding="utf-16"))
    data = {"name": text, byte: [text, 1]}
    checked_declaration(work, "raw json", lambda: env.VkDumpJson(out + "/d.json", data))
    tar_names = sorted(os.path.relpath(os.path.join(folder, name), top)
                       for folder, _, names in os.walk(top) for name in names)

    def made(path, label):
        """Whether the build made the file. It may never have come to it: a
        random call may have taken the build's targets away. A failure is a
        fault."""
        import SCons.Node

        state = env.Entry(path).get_state()
        if state == SCons.Node.failed:
            record_fault(work, label, "failed")
        return state in (SCons.Node.executed, SCons.Node.up_to_date)

    def check():
        import json
        import tarfile

        for path, content in expected.items():
            if not made(path, "raw " + path):
                continue
            try:
                with open(path, "rb") as stream:
                    found = stream.read()
            except OSError as error:
                found = error
            if found != content:
                record_fault(work, "raw " + path, "holds %r, not %r" % (found, content))
        for path in ("w16.txt", "tree.zip", "named.zip"):
            if os.path.lexists(os.path.join(out, path)):
                record_fault(work, "raw " + path, "was made: its bytes cannot be held as they are")
        if made(os.path.join(out, "d.json"), "raw json"):
            try:
                with open(os.path.join(out, "d.json"), "rb") as stream:
                    loaded = json.loads(stream.read().decode("utf-8"))
                if loaded != data:
                    record_fault(work, "raw json", "holds %r" % (loaded,))
            except (OSError, ValueError) as error:
                record_fault(work, "raw json", "%s: %s" % (type(error).__name__, error))
        if made(os.path.join(out, "tree.tar.gz"), "raw tar"):
            try:
                with tarfile.open(os.path.join(out, "tree.tar.gz")) as archive:
                    names = sorted(member.name for member in archive.getmembers() if not member.isdir())
                if names != tar_names:
                    record_fault(work, "raw tar", "holds %r, not %r" % (names[:5], tar_names[:5]))
            except (OSError, tarfile.TarError) as error:
                record_fault(work, "raw tar", "%s: %s" % (type(error).__name__, error))

    atexit.register(check)
    return 8
