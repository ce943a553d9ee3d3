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
// and a build action may call `VkBuildNow`). Both walk from the project's
// top, as SCons's build phase does, whichever folder the calling script is
// read in.
//
// SCons judges some nodes by the states its build gave their children, not
// by signatures: a folder, a value, an alias; and a folder, as what another
// node depends on, counts as changed unless its state is "up to date". While
// the scripts are read no node has a state, so such a node looked up to date
// whatever its children were: a folder target whose source changed was never
// built again, and an archive of a folder that an immediate build filled was
// never made again. So the walks give each node they judge the state SCons's
// build gives it. A node `VkBuildNow` builds keeps its state for the rest of
// the process, as a node SCons's build has built: SCons's build phase then
// takes it as built in this run, and judges what depends on it accordingly.
// An alias or a node always built is the exception: SCons builds it in every
// run, so each call builds it again, and so does the build phase. A node
// judged up to date, or judged by `VkChanged`, gets its state back
// when the call ends: the build phase judges it afresh, with what the
// scripts declare after the call; so does every node in a run that cleans,
// whose clean would pass over a node built.
#include <pybind11/pybind11.h>

#include <unordered_set>
#include <vector>

#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/install/made_folder_copies.h"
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

// The children of `node` that its executor lists (none when it has no
// executor), in order. SCons scans a node for its implicit dependencies when
// it first lists them; a node readied before (make_ready computes what the
// node is built from, once) keeps what it computed without them, and what
// SCons stores for the node later lacks them: the next build finds each one
// "a new dependency" and builds the node again. Computed again after the
// scan.
py::list children_after_scan(py::handle node) {
    py::object executor = node.attr("get_executor")();
    if (!vk::truthy(executor))
        return py::list();
    bool scanned = !py::getattr(node, "implicit", py::none()).is_none();
    py::list children = executor_children(executor);
    if (!scanned && vk::truthy(py::getattr(node, "implicit", py::none())) &&
        py::hasattr(node, "binfo"))
        node.attr("del_binfo")();
    return children;
}

// Whether SCons judges `node` by the states of its children (a folder, a
// value, an alias) rather than by signatures.
bool judged_by_children(py::handle node) {
    const py::object &tests = vk::once([] {
        return py::object(py::make_tuple(
            vk::dir_class().attr("is_up_to_date"),
            vk::node_class().attr("children_are_up_to_date")));
    });
    py::object test = py::getattr(py::type::handle_of(node), "is_up_to_date", py::none());
    for (py::handle known : tests)
        if (test.is(known))
            return true;
    return false;
}

// The state `name` of SCons's nodes.
py::object node_state(const char *name) {
    return node_module().attr(name);
}

// Whether `node` was built earlier in this process, by SCons's build or an
// immediate build.
bool built_in_this_run(py::handle node) {
    return node.attr("get_state")().equal(node_state("executed"));
}

// The states a walk gives the nodes it judged while the scripts are read
// (see the head of this file): a node it built keeps its state; every other
// node gets back the state it had when the object ends, also when the walk
// failed. Nothing is changed when the walk runs from a build action. A run
// that cleans (-c) removes what a node built: there every node gets its
// state back, or the clean would pass over the nodes built while the
// scripts were read.
class JudgedStates {
public:
    JudgedStates()
        // From a build action the build itself gives the states, and its
        // scheduler reads them meanwhile.
        : active_(vk::reading_scripts()),
          keep_built_(!vk::truthy(vk::import_from("SCons.Script.Main", "GetOption")("clean"))) {}
    JudgedStates(const JudgedStates &) = delete;
    JudgedStates &operator=(const JudgedStates &) = delete;

    ~JudgedStates() {
        // A failure cannot be raised from here. What the executor of a node
        // judged here keeps of its actions (their signature) is made again
        // when the build judges it: the script may change it meanwhile.
        for (auto it = before_.rbegin(); it != before_.rend(); ++it) {
            if (PyObject_SetAttrString(it->first.ptr(), "state", it->second.ptr()) != 0)
                PyErr_WriteUnraisable(it->first.ptr());
            PyObject *done = PyObject_CallMethod(it->first.ptr(), "executor_cleanup", nullptr);
            if (done == nullptr)
                PyErr_WriteUnraisable(it->first.ptr());
            Py_XDECREF(done);
        }
    }

    // Gives `node`, unless it has a state already, the state of a node that
    // is built (`changed`) or up to date, until the object ends.
    void judged(py::handle node, bool changed) {
        set(node, changed ? "executed" : "up_to_date", true);
    }

    // Gives `node` the state of a node built, for good (until the object
    // ends in a run that cleans).
    void built(py::handle node) { set(node, "executed", !keep_built_); }

private:
    void set(py::handle node, const char *name, bool for_the_call) {
        if (!active_)
            return;
        py::object state = node.attr("get_state")();
        if (!state.equal(node_state("no_state")))
            return;
        if (for_the_call)
            before_.emplace_back(py::reinterpret_borrow<py::object>(node), state);
        node.attr("set_state")(node_state(name));
    }

