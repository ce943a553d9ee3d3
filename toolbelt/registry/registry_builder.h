// The pattern every registry operation follows (package registration and
// unregistration, reports, publishing): a target declared with a builder made
// for one call, whose action asks the package manager and writes its answer
// as JSON into the target, the result file. What decides a rebuild is listed
// in REG_VARLIST; the caller's further keywords travel in KWARGS and never do.
// An environment method that declares one operation per package chains the
// targets, so that the package manager sees the packages one at a time and in
// their order, also in a parallel build.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace toolbelt {

namespace py = pybind11;

// What an operation gives the pattern when it declares its target.
struct RegistryRow {
    const char *action; // name of the module's build action
    py::object display; // the action's display string
    py::object target;  // the result file, a path text
    py::list sources;   // may be empty
    py::list deciding;  // REG_VARLIST: the values that decide a rebuild
    py::dict variables; // further per-call variables (PM, STAGE, ..., KWARGS)
};

// Declares the row's target with a one-off builder around a verbose action
// whose signature is REG_VARLIST; returns the builder's list of targets.
py::object declare_registry_target(py::object env, const RegistryRow &row);

// The package arguments of an environment method as nodes (the file system's
// Entry factory; a single item counts as a list of one).
py::list registry_nodes(py::object env, py::object packages);

// The package manager of a call: the one passed in, else the first true
// VKPKG_MANAGER tag that a node offers, which then serves every later node.
class ManagerChoice {
public:
    explicit ManagerChoice(py::object pm) : pm_(std::move(pm)) {}
    // The manager for `node`, consulting its tag while none is chosen.
    py::object offer(py::handle node);

private:
    py::object pm_;
};

// Appends `targets` to `result`, each made to depend on the last target
// declared before them, so that the operations of one call run in order.
void chain_registry_targets(py::object env, py::list &result, py::object targets);

// The text form of a value as it is to appear in a display string. The
// build tool substitutes display strings when it shows them: every "$" is
// doubled, so that a package "a$b" shows as itself.
py::object display_text(py::handle value);

// The display string of a row that names a manifest's version at a stage:
// `format` with the manifest's "name", its "version" and the stage in place
// of its three %s, each through display_text (a KeyError for a manifest that
// lacks one of them).
py::object version_display(const char *format, py::handle manifest, py::handle stage);

// Stops the build with `message`, its one %s replaced by the text form of
// `name` (made as Python text: a path need not be valid UTF-8). An operation
// without a package manager stops here too: `if (!truthy(pm)) stop_registry(...)`.
[[noreturn]] void stop_registry(const char *message, py::handle name);

// Runs `call` (the package-manager operation), converts its answer with the
// core package's local_to_unicode and writes it as JSON to the first target.
// A core-package exception raised by any of the three stops the build;
// every other error passes unchanged.
void write_registry_answer(py::handle target, const std::function<py::object()> &call);

// callable(*args, **own, **extra) as the runtime calls it: a key of `extra`
// that `own` holds already raises TypeError "...() got multiple values for
// keyword argument '<key>'", naming the keyword and the function as its
// users know it (vk::callable_name: "register_package", not pybind11's
// internal record).
py::object call_with_keywords(py::handle callable, const py::tuple &args, const py::dict &own,
                              const py::dict &extra);

// The construction variable `name` of the action's environment, as passed.
py::object registry_variable(py::handle env, const char *name);

// A per-call variable that holds a file path, as text ("" when unset/None),
// substituted without folding its blanks.
py::str registry_path_variable(py::handle env, const char *name);

// A copy of the KWARGS mapping of the action's environment, for the action to
// change (a new empty one when unset).
py::dict registry_kwargs(py::handle env);

} // namespace toolbelt
