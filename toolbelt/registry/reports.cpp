// Report registration and unregistration. VkRegisterReports registers report
// files under a package manifest, a stage and a report type ("unit" by
// default): reports given as nodes through a target "<first report>.<digest>
// _register" whose action asks the package manager (registry_builder.h);
// reports given as path texts at once, the manager's answer being returned.
// VkUnregisterReports declares "<first report>.<digest>_unregister", whose
// action withdraws the reports of a type ("all" by default); its report list
// only names the result file. The digest covers manifest, stage and report
// type, so registrations that differ in one of them keep results apart.
#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/registry/registry_builder.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

constexpr const char *kRegisterDisplay = "Registering report $SOURCE [{0}] for {1}{2}...";
constexpr const char *kUnregisterDisplay = "Unregistering %s@%s [%s] ...";
constexpr const char *kMixedReports = "Scons nodes and paths are not supported";
constexpr const char *kRegisterNoManager =
    "Failed to register report %s : missing package manager information";
// The unregistration message is the platform's own, spelling included.
constexpr const char *kUnregisterNoManager =
    "Failed to register %s : missing package manager infomation";
// Misuse that the actions could not report clearly (there is no first report
// to name a result file after, no manifest mapping to read), told in the
// same shape as the missing manager.
constexpr const char *kRegisterNoReports =
    "Failed to register report %s : missing report information";
constexpr const char *kRegisterNoManifest =
    "Failed to register report %s : missing manifest information";
constexpr const char *kUnregisterNoReports =
    "Failed to unregister report %s : missing report information";
constexpr const char *kUnregisterNoManifest =
    "Failed to unregister report %s : missing manifest information";

// The per-call values of each operation (registry_builder.h; their order is
// that of the signature). The manifest is the manager's argument after the
// reports.
const RegistryOperation kRegisterReports{
    "_register_reports",
    {
        {"pm", "PM", nullptr, ReadAs::Passed},
        {"stage", "STAGE", "stage", ReadAs::Passed},
        {"overwrite", "OVERWRITE", "overwrite", ReadAs::Passed},
        {"manifest", "MANIFEST", nullptr, ReadAs::Passed},
        {"report_type", "REPORT_TYPE", "report_type", ReadAs::Passed},
    }};

const RegistryOperation kUnregisterReports{
    "_unregister_reports",
    {
        {"pm", "PM", nullptr, ReadAs::Passed},
        {"stage", "STAGE", "stage", ReadAs::Passed},
        {"manifest", "MANIFEST", nullptr, ReadAs::Passed},
        {"report_type", "REPORT_TYPE", "report_type", ReadAs::Passed},
    }};

bool is_mapping(py::handle value) {
    const py::object &mapping =
        vk::once([] { return vk::import_from("collections.abc", "Mapping"); });
    return py::isinstance(value, mapping);
}

// What names the package in a message where no report does: the manifest's
// name, or the manifest itself when it is no mapping.
py::object package_label(py::handle manifest) {
    if (is_mapping(manifest))
        return manifest.attr("get")("name");
    return py::reinterpret_borrow<py::object>(manifest);
}

// "<first report>.<md5 of manifest, stage and report type><suffix>".
py::str result_name(py::handle reports, py::handle manifest, py::handle stage,
                    py::handle report_type, const char *suffix) {
    py::str joined = py::str("").attr("join")(
        py::make_tuple(py::str(manifest), py::str(stage), py::str(report_type)));
    py::object digest = vk::module_attr("md5_hex")(joined);
    return py::str("{0}.{1}" + std::string(suffix)).format(reports[py::int_(0)], digest);
}

// ---- registration ---------------------------------------------------------

py::str calculate_registered_name(py::object reports, py::object manifest, py::object stage,
                                  py::object report_type) {
    return result_name(reports, manifest, stage, report_type, "_register");
}