    bool active_;
    bool keep_built_;
    std::vector<std::pair<py::object, py::object>> before_;
};

// What a walk does at each node. `enter` runs when the walk reaches the node
// and answers whether its children are walked; `leave` runs after them (only
// for nodes whose children were walked).
struct NodeVisit {
    virtual ~NodeVisit() = default;
    virtual bool enter(py::handle node, py::list &children) = 0;
    // Once the children are walked, before `leave`: more children to walk
    // first (none by default).
    virtual bool more_children(py::handle /*node*/, py::list & /*children*/) { return false; }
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
        py::list more;
        if (visit.more_children(frame.node, more)) {
            frame.children = std::move(more);
            frame.child = 0;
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
    std::size_t builds = 0; // the nodes built so far
    py::dict builds_seen;   // node: `builds` when it was last scanned
    // Whether the script that called is read in a folder of its own.
    bool away_from_top = false;
    JudgedStates states;

    bool enter(py::handle node, py::list &children) override {
        node.attr("disambiguate")().attr("make_ready")();
        children = children_after_scan(node);
        builds_seen[node] = py::int_(builds);
        return true;
    }

    // A node scanned before what lies below it was built scans again, as
    // SCons's build has the parents that waited for a node scan again once
    // it is built: an archive of a folder finds what was made in it. What
    // the scan finds anew is walked (and built) before the node is judged.
    bool more_children(py::handle node, py::list &children) override {
        py::int_ now(builds);
        py::object seen = builds_seen[node];
        if (seen.equal(now) || py::getattr(node, "implicit", py::none()).is_none())
            return false;
        builds_seen[node] = now;
        node.attr("implicit") = py::none();
        children = children_after_scan(node);
        return py::len(children) != 0;
    }

    void leave(py::handle node) override {
        // Built once in a process, as SCons's build builds a node once: a
        // folder judged again would see the children built with it.
        // An alias or a node always built is built again by each call, and
        // by the build phase, as SCons builds it in each run: it keeps its
        // state for this call only.
        if (built_in_this_run(node))
            return;
        const bool each_time =
            py::isinstance(node, vk::alias_class()) || vk::truthy(node.attr("always_build"));
        if (each_time || !vk::truthy(node.attr("is_up_to_date")())) {
            node.attr("make_ready")();
            node.attr("prepare")();
            node.attr("build")();
            node.attr("built")();
            built_any = true;
            ++builds;
            if (away_from_top)
                forget_kept_name(node);
            if (each_time)
                states.judged(node, true);
            else
                states.built(node);
            return;
        }
        states.judged(node, false);
    }

    // A file node that SCons finds built keeps its name for good, as the
    // name reads from the working folder then: the top's, here. The script
    // reads on in its own folder, where that name would lead elsewhere (a
    // node found by it, a file opened by it). Without the kept name the
    // node names itself as every other node does: from the script's folder
    // while the scripts are read, from the top once SCons builds (and keeps
    // the name then).
    static void forget_kept_name(py::handle node) {
        py::object memo = py::getattr(node, "_memo", py::none());
        if (py::isinstance<py::dict>(memo))
            memo.attr("pop")("_save_str", py::none());
    }
};

// Judges every node below the targets once, children first, as SCons's
// build would: aliases and out-of-date nodes count. A node judged by its
// children's states sees theirs; and where a child judged so counts (a
// folder made again, a value computed from what is made again), what it
// will hold is known only once its children are built: the node that
// depends on it counts too.
struct Judge final : NodeVisit {
    JudgedStates states;
    py::dict children_of; // node: its children, as the walk listed them
    py::dict counts;      // node: whether it counts

    bool enter(py::handle node, py::list &children) override {
        node.attr("disambiguate")();
        children = children_after_scan(node);
        children_of[node] = children;
        return true;
    }

    void leave(py::handle node) override {
        if (built_in_this_run(node)) {
            counts[node] = py::bool_(false);
            return;
        }
        bool changed = py::isinstance(node, vk::alias_class()) ||
                       !vk::truthy(node.attr("is_up_to_date")());
        if (!changed) {
            for (py::handle child : children_of[node]) {
                PyObject *child_counts = PyDict_GetItemWithError(counts.ptr(), child.ptr());
                if (child_counts == nullptr && PyErr_Occurred())
                    throw py::error_already_set();
                if (child_counts == Py_True && judged_by_children(child)) {
                    changed = true;
                    break;
                }
            }
        }
        counts[node] = py::bool_(changed);
        states.judged(node, changed);
    }

