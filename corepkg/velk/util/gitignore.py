"""The matcher of .gitignore files, for the folder walks of the data-file
lists (velk.util.parse_datafiles_spec names the rules it follows): which
paths below a folder the patterns of its .gitignore ignore."""

import os
import re


class GitIgnore:
    """The patterns of one .gitignore file."""

    def __init__(self, directory, lines):
        self.directory = directory
        self.rules = []
        for line in lines:
            line = line.rstrip()
            if not line or line.startswith("#"):
                continue
            negate = line.startswith("!")
            if negate or line.startswith("\\"):
                line = line[1:]
            dir_only = line.endswith("/")
            line = line.rstrip("/")
            anchored = "/" in line
            line = line.lstrip("/")
            if line:
                regex = _regex(line if anchored else "**/" + line)
                self.rules.append((re.compile(regex), negate, dir_only))

    @classmethod
    def read(cls, directory):
        try:
            with open(os.path.join(directory, ".gitignore"), encoding="utf-8") as fp:
                return cls(directory, fp.read().splitlines())
        except (FileNotFoundError, NotADirectoryError):
            return None

    def match(self, path, is_dir):
        """True (ignored), False (taken back in) or None (no pattern matches)."""
        rel = os.path.relpath(path, self.directory).replace(os.sep, "/")
        decided = None
        for regex, negate, dir_only in self.rules:
            if (is_dir or not dir_only) and regex.fullmatch(rel):
                decided = not negate
        return decided


def _regex(pattern):
    parts = []
    i = 0
    while i < len(pattern):
        if pattern.startswith("**/", i):
            parts.append("(?:.*/)?")
            i += 3
        elif pattern.startswith("**", i):
            parts.append(".*")
            i += 2
        elif pattern[i] == "*":
            parts.append("[^/]*")
            i += 1
        elif pattern[i] == "?":
            parts.append("[^/]")
            i += 1
        elif pattern[i] == "[" and "]" in pattern[i + 2:]:
            end = pattern.index("]", i + 2)
            body = pattern[i + 1:end].replace("\\", "\\\\")
            parts.append("[" + ("^" + body[1:] if body.startswith("!") else body) + "]")
            i = end + 1
        elif pattern[i] == "\\" and i + 1 < len(pattern):
            parts.append(re.escape(pattern[i + 1]))
            i += 2
        else:
            parts.append(re.escape(pattern[i]))
            i += 1
    return "".join(parts)
