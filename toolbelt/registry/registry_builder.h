// The pattern every registry operation follows (package registration and
// unregistration, reports, publishing): a target declared with a builder made
// for one call, whose action asks the package manager and writes its answer
// as JSON into the target, the result file. Each operation lists its per-call
// values once, in a table (RegistryOperation): the target's construction
// variables, what decides a rebuild (REG_VARLIST), what the action reads back
// and the keywords it hands the package manager all come from that table. The
// caller's further keywords travel in KWARGS and never decide a rebuild.
// An environment method that declares one operation per package chains the
// targets, so that the package manager sees the packages one at a time and in
// their order, also in a parallel build.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <vector>

namespace toolbelt {

namespace py = pybind11;

// How an action reads a per-call value back from its target's environment.
enum class ReadAs {
    Passed, // the object as the declaring call was given it
    Path,   // a file path as text, "" when unset or None (registry_path_variable)
};

// One per-call value of a registry operation.
struct RegistryValue {
    const char *name;     // the declaring function's parameter
    const char *variable; // the target's construction variable that carries it
    const char *keyword;  // the package manager's keyword for it; nullptr when
                          // the action hands it on otherwise (or not at all)
    ReadAs read;
};

// A registry operation: its build action and its per-call values. Every value
// decides a rebuild: REG_VARLIST holds them in the order of `values`, and the
// build tool signs that list as it stands, so reordering a table rebuilds
// every target of the operation once. The package-manager keywords come in
// that order too.
struct RegistryOperation {
    const char *action; // name of the module's build action
    std::vector<RegistryValue> values;
};

// The per-call values of one registry call, one per entry of its operation's
// table, and the caller's further keywords.
class RegistryCall {
public:
    // The values a declaring call was given, in the order of the table (a
    // std::logic_error when their number differs from the table's).
    RegistryCall(const RegistryOperation &operation, std::initializer_list<py::handle> values,
                 py::dict kwargs);

    // The values as the action reads them back from the target's environment
    // (each as its table entry says, in table order), then a copy of KWARGS
    // (registry_kwargs).
    static RegistryCall read(py::handle env, const RegistryOperation &operation);

    const RegistryOperation &operation() const { return *operation_; }

    // The value of the table entry `name` (a std::logic_error for a name that
    // the table lacks).
    py::object operator[](const char *name) const;

    // A new list of the values in table order: what REG_VARLIST holds.
    py::list signed_values() const;

    // A new mapping of each value under its construction variable, KWARGS
    // holding the further keywords.
    py::dict variables() const;

    // A new mapping of each value under its name: the keywords of a call of
    // the declaring function.
    py::dict arguments() const;

    // Adds the values that have a package-manager keyword to `keywords`, in
    // table order.
    void add_keywords(py::dict &keywords) const;

    // The further keywords (a copy of its own in an action, to change).
    const py::dict &kwargs() const { return kwargs_; }

private:
    RegistryCall(const RegistryOperation &operation, std::vector<py::object> values,
                 py::dict kwargs);

    const RegistryOperation *operation_;
    std::vector<py::object> values_;
    py::dict kwargs_;
};

// What an operation gives the pattern when it declares its target, besides
// the per-call values.
struct RegistryRow {
    py::object display; // the action's display string
    py::object target;  // the result file, a path text as a node look-up reads it
                        // (vk::literal_path_from of the package it is named after)
    py::list sources;   // may be empty
};

// Declares the row's target with a one-off builder around the operation's
// verbose action, whose signature is REG_VARLIST; the call's values become
// the target's construction variables. Returns the builder's list of targets.
py::object declare_registry_target(py::object env, const RegistryCall &call,
                                   const RegistryRow &row);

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

} // namespace toolbelt
