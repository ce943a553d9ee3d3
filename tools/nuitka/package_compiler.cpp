// The package compilers: a whole Python package compiled module by module
// through NuitkaModule, each file into the same relative place of a build
// directory. Both only declare targets while the build scripts are read.
//
// NuitkaPackage walks the package directory: every ".py" file becomes an
// extension module; the files that `no_compiles` selects and empty
// "__init__.py" files are copied; a non-empty "__init__.py" is compiled under
// the init module name (<package folder>_init unless the caller names one),
// and a two-line "__init__.py" re-exporting that module takes its place.
//
// PydPackage takes its files from the core package's matcher (or the
// caller's list): prebuilt ".pyd" files and the `no_compiles` selection are
// installed, every "__init__.py" is compiled under "init_" and six digits of
// the MD5 of its relative path (unless the caller names the module), and
// `singlefile` adds one module for the whole directory with an include
// option per compiled file, returned alone. A ".pyd" with a ".py" of the
// same stem beside it is left out: the ".py" is that module's one source.
//
// A FIFO, socket or device file that either would take is refused while the
// script is read (a UserError naming it): compiling or copying it would open
// it, and opening a FIFO waits for a writer.
//
// Names found on disk reach the build tool escaped, so a "$" in a file or
// folder name stays part of the path; joined below an empty build directory
// they lead, and are read literally (vk::path_below), so a leading "#" does.
#include <pybind11/pybind11.h>

#include "common/folder_walks.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "tools/nuitka/nuitka.h"