py::object declare_report_registration(py::object env, py::object reports, py::object pm,
                                       py::object manifest, py::object stage, py::object overwrite,
                                       py::object report_type, const py::kwargs &kwargs) {
    if (py::len(reports) == 0)
        stop_registry(kRegisterNoReports, package_label(manifest));
    if (!is_mapping(manifest))
        stop_registry(kRegisterNoManifest, reports[py::int_(0)]);
    py::object variant = manifest.attr("get")("variant");
    py::object name = manifest.attr("get")("name");
    py::object stage_text = vk::truthy(stage) ? display_text(stage) : py::object(py::str(""));
    py::object variant_text = vk::truthy(variant)
                                  ? display_text(py::str("({0})").format(variant))
                                  : py::object(py::str(""));

    RegistryCall call(kRegisterReports, {pm, stage, overwrite, manifest, report_type}, kwargs);
    RegistryRow row;
    row.display = py::str(kRegisterDisplay).format(stage_text, display_text(name), variant_text);
    // Named after the first report: a leading "#" of a report node's path is
    // part of its name.
    row.target = vk::literal_path_from(
        reports[py::int_(0)], vk::module_attr("calculate_report_registered_result_stored_filename")(
                                  reports, manifest, stage, report_type));
    for (py::handle report : reports)
        row.sources.append(report);
    return declare_registry_target(env, call, row);
}

void register_reports_action(py::object target, py::object source, py::object env) {
    RegistryCall call = RegistryCall::read(env, kRegisterReports);
    py::object pm = call["pm"];

    py::list paths;
    for (py::handle report : source)
        paths.append(py::str(report));
    py::object first = paths[0];
    if (!vk::truthy(pm))
        stop_registry(kRegisterNoManager, first);

    write_registry_answer(target[py::int_(0)], [&]() {
        py::dict own;
        call.add_keywords(own);
        return call_with_keywords(pm.attr("register_reports"),
                                  py::make_tuple(paths, call["manifest"]), own, call.kwargs());
    });
}

// Reports given as path texts are registered now; the converted answer is
// the result.
py::object register_paths_now(py::object reports, py::object pm, py::object manifest,
                              py::object stage, py::object overwrite, py::object report_type,
                              const py::kwargs &kwargs) {
    py::object first = vk::is_text(reports) ? reports : py::object(reports[py::int_(0)]);
    if (!vk::truthy(pm))
        stop_registry(kRegisterNoManager, first);
    RegistryCall call(kRegisterReports, {pm, stage, overwrite, manifest, report_type}, kwargs);
    py::object result;
    vk::stop_on_velk_error([&]() {
        py::dict own;
        call.add_keywords(own);
        py::object answer = call_with_keywords(pm.attr("register_reports"),
                                               py::make_tuple(reports, manifest), own,
                                               call.kwargs());
        result = vk::module_attr("util").attr("local_to_unicode")(answer);
    });
    return result;
}

py::object vk_register_reports(py::object env, py::object reports, py::object pm,
                               py::object manifest, py::object stage, py::object overwrite,
                               py::object report_type, const py::kwargs &kwargs) {
    py::object is_text_string = vk::module_attr("is_text_string");
    // A single path text stands for a list of one and reaches the package
    // manager as it is; an empty one names no report.
    bool lone_text = vk::truthy(is_text_string(reports));
    bool any_path = lone_text && py::len(reports) > 0;
    bool any_node = false;
    if (!lone_text) {
        py::list items;
        if (vk::is_list(reports))
            items = vk::snapshot(reports);
        else
            items.append(reports);
        for (py::handle item : items) {
            if (vk::truthy(is_text_string(item)))
                any_path = true;
            else
                any_node = true;
        }
    }
    if (any_path && any_node)
        vk::raise_stop_error(kMixedReports);
    if (!any_path && !any_node)
        stop_registry(kRegisterNoReports, package_label(manifest));

    if (any_path)
        return register_paths_now(reports, pm, manifest, stage, overwrite, report_type, kwargs);

    py::list nodes = registry_nodes(env, reports);
    RegistryCall call(kRegisterReports, {pm, stage, overwrite, manifest, report_type}, kwargs);
    return call_with_keywords(vk::module_attr("register_reports"), py::make_tuple(env, nodes),
                              call.arguments(), call.kwargs());
}

// ---- unregistration -------------------------------------------------------

py::str calculate_unregistered_name(py::object reports, py::object manifest, py::object stage,
                                    py::object report_type) {
    return result_name(reports, manifest, stage, report_type, "_unregister");
}

