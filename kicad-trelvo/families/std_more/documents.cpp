// Verbs of the std_more family on documents: the open document and its
// sheets, opening and activating documents, and symbol footprint links.
#include "kicad-trelvo/families/std_more/handlers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/preferences.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/schematic/sch_render.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/windows/document_model.h"
#include "kicad-platform/files.h"
#include "kicad-platform/process.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/families/std_more/std_more.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"

namespace trelvo {
namespace std_more_family {

using nlohmann::json;
namespace fs = std::filesystem;

enum class DocumentMode { OpenDocument, OpenProject, ActivateDocument };

struct DocumentLane {
  std::string_view extension;  // lower case, without the dot
  std::string_view stepVerb;
  std::string_view kind;
  std::string_view objectKind;
};

constexpr DocumentLane kLanes[] = {
    {"kicad_pcb", "kicad_open_board", "pcb", "Board"},
    {"kicad_sch", "kicad_open_schematic", "sch", "Schematic"},
    {"kicad_pro", "kicad_launch", "project", "Project"},
};

std::string_view mode_name(DocumentMode mode) {
  switch (mode) {
    case DocumentMode::OpenDocument: return "open_document";
    case DocumentMode::OpenProject: return "open_project";
    case DocumentMode::ActivateDocument: return "activate_document";
  }
  return "";
}

bool mode_takes(DocumentMode mode, std::string_view extension) {
  switch (mode) {
    case DocumentMode::OpenDocument: return true;
    case DocumentMode::OpenProject: return extension == "kicad_pro";
    case DocumentMode::ActivateDocument: return extension != "kicad_pro";
  }
  return false;
}

std::string_view mode_accepts(DocumentMode mode) {
  switch (mode) {
    case DocumentMode::OpenDocument: return "a .kicad_pcb, .kicad_sch or .kicad_pro";
    case DocumentMode::OpenProject: return "a .kicad_pro";
    case DocumentMode::ActivateDocument: return "a .kicad_pcb or .kicad_sch";
  }
  return "";
}

// Opening and activating run the window verb that does the work as a step,
// always in the background; the step reuses a window that shows the document.
json open_or_activate_document(const json& args, DocumentMode mode) {
  const std::optional<std::string> given = first_string_arg(args, {"filePath", "path", "document", "name"});
  if (!given)
    return error_reply("missing_arg", "filePath (or path) is required",
                       "The absolute path of a .kicad_pcb, .kicad_sch or .kicad_pro.");
  std::string path = *given;
  std::replace(path.begin(), path.end(), '\\', '/');
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*given, ec))
    return error_reply("file_not_found", "not found: " + path, "Use the desktop's absolute path.");
  std::string extension = kcore::ascii_lower(std::filesystem::path(*given).extension().string());
  if (!extension.empty()) extension.erase(0, 1);
  const auto lane = std::find_if(std::begin(kLanes), std::end(kLanes),
                                 [&](const DocumentLane& l) { return l.extension == extension; });
  if (lane == std::end(kLanes) || !mode_takes(mode, extension))
    return error_reply("bad_args",
                       std::string(mode_name(mode)) + " takes " + std::string(mode_accepts(mode)) + ", not ." + extension,
                       "Library files open in the Symbol and Footprint Editors (kicad_open_symbol_editor, "
                       "kicad_open_footprint_editor).");
  const json step_args = lane->stepVerb == "kicad_launch" ? json{{"project", path}}
                                                          : json{{"filePath", path}, {"foreground", false}};
  json reply = run_composite_step(std::string(lane->stepVerb), step_args);
  const auto success = reply.find("success");
  if (success == reply.end() || !success->is_boolean() || !success->get<bool>()) return reply;
  reply["data"] = {{"path", path},
                   {"objectKind", lane->objectKind},
                   {"kind", lane->kind},
                   {"shown", true},
                   {"lane", lane->stepVerb}};
  reply["windowEtiquette"] = "background";
  return reply;
}

