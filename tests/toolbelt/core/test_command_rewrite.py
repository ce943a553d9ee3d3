"""Substring replacement in command variables: texts, command-line lists,
nodes, other values (with a warning) and command-generator actions."""

import pytest


@pytest.fixture
def warnings(monkeypatch):
    import velk.util

    shown = []
    monkeypatch.setattr(velk.util, "warn", shown.append)
    return shown


@pytest.fixture
def env(fresh_env):
    return fresh_env()


def generator_action(generate):
    import SCons.Action

    return SCons.Action.CommandGeneratorAction(generate, {})


def commands(env, name):
    """What the generator of the action in env[name] makes now."""
    return env[name].generator(target=[], source=[], env=env, for_signature=0)


WARNING = "VkComSubStringReplace : error type '{}' for `{}` from env[VAR] "


@pytest.mark.parametrize("make_value, expected, warned", [
    (lambda env: "cc OLD -o OLD.o", "cc NEW -o NEW.o", None),
    (lambda env: "cc -o out.o", "cc -o out.o", None),
    (lambda env: __import__("SCons.Util").Util.CLVar(["ar", "OLD", "rc"]), "ar NEW rc", None),
    (lambda env: env.File("OLD.a"), lambda env: str(env.File("NEW.a")), None),
    (lambda env: env.Dir("OLDdir"), lambda env: str(env.Dir("NEWdir")), None),
    (lambda env: ["OLD", 1], "['NEW', 1]", WARNING.format("<class 'list'>", "['OLD', 1]")),
    (lambda env: 1200, "1200", WARNING.format("<class 'int'>", "1200")),
])
def test_values(env, warnings, make_value, expected, warned):
    value = make_value(env)
    env["VAR"] = value
    assert env.VkComSubStringReplace("VAR", "OLD", "NEW") is None
    if callable(expected):
        expected = expected(env)
    assert env["VAR"] == expected and isinstance(env["VAR"], str)
    assert warnings == ([warned] if warned else [])
    # A second identical call changes nothing and warns no more: the value is text now.
    env.VkComSubStringReplace("VAR", "OLD", "NEW")
    assert env["VAR"] == expected
    assert len(warnings) == (1 if warned else 0)


def test_list_of_names_and_missing_variables(env, warnings):
    env["ONE"], env["TWO"], env["NOTHING"] = "x OLD", "OLD y", None
    env.VkComSubStringReplace(["ONE", "ABSENT", "NOTHING", "TWO"], "OLD", "NEW")
    env.VkComSubStringReplace(("ONE",), "x", "z")
    assert (env["ONE"], env["TWO"], env["NOTHING"]) == ("z NEW", "NEW y", None)
    assert "ABSENT" not in env
    assert warnings == []


@pytest.mark.parametrize("nesting", [0, 1, 3])
def test_list_of_names_that_holds_itself(env, nesting):
    env["ONE"] = "x OLD"
    names = ["ONE"]
    inner = names
    for _ in range(nesting):
        inner.append(["TWO"])
        inner = inner[-1]
    inner.append(names)
    with pytest.raises(ValueError, match="the list of variable names holds itself"):
        env.VkComSubStringReplace(names, "OLD", "NEW")
    assert env["ONE"] == "x OLD"


def test_clones_keep_their_own_texts(env):
    env["VAR"] = "OLD"
    before = env.Clone()
    env.VkComSubStringReplace("VAR", "OLD", "NEW")
    after = env.Clone()
    assert (before["VAR"], env["VAR"], after["VAR"]) == ("OLD", "NEW", "NEW")


