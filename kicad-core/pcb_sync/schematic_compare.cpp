// What differs between a board and its schematic's netlist, footprint by
// reference, as KiCad's Update PCB from Schematic would see it.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/pcb_sync/board_sync.h"
#include "kicad-core/schematic/netlist.h"

namespace kcore {

using json = nlohmann::json;

namespace {

std::string pad_key(std::string_view reference, std::string_view pin) {
  std::string key(reference);
  key += '\0';
  key += pin;
  return key;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::optional<std::string> expected_symbol_path(const NetlistComponent& component) {
  if (component.tstamps.empty()) return std::nullopt;
  // A symbol of several units lists each placed unit's uuid; KiCad links the
  // footprint to the first.
  const std::string uuid = component.tstamps.substr(0, component.tstamps.find(' '));
  std::string sheet = component.sheetpath.empty() ? "/" : component.sheetpath;
  if (!sheet.ends_with('/')) sheet += '/';
  return sheet + uuid;
}

bool links_to_symbol(const NetlistComponent& component, const std::optional<std::string>& path) {
  const std::optional<std::string> expected = expected_symbol_path(component);
  if (!expected || path == expected) return true;
  if (!path) return false;
  const std::string sheet = expected->substr(0, expected->rfind('/') + 1);
  if (!path->starts_with(sheet)) return false;
  const std::string_view uuid = std::string_view(*path).substr(sheet.size());
  for (std::string_view rest = component.tstamps; !rest.empty();) {
    const std::size_t space = rest.find(' ');
    if (rest.substr(0, space) == uuid) return !uuid.empty();
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

bool kept_off_board(const NetlistComponent& component) {
  return std::any_of(component.properties.begin(), component.properties.end(),
                     [](const auto& p) { return p.first == "exclude_from_board"; });
}

ExpectedPadNets::ExpectedPadNets(const std::vector<NetlistNet>& nets) {
  for (const NetlistNet& net : nets)
    for (const NetlistNode& node : net.nodes) nets_[pad_key(node.ref, node.pin)] = net.name;
}

std::optional<std::string_view> ExpectedPadNets::find(std::string_view reference, std::string_view pin) const {
  const auto it = nets_.find(pad_key(reference, pin));
  if (it == nets_.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool is_board_only_footprint(const PcbFootprint& footprint) {
  return std::find(footprint.attributes.begin(), footprint.attributes.end(), "board_only") !=
         footprint.attributes.end();
}

std::string decode_net_escapes(std::string_view name) {
  std::string out(name);
  if (out.find('{') == std::string::npos) return out;
  static constexpr std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"{slash}", "/"},      {"{backslash}", "\\"}, {"{lt}", "<"},     {"{gt}", ">"},
      {"{colon}", ":"},      {"{dblquote}", "\""},  {"{space}", " "},  {"{tab}", "\t"},
      {"{return}", "\n"},    {"{brace}", "{"}};
  for (const auto& [from, to] : kEscapes) replace_all(out, from, to);
  return out;
}

std::vector<SymbolFieldChange> symbol_field_changes(const NetlistComponent& component, const PcbFootprint& footprint) {
  std::vector<SymbolFieldChange> out;
  for (const auto& [name, text] : component.fields) {
    if (name == "Reference" || name == "Value" || name == "Footprint" || name == "Component Class") continue;
    std::optional<std::string> held;
    if (const auto it = footprint.properties.find(name); it != footprint.properties.end()) held = it->second;
    const bool not_a_field = name == "Sheetfile" || name == "Sheetname" || name.starts_with("ki_");
    if (not_a_field) held.reset();
    if (!held && (name == "Datasheet" || name == "Description")) held = "";
    if (held == text) continue;
    out.push_back({name, held, text});
  }
  return out;
}

json symbol_field_changes_json(const std::vector<SymbolFieldChange>& changes) {
  json out = json::array();
  for (const SymbolFieldChange& c : changes)
    out.push_back({{"name", c.name}, {"from", c.from ? json(*c.from) : json(nullptr)}, {"to", c.to}});
  return out;
}

json compare_schematic_to_board(const Pcb& pcb, const KicadNetlist& netlist) {
  // A KiCad 5 board's (module ...) lists are among its footprints.
  std::vector<const PcbFootprint*> board;
  for (const PcbFootprint& fp : pcb.footprints) board.push_back(&fp);
  std::unordered_map<std::string_view, const PcbFootprint*> by_ref;
  for (const PcbFootprint* fp : board) by_ref[fp->reference] = fp;  // the later one wins
  std::unordered_set<std::string_view> on_sheet;
  json off_board = json::array();
  for (const NetlistComponent& c : netlist.components) {
    if (kept_off_board(c)) off_board.push_back(c.ref);
    else on_sheet.insert(c.ref);
  }
  // One symbol, two footprints: KiCad's parity check flags it, and no update
  // could tell which footprint the symbol means.
  json duplicates = json::array();
  std::unordered_map<std::string_view, int> seen_refs;
  for (const PcbFootprint* fp : board)
    if (++seen_refs[fp->reference] == 2 && on_sheet.count(fp->reference)) duplicates.push_back(fp->reference);

  json missing = json::array(), extra = json::array(), board_only = json::array(), values = json::array(),
       footprints = json::array(), pad_nets = json::array(), relinks = json::array(),
       without_footprint = json::array(), fields = json::array();
  for (const NetlistComponent& c : netlist.components) {
    if (kept_off_board(c)) continue;
    const auto it = by_ref.find(c.ref);
    if (it == by_ref.end()) {
      if (c.footprint.empty()) without_footprint.push_back(c.ref);
      else missing.push_back({{"ref", c.ref}, {"value", c.value}, {"footprint", c.footprint}});
      continue;
    }
    const PcbFootprint& fp = *it->second;
    if (fp.value != c.value) values.push_back({{"ref", c.ref}, {"from", fp.value}, {"to", c.value}});
    if (const std::vector<SymbolFieldChange> changed = symbol_field_changes(c, fp); !changed.empty())
      fields.push_back({{"ref", c.ref}, {"fields", symbol_field_changes_json(changed)}});
    if (!c.footprint.empty() && c.footprint != fp.lib_id)
      footprints.push_back({{"ref", c.ref}, {"from", fp.lib_id}, {"to", c.footprint}});
    if (std::optional<std::string> path = expected_symbol_path(c); path && !links_to_symbol(c, fp.path))
      relinks.push_back({{"ref", c.ref}, {"from", fp.path ? json(*fp.path) : json(nullptr)}, {"to", *path}});
  }
  for (const PcbFootprint* each : board) {
    const PcbFootprint& fp = *each;
    if (on_sheet.count(fp.reference)) continue;
    if (is_board_only_footprint(fp)) board_only.push_back(fp.reference);
    else extra.push_back({{"ref", fp.reference}, {"value", fp.value}, {"footprint", fp.lib_id}});
  }
  const ExpectedPadNets expected_nets(netlist.nets);
  for (const PcbFootprint* each : board) {
    const PcbFootprint& fp = *each;
    if (!on_sheet.count(fp.reference)) continue;
    std::unordered_set<std::string_view> seen;
    for (const PcbPad& pad : fp.pads) {
      if (pad.number.empty() || !seen.insert(pad.number).second) continue;
      const std::string& current = pad.net_name;
      const std::string expected(expected_nets.find(fp.reference, pad.number).value_or(""));
      if (decode_net_escapes(current) == expected) continue;
      // KiCad names a lone pin's net "unconnected-(...)"; its absence is no change.
      if (current.empty() && expected.starts_with("unconnected-")) continue;
      if (expected.empty() && current.starts_with("unconnected-")) continue;
      pad_nets.push_back({{"pad", fp.reference + "." + pad.number}, {"from", current}, {"to", expected}});
    }
  }
  const std::size_t changes = missing.size() + extra.size() + values.size() + footprints.size() + fields.size() +
                              pad_nets.size() + relinks.size() + duplicates.size();
  return {{"inSync", changes == 0},
          {"changeCount", changes},
          {"missingFootprints", std::move(missing)},
          {"extraFootprints", std::move(extra)},
          {"boardOnlyFootprints", std::move(board_only)},
          {"changedValues", std::move(values)},
          {"changedFootprints", std::move(footprints)},
          {"changedFields", std::move(fields)},
          {"padNetChanges", std::move(pad_nets)},
          {"relinks", std::move(relinks)},
          {"duplicateFootprints", std::move(duplicates)},
          {"componentsWithoutFootprint", std::move(without_footprint)},
          {"excludedFromBoard", std::move(off_board)},
          {"counts",
           {{"schematicComponents", netlist.components.size()},
            {"boardFootprints", board.size()},
            {"schematicNets", netlist.nets.size()}}}};
}

}  // namespace kcore
