"""The packer tool's module level and its project model: the module's names in
order, the classes as Python sees them, and the mappings each writes."""

from collections import OrderedDict

import pytest

from inspection import signature


def test_module_names_in_order(satchel):
    names = [name for name in vars(satchel) if not name.startswith("__")]
    assert names == [
        "contextlib", "os", "shutil", "subprocess", "tempfile", "OrderedDict", "SCons", "xmltodict",
        "util", "PACKAGES", "SATCHEL_TOOL_NAME", "CommonBase", "Satchel", "TopLevelFiles", "Options",
        "Packaging", "Registries", "Directory", "File", "Files", "LoadSatchel", "build_isolated_exe",
        "modify_exe_targets", "exists", "generate"]
    import velk.util

    assert satchel.util is velk.util and satchel.OrderedDict is OrderedDict


def test_requirement_table_and_tool_name(satchel):
    assert satchel.PACKAGES == {
        "tool-enigmavb": {"version": "^1.950.0", "system": "windows_amd64", "type": "tool"}}
    assert list(satchel.PACKAGES["tool-enigmavb"]) == ["version", "system", "type"]
    assert satchel.SATCHEL_TOOL_NAME == "tool-enigmavb"
    assert satchel.exists(None) is True and satchel.exists("anything") is True


def test_classes_are_plain_python_classes(satchel):
    assert satchel.CommonBase.__bases__ == (object,)
    for name in ("Satchel", "TopLevelFiles", "Options", "Packaging", "Registries", "Directory", "File",
                 "Files"):
        cls = getattr(satchel, name)
        assert cls.__bases__ == (satchel.CommonBase,) and cls.__module__ == satchel.__name__

    # Subclassed in Python, without calling any constructor of ours.
    class Named(satchel.File):
        def __init__(self):
            super().__init__("n", "p")
            self.extra = 1

    entry = Named()
    assert (entry._name, entry._file_path, entry._type, entry.extra) == ("n", "p", "2", 1)


def test_job_methods_in_order(satchel):
    assert [name for name in vars(satchel.Satchel) if not name.startswith("__") or name == "__init__"] == [
        "__init__", "update_dict", "_recurse_directories", "_get_configuration", "_get_configuration_path",
        "process", "_make_temp_directory", "_exec"]


SIGNATURES = {
    ("Satchel", "__init__"): "self, input_file, output_file, app_entry_dir, excluded_files=None, "
                             "command=None, build_dir=None",
    ("Satchel", "update_dict"): "self, parent",
    ("Satchel", "_recurse_directories"): "self, virtual_directory, root_directory",
    ("Satchel", "_get_configuration"): "self",
    ("Satchel", "_get_configuration_path"): "self, base_dir",
    ("Satchel", "process"): "self",
    ("Satchel", "_make_temp_directory"): "self",
    ("Satchel", "_exec"): "self, configuration_path, cwd",
    ("CommonBase", "_to_string_bool"): "self, value",
    ("CommonBase", "update_dict"): "self, parent",
    ("TopLevelFiles", "__init__"): "self, enabled=True, delete_extracted_on_exit=False, compress_files=True",
    ("TopLevelFiles", "append_file_or_directory"): "self, file_or_directory",
    ("Directory", "__init__"): "self, name, is_root=False",
    ("Directory", "append_file_or_directory"): "self, file_or_directory",
    ("File", "__init__"): "self, name, file_path",
    ("Files", "__init__"): "self",
    ("Files", "append_file_or_directory"): "self, file_or_directory",
    (None, "LoadSatchel"): "env",
    (None, "build_isolated_exe"): "target, source, env",
    (None, "modify_exe_targets"): "target, source, env",
    (None, "generate"): "env",
}


@pytest.mark.parametrize("owner,name", sorted(SIGNATURES, key=str))
def test_signature(satchel, owner, name):
    function = getattr(getattr(satchel, owner) if owner else satchel, name)
    assert signature(function) == SIGNATURES[(owner, name)]


