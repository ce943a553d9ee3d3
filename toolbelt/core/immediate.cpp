// Immediate builds and change detection while the build scripts are read:
// `VkBuildNow` builds targets and what they depend on at once, then writes
// the signature database once; `VkChanged` lists the nodes that are out of
// date, each node's changed dependencies before the node.
//
// Both walk the dependency graph depth first. `VkBuildNow` handles each node
// once per call, where the walk first reaches it: a graph whose nodes share
// dependencies has far more paths than nodes (each level of a ladder doubles
// them). `VkChanged` answers with a node once per path that reaches it, so
// its walk goes down every path. Either way a node met again on its own path
// (a dependency cycle) is skipped there, so every walk ends. The walk keeps
// its own stack instead of recursing, so deep dependency chains cannot
// exhaust the thread's stack (build jobs run in threads with small stacks,
// and a build action may call `VkBuildNow`).
#include <pybind11/pybind11.h>

#include <unordered_set>
#include <vector>

#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

const py::object &node_module() {
    return vk::once([] { return vk::import_module("SCons.Node"); });
}


// Turns a target description into nodes: the environment's arg2nodes, then
// each element alone: a node stays itself, anything else goes to the build
// tool's node lookups and, when none knows it, to the Entry method of the
// environment's "." directory. Elements that end up false are dropped.
py::list target_nodes(py::handle env, py::handle targets) {
    py::object flat = env.attr("arg2nodes")(targets);
    const py::object &node_class = vk::node_class();
    py::object here; // the environment's "." directory, made when first needed
    py::list nodes;
    for (py::handle value : flat) {
        py::object node;
        if (py::isinstance(value, node_class)) {
            node = py::reinterpret_borrow<py::object>(value);
        } else {
            py::object curdir =
                vk::os_path().attr("join")(vk::import_module("os").attr("getcwd")(), "");
            node = py::none();
            for (py::handle lookup : node_module().attr("arg2nodes_lookups")) {
                node = lookup(value, py::arg("curdir") = curdir);
                if (!node.is_none())
                    break;
            }
            if (node.is_none()) {
                if (!here)
                    here = env.attr("Dir")(".");
                node = here.attr("Entry")(value, py::arg("directory") = "", py::arg("create") = 1);
            }
        }
        if (vk::truthy(node))
            nodes.append(node);
    }
    return nodes;
}

// The children that a node's executor lists, in order.
py::list executor_children(py::handle executor) {
    return py::list(executor.attr("get_all_children")());
}

// What a walk does at each node. `enter` runs when the walk reaches the node
// and answers whether its children are walked; `leave` runs after them (only
// for nodes whose children were walked).
struct NodeVisit {
    virtual ~NodeVisit() = default;
    virtual bool enter(py::handle node, py::list &children) = 0;
    virtual void leave(py::handle node) = 0;
};

// Whether a walk handles a node again when another path reaches it.
enum class Revisits { per_path, never };

// Depth-first walk over the targets and, per node, the converted children.
void walk(py::handle env, py::handle targets, NodeVisit &visit, Revisits revisits) {
    struct Frame {
        explicit Frame(py::list level) : nodes(std::move(level)) {}
        py::list nodes;       // this level's converted nodes
        std::size_t next = 0; // next of them to reach
        py::object node;      // the node whose children are being walked
        py::list children;
        std::size_t child = 0;
    };
    std::vector<Frame> stack;
    std::unordered_set<PyObject *> on_path; // nodes whose children are being walked
    std::unordered_set<PyObject *> reached; // with Revisits::never: every node reached
    py::list reached_nodes; // holds them, so that no other object takes their address

    stack.emplace_back(target_nodes(env, targets));
    while (!stack.empty()) {
        Frame &frame = stack.back();
        if (!frame.node) {
            if (frame.next == frame.nodes.size()) {
                stack.pop_back();
                continue;
            }
            py::object node = frame.nodes[frame.next++];
            if (on_path.count(node.ptr()) != 0)
                continue; // a dependency cycle leads back here: skip it on this path
            if (revisits == Revisits::never) {
                if (!reached.insert(node.ptr()).second)
                    continue;
                reached_nodes.append(node);
            }
            py::list children;
            if (visit.enter(node, children)) {
                on_path.insert(node.ptr());
                frame.node = std::move(node);
                frame.children = std::move(children);
                frame.child = 0;
            }
            continue;
        }
        if (frame.child < frame.children.size()) {
            py::object child = frame.children[frame.child++];
            stack.emplace_back(target_nodes(env, child)); // invalidates `frame`
            continue;
        }
        on_path.erase(frame.node.ptr());
        visit.leave(frame.node);
        frame.node = py::object();
    }
}

// Children first, whatever their state; then the node is built when it is an
// alias, always built or out of date.
struct BuildNow final : NodeVisit {
    bool built_any = false;