namespace nuitka {

namespace {

void extend(py::list &into, py::handle nodes) {
    into.attr("extend")(nodes);
}

// The re-exporting "__init__.py" of a compiled init module.
py::object reexport_text(py::handle module_name) {
    return vk::percent("\nfrom .%s import *\n", module_name);
}

// The init copy "<bdir>/<name>.py" of `init_path`, declared; its nodes are
// the source of the init module. The re-exporting "__init__.py" goes to
// `pyds`.
py::object declare_init_module(py::handle env, py::handle bdir, py::handle init_path,
                               py::handle module_name, py::list &pyds) {
    py::object copy_target = vk::path_below(bdir, vk::percent("%s.py", module_name));
    py::object copy = env.attr("InstallAs")(copy_target, vk::escape_subst(init_path));
    extend(pyds,
           env.attr("VkWriteFile")(vk::path_join(bdir, "__init__.py"), reexport_text(module_name)));
    return copy;
}

// --- NuitkaPackage -----------------------------------------------------------

py::list nuitka_package(py::object env, py::object build_dir, py::object package_dir,
                        py::object init_module_name, py::object no_compiles) {
    py::object path = vk::os_path();
    py::object script_path = env.attr("subst")(package_dir);
    if (!vk::truthy(path.attr("isabs")(script_path)))
        script_path = vk::path_join(env["VELK_PROJECT_DIR"], script_path);
    if (!vk::truthy(path.attr("isdir")(script_path)))
        vk::raise_error(PyExc_TypeError, "Nuitka Package must be a directory!");

    // The package folder's own name, as the substitution gave it.
    py::object module_name = vk::truthy(init_module_name)
                                 ? init_module_name
                                 : path.attr("basename")(script_path) + py::str("_init");

    py::object skip_compiling = py::list();
    if (vk::truthy(no_compiles)) {
        // One pattern given as a text is one pattern, not one per character.
        py::list patterns;
        if (vk::is_text(no_compiles))
            patterns.append(no_compiles);
        else
            patterns = vk::snapshot(no_compiles); // formatting runs each item's code
        py::list filters;
        for (py::handle entry : patterns)
            filters.append(vk::percent("+<%s>", entry));
        // The resolved folder, the one that is walked: the answer then names
        // the walked files in their own form.
        skip_compiling = vk::module_attr("util").attr("match_files")(
            script_path, py::arg("src_filter") = filters, py::arg("file_ext") = "py");
        skip_compiling = py::list(skip_compiling);
    }

    py::list pyds;
    // Walked as os.walk walks it, at any depth.
    vk::walk_folders(script_path, [&](py::handle dpath, py::list, py::list fnames) {
        for (py::handle fname : fnames) {
            if (!vk::truthy(fname.attr("endswith")(".py")))
                continue;
            py::object fpath = path.attr("normpath")(vk::path_join(dpath, fname));
            // Compiled or copied, the file is read: a FIFO would never answer.
            vk::refuse_special_file("NuitkaPackage", fpath, "compiled or copied");
            py::object relpath = path.attr("relpath")(fpath, script_path);
            py::object bdir =
                path.attr("dirname")(vk::path_below(build_dir, vk::escape_subst(relpath)));
            py::object source = vk::escape_subst(fpath);
            py::object copy_to = vk::path_below(bdir, vk::escape_subst(fname));
            if (vk::is_in(fpath, skip_compiling)) {
                extend(pyds, env.attr("InstallAs")(copy_to, source));
                continue;
            }
            if (py::str(fname).equal(py::str("__init__.py"))) {
                if (py::int_(path.attr("getsize")(fpath)).cast<long long>() == 0) {
                    extend(pyds, env.attr("InstallAs")(copy_to, source));
                    continue;
                }
                source = declare_init_module(env, bdir, fpath, module_name, pyds);
            }
            extend(pyds, env.attr("NuitkaModule")(bdir, source));
        }
    });
    return pyds;
}

// --- PydPackage --------------------------------------------------------------

py::object pyd_package(py::object env, py::object target_dir, py::object source_dir,
                       py::object source, py::object init_module_name, py::object src_filter,
                       py::object no_compiles, py::object singlefile) {
    py::object path = vk::os_path();
    py::object util = vk::module_attr("util");
    source_dir = path.attr("abspath")(env.attr("subst")(py::str(source_dir)));

    py::object skip_files = py::list();
    py::list pyfiles;
    if (vk::truthy(source)) {
        for (py::handle node : env.attr("arg2nodes")(source))
            pyfiles.append(path.attr("abspath")(py::str(node)));
    } else {
        py::list exts;
        exts.append("py");
        exts.append("pyd");
        for (py::handle found : util.attr("match_files")(source_dir, py::arg("src_filter") = src_filter,
                                                         py::arg("file_ext") = exts))
            pyfiles.append(found);
        if (vk::truthy(no_compiles)) {
            py::list py_only;
            py_only.append("py");
            skip_files = py::list(util.attr("match_files")(
                source_dir, py::arg("src_filter") = no_compiles, py::arg("file_ext") = py_only));
        }
    }

    // Each file is compiled or installed, and so read: a special file among
    // them (a FIFO would never answer) is refused before anything is declared.
    for (py::handle fpath : pyfiles)
        vk::refuse_special_file("PydPackage", fpath, "compiled or installed");

    py::list pyds;
    py::list cpls;
    for (py::handle fpath : pyfiles) {
        py::object relpath = path.attr("relpath")(fpath, source_dir);
        py::object bdir =
            path.attr("dirname")(vk::path_below(target_dir, vk::escape_subst(relpath)));
        py::object source_node = vk::escape_subst(fpath);
        if (vk::is_in(fpath, skip_files)) {
            extend(pyds, env.attr("Install")(bdir, source_node));
            continue;
        }
        py::tuple split = path.attr("splitext")(fpath);
        if (py::str(split[1]).equal(py::str(".pyd"))) {
            // A prebuilt module is installed as it is, unless the ".py"
            // beside it is the module's source.
            if (vk::truthy(path.attr("exists")(py::object(split[0]) + py::str(".py"))))
                continue;
            extend(pyds, env.attr("Install")(bdir, source_node));
            continue;
        }
        cpls.append(fpath);
        if (py::str(path.attr("basename")(fpath)).equal(py::str("__init__.py"))) {
            py::object module_name =
                vk::truthy(init_module_name)
                    ? init_module_name
                    : py::str("init_{}").attr("format")(util.attr("md5_hex")(relpath, 6));
            source_node = declare_init_module(env, bdir, fpath, module_name, pyds);
        }
        extend(pyds, env.attr("NuitkaModule")(bdir, source_node));
    }

    if (!vk::truthy(singlefile))
        return std::move(pyds);

    py::object sep = vk::module_attr("os").attr("sep");
    py::list options;
    for (py::handle x : cpls) {
        py::object p = path.attr("basename")(source_dir);
        py::object relative = util.attr("get_relpath")(x, py::arg("relto") = source_dir);
        relative = relative.attr("replace")(sep, ".").attr("rsplit")(".", 1)[py::int_(0)];
        py::object pkgname = p + py::str(".") + relative;
        if (vk::truthy(pkgname.attr("endswith")(".__init__")))
            pkgname = pkgname.attr("rsplit")(".", 1)[py::int_(0)];
        options.append(py::str("--include-package={}").attr("format")(pkgname));
    }
    return env.attr("NuitkaModule")(path.attr("dirname")(target_dir), vk::escape_subst(source_dir),
                                    py::arg("NUITKA_MODULE_OPTION") =
                                        py::str(" ").attr("join")(options));
}

} // namespace

void register_nuitka_package(py::module_ &m) {
    m.def("NuitkaPackage", &nuitka_package, py::arg("env"), py::arg("build_dir"),
          py::arg("package_dir"), py::arg("init_module_name") = py::none(),
          py::arg("no_compiles") = py::none(),
          "Declares a package directory compiled module by module into build_dir; "
          "returns the declared nodes.");
}

void register_pyd_package(py::module_ &m) {
    m.def("PydPackage", &pyd_package, py::arg("env"), py::arg("target_dir"),
          py::arg("source_dir"), py::arg("source") = py::none(),
          py::arg("init_module_name") = py::none(), py::arg("src_filter") = py::none(),
          py::arg("no_compiles") = py::none(), py::arg("singlefile") = false,
          "Declares a package directory compiled (or installed) file by file into "
          "target_dir, each __init__.py under a generated init module; with singlefile, "
          "one module for the whole directory, returned alone.");
}

} // namespace nuitka