    bool counted(py::handle node) const {
        PyObject *found = PyDict_GetItemWithError(counts.ptr(), node.ptr());
        if (found == nullptr && PyErr_Occurred())
            throw py::error_already_set();
        return found == Py_True;
    }
};

// Only the nodes that count (see Judge); their changed children come first,
// then the node itself.
struct Changed final : NodeVisit {
    explicit Changed(const Judge &judged) : judge(judged) {}

    const Judge &judge;
    py::list changed;

    bool enter(py::handle node, py::list &children) override {
        if (!judge.counted(node))
            return false;
        children = py::reinterpret_borrow<py::list>(
            PyDict_GetItemWithError(judge.children_of.ptr(), node.ptr()));
        return true;
    }

    void leave(py::handle node) override { changed.append(node); }
};

// SCons builds, and decides what is up to date, with both of its working
// folders at the project's top: the file system's, from which node names
// read, and the process's, in which commands run and the signature database
// is opened and written by its relative name. While a script in another
// folder is read, SCons works from that folder instead: the file system's
// is the folder the script builds into (a variant folder), the process's is
// that folder when it exists and else the folder the script lies in (the
// sources). A command built from there named its target from the one and
// ran in the other, and wrote it among the sources; and the signature
// database opened from there was an empty one beside the script. So the
// walks run from the top, as the build phase and SCons's own configure
// checks do, and go back to where the script is read afterwards, also when
// they fail.
class AtProjectTop {
public:
    AtProjectTop()
        : fs_(vk::scons_fs().attr("get_default_fs")()), os_(vk::import_module("os")),
          fs_here_(fs_.attr("getcwd")()), os_here_(os_.attr("getcwd")()) {
        py::object top = fs_.attr("Top");
        away_ = !fs_here_.is(top) || !os_here_.equal(top.attr("get_abspath")());
        if (away_)
            fs_.attr("chdir")(top, py::arg("change_os_dir") = true);
    }
    AtProjectTop(const AtProjectTop &) = delete;
    AtProjectTop &operator=(const AtProjectTop &) = delete;

    // Whether the walk was moved to the top.
    bool away() const { return away_; }

    // Back to the folders of the script, after the walk.
    void go_back() {
        if (!away_)
            return;
        away_ = false;
        fs_.attr("chdir")(fs_here_, py::arg("change_os_dir") = false);
        os_.attr("chdir")(os_here_);
    }

    // Back after a failure of the walk, which stays the error raised: a
    // failure to go back is raised as from a `finally` clause.
    void go_back_after(py::error_already_set &failure) {
        try {
            go_back();
        } catch (py::error_already_set &back_failure) {
            PyException_SetContext(back_failure.value().ptr(), failure.value().inc_ref().ptr());
            throw;
        }
    }

private:
    py::object fs_;
    py::module_ os_;
    py::object fs_here_;
    py::object os_here_;
    bool away_ = false;
};

// SCons rewrites its whole signature database at each write: once per call
// keeps a build of n nodes linear. A dry run (-n) runs no action and writes
// no signature: what it would have built is still to build.
void write_signatures() {
    if (vk::truthy(vk::import_from("SCons.Script.Main", "GetOption")("no_exec")))
        return;
    vk::import_module("SCons.SConsign").attr("write")();
}

void vk_build_now(py::object env_, py::object node) {
    // Names in the request read from the script's folder.
    py::list targets = target_nodes(env_, node);
    // Files below the copies of folders the build makes wait for them, as
    // in the build phase.
    wait_for_copies(true);
    AtProjectTop at_top;
    BuildNow visit;
    visit.away_from_top = at_top.away();
    try {
        walk(env_, targets, visit, Revisits::never);
    } catch (py::error_already_set &failure) {
        // The nodes built before the failure keep their signatures.
        if (visit.built_any) {
            try {
                write_signatures();
            } catch (py::error_already_set &write_failure) {
                // As from a `finally` clause: raised while the failure was handled.
                PyException_SetContext(write_failure.value().ptr(),
                                       failure.value().inc_ref().ptr());
                at_top.go_back_after(write_failure);
                throw;
            }
        }
        at_top.go_back_after(failure);
        throw;
    }
    try {
        if (visit.built_any)
            write_signatures();
    } catch (py::error_already_set &failure) {
        at_top.go_back_after(failure);
        throw;
    }
    at_top.go_back();
}

py::list vk_changed(py::object env_, py::object node) {
    py::list targets = target_nodes(env_, node);
    wait_for_copies(true);
    AtProjectTop at_top;
    py::list changed;
    try {
        Judge judge;
        walk(env_, targets, judge, Revisits::never);
        Changed visit(judge);
        walk(env_, targets, visit, Revisits::per_path);
        changed = visit.changed;
    } catch (py::error_already_set &failure) {
        at_top.go_back_after(failure);
        throw;
    }
    at_top.go_back();
    return changed;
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
