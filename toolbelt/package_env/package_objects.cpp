// Package objects: a package request (a name or requirement text, a
// requirement in another form, a path) resolved to a package object of the
// core package through a package manager, honouring the frozen version the
// environment holds for the package, and recorded in the environment tree's
// package requirement table; and the directory of such a package.
#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// --- helpers ---------------------------------------------------------------

// Raises exc_type(message) while the caught error is handled: the caught one
// becomes the new one's context, as a raise inside `except` makes it.
[[noreturn]] void raise_while_handling(py::handle exc_type, py::handle message,
                                       py::error_already_set &caught) {
    py::object error = py::reinterpret_borrow<py::object>(exc_type)(message);
    PyException_SetContext(error.ptr(), caught.value().inc_ref().ptr());
    vk::raise_instance(error);
}

// A mapping as keyword arguments (pybind11 spreads only dicts).
py::dict as_kwargs(py::handle mapping) {
    if (PyDict_Check(mapping.ptr()))
        return py::reinterpret_borrow<py::dict>(mapping);
    return py::dict(py::reinterpret_borrow<py::object>(mapping));
}

// The keywords `named` and the entries of `spread` as one set of keyword
// arguments; a key given twice raises TypeError naming the function and the
// key, as the runtime's own `f(key=..., **spread)` does.
py::dict keywords(py::handle function, py::dict named, py::handle spread) {
    py::dict merged = named;
    // Comparing keys runs their own code: the entries are walked as a
    // snapshot, not in the caller's mapping.
    for (py::handle entry : vk::item_pairs(as_kwargs(spread), "VkGetPackageObject", "match_args")) {
        py::object key = entry[py::int_(0)];
        if (merged.contains(key)) {
            py::object name = vk::callable_name(function);
            vk::raise_error(PyExc_TypeError,
                            vk::to_string(py::str("{}() got multiple values for keyword argument "
                                                  "'{}'")
                                              .format(name, key)));
        }
        merged[key] = entry[py::int_(1)];
    }
    return merged;
}

// `first, second = value`, as the runtime unpacks it.
std::pair<py::object, py::object> unpack_two(py::handle value) {
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(value.ptr()));
    if (!items)
        throw py::error_already_set();
    if (items.size() > 2)
        vk::raise_error(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (items.size() < 2)
        vk::raise_error(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                              std::to_string(items.size()) + ")");
    return {items[0], items[1]};
}

const char kNamelessRequest[] =
    "Can not decide {} name by `{}`, usually not exists path/url specified.\n"
    "Tips. explict dependencies can be specified like `../foo/bar` `foo@../foo/bar` "
    "`git@example.com:velk/foo.git` \n"
    "DETAILS: {}";

// The parts of a request that the manager's parser answers.
struct Request {
    py::object name, requirements, url, stage, status, match_args, try_latest;
};

// --- methods ---------------------------------------------------------------

