// The executable builders NuitkaExe and NuitkaIsolatedExe, and the version
// stamping of the executables they make on Windows.
//
// NuitkaExe compiles each of its sources into one executable in the output
// directory (<name>.exe on Windows, <name>.bin elsewhere). NuitkaIsolatedExe
// makes a standalone build of exactly one program, whose executable lies in
// <output directory>/<name>.dist/. <name> is what the compiler names its
// outputs after: the file name without its ".py" suffix ("app.main.py" gives
// dist/app.main.dist/app.main.bin). Both actions go
// through do_build_exe, which composes one compile command per source from
// the option mapping ("includes", "excludes", "plugins", "extra_commands"),
// runs it through run_nuitka and, on Windows with WINEXE_VERINFO set, stamps
// the executable right after its own compile.
//
// The compiler's work folders lie in the output folder; those that a killed
// or failed compile left are removed when the next build declares the
// program (work_folders.cpp).
//
// Paths enter the command quoted, so a blank in a project path stays inside
// its word (run_nuitka splits the text as a shell would, but no shell ever
// runs it). A standalone build of no source or of several sources stops the
// build: it would leave its declared executables unmade.
//
// Stamping runs rcedit once per entry of WINEXE_VERINFO, in key order, with
// an argument vector: no key, value or path is ever read by a command
// interpreter. A failed run stops the build with the entry and the status.
#include <pybind11/pybind11.h>

#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "tools/nuitka/nuitka.h"

namespace nuitka {

namespace {

const char *const kOneProgram = "NuitkaIsolatedExe builds one program from one source";

bool windows() {
    return vk::truthy(vk::module_attr("util").attr("is_windows_system")());
}

py::object exe_extension() {
    return py::str(windows() ? ".exe" : ".bin");
}

py::object base_name(py::handle node) {
    return vk::os_path().attr("basename")(py::str(node));
}

// The name the compiler gives a program's outputs: the file name without its
// ".py" (or ".pyw") suffix, any other name whole, with parentheses dropped
// (the compiler drops them for its own backend). "app.main.py" -> "app.main",
// "tool.txt" -> "tool.txt". Both the executable and the standalone folder
// are named after it, so the declared files are the ones the compiler makes.
py::object program_name(py::handle name) {
    py::str text = py::reinterpret_borrow<py::str>(name);
    py::object stem = text;
    for (const char *suffix : {".py", ".pyw"}) {
        if (vk::truthy(text.attr("endswith")(suffix))) {
            stem = text[py::slice(0, py::len(text) - std::char_traits<char>::length(suffix), 1)];
            break;
        }
    }
    return stem.attr("replace")(")", "").attr("replace")("(", "");
}

// "app.main.py" -> "app.main.dist", the folder of a standalone build.
py::object dist_folder(py::handle name) {
    return py::str("{}.dist").attr("format")(program_name(name));
}

// A word of the compile command: the path quoted as a shell would need it.
py::object word(py::handle text) {
    return vk::module_attr("shlex").attr("quote")(text);
}

// An option value as a list: a snapshot of a list (formatting an item runs
// its own code, which may change the caller's list), anything else as a list
// of that one value.
py::list as_list(py::handle value) {
    if (PyList_Check(value.ptr()))
        return vk::snapshot(value);
    py::list one;
    one.append(value);
    return one;
}

// The fragments of one option: `format % item` per item, joined with
// nothing between them; the empty text for a false value.
py::str fragments(const char *format, py::handle value) {
    py::str result("");
    if (!vk::truthy(value))
        return result;
    for (py::handle item : as_list(value))
        result = py::str(result + vk::percent(format, item));
    return result;
}

void require_a_source(const char *rule, py::handle target, py::handle source) {
    if (py::len(source) > 0)
        return;
    py::object message =
        py::str("{}: no source given for `{}`").attr("format")(rule, py::str(target));
    vk::raise_stop_error(message);
}

// --- emitters ----------------------------------------------------------------

// The build tool substitutes the path texts that an emitter gives back, so
// they go escaped: a "$" in a folder or program name stays in the path. They
// are read literally too: a leading "#" of the folder's name stays in it.

py::tuple modify_exe_targets(py::object target, py::object source, py::object env) {
    (void)env;
    py::str out_dir(target[py::int_(0)]);
    py::list targets;
    for (py::handle node : source) {
        remove_unfinished_compile(target[py::int_(0)], program_name(base_name(node)),
                                  {".build", ".onefile-build"});
        py::object name = program_name(base_name(node)) + exe_extension();
        targets.append(
            vk::literal_path(vk::escape_subst(vk::os_path().attr("join")(out_dir, name))));
    }
    return py::make_tuple(targets, source);
}

py::tuple modify_exe_targets_for_isolated_exe(py::object target, py::object source,
                                              py::object env) {
    (void)env;
    require_a_source(kOneProgram, target[py::int_(0)], source);
    require_one_source(kOneProgram, target[py::int_(0)], source);
    py::str out_dir(target[py::int_(0)]);
    py::list targets;
    for (py::handle node : source) {
        py::object name = base_name(node);
        remove_unfinished_compile(target[py::int_(0)], program_name(name),
                                  {".build", ".dist", ".onefile-build"});
        py::object exe = program_name(name) + exe_extension();
        targets.append(vk::literal_path(
            vk::escape_subst(vk::os_path().attr("join")(out_dir, dist_folder(name), exe))));
    }
    return py::make_tuple(targets, source);
}

// --- version stamping ------------------------------------------------------------

// The rcedit arguments of one entry: the file version for "FileVersion",
// else a version string of that name.
py::list rcedit_arguments(py::handle env, py::handle winexe, py::handle key, py::handle value) {
    py::list args;
    args.append(py::str(py::object(py::reinterpret_borrow<py::object>(env)["RCEDIT_EXECUTABLE"])));
    args.append(py::str(winexe));
    if (py::isinstance<py::str>(key) && py::str(key).equal(py::str("FileVersion"))) {
        args.append("--set-file-version");
    } else {
        args.append("--set-version-string");
        args.append(py::str(key));
    }
    args.append(py::str(value));
    return args;
}

[[noreturn]] void stamp_failed(py::handle winexe, py::handle key, py::handle value,
                               py::handle why) {
    py::object message = py::str("Failed to stamp the version entry {!r} = {!r} into `{}`: {}")
                             .attr("format")(key, value, winexe, why);
    vk::raise_stop_error(message);
}

void fixup_winexe_verinfo(py::object env, py::object winexe, py::object winexe_verinfo) {
    py::object items = vk::import_module("builtins").attr("sorted")(
        vk::item_pairs(winexe_verinfo, "_fixup_winexe_verinfo", "WINEXE_VERINFO"));
    py::object subprocess = vk::import_module("subprocess");
    for (py::handle item : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::list args = rcedit_arguments(env, winexe, pair[0], pair[1]);
        py::object status;
        try {
            status = subprocess.attr("call")(args);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_OSError))
                throw;
            py::object why = py::str("cannot run rcedit: {}").attr("format")(error.value());
            stamp_failed(winexe, pair[0], pair[1], why);
        }
        if (py::int_(status).cast<long long>() != 0)
            stamp_failed(winexe, pair[0], pair[1],
                         py::str("rcedit exited with status {}").attr("format")(status));
    }
}

