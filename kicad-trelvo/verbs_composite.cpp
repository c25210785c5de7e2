// Verbs of the composite family: the placed symbols of one saved sheet, the
// rows other verbs build on.
#include "kicad-trelvo/road/families.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/schematic/wiring.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace composite_family {

using nlohmann::json;
namespace fs = std::filesystem;

// A (flag yes|no) child; `fallback` when absent. A bare (flag) is yes.
bool sheet_flag(const kcore::SexprNode& node, std::string_view name, bool fallback) {
  const kcore::SexprNode* child = kcore::sexpr_find_child(node, name);
  if (!child) return fallback;
  const std::optional<std::string> value = kcore::sexpr_arg(*child, 0);
  return !value || *value != "no";
}

json sheet_symbol_row(const kcore::SexprNode& root, const kcore::SexprNode& symbol, bool with_pins, bool with_params) {
  const std::string lib_id = kcore::sexpr_child_value(symbol, "lib_id").value_or("");
  const auto [library, item] = kcore::split_lib_id(lib_id);
  const kcore::SymbolPlacement at = kcore::symbol_placement(symbol);
  auto field = [&](std::string_view name) {
    const std::optional<std::string> v = kcore::property_value(symbol, name);
    return v ? json(*v) : json();
  };
  const std::optional<std::string> uuid = kcore::node_uuid(symbol);
  json row = {{"designator", field("Reference")},
              {"partId", lib_id},
              {"libReference", item},
              {"sourceLibrary", library},
              {"comment", field("Value")},
              {"description", field("Description")},
              {"footprint", field("Footprint")},
              {"inBom", sheet_flag(symbol, "in_bom", true)},
              {"dnp", sheet_flag(symbol, "dnp", false)},
              {"unit", kcore::symbol_unit(symbol)},
              {"xMm", at.x},
              {"yMm", at.y},
              {"orientation", at.angle},
              {"mirror", at.mirror ? json(std::string(1, *at.mirror)) : json()},
              {"uniqueId", uuid ? json(*uuid) : json()}};
  if (with_params) {
    json params = json::object();
    for (const kcore::SexprNode& child : kcore::sexpr_children(symbol))
      if (kcore::sexpr_head_is(child, "property"))
        if (auto name = kcore::sexpr_arg(child, 0)) params[*name] = kcore::sexpr_arg(child, 1).value_or("");
    row["params"] = std::move(params);
  }
  if (with_pins) {
    json pins = json::array();
    if (kcore::Result<std::vector<kcore::SymbolPin>> listed = kcore::symbol_pins(root, symbol))
      for (const kcore::SymbolPin& p : *listed)
        pins.push_back({{"number", p.number},
                        {"name", p.name},
                        {"type", p.electricalType},
                        {"direction", kcore::direction_text(p.dirX, p.dirY)},
                        {"at", json::array({p.x, p.y})},
                        {"length", p.length},
                        {"hidden", p.hidden}});
    row["pins"] = std::move(pins);
  }
  return row;
}

json read_sheet_file(const json& args) {
  const std::optional<std::string> path = first_string_arg(args, {"path", "filePath"});
  if (!path) return error_reply("missing_arg", "path is required", "The .kicad_sch to read.");
  kcore::Result<kcore::SchematicSheet> sheet = kcore::read_schematic(fs::path(*path));
  if (!sheet) return core_error_reply(sheet.error(), "Pass the absolute path of a saved .kicad_sch.");
  const bool with_pins = bool_arg(args, "pins");
  const bool with_params = bool_arg(args, "params");
  const kcore::SexprNode& root = sheet->doc.root;
  json components = json::array();
  for (const kcore::SexprNode& child : kcore::sexpr_children(root))
    if (kcore::is_placed_symbol(child)) components.push_back(sheet_symbol_row(root, child, with_pins, with_params));
  return {{"success", true}, {"path", *path}, {"count", components.size()}, {"components", std::move(components)}};
}

}  // namespace composite_family

std::optional<nlohmann::json> dispatch_composite(std::string_view verb, const nlohmann::json& args_in) {
  const nlohmann::json args = args_in.is_object() ? args_in : nlohmann::json::object();
  try {
    if (verb == "kicad_read_sheet_file") return composite_family::read_sheet_file(args);
  } catch (const std::exception& e) {
    return error_reply("internal_error", std::string(verb) + " failed unexpectedly: " + e.what(),
                       "Report this with the reply; the server itself keeps running.");
  }
  return std::nullopt;  // the family's other verbs are not served yet
}

}  // namespace trelvo
