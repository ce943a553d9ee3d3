"""A caller's mapping whose items() hands out [key, value] lists works
wherever the system reads a mapping's items, as dict(m.items()) would read
it; items of another shape raise a TypeError naming the function and the
mapping, never the runtime's internal SystemError."""

import json
import subprocess
import sys
import types
from collections.abc import Mapping

import pytest


class ListPairs(Mapping):
    """A mapping whose items() gives [key, value] lists."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def items(self):
        return [[key, value] for key, value in self._data.items()]


class Triples(ListPairs):
    """A mapping whose items() gives three values each."""

    def items(self):
        return [[key, value, None] for key, value in self._data.items()]


class Scalars(ListPairs):
    """A mapping whose items() gives no pairs at all."""

    def items(self):
        return [1 for _ in self._data]


@pytest.fixture
def env(fresh_env, monkeypatch):
    env = fresh_env(VELK_BUILD_ENV="dev", VELK_FROZEN_REQUIREMENTS={"env.dev": {}}, VELK_WITH_FROZEN=False)
    env.Tool("nuitka")
    return env


def nuitka():
    return sys.modules["SCons.Tool.nuitka"]


def stamped(env, monkeypatch, _, mapping):
    runs = []
    monkeypatch.setattr(subprocess, "call", lambda args: runs.append(list(args)[2:]) or 0)
    env["RCEDIT_EXECUTABLE"] = "rcedit"
    nuitka()._fixup_winexe_verinfo(env, "app.exe", mapping({"FileVersion": "1.0", "CompanyName": 3}))
    return runs


def compiler_environment(env, monkeypatch, _, mapping):
    import velk.util

    seen = []

    def call_command(args, env=None):
        seen.append(env)
        return False  # success

    monkeypatch.setattr(velk.util, "call_command", call_command)
    env["NUITKA_EXECUTABLE"] = "python"
    env["ENV"] = mapping({"PATH": "/bin", "N": 3})
    nuitka().run_nuitka(env, "nuitka.bat a.py")
    return seen


class NameSpace:
    """An alias name space as the environment's lookups are bound to."""

    def __init__(self, data):
        self.data = data

    def lookup(self, name):
        return None


def scons_aliases(env, monkeypatch, _, mapping):
    space = NameSpace(mapping({"al": types.SimpleNamespace(sources=[env.File("s2"), env.File("s1")])}))
    monkeypatch.setattr(env, "lookup_list", [space.lookup], raising=False)
    return {name: [str(n) for n in nodes] for name, nodes in env.VkGetSconsAliasTargets().items()}


def requirement_row(env, monkeypatch, tmp_path, mapping):
    for version, system in (("1.2.0", "windows_amd64"), ("1.5.0", "linux_x86_64")):
        folder = tmp_path / "_velk" / "packages" / "tool-rcedit" / version
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "manifest.json").write_text(
            json.dumps({"name": "tool-rcedit", "version": version, "system": system}))
    row = mapping({"version": "^1.2.0", "system": "windows_amd64"})
    return env.VkClone().VkGetPackageDir("tool-rcedit", row).endswith("1.2.0")


def attachment_entry(env, monkeypatch, tmp_path, mapping):
    (tmp_path / "notes.txt").write_text("n")
    package = env.File("dist/app.zip")
    env.VkTag(package, "vkpkg")
    env.VkTag(package, attachments=[mapping({env.File("notes.txt"): {"kind": "doc"}})])
    return [str(node) for node in env.VkBuildPackageAttachments(package)]


def index_reports(env, monkeypatch, tmp_path, mapping):
    toolbelt = sys.modules["SCons.Tool.toolbelt"]
    return toolbelt._collect_reports(None, {"reports": mapping({"unit": [], "lint": []})}, None)


# (what reads the mapping, the function and the mapping its error names)
SITES = [
    (stamped, "_fixup_winexe_verinfo", "WINEXE_VERINFO"),
    (compiler_environment, "run_nuitka", "ENV"),
    (scons_aliases, "VkGetSconsAliasTargets", "an alias name space"),
    (requirement_row, "VkGetPackageObject", "requirements"),
    (attachment_entry, "VkBuildPackageAttachments", "an attachment entry"),
    (index_reports, "_collect_reports", "the index entry's reports"),
]


@pytest.mark.parametrize("read, function, variable", SITES)
def test_list_pairs_read_as_a_dict_reads_them(env, monkeypatch, tmp_path, read, function, variable):
    expected = read(env, monkeypatch, tmp_path, dict)
    assert expected  # something was read
    assert read(env, monkeypatch, tmp_path, ListPairs) == expected


@pytest.mark.parametrize("shape, what", [(Triples, "a list of 3 values"), (Scalars, "an object of type 'int'")])
@pytest.mark.parametrize("read, function, variable", SITES)
def test_other_items_raise_a_type_error_naming_the_function(env, monkeypatch, tmp_path, read, function,
                                                            variable, shape, what):
    with pytest.raises(TypeError) as info:
        read(env, monkeypatch, tmp_path, shape)
    assert str(info.value) == "%s: the items of %s must be (key, value) pairs, not %s" % (function, variable, what)
