// One part of the maker's libraries written out as standalone single-entry
// files the caller can pull: the reverse of the installs.
#include "kicad-trelvo/families/install/handlers.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-core/library_views/part_export.h"
#include "kicad-platform/folders.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/install/install_sources.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace install_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExportHint =
    "Each file is a standalone single-entry library: the .kicad_sym holds ONLY this symbol (open with "
    "kicad_show_symbol after installing, or any KiCad), the .pretty holds ONLY this footprint, the model file is the "
    "bare 3D body. The reverse of install: proves per-asset round-trip. Pull them with zq pull_file.";

std::string export_text_arg(const json& args, std::string_view key) {
  const json* v = find_arg(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The assets asked for, each once, in the order given; words outside the
// three are reported, not silently dropped.
std::vector<std::string> export_assets(const json& args, std::vector<std::string>& unknown) {
  const json* what = find_arg(args, "what");
  std::vector<std::string> words;
  if (what && what->is_string()) words.push_back(what->get<std::string>());
  else if (what && what->is_array() && !what->empty())
    for (const json& w : *what)
      if (w.is_string()) words.push_back(w.get<std::string>());
  if (!what || (!what->is_string() && !(what->is_array() && !what->empty()))) words = {"symbol", "footprint", "model"};
  std::vector<std::string> out;
  for (const std::string& w : words) {
    if (w != "symbol" && w != "footprint" && w != "model") {
      unknown.push_back(w);
      continue;
    }
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  }
  return out;
}

}  // namespace

// The part's name as the caller gave it: partName, or symbolName when there
// is no partName key at all; trimmed. Empty when it is no text.
std::string part_name_arg(const json& args) {
  const json* v = nullptr;
  v = find_arg(args, "partName");
  if (v == nullptr) v = find_arg(args, "symbolName");
  return v && v->is_string() ? kcore::trim_ws(v->get<std::string>()) : std::string();
}

// A part or footprint name that becomes a file name: one name, no path.
std::optional<json> part_file_name_refusal(std::string_view key, const std::string& name) {
  const std::optional<std::string> why = kcore::install_name_problem(name);
  if (!why) return std::nullopt;
  return error_reply("bad_part_name", std::string(key) + " '" + name + "' cannot name a file: " + *why,
                     "Pass the part's name as the Zelk library lists it (kicad_list_symbols), not a path.");
}

json export_part(const json& args) {
  const std::string part = part_name_arg(args);
  if (part.empty())
    return error_reply("part_name_required", "partName required",
                       "The symbol's name in the Zelk library: kicad_install_symbol first.");
  std::string footprint = kcore::trim_ws(export_text_arg(args, "footprintName"));
  if (footprint.empty()) footprint = part;
  if (std::optional<json> refused = part_file_name_refusal("partName", part)) return *refused;
  if (std::optional<json> refused = part_file_name_refusal("footprintName", footprint)) return *refused;
  std::vector<std::string> unknown;
  const std::vector<std::string> what = export_assets(args, unknown);

  json refusal;
  const std::optional<OutputHome> home = output_home("zelk-part-exports", refusal);
  if (!home) return refusal;
  kcore::PartExportRequest request{part, footprint, what, fs::path(kcore::trim_ws(export_text_arg(args, "outputDir")))};
  if (request.outputDir.empty()) {
    request.outputDir = home->defaultRoot / part;
    request.residueRoot = home->defaultRoot;
  }
  const fs::path& out_dir = request.outputDir;
  kcore::Result<kcore::PartExport> done = kcore::export_part(home->paths, request);
  if (!done)
    return error_reply(done.error().code, done.error().message, "Pass an outputDir the desktop user can write.");

  json exports = json::object();
  if (done->symbol)
    exports["symbol"] = {{"path", done->symbol->path},
                         {"symbolsInLibrary", done->symbol->symbolsInLibrary},
                         {"single", done->symbol->single},
                         {"flattened", done->symbol->flattened}};
  if (done->footprint)
    exports["footprint"] = {{"path", done->footprint->path},
                            {"library", done->footprint->library},
                            {"footprintsInLibrary", done->footprint->footprintsInLibrary},
                            {"single", done->footprint->single}};
  if (done->model)
    exports["model"] = {{"path", done->model->path}, {"bytes", done->model->bytes}, {"source", done->model->source}};
  std::vector<std::string> errors = done->errors;
  for (const std::string& w : unknown)
    errors.push_back("unknown asset '" + w + "': what takes symbol, footprint and model");
  const bool ok = exports.size() == what.size() && errors.empty();
  std::string listed;
  for (auto it = exports.begin(); it != exports.end(); ++it) listed += (listed.empty() ? "" : ", ") + it.key();
  std::string output = "one-off exports for " + part + ": " + listed;
  if (!errors.empty()) output += " | " + std::to_string(errors.size()) + " error(s)";
  json reply = {{"success", ok},
                {"partName", part},
                {"outputDir", kcore::to_forward_slashes(out_dir)},
                {"exports", exports},
                {"errors", errors},
                {"output", output},
                {"mutated", !exports.empty()},
                {"_hint", std::string(kExportHint)}};
  if (!ok) {
    reply["errorCode"] = "part_export_incomplete";
    reply["error"] = errors.empty() ? std::string("not every asset asked for was exported") : errors.front();
  }
  return reply;
}

}  // namespace install_family
}  // namespace trelvo