// --- worker ----------------------------------------------------------------------

void do_build_exe(py::object command_base, py::object build_dir, py::object includes,
                  py::object excludes, py::object plugins, py::object extra_commands,
                  py::object source, py::object env, py::object is_isolated,
                  py::object winexe_verinfo) {
    py::str recurse_all("");
    py::str recurse_to("");
    if (vk::truthy(includes)) {
        py::list items = as_list(includes);
        recurse_to = fragments(" --follow-import-to=%s ", items);
        if (py::len(items) > 0 && py::object(items[0]).equal(py::str("all"))) {
            recurse_all = py::str("--follow-imports");
            recurse_to = py::str("");
        }
    }
    py::str recurse_not_to = fragments(" --nofollow-import-to=%s ", excludes);
    py::str enabled_plugins = fragments(" --plugin-enable=%s ", plugins);
    py::object out_word = word(py::str(build_dir));

    for (py::handle node : source) {
        py::str source_text(node);
        py::object part;
        if (vk::truthy(is_isolated))
            part = vk::percent(
                " --remove-output --output-dir=%s %s %s %s %s",
                py::make_tuple(out_word, recurse_all, recurse_to, recurse_not_to, enabled_plugins));
        else
            part = vk::percent(" --remove-output --output-dir=%s %s %s %s %s %s",
                               py::make_tuple(out_word, recurse_all, recurse_to, recurse_not_to,
                                              enabled_plugins, word(source_text)));
        py::object cmd = command_base + part + extra_commands;
        py::object program = program_name(base_name(node));
        run_compile(py::str(build_dir), program, [&] { vk::module_attr("run_nuitka")(env, cmd); });

        if (windows() && vk::truthy(winexe_verinfo)) {
            py::object name = base_name(node);
            py::object exe = py::str("{}.exe").attr("format")(program_name(name));
            py::object path = vk::truthy(is_isolated)
                                  ? vk::os_path().attr("join")(build_dir, dist_folder(name), exe)
                                  : vk::os_path().attr("join")(build_dir, exe);
            vk::module_attr("_fixup_winexe_verinfo")(env, path, winexe_verinfo);
        }
    }
}