// ---- symbol footprint links ----

// The symbol's fields, or the finished reply.
std::variant<json, json> symbol_fields(const json& args) {
  const std::optional<std::string> library = string_arg(args, "libraryPath");
  const std::optional<std::string> symbol = first_string_arg(args, {"symbolName", "name"});
  if (!library || !symbol)
    return std::variant<json, json>(std::in_place_index<1>,
                                    error_reply("missing_arg", "libraryPath and symbolName are required",
                                                "The .kicad_sym and the symbol in it."));
  json info = run_composite_step("kicad_sym_info", {{"libraryPath", *library}, {"name", *symbol}});
  if (!step_succeeded(info)) return std::variant<json, json>(std::in_place_index<1>, std::move(info));
  return std::variant<json, json>(std::in_place_index<0>, info.value("fields", json()));
}

std::string field_text(const json& fields, const char* name) {
  const json* v = kcore::arg_ptr(fields, name);
  return v && v->is_string() ? v->get<std::string>() : "";
}

json set_models(const json& args) {
  const std::optional<std::string> footprint = string_arg(args, "footprint");
  if (!footprint) return error_reply("missing_arg", "footprint is required", "Lib:Name, as KiCad's Footprint field holds it.");
  std::variant<json, json> fields = symbol_fields(args);
  if (fields.index() == 1) return std::get<1>(std::move(fields));
  const std::string previous = field_text(std::get<0>(fields), "Footprint");
  const std::optional<std::string> symbol = first_string_arg(args, {"symbolName", "name"});
  json step_args = {{"libraryPath", find_arg(args, "libraryPath") ? *find_arg(args, "libraryPath") : json()},
                    {"symbolName", symbol ? json(*symbol) : json()},
                    {"footprint", *footprint}};
  if (const json* backup = find_arg(args, "backup")) step_args["backup"] = *backup;
  json written = run_composite_step("kicad_set_params", step_args);
  if (!step_succeeded(written)) return written;
  return {{"success", true},
          {"footprint", *footprint},
          {"previous", previous},
          {"removed", !previous.empty() && previous != *footprint ? 1 : 0},
          {"path", written.value("path", json())},
          {"backup", written.value("backup", json())}};
}

json add_models(const json& args) {
  std::variant<json, json> found = symbol_fields(args);
  if (found.index() == 1) return std::get<1>(std::move(found));
  const json& fields = std::get<0>(found);
  std::vector<std::string> filters;
  {
    const std::string text = field_text(fields, "ki_fp_filters");
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      std::size_t j = i;
      while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      if (j > i) filters.push_back(text.substr(i, j - i));
      i = j;
    }
  }
  std::optional<std::string> link;
  const json* models = kcore::arg_ptr(args, "models");
  std::size_t model_count = 0;
  if (models && models->is_array()) {
    model_count = models->size();
    for (std::size_t i = 0; i < models->size(); ++i) {
      const json& m = (*models)[i];
      std::string name;
      if (m.is_object() && m.value("name", json()).is_string()) name = m["name"].get<std::string>();
      else if (m.is_string()) name = m.get<std::string>();
      name = kcore::trim_ws(name);
      if (name.empty()) return error_reply("bad_args", "a model has no name", "models is [{name, pcblib?}].");
      if (i == 0) {
        std::string nickname;
        if (m.is_object() && m.value("pcblib", json()).is_string())
          nickname = fs::path(without_trailing_separators(forward_slashes(m["pcblib"].get<std::string>()))).stem().string();
        link = nickname.empty() || name.find(':') != std::string::npos ? name : nickname + ":" + name;
      }
      const std::size_t colon = name.rfind(':');
      const std::string word = colon == std::string::npos ? name : name.substr(colon + 1);
      if (std::find(filters.begin(), filters.end(), word) == filters.end()) filters.push_back(word);
    }
  }
  const json* caller_params = kcore::arg_ptr(args, "params");
  json params = caller_params && caller_params->is_object() ? *caller_params : json::object();
  const std::size_t param_count = params.size();
  if (!filters.empty()) {
    std::string joined;
    for (const std::string& f : filters) joined += (joined.empty() ? "" : " ") + f;
    params["ki_fp_filters"] = joined;
  }
  if (std::optional<std::string> description = string_arg(args, "description")) params["Description"] = *description;
  const std::optional<std::string> symbol = first_string_arg(args, {"symbolName", "name"});
  json step_args = {{"libraryPath", args["libraryPath"]}, {"symbolName", *symbol}, {"params", params}};
  if (std::optional<std::string> comment = string_arg(args, "comment")) step_args["comment"] = *comment;
  if (link && field_text(fields, "Footprint").empty()) step_args["footprint"] = *link;
  json written = run_composite_step("kicad_set_params", step_args);
  if (!step_succeeded(written)) return written;
  return {{"success", true},
          {"data", {{"libref", *symbol}, {"models", model_count}, {"params", param_count}}},
          {"filters", filters},
          {"fields", written.value("fields", json())},
          {"path", written.value("path", json())},
          {"backup", written.value("backup", json())}};
}