@pytest.mark.parametrize("value,text", [
    (True, "True"), (1, "True"), ("False", "True"), ([0], "True"),
    (False, "False"), (None, "False"), (0, "False"), ("", "False"), ([], "False"),
])
def test_to_string_bool(satchel, value, text):
    assert satchel.CommonBase()._to_string_bool(value) == text
    assert satchel.CommonBase._get_true_string() == "True"
    assert satchel.CommonBase._get_false_string() == "False"


def test_to_string_bool_propagates_a_failing_truth_test(satchel):
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        satchel.CommonBase()._to_string_bool(Bad())


def test_boolean_texts_are_looked_up_through_the_object(satchel):
    class Loud(satchel.Options):
        @staticmethod
        def _get_true_string():
            return "YES"

    parent = {}
    Loud().update_dict(parent)
    assert parent == {"Options": {"ShareVirtualSystem": "False", "MapExecutableWithTemporaryFile": "YES",
                                  "AllowRunningOfVirtualExeFiles": "YES"}}


def test_update_dict_of_the_base_is_abstract(satchel):
    class Forgetful(satchel.CommonBase):
        pass

    for obj in (satchel.CommonBase(), Forgetful()):
        with pytest.raises(NotImplementedError, match="update_dict"):
            obj.update_dict({})


@pytest.mark.parametrize("kwargs,texts", [
    ({}, ("True", "False", "True")),
    ({"enabled": 0}, ("False", "False", "True")),
    ({"delete_extracted_on_exit": "yes", "compress_files": None}, ("True", "True", "False")),
])
def test_top_level_files(satchel, kwargs, texts):
    top = satchel.TopLevelFiles(**kwargs)
    assert (top._enabled, top._delete_extracted_on_exit, top._compress_files) == texts
    root = top._root_directory
    assert (root._name, root._is_root) == ("%DEFAULT FOLDER%", True)

    parent = {"InputFile": "x"}
    top.update_dict(parent)
    assert list(parent) == ["InputFile", "Files"]
    section = parent["Files"]
    assert type(section) is dict
    assert list(section.items())[:3] == list(zip(["Enabled", "DeleteExtractedOnExit", "CompressFiles"], texts))
    assert list(section) == ["Enabled", "DeleteExtractedOnExit", "CompressFiles", "Files"]
    holder = section["Files"]
    assert type(holder) is OrderedDict and list(holder) == ["File"]
    assert holder["File"]["Name"] == "%DEFAULT FOLDER%"


def test_fixed_sections(satchel):
    parent = OrderedDict()
    for cls in (satchel.Options, satchel.Packaging, satchel.Registries):
        cls().update_dict(parent)
    assert list(parent.items()) == [
        ("Options", {"ShareVirtualSystem": "False", "MapExecutableWithTemporaryFile": "True",
                     "AllowRunningOfVirtualExeFiles": "True"}),
        ("Packaging", {"Enabled": "False"}),
        ("Registries", {"Enabled": "False"}),
    ]
    assert list(parent["Options"]) == ["ShareVirtualSystem", "MapExecutableWithTemporaryFile",
                                       "AllowRunningOfVirtualExeFiles"]


DIRECTORY_KEYS = ["Type", "Name", "Action", "OverwriteDateTime", "OverwriteAttributes", "HideFromDialogs",
                  "Files"]
FILE_KEYS = ["Type", "Name", "File", "ActiveX", "ActiveXInstall", "Action", "OverwriteDateTime",
             "OverwriteAttributes", "PassCommandLine", "HideFromDialogs"]


def test_directory_and_file_fields(satchel):
    directory = satchel.Directory("d")
    assert vars(directory).keys() >= {"_type", "_name", "_action", "_is_root", "_files"}
    assert (directory._type, directory._name, directory._action, directory._is_root) == ("3", "d", "0", False)
    assert type(directory._files) is satchel.Files and directory._files._files == []
    assert satchel.Directory.TYPE == "3" and satchel.File.TYPE == "2"
    entry = satchel.File("f.txt", "app/f.txt")
    assert list(vars(entry)) == ["_name", "_file_path", "_type"]


def test_type_is_read_through_the_object(satchel):
    class Odd(satchel.Directory):
        TYPE = "9"

    assert Odd("x")._type == "9"


