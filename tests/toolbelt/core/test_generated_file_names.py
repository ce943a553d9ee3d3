"""Generated files whose names are not UTF-8 (surrogate-escaped by the
runtime): written like any other, and named exactly in error messages."""

import os

import pytest

NAME = os.fsdecode(b"caf\xe9")  # "caf\udce9"


@pytest.fixture
def project(project):
    """The build tool prints these names as they are: its output is read
    with their bytes escaped."""
    project.env_extra["PYTHONIOENCODING"] = "utf-8:backslashreplace"
    return project


@pytest.mark.parametrize("path", ["\udcff", "out/" + NAME + ".txt"])
def test_wrong_content_type_names_the_file(fresh_env, path):
    env = fresh_env()
    with pytest.raises(TypeError) as caught:
        env.VkWriteFile(path, print)
    assert str(caught.value).startswith("VkWriteFile: the content for '%s' is builtin_function_or_method"
                                        % path)


def test_write_file(project):
    project.sconstruct("""
        import os
        env.VkWriteFile("out/" + os.fsdecode(b"caf\\xe9") + ".txt", "hello\\n")
    """)
    project.scons()
    assert project.path("out/" + NAME + ".txt").read_text() == "hello\n"
    assert os.listdir(project.path("out")) == [NAME + ".txt"]
    assert project.up_to_date()