// ---- the open document and its sheets ----

// The open-document model's answer as a reply: the record with success, or
// the "no_document" refusal.
json open_document_reply(const std::optional<std::string>& kind) {
  kcore::Result<json> doc = kcore::windows::open_document_model(kind, kcore::windows::live_document_model_inputs());
  if (!doc)
    return core_error_reply(doc.error(), doc.error().code == "no_document"
                                             ? "kicad_open_document opens one, or pass filePath; kicad_state lists "
                                               "KiCad's windows."
                                             : "");
  json reply = std::move(*doc);
  reply["success"] = true;
  return reply;
}

json document_info(const json&) { return open_document_reply(std::nullopt); }

// The standard's ordinal of KiCad's electrical pin type.
int electrical_ordinal(const std::string& type) {
  static const std::map<std::string, int> kOrdinals = {
      {"input", 0},       {"bidirectional", 1}, {"output", 2},    {"open_collector", 3},
      {"tri_state", 5},   {"open_emitter", 6},  {"power_in", 7},  {"power_out", 7},
  };
  auto it = kOrdinals.find(type);
  return it == kOrdinals.end() ? 4 : it->second;
}

json sheet_point_mil(const json& x, const json& y, double height) {
  if (!x.is_number() || !y.is_number()) return nullptr;
  return point_to_standard_mil(json::array({x, y}), height);
}

