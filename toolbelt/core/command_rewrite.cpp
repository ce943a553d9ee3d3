// Substring replacement in command variables: a text, a command-line list
// (joined into one text) or a command-generator action, whose generator is
// wrapped so that every command it makes later carries the replacement.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <vector>

#include "common/errors.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// The command-line lists whose elements are being converted, outermost
// first. A list met again inside itself is refused, and the depth of nesting
// counts against the runtime's recursion limit, as a Python function's calls
// would: a hostile value ends in a Python error, never in a C++ stack overflow.
class OpenLists {
public:
    class Entered {
    public:
        Entered(OpenLists &open, py::handle list, py::handle name) : open_(open) {
            if (std::find(open_.lists_.begin(), open_.lists_.end(), list.ptr()) !=
                open_.lists_.end()) {
                py::object message =
                    py::str("VkComSubStringReplace: the command-line list in env[{}] holds itself")
                        .attr("format")(name);
                PyErr_SetObject(PyExc_ValueError, message.ptr());
                throw py::error_already_set();
            }
            if (Py_EnterRecursiveCall(" while rewriting a command-line list"))
                throw py::error_already_set();
            open_.lists_.push_back(list.ptr());
        }
        ~Entered() {
            open_.lists_.pop_back();
            Py_LeaveRecursiveCall();
        }
        Entered(const Entered &) = delete;
        Entered &operator=(const Entered &) = delete;

    private:
        OpenLists &open_;
    };

private:
    // Borrowed: each list is kept alive by the caller's reference to it.
    std::vector<PyObject *> lists_;
};

// One rewrite: the replacement and the variable it is made for (named in
// warnings).
struct Rewrite {
    py::object name;
    py::object old;
    py::object new_;

    // The text form of a command value: a text as it is, a command-line list
    // as its elements' text forms joined by single spaces, a file or directory
    // node as its path; anything else, after a warning, as the runtime prints it.
    py::object text_of(py::handle value, OpenLists &open) const {
        if (vk::is_string(value))
            return py::reinterpret_borrow<py::object>(value);
        if (py::isinstance(value, vk::scons_util().attr("CLVar"))) {
            OpenLists::Entered entered(open, value, name);
            py::list parts;
            for (py::handle element : value)
                parts.append(text_of(element, open));
            return py::str(" ").attr("join")(parts);
        }
        if (py::isinstance(value, vk::file_class()) || py::isinstance(value, vk::dir_class()))
            return py::str(value);
        py::object message =
            py::str("VkComSubStringReplace : error type '{}' for `{}` from env[{}] ")
                .attr("format")(py::type::handle_of(value), value, name);
        vk::module_attr("util").attr("warn")(message);
        return py::str(value);
    }

    py::object replaced(py::handle value) const {
        OpenLists open;
        return text_of(value, open).attr("replace")(old, new_);
    }
};

// The generator put in place of a command-generator action's own: it calls
// the kept generator with the arguments it is given and rewrites each
// element of the command it returns. A command given as one text is
// rewritten as a whole rather than character by character.
py::cpp_function wrap_generator(py::object kept, Rewrite rewrite) {
    return py::cpp_function(
        [kept, rewrite](const py::args &args, const py::kwargs &kwargs) -> py::object {
            py::object command = kept(*args, **kwargs);
            if (vk::is_string(command))
                return rewrite.replaced(command);
            py::list result;
            for (py::handle element : command)
                result.append(rewrite.replaced(element));
            return std::move(result);
        });
}

bool is_list_or_tuple(py::handle value) {
    return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

// The variable names of a list of them, nested lists flattened, in order. A
// list met again inside itself is refused, and the nesting counts against
// the runtime's recursion limit, as for command-line lists.
void collect_names(py::handle names, std::vector<PyObject *> &open, py::list &found) {
    if (std::find(open.begin(), open.end(), names.ptr()) != open.end())
        vk::raise_error(PyExc_ValueError, "VkComSubStringReplace: the list of variable names holds itself");
    if (Py_EnterRecursiveCall(" while reading a list of variable names"))
        throw py::error_already_set();
    struct Leave {
        std::vector<PyObject *> &open;
        ~Leave() {
            open.pop_back();
            Py_LeaveRecursiveCall();
        }
    };
    open.push_back(names.ptr());
    Leave leave{open};
    for (py::handle item : vk::snapshot(names)) {
        if (is_list_or_tuple(item))
            collect_names(item, open, found);
        else
            found.append(item);
    }
}

void vk_com_sub_string_replace(py::object env, py::object name, py::object old, py::object new_) {
    if (is_list_or_tuple(name)) {
        std::vector<PyObject *> open;
        py::list names;
        collect_names(name, open, names);
        for (py::handle item : names)
            env.attr("VkComSubStringReplace")(item, old, new_);
        return;
    }
    py::object value = env.attr("get")(name);
    if (value.is_none())
        return;
    Rewrite rewrite{name, old, new_};
    if (py::isinstance(value, vk::import_from("SCons.Action", "CommandGeneratorAction"))) {
        value.attr("generator") = wrap_generator(value.attr("generator"), rewrite);
        return;
    }
    env[name] = rewrite.replaced(value);
}

} // namespace

void register_command_rewrite(py::module_ &m) {
    m.def("VkComSubStringReplace", &vk_com_sub_string_replace, py::arg("env"), py::arg("name"),
          py::arg("old"), py::arg("new"),
          "Replaces a substring in the command held by a construction variable (or each of a "
          "list of them); a command generator is wrapped to rewrite the commands it makes.");
}

} // namespace toolbelt