py::object declare_report_unregistration(py::object env, py::object reports, py::object pm,
                                         py::object stage, py::object manifest,
                                         py::object report_type, const py::kwargs &kwargs) {
    if (py::len(reports) == 0)
        stop_registry(kUnregisterNoReports, package_label(manifest));
    if (!is_mapping(manifest))
        stop_registry(kUnregisterNoManifest, reports[py::int_(0)]);
    RegistryCall call(kUnregisterReports, {pm, stage, manifest, report_type}, kwargs);
    RegistryRow row;
    row.display = version_display(kUnregisterDisplay, manifest, stage);
    row.target = vk::literal_path_from(
        reports[py::int_(0)],
        vk::module_attr("calculate_report_unregistered_result_stored_filename")(
            reports, manifest, stage, report_type));
    return declare_registry_target(env, call, row);
}

void unregister_reports_action(py::object target, py::object /*source*/, py::object env) {
    RegistryCall call = RegistryCall::read(env, kUnregisterReports);
    py::object pm = call["pm"];

    py::object result_file = target[py::int_(0)];
    // No source names the reports: the result file's name begins with the
    // first report's path, followed by a dot and the digest.
    py::object first_report = py::str(result_file).attr("rpartition")(".")[py::int_(0)];
    if (!vk::truthy(pm))
        stop_registry(kUnregisterNoManager, first_report);

    write_registry_answer(result_file, [&]() {
        py::dict own;
        call.add_keywords(own);
        return call_with_keywords(pm.attr("unregister_reports"),
                                  py::make_tuple(call["manifest"]), own, call.kwargs());
    });
}

py::object vk_unregister_reports(py::object env, py::object reports, py::object manifest,
                                 py::object stage, py::object report_type, py::object pm,
                                 const py::kwargs &kwargs) {
    py::list nodes = registry_nodes(env, reports);
    RegistryCall call(kUnregisterReports, {pm, stage, manifest, report_type}, kwargs);
    return call_with_keywords(vk::module_attr("unregister_reports"), py::make_tuple(env, nodes),
                              call.arguments(), call.kwargs());
}

} // namespace

void register_report_registry(py::module_ &m) {
    m.def("calculate_report_registered_result_stored_filename", &calculate_registered_name,
          py::arg("reports"), py::arg("manifest"), py::arg("stage"), py::arg("report_type"),
          "The result file of a report registration: '<first report>.<digest>_register', the "
          "digest covering manifest, stage and report type.");
    m.def("register_reports", &declare_report_registration, py::arg("env"), py::arg("reports"),
          py::arg("pm") = py::none(), py::arg("manifest") = py::none(),
          py::arg("stage") = "develop", py::arg("overwrite") = false,
          py::arg("report_type") = "unit",
          "Declares the registration target of report nodes and returns the list holding it.");
    m.def("_register_reports", &register_reports_action, py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Build action: registers the source reports with the package manager and writes its "
          "answer as JSON into the first target.");
    m.def("VkRegisterReports", &vk_register_reports, py::arg("env"), py::arg("reports"),
          py::arg("pm") = py::none(), py::arg("manifest") = py::none(),
          py::arg("stage") = "develop", py::arg("overwrite") = false,
          py::arg("report_type") = "unit",
          "Registers reports: nodes through a declared result target (returned), path texts at "
          "once (the package manager's answer is returned).");
    m.def("calculate_report_unregistered_result_stored_filename", &calculate_unregistered_name,
          py::arg("reports"), py::arg("manifest"), py::arg("stage"), py::arg("report_type"),
          "The result file of a report unregistration: '<first report>.<digest>_unregister'.");
    m.def("unregister_reports", &declare_report_unregistration, py::arg("env"), py::arg("reports"),
          py::arg("pm") = py::none(), py::arg("stage") = "develop",
          py::arg("manifest") = py::none(), py::arg("report_type") = "all",
          "Declares the report unregistration target named after the first report and returns "
          "the list holding it.");
    m.def("_unregister_reports", &unregister_reports_action, py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Build action: withdraws the reports of the manifest, stage and report type and writes "
          "the package manager's answer as JSON into the first target.");
    m.def("VkUnregisterReports", &vk_unregister_reports, py::arg("env"), py::arg("reports"),
          py::arg("manifest"), py::arg("stage") = "develop", py::arg("report_type") = "all",
          py::arg("pm") = py::none(),
          "Declares the target that withdraws the reports of a manifest, stage and report type "
          "('all' by default); the reports only name the result file.");
}

} // namespace toolbelt