json read_sheet_parts(const json& args, bool with_pins) {
  std::optional<std::string> path = first_string_arg(args, {"filePath", "sheet", "path"});
  json sub_sheet = nullptr;
  const bool from_editor = !path;
  if (!path) {
    json open = open_document_reply(std::string("schematic"));
    if (!step_succeeded(open)) return open;
    if (!open.value("path", json()).is_string())
      return error_reply("no_path", "the open Schematic Editor's sheet has no file yet", "Save it in KiCad, or pass filePath.");
    path = open["path"].get<std::string>();
    sub_sheet = open.value("subSheet", json());
  }
  const bool pins = with_pins && bool_arg_or(args, "pins", true);
  const bool names_only = bool_arg_or(args, "paramNamesOnly", false);
  const bool params = bool_arg_or(args, "params", !with_pins) || names_only;
  json sheet = run_composite_step("kicad_read_sheet_file", {{"path", *path}, {"pins", pins}, {"params", params}});
  if (!step_succeeded(sheet)) return sheet;
  const double height = paper_size(fs::path(*path));
  const std::uint64_t limit = whole_limit_arg(args, "limit").value_or(500);
  const std::optional<std::string> designator = string_arg(args, "designator");
  const std::string wanted = designator ? kcore::ascii_lower(*designator) : "";
  json records = json::array();
  std::size_t count = 0;
  const json rows = sheet.value("components", json::array());
  for (const json& row : rows.is_array() ? rows : json::array()) {
    if (designator && kcore::ascii_lower(row.value("designator", std::string())) != wanted) continue;
    ++count;
    if (records.size() >= limit) continue;
    json rec = json::object();
    for (const char* key : {"designator", "partId", "libReference", "sourceLibrary", "comment", "description",
                            "footprint", "dnp", "orientation", "mirror", "uniqueId"})
      rec[key] = row.value(key, json());
    const json in_bom = row.value("inBom", json());
    rec["kind"] = in_bom.is_boolean() && !in_bom.get<bool>() ? 5 : 0;
    const json at = sheet_point_mil(row.value("xMm", json()), row.value("yMm", json()), height);
    rec["xMil"] = at.is_array() ? at[0] : json();
    rec["yMil"] = at.is_array() ? at[1] : json();
    if (params) {
      json list = json::array();
      const json given = row.value("params", json());
      if (given.is_object())
        for (const auto& [name, value] : given.items())
          list.push_back(names_only ? json(name) : json{{"name", name}, {"value", value}});
      rec["params"] = std::move(list);
    }
    if (pins) {
      json pin_records = json::array();
      for (const json& pin : row.value("pins", json::array())) {
        const std::string type = pin.value("type", std::string());
        const json pos = pin.value("at", json());
        const json p = pos.is_array() && pos.size() == 2 ? sheet_point_mil(pos[0], pos[1], height) : json();
        static const std::map<std::string, int> kDirections = {{"right", 0}, {"up", 90}, {"left", 180}, {"down", 270}};
        const auto dir = kDirections.find(pin.value("direction", std::string()));
        const json length = pin.value("length", json());
        pin_records.push_back({{"number", pin.value("number", json())},
                               {"name", pin.value("name", json())},
                               {"hidden", pin.value("hidden", json())},
                               {"electricalType", type},
                               {"electrical", electrical_ordinal(type)},
                               {"xMil", p.is_array() ? p[0] : json()},
                               {"yMil", p.is_array() ? p[1] : json()},
                               {"orientation", dir == kDirections.end() ? 0 : dir->second},
                               {"lengthMil", length.is_number()
                                                 ? json(std::round(length.get<double>() / 0.0254 * 100) / 100)
                                                 : json()}});
      }
      rec["pins"] = std::move(pin_records);
    }
    records.push_back(std::move(rec));
  }
  if (designator && count == 0)
    return error_reply("part_not_found", *designator + " is not on this sheet", "Other sheets: kicad_sch_hierarchy names them.");
  json data = {{"document", *path}, {"count", count}, {"components", records}};
  if (!with_pins) {
    json designators = json::array();
    for (const json& r : records) designators.push_back(r["designator"]);
    data["designators"] = std::move(designators);
  }
  json reply = {{"success", true}, {"data", std::move(data)}, {"truncated", limit < count}};
  if (from_editor && !sub_sheet.is_null()) {
    reply["subSheet"] = sub_sheet;
    reply["_note"] =
        "The Schematic Editor is showing this sub-sheet, but the path is its project's root sheet: pass filePath for "
        "the sub-sheet's own parts (kicad_sch_hierarchy names the files).";
  }
  return reply;
}

json read_schematic_verb(const json& args) { return read_sheet_parts(args, false); }
json schematic_data_verb(const json& args) { return read_sheet_parts(args, true); }

json open_document_verb(const json& a) { return open_or_activate_document(a, DocumentMode::OpenDocument); }
json open_project_verb(const json& a) { return open_or_activate_document(a, DocumentMode::OpenProject); }
json activate_document_verb(const json& a) { return open_or_activate_document(a, DocumentMode::ActivateDocument); }

}  // namespace std_more_family
}  // namespace trelvo