py::object vk_get_package_object(py::object env, py::object name, py::object requirements,
                                 py::object pm, py::object try_install, py::object package_storage,
                                 py::object extra_package_dirs, py::object extra_packages,
                                 py::object url, py::object match_args, py::object stage,
                                 py::object status, py::object try_latest, py::object symlink_to,
                                 const py::kwargs &kwargs) {
    if (py::isinstance(name, vk::module_attr("PackageBase")))
        return name;
    py::object factory = vk::module_attr("StockistFactory");
    if (!vk::truthy(vk::module_attr("is_text_string")(name)))
        name = vk::module_attr("SKF").attr("parse_pkg_req")(name, py::arg("as_text") = true);

    // A path says where the package is, not which manager keeps it. The host's
    // path rules are os.path as it is bound now (not a cached module).
    py::object os_path = vk::import_module("os").attr("path");
    if (vk::truthy(os_path.attr("isabs")(name))) {
        if (!vk::truthy(pm))
            vk::raise_instance(vk::velk_exception_class("VelkException")(
                py::str("can not decide package category by path `{}`").format(name)));
        return pm.attr("get_package_object")(name, **kwargs);
    }

    auto [category, package_name] = unpack_two(factory.attr("parse_pkgtype_pkgname")(name));
    if (vk::truthy(pm))
        category = pm.attr("package_category");
    else
        pm = factory.attr("new_pm")(category, py::arg("package_storage") = package_storage,
                                    py::arg("extra_package_dirs") = extra_package_dirs,
                                    py::arg("extra_packages") = extra_packages,
                                    py::arg("no_cached") = true);

    if (!vk::truthy(match_args))
        match_args = py::dict();
    if (vk::truthy(requirements) &&
        py::isinstance(requirements, vk::import_from("collections.abc", "Mapping"))) {
        for (py::handle item : vk::item_pairs(requirements, "VkGetPackageObject", "requirements"))
            match_args[item[py::int_(0)]] = item[py::int_(1)];
        requirements = py::none();
    }
    if (!vk::is_in(py::str("env"), match_args))
        match_args["env"] = env;

    py::object parsed = pm.attr("parse_requirements_args")(
        package_name, py::arg("requirements") = requirements, py::arg("url") = url,
        py::arg("stage") = stage, py::arg("status") = status, py::arg("try_latest") = try_latest,
        py::arg("match_args") = match_args, py::arg("autoname") = false);
    Request req{parsed.attr("name"),      parsed.attr("requirements"), parsed.attr("url"),
                parsed.attr("stage"),     parsed.attr("status"),       parsed.attr("match_args"),
                parsed.attr("try_latest")};

    if (req.name.is_none()) {
        // Only a location: the package found there names itself.
        try {
            // A copy: the caller's keywords go on to the final lookup
            // without "pkgcls".
            py::dict options = vk::copy_dict(kwargs);
            py::object base_class = pm.attr("get_basecls")();
            if (!vk::is_in(py::str("pkgcls"), options))
                options["pkgcls"] = base_class;
            req.name = pm.attr("get_package_object")(
                             py::none(), req.requirements, py::arg("url") = req.url,
                             py::arg("try_install") = try_install, py::arg("stage") = req.stage,
                             py::arg("status") = req.status, py::arg("match_args") = req.match_args,
                             py::arg("try_latest") = req.try_latest, **options)
                           .attr("name");
        } catch (py::error_already_set &e) {
            if (!vk::is_velk_error(e, "PackageError"))
                throw;
            py::object message =
                py::str(kNamelessRequest)
                    .format(pm.attr("package_category"), package_name, py::str(e.value()));
            raise_while_handling(vk::velk_exception_class("PackageRequirementsError"), message, e);
        }
    }

    py::object frozen =
        env.attr("VkGetFrozenRequirements")(req.name, py::arg("category") = category);
    py::object wanted = vk::truthy(req.requirements) ? req.requirements : py::str("*");
    bool is_frozen = vk::truthy(frozen);
    if (is_frozen) {
        py::object match_requirements = pm.attr("match_requirements");
        py::dict named;
        named["version"] = wanted;
        if (!vk::truthy(match_requirements(
                frozen, **keywords(match_requirements, named, req.match_args)))) {
            py::dict match = as_kwargs(req.match_args);
            py::object env_path = env.attr("VkGetEnvPath")();
            py::object frozen_text = pm.attr("_format_pkgreq_text")(**as_kwargs(frozen));
            py::object request_text = pm.attr("_make_pkgreq_message")(req.name, wanted, **match);
            vk::raise_instance(vk::velk_exception_class("FreezeError")(
                vk::percent(" `%s` : Frozen version `%s` for `%s` not match requests `%s`",
                            py::make_tuple(env_path, frozen_text, req.name, request_text))));
        }
        wanted = frozen;
    }

    try {
        py::object package = pm.attr("get_package_object")(
            req.name, wanted, py::arg("url") = req.url, py::arg("try_install") = try_install,
            py::arg("stage") = req.stage, py::arg("status") = req.status,
            py::arg("match_args") = req.match_args, py::arg("try_latest") = req.try_latest,
            py::arg("symlink_to") = symlink_to, **kwargs);
        env.attr("VkAddPackageRequirements")(package);
        return package;
    } catch (py::error_already_set &e) {
        if (!is_frozen || !vk::is_velk_error(e, "PackageError"))
            throw;
        py::object env_path = env.attr("VkGetEnvPath")();
        py::object frozen_text = pm.attr("_format_pkgreq_text")(**as_kwargs(frozen));
        py::object message = vk::percent(
            " `%s` : Failed to get package `%s` with frozen version `%s` :\nDETAILS: %s",
            py::make_tuple(env_path, req.name, frozen_text, py::str(e.value())));
        raise_while_handling(vk::velk_exception_class("FreezeError"), message, e);
    }
}

py::object vk_get_package_dir(py::object env, py::object name, py::object requirements,
                              py::object pm, const py::kwargs &kwargs) {
    py::object package = env.attr("VkGetPackageObject")(
        name, py::arg("requirements") = requirements, py::arg("pm") = pm, **kwargs);
    return package.attr("get_dir")();
}

} // namespace

void register_package_objects(py::module_ &m) {
    using py::arg;
    m.def("VkGetPackageObject", &vk_get_package_object, arg("env"), arg("name"),
          arg("requirements") = py::none(), arg("pm") = py::none(), arg("try_install") = false,
          arg("package_storage") = py::none(), arg("extra_package_dirs") = py::none(),
          arg("extra_packages") = py::none(), arg("url") = py::none(),
          arg("match_args") = py::none(), arg("stage") = py::none(), arg("status") = py::none(),
          arg("try_latest") = py::none(), arg("symlink_to") = py::none(),
          "The package object for a request (a name or requirement text, a parsed request, a "
          "path), under the environment's frozen version, recorded in the requirement table.");
    m.def("VkGetPackageDir", &vk_get_package_dir, arg("env"), arg("name"),
          arg("requirements") = py::none(), arg("pm") = py::none(),
          "The directory of the package that VkGetPackageObject resolves.");
}

} // namespace toolbelt
