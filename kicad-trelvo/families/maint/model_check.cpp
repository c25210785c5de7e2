// 3D model diagnostics of a saved board or of one library footprint.
#include "kicad-trelvo/families/maint/handlers.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/library_views/model_check.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::maint_family {

using nlohmann::json;

namespace {

json model_check_failure(const kcore::CoreError& error) {
  const std::string& code = error.code;
  const char* hint = code == "board_not_found"       ? "Pass the saved .kicad_pcb's absolute path."
                     : code == "library_not_found"   ? "Pass the library's nickname in the footprint library table."
                     : code == "footprint_not_found" ? "Pass footprintName as the .kicad_mod's stem."
                                                     : "The file must be a KiCad board or footprint.";
  return error_reply(code, error.message, hint);
}

constexpr const char* kModelCheckHint =
    "Read-only file diagnostics: resolution, existence, format and geometry per model reference. renderVerified is "
    "always false here; the viewer frame from nextCheck is the render proof. Warnings carry a code and a hint; "
    "ok:true means every reference resolved to a real STEP/VRML with geometry.";

// Where a model path's ${VAR} came from: KiCad's own folders of the detected
// version and kicad_common.json's variables, never this process's
// environment (which KiCad started from a desktop may not share).
constexpr const char* kModelExpansion = "kicad-settings";

// One short binding per model record.
json model_bindings(const json& models) {
  json out = json::array();
  if (!models.is_array()) return out;
  for (const json& m : models) {
    const bool exists = m.value("exists", false) == true;
    bool geometry = exists;
    if (const json* warnings = kcore::arg_ptr(m, "warnings"); warnings && warnings->is_array())
      for (const json& w : *warnings) {
        const std::string code = w.is_object() ? w.value("code", "") : "";
        geometry = geometry && code != "empty_geometry" && code != "unreadable";
      }
    out.push_back({{"path", m.contains("resolved") && m["resolved"].is_string() ? m["resolved"]
                                                                                 : m.value("reference", json(nullptr))},
                   {"location", "file"},
                   {"found", exists},
                   {"hasGeometry", geometry}});
  }
  return out;
}

// Every warning of every model, in order.
json model_issues(const json& models) {
  json issues = json::array();
  if (!models.is_array()) return issues;
  for (const json& m : models)
    if (const json* warnings = kcore::arg_ptr(m, "warnings"); warnings && warnings->is_array())
      for (const json& w : *warnings) issues.push_back(w);
  return issues;
}

// The next steps the reports leave to the verb.
json board_report(json report) {
  json parts = json::array();
  if (const json* entries = kcore::arg_ptr(report, "modelBindings"); entries && entries->is_array())
    for (const json& entry : *entries) {
      const json models = entry.value("models", json::array());
      json issues = model_issues(models);
      if ((!models.is_array() || models.empty()) && entry.value("noModelExpected", false) != true)
        issues.push_back("no_model_reference");
      parts.push_back({{"name", entry.value("reference", json(nullptr))},
                       {"footprint", entry.value("footprint", json(nullptr))},
                       {"noModelExpected", entry.value("noModelExpected", json(nullptr))},
                       {"models", model_bindings(models)},
                       {"issues", std::move(issues)}});
    }
  report["success"] = true;
  report["checked"] = parts.size();
  report["parts"] = std::move(parts);
  if (report["_viewerHint"].is_string())
    report["_viewerHint"] = report["_viewerHint"].get<std::string>() +
                            " kicad_3d_viewer_settings shows and sets these toggles (KiCad must be closed while it writes).";
  report["nextCheck"] = "kicad_show_3d_board and read the frame: bodies on every populated footprint are the proof.";
  report["modelPathExpansion"] = kModelExpansion;
  report["_hint"] = kModelCheckHint;
  return report;
}

json footprint_report(json report) {
  const json models = report.value("models", json::array());
  json issues = model_issues(models);
  if (!models.is_array() || models.empty()) issues.push_back("no_model_reference");
  report["success"] = true;
  report["checked"] = 1;
  report["parts"] = json::array(
      {{{"name", report.value("footprint", json(nullptr))}, {"models", model_bindings(models)}, {"issues", issues}}});
  for (json& w : report["warnings"])
    if (w.is_object() && w.value("code", "") == "no_model_reference")
      w["hint"] = w.value("hint", "") + " Attach one (kicad_install_footprint with model, or edit the footprint).";
  const std::string id = report.value("footprint", "");
  const std::size_t colon = id.find(':');
  const std::string lib = colon == std::string::npos ? "" : id.substr(0, colon);
  const std::string name = colon == std::string::npos ? id : id.substr(colon + 1);
  report["nextCheck"] = "kicad_show_3d_chip {\"library\":\"" + lib + "\",\"footprintName\":\"" + name +
                        "\"} and read the frame it returns: a body over the pads is the only proof KiCad drew the model.";
  report["modelPathExpansion"] = kModelExpansion;
  report["_hint"] = kModelCheckHint;
  return report;
}

}  // namespace

json model_check(const json& args) {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  const kcore::KicadUserPaths paths = kcore::kicad_user_paths(
      detection.installs.empty() ? std::nullopt : std::optional<kcore::KicadInstall>(detection.installs.front()));
  const std::optional<std::string> board = first_string_arg(args, {"boardPath", "filePath"});
  if (board && kcore::ascii_lower(*board).ends_with(".kicad_pcb")) {
    std::uint64_t limit = u64_arg_or(args, "limit", 50);
    if (limit == 0) limit = 50;
    kcore::Result<json> report = kcore::check_board_models(paths, *board, limit);
    return report ? board_report(std::move(*report)) : model_check_failure(report.error());
  }
  const std::optional<std::string> library = first_string_arg(args, {"library", "libraryName"});
  const std::optional<std::string> footprint = first_string_arg(args, {"footprintName", "footprint"});
  if (!library || !footprint)
    return error_reply("missing_arg", "Pass library + footprintName, or boardPath (.kicad_pcb)",
                       "Board mode checks every footprint of a saved board; library mode one library footprint.");
  kcore::Result<json> report =
      kcore::check_library_footprint_models(paths, *library, *footprint, string_arg(args, "projectDir"));
  return report ? footprint_report(std::move(*report)) : model_check_failure(report.error());
}

}  // namespace trelvo::maint_family
