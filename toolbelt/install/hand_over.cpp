// The hand-over of a folder's files to the script's own builders, and the
// refusal of a second way to make a folder of a copy (what hand_over.h
// offers).
#include "toolbelt/install/hand_over.h"

#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/folder_walks.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/install/folder_installs.h"

namespace toolbelt {

namespace {

// A folder's file whose place a builder call is taking: what the folder's
// install gave the node, kept until the call has ended, to be given back
// when the call did not take the place after all.
struct Held {
    py::object node;
    py::object builder;
    py::object env;
    py::object sources;
    py::object sources_set;
    py::object specific_sources;
    py::object is_explicit;
    py::object executor; // null when the node had none
    py::object cwd;      // null when the node had none
};

// The places taken by the builder calls running on this thread, one list per
// call, the innermost last. Each list is emptied before its call returns.
thread_local std::vector<std::vector<Held>> t_calls;

// How many OwnFolderBuilds live on this thread.
thread_local int t_own_folder_builds = 0;

// SCons's functions that the two checks replaced, kept for the process: the
// check of a builder call's targets and BuilderBase.__call__.
struct Replaced {
    py::object node_errors;
    py::object builder_call;
};

py::object attribute_or_null(py::handle node, const char *name) {
    if (!py::hasattr(node, name))
        return py::object();
    return node.attr(name);
}

// Takes what the folder's install gave `node` away, so that SCons checks
// the call as for a node of no builder; what it was is returned.
Held take(py::handle node) {
    Held held;
    held.node = py::reinterpret_borrow<py::object>(node);
    held.builder = node.attr("builder");
    held.env = node.attr("env");
    held.sources = node.attr("sources");
    held.sources_set = node.attr("sources_set");
    held.specific_sources = node.attr("_specific_sources");
    held.is_explicit = py::getattr(node, "is_explicit", py::none());
    held.executor = attribute_or_null(node, "executor");
    held.cwd = attribute_or_null(node, "cwd");
    node.attr("builder_set")(py::none()); // the executor goes with the builder
    node.attr("env") = py::none();
    node.attr("sources") = py::list();
    node.attr("sources_set") = py::set();
    node.attr("_specific_sources") = false;
    node.attr("set_explicit")(py::none());
    return held;
}

void give_back(const Held &held) {
    const py::object &node = held.node;
    node.attr("builder_set")(held.builder);
    node.attr("env") = held.env;
    node.attr("sources") = held.sources;
    node.attr("sources_set") = held.sources_set;
    node.attr("_specific_sources") = held.specific_sources;
    node.attr("set_explicit")(held.is_explicit);
    if (held.executor)
        node.attr("set_executor")(held.executor);
    if (held.cwd)
        node.attr("cwd") = held.cwd;
}

// The place is the builder's now: what the folder's file gave it (its tags)
// goes too.
void hand_over(const Held &held) {
    py::object tags = py::getattr(held.node, "_tags", py::none());
    if (!vk::truthy(tags))
        return;
    for (py::handle name : vk::snapshot(tags)) {
        if (!vk::is_text(name))
            continue;
        std::string text = vk::to_string(name);
        if (text == "VK_TAGS" || text.rfind("VKPKG_", 0) == 0)
            tags.attr("pop")(name);
    }
}

// Once a builder call has ended, in success or failure: each place that a
// builder took (SCons sets the builder of every target it declares, after
// its check) is handed over; each other is given back.
void settle(std::vector<Held> held) {
    for (const Held &one : held) {
        if (one.node.attr("builder").is_none())
            give_back(one);
        else
            hand_over(one);
    }
}

// A folder of a copy (a directory node an install fills): the folder it
// copies, as a path to show; a null object for any other node.
py::object copied_folder(py::handle node) {
    if (!py::isinstance(node, vk::dir_class()))
        return py::object();
    py::object source = copy_source_of(node);
    if (source.is_none())
        return py::object();
    py::object top = node.attr("fs").attr("Top").attr("get_abspath")();
    return vk::import_from("os.path", "relpath")(source, top);
}

const Replaced &replaced();

// SCons.Builder._node_errors, which every builder call runs on its targets
// before it takes them.
void check_targets(py::object builder, py::object env, py::object tlist, py::object slist) {
    py::list targets = vk::snapshot(tlist);
    std::vector<Held> held;
    if (!builder.is(folder_file_builder())) {
        if (t_own_folder_builds == 0)
            for (py::handle node : targets) {
                py::object copied = copied_folder(node);
                if (copied)
                    vk::raise_user_error("`" + vk::shown(node) + "` is the copy of the folder `" +
                                         vk::shown(copied) +
                                         "`, installed whole: another builder cannot make it too");
            }
        for (py::handle node : targets)
            if (is_folder_file(node))
                held.push_back(take(node));
    }
    try {
        replaced().node_errors(builder, env, tlist, slist);
    } catch (py::error_already_set &) {
        for (const Held &one : held)
            give_back(one);
        throw;
    }
    if (t_calls.empty()) {
        settle(std::move(held)); // no call of BuilderBase around it
        return;
    }
    std::vector<Held> &call = t_calls.back();
    for (Held &one : held)
        call.push_back(std::move(one));
}

// SCons.Builder.BuilderBase.__call__: the builder call, after which each
// place it took is handed over or given back.
py::object builder_call(py::object self, py::args args, py::kwargs kwargs) {
    t_calls.emplace_back();
    auto end_call = [] {
        std::vector<Held> held = std::move(t_calls.back());
        t_calls.pop_back();
        settle(std::move(held));
    };
    py::object result;
    try {
        result = replaced().builder_call(self, *args, **kwargs);
    } catch (py::error_already_set &) {
        end_call();
        throw;
    } catch (const std::exception &) {
        end_call();
        throw;
    }
    end_call();
    return result;
}

const Replaced &replaced() {
    // Kept for the process, never destroyed (see vk::once).
    static Replaced *kept = nullptr;
    if (kept != nullptr)
        return *kept;
    py::module_ builders = vk::import_module("SCons.Builder");
    py::object base = builders.attr("BuilderBase");
    auto *made = new Replaced{builders.attr("_node_errors"),
                              base.attr("__dict__")[py::str("__call__")]};
    kept = made;
    builders.attr("_node_errors") =
        py::cpp_function(&check_targets, py::name("_node_errors"), py::arg("builder"),
                         py::arg("env"), py::arg("tlist"), py::arg("slist"));
    py::setattr(base, "__call__",
                py::cpp_function(&builder_call, py::name("__call__"), py::is_method(base)));
    return *kept;
}

} // namespace

void hand_over_places() {
    replaced();
}

OwnFolderBuilds::OwnFolderBuilds() {
    ++t_own_folder_builds;
}

OwnFolderBuilds::~OwnFolderBuilds() {
    --t_own_folder_builds;
}

void refuse_folder_made_elsewhere(const char *method, py::handle source, py::handle target) {
    if (!vk::has_real_builder(target) || !copy_source_of(target).is_none())
        return;
    vk::raise_user_error(std::string(method) + ": `" + vk::shown(target) +
                         "` is made by another builder: the folder `" + vk::shown(source) +
                         "` cannot be installed whole there too");
}

} // namespace toolbelt
