"""VkFileGen: files made from string.Template templates and FILE_TEMPLATE_VALUES."""

import pytest

from projects import Change

TEMPLATE = "name=$name braces=${name} unknown=${x} bare=$y target=$TARGET money=$$5 lone=5$ end\r\nnext\n"


@pytest.mark.parametrize("values, expected", [
    pytest.param("{'name': 'demo'}",
                 "name=demo braces=demo unknown=${x} bare=$y target=$TARGET money=$5 lone=5$ end\nnext\n",
                 id="unknown names and $TARGET stay"),
    pytest.param("{'name': 42, 'x': [1, 'a'], 'y': None}",
                 "name=42 braces=42 unknown=[1, 'a'] bare=None target=$TARGET money=$5 lone=5$ end\nnext\n",
                 id="non-text values"),
    pytest.param("{'TARGET': 'T'}",
                 "name=$name braces=${name} unknown=${x} bare=$y target=T money=$5 lone=5$ end\nnext\n",
                 id="TARGET only as a key"),
    pytest.param(None,
                 "name=$name braces=${name} unknown=${x} bare=$y target=$TARGET money=$5 lone=5$ end\nnext\n",
                 id="no mapping"),
])
def test_substitution(project, values, expected):
    project.write("in.tpl", TEMPLATE.encode())
    keyword = "" if values is None else ", FILE_TEMPLATE_VALUES=%s" % values
    project.sconstruct(f"""
        nodes = env.VkFileGen("out.txt", "in.tpl"{keyword})
        print("returned:", [str(n) for n in nodes])
    """)
    out = project.scons().stdout
    assert "returned: ['out.txt']" in out
    assert project.path("out.txt").read_bytes() == expected.encode()
    assert project.up_to_date()


@pytest.fixture
def genproject(project):
    project.write("in.tpl", "v=$v\n")
    project.write("extra.txt", "only a dependency")
    project.sconstruct("""
        env.VkFileGen("out.txt", ["in.tpl", "extra.txt"],
                      FILE_TEMPLATE_VALUES={"v": ARGUMENTS.get("V", "1")})
    """)
    project.scons()
    return project


def test_shows_the_function_action_not_a_display_string(genproject):
    genproject.path("out.txt").unlink()
    for args in ([], ["VELK_VERBOSE=1"]):
        out = genproject.scons(*args).stdout
        assert 'gen_file_from_template(["out.txt"], ["in.tpl", "extra.txt"])' in out
        assert "Generating" not in out
        genproject.path("out.txt").unlink()


def test_only_the_first_target_is_written(project):
    project.write("in.tpl", "v=$v\n")
    project.sconstruct("""
        env.VkFileGen(["out.txt", "second.txt"], "in.tpl", FILE_TEMPLATE_VALUES={"v": 1})
    """)
    project.scons()
    assert project.read("out.txt") == "v=1\n"
    assert not project.path("second.txt").exists()


# (change, up to date without the change's arguments, out.txt after the rebuild)
@pytest.mark.parametrize("change, up_to_date_without_args, output", [
    pytest.param(Change(args=("V=2",)), True, "v=2\n", id="values"),
    pytest.param(Change(files={"in.tpl": "w=$v\n"}), False, "w=1\n", id="template"),
    pytest.param(Change(files={"extra.txt": "changed"}), False, "v=1\n", id="other source"),
])
def test_changes_rebuild(genproject, change, up_to_date_without_args, output):
    args = genproject.apply(change)
    assert genproject.up_to_date() is up_to_date_without_args
    assert not genproject.up_to_date(*args)
    genproject.scons(*args)
    assert genproject.up_to_date(*args)
    assert genproject.read("out.txt") == output


def test_same_values_stay_up_to_date(genproject):
    assert genproject.up_to_date("V=1")


def test_failed_write_leaves_no_file(project):
    project.write("in.tpl", "before $bad after\n")
    project.sconstruct("""
        class Unwritable:
            def __str__(self):
                return "\\udc80"  # a lone surrogate: no encoding can write it
            def __repr__(self):
                return "Unwritable()"
        env.VkFileGen("out.txt", "in.tpl", FILE_TEMPLATE_VALUES={"bad": Unwritable()})
    """)
    result = project.scons(check=False)
    assert result.returncode != 0 and "UnicodeEncodeError" in result.stderr
    assert sorted(p.name for p in project.root.iterdir() if p.name.startswith("out")) == []


def test_missing_template_fails_the_target(project):
    project.sconstruct("""
        env.VkFileGen("out.txt", env.Value("not a file"))
    """)
    result = project.scons(check=False)
    assert result.returncode != 0 and "out.txt" in result.stderr
    assert not project.path("out.txt").exists()