def test_generator_actions(env, warnings):
    import SCons.Util

    calls = []

    def generate(*args, **kwargs):
        calls.append((args, kwargs))
        return ["link a OLD", SCons.Util.CLVar(["-o", "OLD.out"]), env.File("OLD.map"), ["OLD"]]

    action = generator_action(generate)
    env["LINKCOM"] = action
    earlier_clone = env.Clone()
    env.VkComSubStringReplace("LINKCOM", "OLD", "NEW")
    assert env["LINKCOM"] is action and earlier_clone["LINKCOM"] is action
    assert action.generator is not generate

    result = commands(env, "LINKCOM")
    assert result == ["link a NEW", "-o NEW.out", str(env.File("NEW.map")), "['NEW']"]
    assert all(isinstance(item, str) for item in result)
    assert warnings == [WARNING.format("<class 'list'>", "['OLD']").replace("env[VAR]", "env[LINKCOM]")]
    # The kept generator is called with exactly the arguments given.
    assert calls == [((), {"target": [], "source": [], "env": env, "for_signature": 0})]
    action.generator(1, 2, key="k")
    assert calls[-1] == ((1, 2), {"key": "k"})

    # Rewrites stack in call order; a second identical one changes nothing.
    env.VkComSubStringReplace("LINKCOM", "NEW", "LAST")
    env.VkComSubStringReplace("LINKCOM", "NEW", "LAST")
    assert commands(env, "LINKCOM")[:2] == ["link a LAST", "-o LAST.out"]
    assert earlier_clone["LINKCOM"].generator is action.generator


def test_generator_giving_one_text_is_rewritten_whole(env):
    env["COM"] = generator_action(lambda target, source, env, for_signature: "cc OLD")
    env.VkComSubStringReplace("COM", "OLD", "NEW")
    assert commands(env, "COM") == "cc NEW"


def test_a_command_the_generator_keeps_is_rewritten_as_it_was_handed_out(env, monkeypatch):
    # a generator that hands out one list of its own, which the warning for
    # an unexpected element (the script's code) extends each time
    import velk.util

    kept = ["cc OLD", 7]
    monkeypatch.setattr(velk.util, "warn", lambda message: kept.append(8))
    env["COM"] = generator_action(lambda target, source, env, for_signature: kept)
    env.VkComSubStringReplace("COM", "OLD", "NEW")
    assert commands(env, "COM") == ["cc NEW", "7"]
    assert kept == ["cc OLD", 7, 8]


def test_generator_errors_pass_through(env):
    def generate(target, source, env, for_signature):
        raise LookupError("no command")

    env["COM"] = generator_action(generate)
    env.VkComSubStringReplace("COM", "a", "b")
    with pytest.raises(LookupError, match="no command"):
        commands(env, "COM")


def test_rewritten_generator_builds_and_stays_up_to_date(project):
    project.sconstruct("""
        import sys
        import SCons.Action

        def generate(target, source, env, for_signature):
            return ['%s -c "open(\\'$TARGET\\', \\'w\\').write(\\'OLD\\')"' % sys.executable]

        env["MAKECOM"] = SCons.Action.CommandGeneratorAction(generate, {})
        env.VkComSubStringReplace("MAKECOM", "OLD", ARGUMENTS.get("WORD", "NEW"))
        env.Command("out.txt", [], env["MAKECOM"])
    """)
    project.scons()
    assert project.read("out.txt") == "NEW"
    assert project.up_to_date("out.txt")
    # The rewritten command is the action's signature: another word rebuilds.
    assert not project.up_to_date("out.txt", "WORD=OTHER")
    project.scons("WORD=OTHER")
    assert project.read("out.txt") == "OTHER"


def test_warning_reaches_standard_error(project):
    project.sconstruct("""
        env["ODD"] = ["OLD"]
        env.VkComSubStringReplace("ODD", "OLD", "NEW")
        print("VALUE", env["ODD"])
    """)
    result = project.scons()
    assert "VALUE ['NEW']" in result.stdout
    assert "VkComSubStringReplace : error type '<class 'list'>' for `['OLD']` from env[ODD]" in result.stderr


def report(target, source, env):
    return 0


