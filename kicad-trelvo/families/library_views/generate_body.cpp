// A part's 3D body made by the checks engine from its package drawing,
// written as a STEP file and, given a footprint, attached to it.
#include "kicad-trelvo/families/library_views/handlers.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/base/util.h"
#include "kicad-core/library_views/library_views.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"
#include "zelk-eda-checks/engine.h"

namespace trelvo::library_views_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFamilyHint =
    "family is one of the families listed; dimensionsMm takes the package drawing's JEDEC letters (A height, D "
    "length, E lead span, E1 body width, b lead width, e pitch, L lead length) and pins.";

std::string without_trailing_slashes(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

}  // namespace

json generate_body(const json& args) {
  json reply = edachecks::engine::run("generate_body", {{"args", strip_common_args(args)}});
  if (!reply.is_object() || reply.value("success", json(false)) != json(true)) {
    if (!reply.is_object()) reply = json{{"success", false}};
    reply["_hint"] = kFamilyHint;
    return reply;
  }
  std::string text;
  if (const auto it = reply.find("text"); it != reply.end()) {
    if (it->is_string()) text = it->get<std::string>();
    reply.erase(it);
  }

  const std::optional<std::string> library = string_arg(args, "libraryPath");
  const std::optional<std::string> footprint = string_arg(args, "footprintName");
  std::string name = "body";
  if (std::optional<std::string> n = string_arg(args, "name")) name = *n;
  else if (footprint) name = *footprint;
  else if (const json* family = kcore::arg_ptr(reply, "family"); family && family->is_string()) name = family->get<std::string>();
  const std::string file_name = kcore::safe_file_name(name) + ".step";

  std::optional<fs::path> target;
  std::string trimmed_library;
  if (library) trimmed_library = without_trailing_slashes(*library);
  if (std::optional<std::string> path = string_arg(args, "outputPath")) {
    target = fs::path(*path);
  } else if (std::optional<std::string> dir = string_arg(args, "outputDir")) {
    target = fs::path(*dir) / file_name;
  } else if (library) {
    const fs::path lib(trimmed_library);
    std::string stem = kcore::file_stem_string(lib);
    if (stem.empty()) stem = "library";
    target = (lib.has_parent_path() ? lib.parent_path() : fs::path(".")) / (stem + ".3dshapes") / file_name;
  }
  if (!target)
    return error_reply("missing_arg", "where to write the body: outputPath, outputDir or libraryPath",
                       "libraryPath (a .pretty folder) puts it in <Lib>.3dshapes beside it; add footprintName to attach "
                       "it.");
  const std::string shown = kcore::to_forward_slashes(*target);
  std::error_code ec;
  const kcore::PathLock hold = kcore::lock_path(*target);  // from the look for an existing file to the write
  if (fs::exists(*target, ec) && !bool_arg(args, "overwrite"))
    return error_reply("file_exists", shown + " already exists", "Pass overwrite:true to replace it, or another name.");
  if (target->has_parent_path()) fs::create_directories(target->parent_path(), ec);
  if (std::optional<std::string> failed = kcore::write_file_atomic(*target, text))
    return error_reply("write_failed", shown + ": " + *failed, "Pass an outputPath the desktop user can write.");
  reply["stepPath"] = shown;
  reply["bytes"] = text.size();

  // The model clause goes in only now that its file exists.
  if (library && footprint) {
    const json* reason = kcore::arg_ptr(args, "reason");
    json attached = run_composite_step(
        "kicad_add_body", {{"libraryPath", kcore::to_forward_slashes(fs::path(trimmed_library))},
                           {"footprintName", *footprint},
                           {"step", shown},
                           {"reason", reason ? *reason : json("attach the generated body")}});
    const bool ok = attached.is_object() && attached.value("success", json(false)) == json(true);
    reply["attached"] = std::move(attached);
    if (!ok) {
      reply["success"] = false;
      reply["errorCode"] = "attach_failed";
      reply["error"] = "the body was written to " + shown + " but kicad_add_body refused it";
    }
  }
  const json* engine_hint = kcore::arg_ptr(reply, "_hint");
  reply["_hint"] = (engine_hint && engine_hint->is_string() ? engine_hint->get<std::string>() : std::string()) +
                   " Look at it with kicad_library_views {libraryPath, parts:[footprint], views:[\"3d\"]} or "
                   "kicad_show_3d_chip.";
  return reply;
}

}  // namespace trelvo::library_views_family
