#include "tests/support/engine_inputs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/schematic/netlist.h"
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