def test_empty_directory_writes_its_keys_into_the_parent(satchel):
    parent = OrderedDict(before=1)
    satchel.Directory("empty").update_dict(parent)
    assert list(parent) == ["before"] + DIRECTORY_KEYS
    assert [parent[key] for key in DIRECTORY_KEYS] == ["3", "empty", "0", "False", "False", "0", {"File": []}]


def test_root_directory_writes_one_key(satchel):
    parent = {}
    satchel.Directory("%DEFAULT FOLDER%", is_root=True).update_dict(parent)
    assert list(parent) == ["File"]
    assert type(parent["File"]) is OrderedDict and list(parent["File"]) == DIRECTORY_KEYS


def test_file_mapping(satchel):
    parent = {}
    satchel.File("a&b.txt", "app/a&b.txt").update_dict(parent)
    assert list(parent.items()) == list(zip(FILE_KEYS, ["2", "a&b.txt", "app/a&b.txt", "False", "False", "0",
                                                         "False", "False", "False", "0"]))


def test_entries_keep_append_order_and_nesting(satchel):
    top = satchel.TopLevelFiles()
    sub = satchel.Directory("sub")
    top.append_file_or_directory(satchel.File("z", "app/z"))
    top.append_file_or_directory(sub)  # filled after it was appended
    sub.append_file_or_directory(satchel.File("b", "app/sub/b"))
    sub.append_file_or_directory(satchel.Directory("deeper"))
    top.append_file_or_directory(satchel.File("a", "app/a"))

    parent = {}
    top.update_dict(parent)
    entries = parent["Files"]["Files"]["File"]["Files"]["File"]
    assert [entry["Name"] for entry in entries] == ["z", "sub", "a"]
    inner = entries[1]["Files"]["File"]
    assert [(entry["Type"], entry["Name"]) for entry in inner] == [("2", "b"), ("3", "deeper")]
    assert inner[1]["Files"] == {"File": []}


def test_files_writes_its_list_into_the_parent(satchel):
    files = satchel.Files()
    files.append_file_or_directory(satchel.File("one", "p/one"))
    parent = {}
    files.update_dict(parent)
    assert list(parent) == ["Files"] and list(parent["Files"]) == ["File"]
    assert [entry["File"] for entry in parent["Files"]["File"]] == ["p/one"]


def test_writing_twice_keeps_first_places_and_second_values(satchel):
    entry = satchel.File("f", "old/path")
    parent = OrderedDict(first=1)
    entry.update_dict(parent)
    parent["last"] = 2
    entry._file_path = "new/path"
    entry.update_dict(parent)
    assert list(parent) == ["first"] + FILE_KEYS + ["last"]
    assert parent["File"] == "new/path"


def test_writing_leaves_the_model_unchanged(satchel):
    top = satchel.TopLevelFiles()
    top.append_file_or_directory(satchel.File("f", "app/f"))
    first, second = {}, {}
    top.update_dict(first)
    top.update_dict(second)
    assert first == second
    assert first["Files"]["Files"] is not second["Files"]["Files"]


@pytest.mark.parametrize("parent,error", [(None, AttributeError), ([], AttributeError)])
def test_bad_parent_propagates(satchel, parent, error):
    with pytest.raises(error):
        satchel.File("f", "p").update_dict(parent)


def test_entry_without_update_dict_propagates(satchel):
    files = satchel.Files()
    files.append_file_or_directory(object())
    with pytest.raises(AttributeError):
        files.update_dict({})


def test_an_entry_that_adds_entries_while_written(satchel):
    # each time it is written, the entry appends another entry to the list
    # being written: the list is written as it was, and the writing ends
    files = satchel.Files()

    class Growing(satchel.File):
        def update_dict(self, parent):
            files.append_file_or_directory(Growing(self._name + "+", "p/" + self._name + "+"))
            satchel.File.update_dict(self, parent)

    files.append_file_or_directory(Growing("a", "p/a"))
    files.append_file_or_directory(satchel.File("b", "p/b"))
    parent = {}
    files.update_dict(parent)
    assert [entry["Name"] for entry in parent["Files"]["File"]] == ["a", "b"]
    assert len(files._files) == 3
