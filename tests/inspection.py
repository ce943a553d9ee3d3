"""What the built modules expose, read back for pinning: the parameter list
of a native function, and whether a builder's scanner is the folder scanner
of this system."""

import re


def signature(function):
    """The parameter list of a native function, from the first line of its
    docstring, without types: "env, target, source=None, **kwargs". Each
    module's tests pin their Python-visible signatures with it."""
    lines = function.__doc__.splitlines()
    assert "Overloaded function" not in lines[0], function.__name__
    match = re.match(r"^\w+\((.*)\) -> ", lines[0])
    assert match, lines[0]
    return re.sub(r": [\w.\[\], ]+?( = |,|$)", lambda m: "=" if m.group(1) == " = " else m.group(1),
                  match.group(1))


def is_folder_scanner(scanner):
    """True for the directory scanner of every builder here: the build tool's
    DirScanner, but leaving out files being written and folders that links
    make their own ancestors."""
    return scanner.name == "DirScanner" and scanner.function.__name__ == "scan_folder"
