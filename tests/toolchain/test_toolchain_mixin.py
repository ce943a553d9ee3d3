"""ToolchainX mixed into the stand-in's toolchain class: GDB from the
settings, the exact link commands, the error cases, and longline's hooks
placed into those commands."""

import pytest

from velk.core.toolchain import ToolchainBase

LINKCOM = ("$LINK -o $TARGET $CCFLAGS $LINKFLAGS $__RPATH -Wl,--start-group $SOURCES $_LIBFLAGS "
           "-Wl,--end-group  $_LIBDIRFLAGS")
SHLINKCOM = ("$SHLINK -o $TARGET $SHCCFLAGS  $SHLINKFLAGS $__SHLIBVERSIONFLAGS $__RPATH $SOURCES "
             "$_LIBDIRFLAGS $_LIBFLAGS")


@pytest.fixture
def mixin(fresh_env):
    fresh_env()
    import SCons.Tool.toolchain as module
    return module.ToolchainX


@pytest.fixture
def make(mixin):
    class Toolchain(mixin, ToolchainBase):
        pass

    return Toolchain


@pytest.fixture
def env(fresh_env):
    return fresh_env()


def test_class_shape(mixin):
    assert mixin.__bases__ == (object,) and mixin.__name__ == "ToolchainX"
    assert "__init__" not in mixin.__dict__
    assert mixin.DEFAULT_TOOLS == ["ar", "as", "gcc", "g++", "gnulink", "velkcpp"]
    assert set(k for k in mixin.__dict__ if not k.startswith("__")) == {"DEFAULT_TOOLS", "init_env"}


def test_init_env_signature(mixin):
    first = mixin.init_env.__doc__.splitlines()[0]
    assert first.startswith("init_env(self: object, env: object, build_flags: object = None)")


def test_default_tools_list_is_shared(make, mixin):
    assert make().DEFAULT_TOOLS is mixin.DEFAULT_TOOLS is make({}).DEFAULT_TOOLS


def test_link_commands_are_exact(make, env):
    assert make({}).init_env(env) is None
    assert env["LINKCOM"] == LINKCOM and env["SHLINKCOM"] == SHLINKCOM
    assert "-Wl,--end-group  $_LIBDIRFLAGS" in env["LINKCOM"] and "$SHCCFLAGS  $SHLINKFLAGS" in env["SHLINKCOM"]


@pytest.mark.parametrize("settings, gdb", [
    ({"debugger": "gdb", "prefix": "arm-none-eabi-", "suffix": ".exe"}, "arm-none-eabi-gdb.exe"),
    ({"debugger": "gdb", "prefix": "", "suffix": ""}, "gdb"),
    ({"debugger": "lldb", "prefix": "/opt/bin/", "suffix": ""}, "/opt/bin/lldb"),
])
def test_gdb_from_the_settings(make, env, settings, gdb):
    make(settings).init_env(env)
    assert env["GDB"] == gdb


@pytest.mark.parametrize("before", [None, "old-gdb"])
def test_settings_without_a_debugger_leave_gdb(make, env, before):
    if before is not None:
        env["GDB"] = before
    make({"prefix": "x-"}).init_env(env)
    assert env.get("GDB") == before
    assert env["LINKCOM"] == LINKCOM


@pytest.mark.parametrize("call, flags", [((), None), ((["-O2"],), ["-O2"]), ((), "kw")])
def test_build_flags_go_to_the_next_class_as_keyword(make, env, mixin, call, flags):
    seen = []

    class Base:
        settings = {}

        def init_env(self, env, **kwargs):
            seen.append(kwargs)
            return "ignored"

    class Toolchain(mixin, Base):
        pass

    if flags == "kw":
        assert Toolchain().init_env(env, build_flags="-g") is None
        assert seen == [{"build_flags": "-g"}]
    else:
        assert Toolchain().init_env(env, *call) is None
        assert seen == [{"build_flags": flags}]


def test_base_set_up_runs_first(make, env):
    toolchain = make({"debugger": "gdb", "prefix": "", "suffix": ""})
    toolchain.init_env(env, build_flags="-DX=1")
    assert toolchain.init_calls == ["-DX=1"] and env["CPPDEFINES"] == [["X", "1"]]


def test_second_call_sets_everything_again(make, env):
    settings = {"debugger": "gdb", "prefix": "a-", "suffix": ""}
    toolchain = make(settings)
    toolchain.init_env(env)
    env["LINKCOM"] = env["SHLINKCOM"] = "rewritten"
    settings_now = dict(settings, prefix="b-")
    toolchain.settings = settings_now
    toolchain.init_env(env)
    assert (env["GDB"], env["LINKCOM"], env["SHLINKCOM"]) == ("b-gdb", LINKCOM, SHLINKCOM)


def test_used_alone_it_fails_before_changing_anything(mixin, env):
    with pytest.raises(AttributeError, match="init_env"):
        mixin().init_env(env)
    assert "GDB" not in env and env.get("LINKCOM") is None


def test_error_of_the_next_class_touches_nothing(mixin, env):
    class Base:
        settings = {"debugger": "gdb", "prefix": "", "suffix": ""}

        def init_env(self, env, build_flags=None):
            raise RuntimeError("base failed")

    class Toolchain(mixin, Base):
        pass

    with pytest.raises(RuntimeError, match="base failed"):
        Toolchain().init_env(env)
    assert "GDB" not in env and env.get("LINKCOM") is None


def test_missing_settings_fail_after_the_base_ran(mixin, env):
    ran = []

    class Base:
        def init_env(self, env, build_flags=None):
            ran.append(True)

    class Toolchain(mixin, Base):
        pass

    with pytest.raises(AttributeError, match="settings"):
        Toolchain().init_env(env)
    assert ran == [True] and env.get("LINKCOM") is None


@pytest.mark.parametrize("settings, error", [
    ({"debugger": "gdb", "suffix": ""}, KeyError),
    ({"debugger": "gdb", "prefix": ""}, KeyError),
    ({"debugger": "gdb", "prefix": None, "suffix": ""}, TypeError),
])
def test_bad_debugger_settings(make, env, settings, error):
    toolchain = make(settings)
    with pytest.raises(error):
        toolchain.init_env(env, build_flags="-g")
    assert "GDB" not in env and env.get("LINKCOM") is None
    assert toolchain.init_calls == ["-g"]


def test_longline_puts_its_hooks_into_the_mixin_commands(make, fresh_env, monkeypatch):
    import velk.util

    monkeypatch.setattr(velk.util, "SYSTEM", "Windows")
    env = fresh_env(tools=["gcc", "gnulink", "ar"])
    make({}).init_env(env)
    env.Tool("longline")
    sources = "${_long_sources_hook(__env__, SOURCES, _LIBFLAGS, 'SOURCES')}"
    libs = "${_long_sources_hook(__env__, SOURCES, _LIBFLAGS, 'LIBSFLAGS')}"
    assert env["LINKCOM"] == LINKCOM.replace("$_LIBFLAGS", libs).replace("$SOURCES", sources)
    assert env["SHLINKCOM"] == SHLINKCOM.replace("$_LIBFLAGS", libs).replace("$SOURCES", sources)