    bool enter(py::handle node, py::list &children) override {
        node.attr("disambiguate")().attr("make_ready")();
        py::object executor = node.attr("get_executor")();
        if (vk::truthy(executor))
            children = executor_children(executor);
        return true;
    }

    void leave(py::handle node) override {
        if (py::isinstance(node, vk::alias_class()) || vk::truthy(node.attr("always_build")) ||
            !vk::truthy(node.attr("is_up_to_date")())) {
            node.attr("make_ready")();
            node.attr("prepare")();
            node.attr("build")();
            node.attr("built")();
            built_any = true;
        }
    }
};

// Only aliases and out-of-date nodes count; their changed children come
// first, then the node itself.
struct Changed final : NodeVisit {
    py::list changed;

    bool enter(py::handle node, py::list &children) override {
        node.attr("disambiguate")();
        if (!py::isinstance(node, vk::alias_class()) && vk::truthy(node.attr("is_up_to_date")()))
            return false;
        children = executor_children(node.attr("get_executor")());
        return true;
    }

    void leave(py::handle node) override { changed.append(node); }
};

// SCons opens its signature database on first use, and writes it at each
// write, by a name relative to the working folder, which is the project's
// top while it builds. While a script in a subfolder is read, SCons works in
// that subfolder: a first use from there read an empty database made beside
// the script, and every later build of the project found no signatures and
// rebuilt everything. Before SCons opens it, the database is opened here by
// its full name below the top, as SCons keeps it (a name already absolute,
// repositories and one file per folder are left to SCons).
void open_signatures_from_top() {
    py::module_ sconsign = vk::import_module("SCons.SConsign");
    py::object top = vk::scons_fs().attr("get_default_fs")().attr("Top");
    py::dict databases = sconsign.attr("DataBase");
    if (databases.contains(top))
        return;
    py::object module = sconsign.attr("DB_Module");
    if (module.is_none() || vk::truthy(top.attr("repositories")))
        return;
    py::object name = sconsign.attr("DB_Name");
    if (name.is_none()) {
        name = sconsign.attr("current_sconsign_filename")();
        sconsign.attr("DB_Name") = name;
    }
    const py::object &os_path = vk::os_path();
    py::object top_path = top.attr("get_abspath")();
    if (vk::truthy(os_path.attr("isabs")(name)) ||
        vk::import_module("os").attr("getcwd")().equal(top_path))
        return;
    py::object database = module.attr("open")(os_path.attr("join")(top_path, name), "c");
    databases[top] = database;
    sconsign.attr("DB_sync_list").attr("append")(database);
}

// SCons rewrites its whole signature database at each write: once per call
// keeps a build of n nodes linear. It writes the database by the name it
// opened it with, relative to the working folder when it opened it at the
// top: from a script read in a subfolder, the write is made from the top,
// or a copy of the whole database would be left beside the script.
void write_signatures() {
    py::object write = vk::import_module("SCons.SConsign").attr("write");
    py::module_ os = vk::import_module("os");
    py::object top_path = vk::scons_fs().attr("get_default_fs")().attr("Top").attr("get_abspath")();
    py::object here = os.attr("getcwd")();
    if (here.equal(top_path)) {
        write();
        return;
    }
    os.attr("chdir")(top_path);
    try {
        write();
    } catch (py::error_already_set &) {
        os.attr("chdir")(here);
        throw;
    }
    os.attr("chdir")(here);
}

void vk_build_now(py::object env_, py::object node) {
    open_signatures_from_top();
    BuildNow visit;
    try {
        walk(env_, node, visit, Revisits::never);
    } catch (py::error_already_set &failure) {
        // The nodes built before the failure keep their signatures.
        if (visit.built_any) {
            try {
                write_signatures();
            } catch (py::error_already_set &write_failure) {
                // As from a `finally` clause: raised while the failure was handled.
                PyException_SetContext(write_failure.value().ptr(),
                                       failure.value().inc_ref().ptr());
                throw;
            }
        }
        throw;
    }
    if (visit.built_any)
        write_signatures();
}

py::list vk_changed(py::object env_, py::object node) {
    open_signatures_from_top();
    Changed visit;
    walk(env_, node, visit, Revisits::per_path);
    return visit.changed;
}

} // namespace

void register_immediate(py::module_ &m) {
    m.def("VkBuildNow", &vk_build_now, py::arg("env_"), py::arg("node"),
          "Builds the targets now, with whatever they depend on that is out of date, each node "
          "once; then writes the signature database once, when it built any (a failed build "
          "included).");
    m.def("VkChanged", &vk_changed, py::arg("env_"), py::arg("node"),
          "The out-of-date nodes below and including the targets, children before their parent.");
}

} // namespace toolbelt