# What a command generator may return besides a command: an action of SCons,
# made once and handed out at every call. Each row: the action, made from
# the environment, and what its rewrite gives, read back from the action the
# generator hands out (None when the action is kept as it is).
ACTIONS = {
    "a command": (lambda env: __import__("SCons.Action").Action.Action("cc OLD -o OLD.o", "Compiling OLD"),
                  lambda made: (type(made).__name__, made.cmd_list, made.cmdstr),
                  ("CommandAction", "cc NEW -o NEW.o", "Compiling OLD")),
    "the words of a command": (lambda env: __import__("SCons.Action").Action.CommandAction(
        ["cc", "OLD", "-o", "OLD.o", env.File("OLD.c")]),
        lambda made: made.cmd_list, ["cc", "NEW", "-o", "NEW.o", "NEW.c"]),
    "a list of commands": (lambda env: __import__("SCons.Action").Action.Action(["cc OLD", ["ld", "OLD"]]),
                           lambda made: [a.cmd_list for a in made.list], ["cc NEW", ["ld", "NEW"]]),
}


@pytest.mark.parametrize("make, read, expected", ACTIONS.values(), ids=ACTIONS.keys())
def test_an_action_that_the_generator_returns_is_rewritten(env, warnings, make, read, expected):
    action = make(env)
    before = read(action)
    env["COM"] = generator_action(lambda target, source, env, for_signature: action)
    env.VkComSubStringReplace("COM", "OLD", "OLDER")
    env.VkComSubStringReplace("COM", "OLDER", "NEW")
    for _ in range(2):  # the same action handed out again is rewritten afresh
        made = commands(env, "COM")
        assert made is not action and type(made) is type(action)
        assert read(made) == expected
    assert read(action) == before and warnings == []


def test_an_action_without_a_command_is_kept_with_a_warning(env, warnings):
    import SCons.Action

    function = SCons.Action.Action(report)
    lazy = SCons.Action.Action("$OTHERCOM")
    listed = SCons.Action.Action(["cc OLD", report])
    for action, shown in ((function, "report(target, source, env)"), (lazy, "LazyAction")):
        env["COM"] = generator_action(lambda target, source, env, for_signature: action)
        env.VkComSubStringReplace("COM", "OLD", "NEW")
        assert commands(env, "COM") is action
        assert warnings[-1] == WARNING.format(type(action), shown).replace("env[VAR]", "env[COM]")
    env["COM"] = generator_action(lambda target, source, env, for_signature: listed)
    env.VkComSubStringReplace("COM", "OLD", "NEW")
    made = commands(env, "COM")
    assert made.list[0].cmd_list == "cc NEW" and made.list[1] is listed.list[1]
    assert len(warnings) == 3


def test_an_action_from_a_rewritten_generator_builds_and_stays_up_to_date(project):
    project.sconstruct("""
        import sys
        import SCons.Action

        made = SCons.Action.Action('%s -c "open(\\'$TARGET\\', \\'w\\').write(\\'OLD\\')"' % sys.executable,
                                   "Making $TARGET")

        def generate(target, source, env, for_signature):
            return made

        env["MAKECOM"] = SCons.Action.CommandGeneratorAction(generate, {})
        env.VkComSubStringReplace("MAKECOM", "OLD", ARGUMENTS.get("WORD", "NEW"))
        env.Command("out.txt", [], env["MAKECOM"])
    """)
    result = project.scons("-j", "8")
    assert project.read("out.txt") == "NEW" and "Making out.txt" in result.stdout
    assert project.up_to_date("out.txt")
    assert not project.up_to_date("out.txt", "WORD=OTHER")
    project.scons("WORD=OTHER")
    assert project.read("out.txt") == "OTHER"


def test_hostile_actions_from_a_generator(env, warnings):
    import SCons.Action

    odd = SCons.Action.CommandAction("x")
    odd.cmd_list = 42  # what a script may put in its place
    looping = SCons.Action.ListAction(["cc OLD"])
    looping.list.append(looping)
    env["ODD"] = generator_action(lambda target, source, env, for_signature: odd)
    env["LOOPING"] = generator_action(lambda target, source, env, for_signature: looping)
    env.VkComSubStringReplace(["ODD", "LOOPING"], "4", "5")
    assert commands(env, "ODD").cmd_list == "52"
    assert warnings == [WARNING.format("<class 'int'>", "42").replace("env[VAR]", "env[ODD]")]
    with pytest.raises(RecursionError):
        commands(env, "LOOPING")
