// The registry operations' shared pattern: declaring, chaining, the package
// manager of a call, and the guarded call whose answer becomes the result file.
#include "toolbelt/registry/registry_builder.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

// The construction variable `name` of the action's environment, as passed.
py::object registry_variable(py::handle env, const char *name) {
    return env.attr("get")(name);
}

// A per-call variable that holds a file path, as text ("" when unset/None),
// substituted without folding its blanks.
py::str registry_path_variable(py::handle env, const char *name) {
    // Substituted raw: the ordinary mode folds runs of blanks, and a path
    // such as "dist/a  b.zip.sha1" would name another file. Variables in a
    // path text are still expanded.
    return env.attr("subst")(std::string("$") + name, py::arg("raw") = 1);
}

// A copy of the KWARGS mapping of the action's environment, for the action to
// change (a new empty one when unset).
py::dict registry_kwargs(py::handle env) {
    py::object kwargs = env.attr("get")("KWARGS");
    if (kwargs.is_none())
        return py::dict();
    if (!PyDict_Check(kwargs.ptr()))
        vk::raise_error(PyExc_TypeError, "KWARGS of a registry target must hold a dict");
    // A copy: the actions add and replace entries, and the target's own
    // mapping must read the same at every run.
    return vk::copy_dict(kwargs);
}

std::vector<py::object> borrow_all(std::initializer_list<py::handle> values) {
    std::vector<py::object> borrowed;
    for (py::handle value : values)
        borrowed.push_back(py::reinterpret_borrow<py::object>(value));
    return borrowed;
}

} // namespace

RegistryCall::RegistryCall(const RegistryOperation &operation, std::vector<py::object> values,
                           py::dict kwargs)
    : operation_(&operation), values_(std::move(values)), kwargs_(std::move(kwargs)) {
    if (values_.size() != operation.values.size())
        throw std::logic_error(std::string("registry operation ") + operation.action + " takes " +
                               std::to_string(operation.values.size()) + " values, given " +
                               std::to_string(values_.size()));
}

RegistryCall::RegistryCall(const RegistryOperation &operation,
                           std::initializer_list<py::handle> values, py::dict kwargs)
    : RegistryCall(operation, borrow_all(values), std::move(kwargs)) {}

RegistryCall RegistryCall::read(py::handle env, const RegistryOperation &operation) {
    std::vector<py::object> values;
    for (const RegistryValue &value : operation.values) {
        if (value.read == ReadAs::Path)
            values.push_back(registry_path_variable(env, value.variable));
        else
            values.push_back(registry_variable(env, value.variable));
    }
    return RegistryCall(operation, std::move(values), registry_kwargs(env));
}

py::object RegistryCall::operator[](const char *name) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
        if (std::strcmp(operation_->values[i].name, name) == 0)
            return values_[i];
    throw std::logic_error(std::string("registry operation ") + operation_->action +
                           " has no value " + name);
}

py::list RegistryCall::signed_values() const {
    py::list signed_list;
    for (const py::object &value : values_)
        signed_list.append(value);
    return signed_list;
}

py::dict RegistryCall::variables() const {
    py::dict variables;
    for (std::size_t i = 0; i < values_.size(); ++i)
        variables[operation_->values[i].variable] = values_[i];
    variables["KWARGS"] = kwargs_;
    return variables;
}

py::dict RegistryCall::arguments() const {
    py::dict arguments;
    for (std::size_t i = 0; i < values_.size(); ++i)
        arguments[operation_->values[i].name] = values_[i];
    return arguments;
}

void RegistryCall::add_keywords(py::dict &keywords) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
        if (operation_->values[i].keyword != nullptr)
            keywords[operation_->values[i].keyword] = values_[i];
}

py::object declare_registry_target(py::object env, const RegistryCall &call,
                                   const RegistryRow &row) {
    py::list signed_names;
    signed_names.append("REG_VARLIST");
    py::dict variables;
    variables["REG_VARLIST"] = call.signed_values();
    for (auto item : call.variables())
        variables[item.first] = item.second;
    // The result file's path is taken as it is: declared as a node, it is
    // never substituted, so a package named with "$" keeps its name. The
    // action function is looked up now, so a replaced one is honoured.
    py::object target = env.attr("fs").attr("File")(row.target);
    return one_off_build(env, target, row.sources, vk::module_attr(call.operation().action),
                         row.display, variables, vk::scons_fs().attr("File"), signed_names);
}

py::list registry_nodes(py::object env, py::object packages) {
    py::object nodes = env.attr("arg2nodes")(packages, env.attr("fs").attr("Entry"));
    return py::list(nodes);
}

py::object ManagerChoice::offer(py::handle node) {
    if (!vk::truthy(pm_)) {
        py::object tagged = node.attr("GetTag")("VKPKG_MANAGER");
        if (vk::truthy(tagged))
            pm_ = tagged;
    }
    return pm_;
}

void chain_registry_targets(py::object env, py::list &result, py::object targets) {
    if (!result.empty())
        env.attr("Depends")(targets, result[result.size() - 1]);
    for (py::handle target : targets)
        result.append(target);
}

py::object display_text(py::handle value) {
    return vk::escape_subst(py::str(value));
}

py::object version_display(const char *format, py::handle manifest, py::handle stage) {
    py::object name = manifest["name"];
    py::object version = manifest["version"];
    return vk::percent(
        format, py::make_tuple(display_text(name), display_text(version), display_text(stage)));
}

void stop_registry(const char *message, py::handle name) {
    // Made and raised as Python text: a path need not be valid UTF-8.
    vk::raise_stop_error(vk::percent(message, py::make_tuple(name)));
}

void write_registry_answer(py::handle target, const std::function<py::object()> &call) {
    vk::stop_on_velk_error([&]() {
        py::object answer = call();
        // The core package's helpers are looked up at each call: tests and
        // the platform may replace them.
        py::object util = vk::module_attr("util");
        py::object converted = util.attr("local_to_unicode")(answer);
        util.attr("dump_json")(converted, py::str(target));
    });
}

py::object call_with_keywords(py::handle callable, const py::tuple &args, const py::dict &own,
                              const py::dict &extra) {
    py::dict keywords;
    for (auto item : own)
        keywords[item.first] = item.second;
    for (auto item : extra) {
        if (keywords.contains(item.first)) {
            py::object name = vk::callable_name(callable);
            py::object message = py::str("{}() got multiple values for keyword argument '{}'")
                                     .format(name, item.first);
            vk::raise_instance(py::reinterpret_borrow<py::object>(PyExc_TypeError)(message));
        }
        keywords[item.first] = item.second;
    }
    PyObject *result = PyObject_Call(callable.ptr(), args.ptr(), keywords.ptr());
    if (result == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

} // namespace toolbelt