// The four option values of a mapping, each with its default.
struct Options {
    py::object includes, excludes, plugins, extra_commands;
};

Options read_options(py::handle env, const char *variable) {
    py::object options = py::reinterpret_borrow<py::object>(env).attr("get")(variable, py::dict());
    py::object get = options.attr("get");
    return {get("includes", py::list()), get("excludes", py::list()), get("plugins", py::list()),
            get("extra_commands", "")};
}

// --- actions ---------------------------------------------------------------------

void build_exe(py::object target, py::object source, py::object env) {
    py::str first(target[py::int_(0)]);
    Options options = read_options(env, "NUITKA_EXE_OPTIONS");
    py::object verinfo = env.attr("get")("WINEXE_VERINFO", py::none());
    py::object out_dir = vk::os_path().attr("dirname")(first);
    vk::module_attr("do_build_exe")("nuitka.bat", out_dir, options.includes, options.excludes,
                                    options.plugins, options.extra_commands, source, env,
                                    py::arg("winexe_verinfo") = verinfo);
}

void build_isolated_exe(py::object target, py::object source, py::object env) {
    require_a_source(kOneProgram, target[py::int_(0)], source);
    require_one_source(kOneProgram, target[py::int_(0)], source);
    py::str first(target[py::int_(0)]);
    Options options = read_options(env, "NUITKA_ISOLATED_EXE_OPTIONS");
    py::object verinfo = env.attr("get")("WINEXE_VERINFO", py::none());
    py::object path = vk::os_path();
    py::object out_dir =
        path.attr("abspath")(path.attr("join")(path.attr("dirname")(first), vk::import_module("os").attr("pardir")));
    py::object base = py::str("nuitka.bat --follow-imports {0} --standalone")
                          .attr("format")(word(py::str(source[py::int_(0)])));
    vk::module_attr("do_build_exe")(base, out_dir, options.includes, options.excludes,
                                    options.plugins, options.extra_commands, source, env,
                                    py::arg("is_isolated") = true,
                                    py::arg("winexe_verinfo") = verinfo);
}

} // namespace

void register_exe_builders(py::module_ &m) {
    m.def("modify_exe_targets", &modify_exe_targets, py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Emitter of NuitkaExe: one executable per source in the output directory.");
    m.def("modify_exe_targets_for_isolated_exe", &modify_exe_targets_for_isolated_exe,
          py::arg("target"), py::arg("source"), py::arg("env"),
          "Emitter of NuitkaIsolatedExe: the executable in the program's \".dist\" folder "
          "under the output directory; exactly one source.");
    m.def("_fixup_winexe_verinfo", &fixup_winexe_verinfo, py::arg("env"), py::arg("winexe"),
          py::arg("winexe_verinfo"),
          "Stamps the version entries into an executable, one rcedit run per entry in key "
          "order; a failed run stops the build.");
    m.def("do_build_exe", &do_build_exe, py::arg("command_base"), py::arg("build_dir"),
          py::arg("includes"), py::arg("excludes"), py::arg("plugins"), py::arg("extra_commands"),
          py::arg("source"), py::arg("env"), py::arg("is_isolated") = false,
          py::arg("winexe_verinfo") = py::none(),
          "Compiles each source with the Nuitka compiler and, on Windows, stamps each "
          "executable right after its compile.");
    m.def("build_exe", &build_exe, py::arg("target"), py::arg("source"), py::arg("env"),
          "Action of NuitkaExe: compiles every source into an executable (NUITKA_EXE_OPTIONS).");
}

void register_isolated_exe(py::module_ &m) {
    m.def("build_isolated_exe", &build_isolated_exe, py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Action of NuitkaIsolatedExe: a standalone build of its one source "
          "(NUITKA_ISOLATED_EXE_OPTIONS).");
}

} // namespace nuitka
