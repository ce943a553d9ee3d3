// The tool packages the compiler needs and the compiler environment.
//
// At load the module fixes its requirement table PACKAGES (nine rows: the
// rows of every system, the last two chosen by Windows-and-Python-3 or not)
// and the names of the two prepared virtual environments it picks from the
// prepared packages. LoadNuitka has the package environment prepare the
// table and points the compiler's construction variables and child
// environment (ENV) at the Nuitka venv and the Python venv.
//
// The Python venv's script folder ("bin", on Windows "Scripts") goes first
// on the compiler's PATH on every system, so that "python" is that venv's
// interpreter; an ENV without PYTHONPATH gets the new entry alone.
#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "tools/nuitka/nuitka.h"

namespace nuitka {

namespace {

// --- helpers ---------------------------------------------------------------

bool is_windows() {
    return vk::truthy(vk::module_attr("util").attr("is_windows_system")());
}

// One row of the table: version, system and type, in this order, and the
// Python version when given.
py::dict row(const char *version, const char *system, const char *type,
             const char *python_version = nullptr) {
    py::dict r;
    r["version"] = version;
    r["system"] = system;
    r["type"] = type;
    if (python_version != nullptr)
        r["python_version"] = python_version;
    return r;
}

// The first prepared package whose name equals `name`, by the order of the
// list; IndexError when none does.
py::object pick(py::handle packages, py::handle name) {
    py::list matches;
    for (py::handle package : packages) {
        if (py::object(package.attr("name")).equal(py::reinterpret_borrow<py::object>(name)))
            matches.append(package);
    }
    if (matches.empty())
        vk::raise_error(PyExc_IndexError, "list index out of range: no prepared package named " +
                                              vk::to_string(py::repr(name)));
    return matches[0];
}

// ENV[key] = "{0}{1}{2}".format(prefix, os.pathsep, ENV[key]). A missing
// entry raises KeyError unless `missing_ok`, when the prefix stands alone.
void prefix_entry(py::handle child_env, const char *key, py::handle prefix, bool missing_ok) {
    py::object env_map = py::reinterpret_borrow<py::object>(child_env);
    if (missing_ok && !vk::truthy(env_map.attr("__contains__")(key))) {
        env_map[key] = py::str(prefix);
        return;
    }
    py::object old = env_map[key];
    env_map[key] =
        py::str("{0}{1}{2}").attr("format")(prefix, vk::module_attr("os").attr("pathsep"), old);
}

// --- LoadNuitka --------------------------------------------------------------

py::object load_nuitka(py::object env) {
    py::object packages_table = vk::module_attr("PACKAGES");
    py::object packages = env.attr("VkPreparePackages")(packages_table);

    py::object venv_path = pick(packages, vk::module_attr("VENV_NUITKA_NAME")).attr("get_dir")();

    py::object python_script_dir = py::none();
    py::object python_name = vk::module_attr("VENV_PYTHON_NAME");
    if (!python_name.is_none()) {
        py::object venv_python_path = pick(packages, python_name).attr("get_dir")();
        python_script_dir = vk::path_join(venv_python_path, is_windows() ? "Scripts" : "bin");
    }

    env["NUITKA_EXECUTABLE"] = "python";

    if (python_script_dir.is_none())
        return py::none();
    py::object util = vk::module_attr("util");
    if (is_windows()) {
        py::object rcedit_dir =
            env.attr("VkGetPackageDir")("tool-rcedit", packages_table["tool-rcedit"]);
        env["RCEDIT_EXECUTABLE"] = vk::path_join(rcedit_dir, "rcedit-x64.exe");
        py::object child_env = env["ENV"];
        child_env["CUSTOM_DEPENDS_DIR"] = vk::path_join(venv_path, "tools", "depends");
        prefix_entry(child_env, "PATH", python_script_dir, false);
        py::object site_packages =
            vk::truthy(vk::module_attr("PY2"))
                ? util.attr("get_venv_site_packages_path")(venv_path)
                : util.attr("get_venv_site_packages_path")(vk::path_join(venv_path, "Scripts"));
        prefix_entry(child_env, "PYTHONPATH", site_packages, true);
        if (vk::truthy(vk::module_attr("PY3"))) {
            child_env["NUITKA_CCACHE_BINARY"] =
                vk::path_join(venv_path, "tools", "ccache", "ccache.exe");
            py::object cwd = vk::module_attr("os").attr("getcwd")();
            child_env["NUITKA_CCACHE_DIR"] =
                vk::os_path().attr("abspath")(vk::path_join(cwd, ".velkenvs"));
        }
    } else {
        py::object child_env = env["ENV"];
        prefix_entry(child_env, "PATH", python_script_dir, false);
        prefix_entry(child_env, "PYTHONPATH", util.attr("get_venv_site_packages_path")(venv_path),
                     true);
    }
    return py::none();
}

} // namespace

void bind_requirement_table(py::module_ &m) {
    py::dict packages;
    packages["tool-rcedit"] = row("^1.2.0", "windows_amd64", "cmd");
    packages["venv-nuitka"] = row("^1.607.0", "windows_amd64", "venv", "2");
    packages["venv-python27"] = row("^1.2718.3", "windows_amd64", "venv");
    packages["venv-nuitka-linux"] = row("^1.607.0", "linux_x86_64", "venv", "2");
    packages["venv-python37"] = row("^1.3709.4", "windows_amd64", "venv");
    packages["venv-nuitka-linux-py3"] = row("^1.6123.0", "linux_x86_64", "venv", "3");
    packages["venv-python37-linux"] = row("^1.3709.0", "linux_x86_64", "venv");
    if (is_windows() && vk::truthy(vk::module_attr("PY3"))) {
        packages["venv-nuitka-win-py3"] = row("^4.93.0", "windows_amd64", "venv", "3");
        packages["tool-mingw64-for-nuitka"] = row("^3.1000.0", "windows_amd64", "toolchain");
    } else {
        packages["venv-nuitka-win-py3"] = row("1.607.3", "windows_amd64", "venv", "3");
        packages["toolchain-mingw64"] = row("^1.70300.0", "windows_amd64", "toolchain");
    }
    m.attr("PACKAGES") = packages;

    // The system is asked once for each name.
    bool py2 = vk::truthy(vk::module_attr("PY2"));
    if (py2)
        m.attr("VENV_NUITKA_NAME") = is_windows() ? "venv-nuitka" : "venv-nuitka-linux";
    else
        m.attr("VENV_NUITKA_NAME") = is_windows() ? "venv-nuitka-win-py3" : "venv-nuitka-linux-py3";
    if (py2)
        m.attr("VENV_PYTHON_NAME") =
            is_windows() ? py::object(py::str("venv-python27")) : py::object(py::none());
    else
        m.attr("VENV_PYTHON_NAME") = is_windows() ? "venv-python37" : "venv-python37-linux";
}

void register_load_nuitka(py::module_ &m) {
    m.def("LoadNuitka", &load_nuitka, py::arg("env"),
          "Prepares the compiler's tool packages and sets NUITKA_EXECUTABLE, the "
          "compiler's PATH and PYTHONPATH (and on Windows RCEDIT_EXECUTABLE and the "
          "dependency and cache settings) on the environment.");
}

} // namespace nuitka
