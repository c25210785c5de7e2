#include "tests/support/engine_inputs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/schematic/wiring.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/symbols.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"

namespace trelvo_test {

namespace fs = std::filesystem;
using nlohmann::json;

json engine_board(const fs::path& pcb) {
  auto snap = kcore::read_board_snapshot(read_file(pcb), pcb.string(), true);
  if (const std::string* message = std::get_if<std::string>(&snap)) {
    ADD_FAILURE() << pcb << " does not read: " << *message;
    return nullptr;
  }
  return std::move(std::get<json>(snap));
}

json review_input(const fs::path& cli, const fs::path& root_sch, kcore::MergedNames names) {
  const std::string xml = kicad_netlist_export(cli, root_sch);
  auto netlist = kcore::parse_kicadxml_netlist(xml);
  if (!netlist) {
    ADD_FAILURE() << root_sch << ": " << netlist.error().message;
    return nullptr;
  }
  auto [parts, nets] = kcore::netlist_standard_json(*netlist);
  auto tree = kcore::load_sheet_tree(root_sch);
  if (!tree) {
    ADD_FAILURE() << root_sch << ": " << tree.error().message;
    return nullptr;
  }
  json drawing = kcore::review_drawing_json(*tree, names);
  nets["names"] = std::move(drawing["names"]);
  return {{"sheetParts", std::move(parts)}, {"netlist", std::move(nets)}, {"sheetDrawing", std::move(drawing["sheetDrawing"])}};
}

fs::path write_review_parts_sheet(const fs::path& dir) {
  const fs::path symbols = "/usr/share/kicad/symbols";
  auto sheet = kcore::parse_schematic(kcore::blank_sheet_text().first);
  if (!sheet) {
    ADD_FAILURE() << "a blank sheet does not parse";
    return {};
  }
  struct Placed {
    const char* lib_id;
    const char* ref;
    const char* value;
    double x, y;
    std::map<std::string, std::string> nets;  // pin number -> label
  };
  // An MCU with no capacitor on its supply, an LDO with only 100 nF on its
  // output and its enable left open, an LED with no resistor, I2C lines with
  // no pull-ups, and two resistors that both say R1.
  const std::vector<Placed> parts = {
      {"MCU_Microchip_ATtiny:ATtiny85-20P", "U1", "ATtiny85-20P", 50.8, 50.8,
       {{"8", "+5V"}, {"4", "GND"}, {"1", "+5V"}, {"5", "SDA"}, {"7", "SCL"}, {"2", "PB3"}, {"3", "PB4"}, {"6", "PB1"}}},
      {"Regulator_Linear:AP2112K-3.3", "U2", "AP2112K-3.3", 152.4, 50.8, {{"1", "VBUS"}, {"2", "GND"}, {"5", "+3V3"}}},
      {"Device:C", "C1", "10u", 127, 101.6, {{"1", "VBUS"}, {"2", "GND"}}},
      {"Device:C", "C2", "100n", 177.8, 101.6, {{"1", "+3V3"}, {"2", "GND"}}},
      {"Device:LED", "D1", "red", 50.8, 127, {{"1", "GND"}, {"2", "+5V"}}},
      {"Connector_Generic:Conn_01x03", "J1", "power", 228.6, 50.8, {{"1", "VBUS"}, {"2", "GND"}, {"3", "+5V"}}},
      {"Connector_Generic:Conn_01x02", "J2", "i2c", 228.6, 101.6, {{"1", "SDA"}, {"2", "SCL"}}},
      {"Connector_Generic:Conn_01x03", "J3", "gpio", 228.6, 152.4, {{"1", "PB3"}, {"2", "PB4"}, {"3", "PB1"}}},
      {"Connector_Generic:Conn_01x02", "J4", "x", 101.6, 152.4, {{"1", "X1"}, {"2", "X2"}}},
      {"Device:R", "R1", "1k", 127, 152.4, {{"1", "X1"}, {"2", "X2"}}},
      {"Device:R", "R99", "2k", 152.4, 152.4, {{"1", "X1"}, {"2", "X2"}}},  // renamed R1 below
  };
  for (const Placed& p : parts) {
    const std::string id = p.lib_id;
    const std::string lib = id.substr(0, id.find(':'));
    auto def = kcore::load_symbol_flattened(read_file(symbols / (lib + ".kicad_sym")), id.substr(id.find(':') + 1));
    if (!def) {
      ADD_FAILURE() << id << ": " << def.error().message;
      return {};
    }
    auto placed = kcore::place_symbol(*sheet, {id, p.ref, p.x, p.y, 0, std::string(p.value), {}, 1}, &*def);
    if (!placed) {
      ADD_FAILURE() << p.ref << ": " << placed.error().message;
      return {};
    }
  }
  // Each pin gets its net by a label on its end.
  const kcore::SchReviewModel model = kcore::read_review_model(sheet->doc.root);
  std::set<std::string> labelled;
  for (const Placed& p : parts)
    for (const kcore::ReviewPin& pin : model.pins) {
      if (pin.reference != p.ref || !p.nets.count(pin.number) || !labelled.insert(pin.symbol_uuid + pin.number).second) continue;
      if (!kcore::add_label(sheet->doc.root, p.nets.at(pin.number), kcore::LabelKind::Local, pin.x, pin.y, 0)) {
        ADD_FAILURE() << "no label on " << p.ref << "." << pin.number;
        return {};
      }
    }
  std::size_t wanted = 0;
  for (const Placed& p : parts) wanted += p.nets.size();
  if (labelled.size() != wanted) {
    ADD_FAILURE() << "every pin named by the list is on the sheet";
    return {};
  }
  const fs::path file = dir / "parts.kicad_sch";
  // Our placing refuses a reference twice; KiCad reads a sheet that has it.
  std::string text = kcore::sexpr_to_text(sheet->doc);
  for (std::size_t at = text.find("\"R99\""); at != std::string::npos; at = text.find("\"R99\"", at)) text.replace(at, 5, "\"R1\"");
  write_file(file, text);
  return file;
}

json sheet_parts_from_sheets(const fs::path& root_sch) {
  auto tree = kcore::load_sheet_tree(root_sch);
  if (!tree) {
    ADD_FAILURE() << root_sch << ": " << tree.error().message;
    return nullptr;
  }
  json components = json::array();
  for (std::size_t e = 0; e < tree->entries.size(); ++e) {
    const kcore::SexprNode* doc = kcore::sheet_document(*tree, e);
    if (doc == nullptr) continue;
    const kcore::SchReviewModel review = kcore::read_review_model(*doc, tree->entries[e].path);
    for (const kcore::ReviewSymbol& s : review.symbols) {
      if (s.power || s.reference.starts_with("#")) continue;
      json params = json::array();
      if (const auto at = kcore::child_index_by_uuid(*doc, s.uuid))
        for (const kcore::SexprNode& c : kcore::sexpr_children(kcore::sexpr_children(*doc)[*at]))
          if (kcore::sexpr_head_is(c, "property"))
            params.push_back({{"name", kcore::sexpr_arg(c, 0).value_or("")}, {"value", kcore::sexpr_arg(c, 1).value_or("")}});
      json pins = json::array();
      for (const kcore::ReviewPin& p : review.pins) {
        if (p.symbol_uuid != s.uuid) continue;
        bool flagged = false;
        for (const kcore::ReviewPoint& nc : review.no_connects)
          flagged = flagged || (std::abs(nc.x - p.x) < 1e-4 && std::abs(nc.y - p.y) < 1e-4);
        pins.push_back({{"number", p.number}, {"name", p.name}, {"electrical", flagged ? "no_connect" : p.electrical_type}});
      }
      components.push_back({{"designator", s.reference},
                            {"unit", std::to_string(s.unit)},
                            {"value", s.value},
                            {"comment", s.value},
                            {"footprint", s.footprint},
                            {"description", s.description},
                            {"libId", s.lib_id},
                            {"dnp", s.dnp},
                            {"inBom", s.in_bom},
                            {"onBoard", s.on_board},
                            {"params", std::move(params)},
                            {"pins", std::move(pins)}});
    }
  }
  return {{"components", std::move(components)}};
}

void expect_engine_answer(const json& answer, const json& expected) {
  if (expected.contains("success")) {
    EXPECT_EQ(answer, expected);
    return;
  }
  EXPECT_EQ(answer.value("success", true), false) << answer.dump();
  EXPECT_EQ(answer.value("errorCode", ""), expected.value("errorCode", ""));
  EXPECT_EQ(answer.value("error", ""), expected.value("error", ""));
  EXPECT_TRUE(answer.contains("engine")) << "the engine stamps every answer";
}

}  // namespace trelvo_test
