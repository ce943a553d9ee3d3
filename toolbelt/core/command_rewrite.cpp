// Substring replacement in command variables: a text, a command-line list
// (joined into one text) or a command-generator action, whose generator is
// replaced by one that applies the replacement to every command it makes.
#include <pybind11/pybind11.h>

#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/classes.h"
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
// The lists are walked with a stack of the walk's own, so that the depth
// the runtime allows (which a script may raise) costs heap, not stack.
class OpenLists {
public:
    class Entered {
    public:
        Entered(OpenLists &open, py::handle list, py::handle name)
            : open_(open), list_(list.ptr()) {
            if (open_.lists_.count(list_) != 0) {
                py::object message =
                    py::str("VkComSubStringReplace: the command-line list in env[{}] holds itself")
                        .attr("format")(name);
                PyErr_SetObject(PyExc_ValueError, message.ptr());
                throw py::error_already_set();
            }
            if (Py_EnterRecursiveCall(" while rewriting a command-line list"))
                throw py::error_already_set();
            open_.lists_.insert(list_);
        }
        ~Entered() {
            open_.lists_.erase(list_);
            Py_LeaveRecursiveCall();
        }
        Entered(const Entered &) = delete;
        Entered &operator=(const Entered &) = delete;

    private:
        OpenLists &open_;
        PyObject *list_;
    };

private:
    // Borrowed: each list is kept alive by the walk that holds it open.
    std::unordered_set<PyObject *> lists_;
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
        py::object clvar = vk::scons_util().attr("CLVar");
        if (!py::isinstance(value, clvar))
            return element_text(value);
        // The lists being joined, innermost last, each with the texts of
        // the elements met so far.
        struct Joining {
            std::unique_ptr<OpenLists::Entered> entered;
            py::object elements;
            py::list parts;
        };
        std::vector<Joining> joining;
        struct Unwind {
            std::vector<Joining> &joining;
            ~Unwind() {
                while (!joining.empty())
                    joining.pop_back();
            }
        } unwind{joining};
        auto enter = [&](py::handle list) {
            auto entered = std::make_unique<OpenLists::Entered>(open, list, name);
            // Its elements as they are now: a warning runs the script's code.
            joining.push_back({std::move(entered), py::iter(vk::snapshot(list)), py::list()});
        };
        enter(value);
        while (true) {
            PyObject *next = PyIter_Next(joining.back().elements.ptr());
            if (next == nullptr) {
                if (PyErr_Occurred())
                    throw py::error_already_set();
                py::object joined = py::str(" ").attr("join")(joining.back().parts);
                joining.pop_back();
                if (joining.empty())
                    return joined;
                joining.back().parts.append(joined);
                continue;
            }
            py::object element = py::reinterpret_steal<py::object>(next);
            if (py::isinstance(element, clvar))
                enter(element);
            else
                joining.back().parts.append(element_text(element));
        }
    }

    // The text form of a value that is no command-line list.
    py::object element_text(py::handle value) const {
        if (vk::is_string(value))
            return py::reinterpret_borrow<py::object>(value);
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

// --- rewritten generators -----------------------------------------------------

// The generator put in place of a command-generator action's own is an
// instance of a plain class of ours holding the kept generator and the
// rewrites made so far, in call order. Called, it calls the kept generator
// with the arguments it is given, then applies the rewrites one after the
// other to the whole command: each rewrites every element of what the one
// before it made (the first, the kept generator's own elements) into a new
// list. A command given as one text is rewritten as a whole rather than
// character by character.
//
// Rewriting an action whose generator already is one of ours makes a new one
// with the same kept generator and one rewrite more, not a wrapper around the
// wrapper: clones and sub-environments share the action, so a build may stack
// thousands of rewrites on it, and one stack frame per rewrite would overflow
// a build job's small stack. The old generator object stays as it was, for
// whoever holds it.
constexpr const char *kRewrittenClass = "_RewrittenCommand";
constexpr const char *kKeptAttr = "_kept";
constexpr const char *kRewritesAttr = "_rewrites";

// The rewrites held by a generator of ours, each (name, old, new), checked.
py::tuple rewrites_of(py::handle generator) {
    py::object rewrites = py::getattr(generator, kRewritesAttr);
    if (!PyTuple_CheckExact(rewrites.ptr()))
        vk::raise_error(PyExc_TypeError,
                        "VkComSubStringReplace: the rewrites of a rewritten command generator "
                        "must be a tuple");
    for (py::handle rewrite : rewrites)
        if (!PyTuple_CheckExact(rewrite.ptr()) || PyTuple_GET_SIZE(rewrite.ptr()) != 3)
            vk::raise_error(PyExc_TypeError,
                            "VkComSubStringReplace: each rewrite of a rewritten command generator "
                            "must be a tuple (name, old, new)");
    return py::reinterpret_borrow<py::tuple>(rewrites);
}

// One rewrite applied to a whole command.
py::object rewrite_command(const Rewrite &rewrite, py::handle command) {
    if (vk::is_string(command))
        return rewrite.replaced(command);
    // The command as it is now: a warning runs the script's code, and a
    // generator may hand out a list of its own that that code changes.
    py::list result;
    for (py::handle element : vk::snapshot(command))
        result.append(rewrite.replaced(element));
    return std::move(result);
}

Rewrite rewrite_from(py::handle rewrite) {
    return Rewrite{rewrite[py::int_(0)], rewrite[py::int_(1)], rewrite[py::int_(2)]};
}

// --- actions a generator makes ------------------------------------------------

// SCons takes an action that a command generator returns as the command
// itself. A command action's command (its cmd_list: a text, or the words of
// one command line) is rewritten as a command is; a list action's actions
// one by one (a list within it too). An action with no command of its own
// (a function, a generator, a variable's command resolved when built) is
// kept as it is, after the warning for a value of an unexpected kind. The
// action handed out is a copy: a generator may hand out the same action
// each time, which must not be rewritten again and again.

bool is_action_of(py::handle value, const char *kind) {
    return py::isinstance(value, vk::import_from("SCons.Action", kind));
}

// An action whose command is its cmd_list (a LazyAction, which is also a
// command action, makes its command from a variable when it is built).
bool is_command_action(py::handle action) {
    return is_action_of(action, "CommandAction") && !is_action_of(action, "CommandGeneratorAction");
}

// The warning for an action that is kept. A generator action is shown by
// its type: its text form would run its generator.
void warn_kept_action(const Rewrite &rewrite, py::handle action) {
    py::object type = py::type::of(action);
    py::object shown = is_action_of(action, "CommandGeneratorAction")
                           ? py::object(type.attr("__name__"))
                           : py::object(py::str(action));
    py::object message = py::str("VkComSubStringReplace : error type '{}' for `{}` from env[{}] ")
                             .attr("format")(type, shown, rewrite.name);
    vk::module_attr("util").attr("warn")(message);
}

// A copy of a command action with every rewrite applied to its command:
// the words of a list one by one, anything else (a text, or what a script
// put in its place) whole.
py::object rewritten_command_action(py::handle rewrites, py::handle action) {
    py::object command = action.attr("cmd_list");
    for (py::handle rewrite : rewrites) {
        if (vk::is_list(command))
            command = rewrite_command(rewrite_from(rewrite), command);
        else
            command = rewrite_from(rewrite).replaced(command);
    }
    py::object copy = vk::module_attr("copy").attr("copy")(action);
    copy.attr("cmd_list") = command;
    return copy;
}

// The action with every rewrite applied, as told above. List actions within
// list actions are walked with a stack of the walk's own, each counted
// against the runtime's recursion limit as a call would be.
py::object rewrite_action(py::handle rewrites, py::handle action) {
    struct Listing {
        py::object action;  // the list action being rewritten
        py::list members;   // its actions, as they were when it was entered
        Py_ssize_t next;
        py::list rewritten; // the rewritten actions so far
    };
    std::vector<Listing> listing;
    struct Unwind {
        std::vector<Listing> &listing;
        ~Unwind() {
            for (; !listing.empty(); listing.pop_back())
                Py_LeaveRecursiveCall();
        }
    } unwind{listing};
    // The rewritten action, or null when it is a list action entered.
    auto rewrite_one = [&](py::handle member) -> py::object {
        if (is_command_action(member))
            return rewritten_command_action(rewrites, member);
        if (is_action_of(member, "ListAction")) {
            py::list members = vk::snapshot(member.attr("list"));
            if (Py_EnterRecursiveCall(" while rewriting the actions of a list action"))
                throw py::error_already_set();
            // Counted from here on: left again when the level is popped.
            listing.push_back(
                {py::reinterpret_borrow<py::object>(member), std::move(members), 0, py::list()});
            return py::object();
        }
        for (py::handle rewrite : rewrites)
            warn_kept_action(rewrite_from(rewrite), member);
        return py::reinterpret_borrow<py::object>(member);
    };
    py::object done = rewrite_one(action);
    while (!listing.empty()) {
        Listing &top = listing.back();
        if (top.next < static_cast<Py_ssize_t>(py::len(top.members))) {
            py::object member = top.members[py::int_(top.next++)];
            py::object made = rewrite_one(member);
            if (made)
                listing.back().rewritten.append(made);
            continue;
        }
        py::object copy = vk::module_attr("copy").attr("copy")(top.action);
        copy.attr("list") = top.rewritten;
        listing.pop_back();
        Py_LeaveRecursiveCall();
        if (listing.empty())
            done = copy;
        else
            listing.back().rewritten.append(copy);
    }
    return done;
}

py::object call_rewritten(py::object self, const py::args &args, const py::kwargs &kwargs) {
    py::object kept = py::getattr(self, kKeptAttr);
    py::tuple rewrites = rewrites_of(self);
    py::object command = kept(*args, **kwargs);
    if (is_action_of(command, "ActionBase"))
        return rewrite_action(rewrites, command);
    for (py::handle rewrite : rewrites)
        command = rewrite_command(rewrite_from(rewrite), command);
    return command;
}

// The generator that applies `rewrite` after what `generator` makes.
py::object wrap_generator(py::handle generator, const Rewrite &rewrite) {
    py::object cls = vk::module_attr(kRewrittenClass);
    py::object kept = py::reinterpret_borrow<py::object>(generator);
    py::list rewrites;
    if (Py_TYPE(generator.ptr()) == reinterpret_cast<PyTypeObject *>(cls.ptr())) {
        kept = py::getattr(generator, kKeptAttr);
        for (py::handle earlier : rewrites_of(generator))
            rewrites.append(earlier);
    }
    rewrites.append(py::make_tuple(rewrite.name, rewrite.old, rewrite.new_));
    py::object wrapper = cls();
    py::setattr(wrapper, kKeptAttr, kept);
    py::setattr(wrapper, kRewritesAttr, py::tuple(rewrites));
    return wrapper;
}

bool is_list_or_tuple(py::handle value) {
    return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

// The variable names of a list of them, nested lists flattened, in order. A
// list met again inside itself is refused, and the nesting counts against
// the runtime's recursion limit, as for command-line lists; the lists are
// walked with a stack of the walk's own.
void collect_names(py::handle names, py::list &found) {
    struct Reading {
        PyObject *list; // the caller's list, kept alive by the list above it
        py::list items; // a snapshot of it
        std::size_t next;
    };
    std::vector<Reading> reading;
    std::unordered_set<PyObject *> open; // the lists in `reading`
    struct Unwind {
        std::vector<Reading> &reading;
        ~Unwind() {
            for (; !reading.empty(); reading.pop_back())
                Py_LeaveRecursiveCall();
        }
    } unwind{reading};
    auto enter = [&](py::handle list) {
        if (open.count(list.ptr()) != 0)
            vk::raise_error(PyExc_ValueError,
                            "VkComSubStringReplace: the list of variable names holds itself");
        if (Py_EnterRecursiveCall(" while reading a list of variable names"))
            throw py::error_already_set();
        reading.push_back({list.ptr(), py::list(), 0});
        open.insert(list.ptr());
        reading.back().items = vk::snapshot(list);
    };
    enter(names);
    while (!reading.empty()) {
        Reading &top = reading.back();
        if (top.next >= py::len(top.items)) {
            open.erase(top.list);
            reading.pop_back();
            Py_LeaveRecursiveCall();
            continue;
        }
        py::object item = top.items[top.next++];
        if (is_list_or_tuple(item))
            enter(item);
        else
            found.append(item);
    }
}

void vk_com_sub_string_replace(py::object env, py::object name, py::object old, py::object new_) {
    if (is_list_or_tuple(name)) {
        py::list names;
        collect_names(name, names);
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
    py::object rewritten = vk::make_class(
        m, kRewrittenClass, vk::object_class(),
        "A command generator with substring replacements applied to what it makes.");
    vk::def_method(rewritten, "__call__", &call_rewritten,
                   "Calls the kept generator, then applies the replacements in order.");
    m.def("VkComSubStringReplace", &vk_com_sub_string_replace, py::arg("env"), py::arg("name"),
          py::arg("old"), py::arg("new"),
          "Replaces a substring in the command held by a construction variable (or each of a "
          "list of them); a command generator is wrapped to rewrite the commands it makes.");
}

} // namespace toolbelt
