// The sheet edits the schematic verbs make in memory: fields, moving and
// rotating symbols, junctions and flags, splitting and deleting wires,
// moving a region, editing labels and free text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "kicad-core/base/hashing.h"
#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sheet_edit.h"
#include "kicad-core/schematic/sheet_edits.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/schematic/wiring.h"
#include "tests/core/sch_test_helpers.h"

namespace {

using namespace sch_test;
using kcore::SchPoint;
namespace fs = std::filesystem;

constexpr std::string_view kBlank =
    "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(uuid \"11111111-2222-3333-4444-555555555555\")\n"
    "\t(paper \"A4\")\n\t(lib_symbols)\n\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n)\n";

// A sheet with real library parts placed on it.
struct Placement {
  const char* lib;
  const char* name;
  const char* reference;
  double x, y, rotation;
  std::uint32_t unit;
};
kcore::SchematicSheet sheet_with(std::initializer_list<Placement> parts) {
  auto sheet = kcore::parse_schematic(kBlank);
  EXPECT_TRUE(sheet);
  for (const Placement& p : parts) {
    const std::string text = read_file(kSymbols9 / (std::string(p.lib) + ".kicad_sym"));
    auto def = kcore::load_symbol_flattened(text, p.name);
    EXPECT_TRUE(def) << p.name;
    kcore::PlaceRequest request;
    request.libId = std::string(p.lib) + ":" + p.name;
    request.reference = p.reference;
    request.x = p.x;
    request.y = p.y;
    request.rotation = p.rotation;
    request.unit = p.unit;
    auto placed = kcore::place_symbol(*sheet, request, &*def);
    EXPECT_TRUE(placed) << (placed ? "" : placed.error().message);
  }
  return std::move(*sheet);
}

std::vector<std::string> wire_texts(const kcore::SexprNode& root) {
  std::vector<std::string> out;
  for (const kcore::SegmentItem& w : kcore::collect_wires(root))
    out.push_back(kcore::point_text(w.start.x, w.start.y) + "-" + kcore::point_text(w.end.x, w.end.y));
  return out;
}

std::string at_of(const kcore::SexprNode& node) {
  return kcore::sexpr_compact_text(*kcore::sexpr_find_child(node, "at"));
}

const kcore::SexprNode& field(const kcore::SexprNode& symbol, std::string_view name) {
  for (const kcore::SexprNode& c : kcore::sexpr_children(symbol))
    if (kcore::sexpr_head_is(c, "property") && kcore::sexpr_arg(c, 0) == name) return c;
  ADD_FAILURE() << "no field " << name;
  return symbol;
}

TEST(SchSheetEdits, RenamingAPartRenamesEveryUnitAndRefusesAUsedReference) {
  SCH_REQUIRE_PEER(kSymbols9);
  auto sheet = sheet_with({{"Amplifier_Operational", "LM358", "U1", 50.8, 50.8, 0, 1},
                           {"Amplifier_Operational", "LM358", "U1", 101.6, 50.8, 0, 2},
                           {"Device", "R", "R5", 25.4, 25.4, 0, 1}});
  kcore::SexprNode& root = sheet.doc.root;
  struct Case {
    const char* reference;
    const char* name;
    const char* value;
    const char* error;  // nullptr: succeeds
  };
  const Case refused[] = {
      {"U1", "Reference", "R5", "reference R5 is already used on this sheet"},
      {"U1", "Reference", "  ", "Reference cannot be empty"},
      {"U9", "Value", "x", "no symbol with reference U9 on this sheet"},
      // The used reference is named before the missing symbol.
      {"U9", "Reference", "R5", "reference R5 is already used on this sheet"},
  };
  for (const Case& c : refused) {
    auto r = kcore::set_symbol_property(root, c.reference, c.name, c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().code, "edit_failed");
    EXPECT_EQ(r.error().message, c.error);
  }
  auto renamed = kcore::set_symbol_property(root, "U1", "Reference", "U7");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->previous, "U1");
  EXPECT_EQ(kcore::symbol_indices_by_reference(root, "U7").size(), 2u) << "both units follow";
  EXPECT_TRUE(kcore::symbol_indices_by_reference(root, "U1").empty());
  const std::string text = kcore::sexpr_to_text(sheet.doc);
  EXPECT_EQ(text.find("(reference \"U1\")"), std::string::npos) << "instance entries follow too";
  EXPECT_TRUE(kcore::set_symbol_property(root, "R5", "Reference", "R5")) << "renaming to itself is no clash";

  auto cleared = kcore::set_symbol_property(root, "R5", "Value", "");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->previous, "R");
  EXPECT_EQ(kcore::property_value(root.children[*kcore::symbol_index_by_reference(root, "R5")], "Value"), "");
  auto added = kcore::set_symbol_property(root, "R5", "MPN", "RC0603");
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->added);
  const kcore::SexprNode& r5 = root.children[*kcore::symbol_index_by_reference(root, "R5")];
  std::size_t last_property = 0;
  for (std::size_t i = 1; i < r5.children.size(); ++i)
    if (kcore::sexpr_head_is(r5.children[i], "property")) last_property = i;
  EXPECT_EQ(kcore::sexpr_arg(r5.children[last_property], 0), "MPN") << "after the last field";
  EXPECT_TRUE(kcore::property_hidden(r5.children[last_property]));
}

TEST(SchSheetEdits, RotationTurnsFieldsAboutTheAnchorAndNamesDetachedPins) {
  SCH_REQUIRE_PEER(kSymbols9);
  auto sheet = sheet_with({{"Device", "R", "R5", 100, 50, 0, 1}});
  kcore::SexprNode& root = sheet.doc.root;
  kcore::SexprNode& r5 = root.children[*kcore::symbol_index_by_reference(root, "R5")];
  kcore::sexpr_set_child(*kcore::sexpr_find_child(const_cast<kcore::SexprNode&>(field(r5, "Reference")), "at"), 0,
                         kcore::sexpr_number(102.54));
  kcore::sexpr_set_child(*kcore::sexpr_find_child(const_cast<kcore::SexprNode&>(field(r5, "Reference")), "at"), 1,
                         kcore::sexpr_number(48.73));
  ASSERT_TRUE(kcore::add_segments(root, "wire", {{100, 46.19}, {100, 30}}));
  ASSERT_TRUE(kcore::add_segments(root, "wire", {{100, 53.81}, {100, 70}}));
  auto turned = kcore::rotate_symbol(root, "R5", 90);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->from, 0);
  EXPECT_EQ(turned->rotation, 90);
  const kcore::SexprNode& after = root.children[*kcore::symbol_index_by_reference(root, "R5")];
  EXPECT_EQ(at_of(after), "(at 100 50 90)");
  EXPECT_EQ(at_of(field(after, "Reference")), "(at 98.73 47.46 0)") << "a quarter turn on the sheet, text angle kept";
  ASSERT_EQ(turned->detached.size(), 2u);
  EXPECT_EQ(turned->detached[0].pin, "R5.1");
  EXPECT_NEAR(turned->detached[0].was.y, 46.19, 1e-9);

  auto bad = kcore::rotate_symbol(root, "R5", 45);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_arg");
  EXPECT_EQ(bad.error().message, "rotation must be 0, 90, 180 or 270 (got 45)");

  // A mirrored symbol stores the asked angle while its fields turn the other way.
  auto mirrored = sheet_with({{"Device", "R", "R6", 20, 20, 0, 1}});
  kcore::SexprNode& m = mirrored.doc.root.children[*kcore::symbol_index_by_reference(mirrored.doc.root, "R6")];
  kcore::insert_before_instances(m, kcore::parse_sexpr_snippet("(mirror x)").value());
  const std::string field_before = at_of(field(m, "Value"));
  ASSERT_TRUE(kcore::rotate_symbol(mirrored.doc.root, "R6", 90));
  const kcore::SexprNode& m2 = mirrored.doc.root.children[*kcore::symbol_index_by_reference(mirrored.doc.root, "R6")];
  EXPECT_EQ(at_of(m2), "(at 20 20 90)");
  EXPECT_NE(at_of(field(m2, "Value")), field_before);
}

TEST(SchSheetEdits, StretchedMovesBendWiresAtACorner) {
  SCH_REQUIRE_PEER(kSymbols9);
  struct Case {
    const char* why;
    SchPoint by;
    std::vector<std::string> wires;
    std::size_t added;
  };
  const Case cases[] = {
      {"across the wire: the pin end stays, a new leg runs to the pin", {0, 5.08},
       {"(100, 50)-(80, 50)", "(100, 50)-(100, 55.08)"}, 1},
      {"along the wire: the end just follows", {10, 0}, {"(110, 50)-(80, 50)"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Turned a quarter, R1's pin 1 sits at (100, 50).
    auto sheet = sheet_with({{"Device", "R", "R1", 103.81, 50, 90, 1}});
    kcore::SexprNode& root = sheet.doc.root;
    ASSERT_TRUE(kcore::add_segments(root, "wire", {{100, 50}, {80, 50}}));
    ASSERT_TRUE(kcore::add_label(root, "N1", kcore::LabelKind::Local, 100, 50, 0));
    ASSERT_TRUE(kcore::add_label(root, "N2", kcore::LabelKind::Local, 100.002, 50, 0));
    kcore::SymbolMoveRequest move;
    move.reference = "R1";
    move.by = c.by;
    move.stretch = true;
    auto moved = kcore::move_symbol(root, move);
    ASSERT_TRUE(moved);
    EXPECT_EQ(wire_texts(root), c.wires);
    EXPECT_EQ(moved->wiresAdded.size(), c.added);
    EXPECT_EQ(moved->itemsMoved.size(), 1u) << "the label on the pin, not the one beside it";
  }
  auto sheet = sheet_with({{"Amplifier_Operational", "LM358", "U1", 50, 50, 0, 1},
                           {"Amplifier_Operational", "LM358", "U1", 100, 50, 0, 2}});
  kcore::SymbolMoveRequest move;
  move.reference = "U1";
  move.unit = 2;
  move.to = SchPoint{150, 90};
  auto moved = kcore::move_symbol(sheet.doc.root, move);
  ASSERT_TRUE(moved);
  EXPECT_NEAR(moved->delta.x, 50, 1e-9);
  EXPECT_EQ(moved->units.size(), 2u) << "every unit travels by the same delta";
  move.unit = 3;
  auto missing = kcore::move_symbol(sheet.doc.root, move);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "U1 has no placed unit 3");
}

TEST(SchSheetEdits, WiresSplitDeleteAndPruneTheirJunctions) {
  auto sheet = kcore::parse_schematic(kBlank);
  ASSERT_TRUE(sheet);
  kcore::SexprNode& root = sheet->doc.root;
  auto first = kcore::add_segments(root, "wire", {{0, 0}, {10, 0}});
  ASSERT_TRUE(first);
  auto split = kcore::split_wire(root, {4, 0}, std::nullopt, true);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->oldUuid, first->front());
  EXPECT_EQ(wire_texts(root), (std::vector<std::string>{"(0, 0)-(4, 0)", "(4, 0)-(10, 0)"}));
  EXPECT_TRUE(split->junction);
  for (SchPoint p : {SchPoint{10, 0}, SchPoint{20, 0}}) {
    auto end = kcore::split_wire(root, p, std::nullopt, true);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().code, "not_on_wire");
  }
  ASSERT_TRUE(kcore::add_segments(root, "wire", {{2, -5}, {2, 5}}));
  auto crossing = kcore::split_wire(root, {2, 0}, std::nullopt, true);
  ASSERT_FALSE(crossing);
  EXPECT_EQ(crossing.error().message, "2 wires pass through (2, 0); pass uuid to pick one");

  // A third wire at (4, 0) keeps the junction needed until two of the three go.
  ASSERT_TRUE(kcore::add_segments(root, "wire", {{4, 0}, {4, 8}}));
  kcore::WireDeleteRequest by_ends;
  by_ends.from = SchPoint{8, 4};
  by_ends.to = SchPoint{4, 4};
  auto none = kcore::delete_wires(root, by_ends);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no wire runs from (8, 4) to (4, 4)");
  kcore::WireDeleteRequest vertical;
  vertical.from = SchPoint{4, 8};
  vertical.to = SchPoint{4, 0};
  auto one = kcore::delete_wires(root, vertical);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->junctionsPruned.size(), 1u) << "two exits left at (4, 0)";
  kcore::WireDeleteRequest wrong;
  wrong.uuids = {*kcore::add_label(root, "X", kcore::LabelKind::Local, 50, 50, 0)};
  auto label = kcore::delete_wires(root, wrong);
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().code, "wrong_kind");
  EXPECT_EQ(label.error().message, wrong.uuids[0] + " is a label, not a wire");
  kcore::WireDeleteRequest corner;
  corner.at = SchPoint{4, 0};
  auto both = kcore::delete_wires(root, corner);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->deleted.size(), 2u) << "every wire ending at the point";
}

TEST(SchSheetEdits, JunctionsFlagsAndRegions) {
  auto sheet = kcore::parse_schematic(kBlank);
  ASSERT_TRUE(sheet);
  kcore::SexprNode& root = sheet->doc.root;
  ASSERT_TRUE(kcore::add_segments(root, "wire", {{0, 0}, {10, 0}, {10, 10}}));
  auto junctions = kcore::add_junctions(root, {{10, 10}, {10, 10}, {10, 0}});
  ASSERT_TRUE(junctions);
  EXPECT_EQ(junctions->added.size(), 2u);
  EXPECT_EQ(junctions->skipped.size(), 1u);
  EXPECT_EQ(junctions->notNeeded.size(), 2u) << "an end and a plain corner join fewer than three exits";
  auto again = kcore::add_junctions(root, {{10, 0}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "already_there");

  auto flags = kcore::add_no_connects(root, {{"U1.1", {30, 30}}, {"U1.2", {30, 30}}});
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->added.size(), 1u);
  EXPECT_EQ(flags->skipped.size(), 1u) << "a second pin at the same point";
  auto gone = kcore::remove_point_items(root, "no_connect", {}, {{31, 30}}, {std::string("U1.3")});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "no no-connect flag at U1.3 (31, 30)");

  ASSERT_TRUE(kcore::add_label(root, "IN", kcore::LabelKind::Local, 2, 0, 0));
  kcore::RegionMoveRequest region;
  region.corner1 = {12, 5};
  region.corner2 = {-1, -1};
  region.delta = {0, 2.54};
  region.labels = false;
  auto moved = kcore::move_region(root, region);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->count("labels"), 0u);
  EXPECT_EQ(moved->at("wires").size(), 2u) << "one whole, one by its inner end";
  EXPECT_EQ(wire_texts(root), (std::vector<std::string>{"(0, 2.54)-(10, 2.54)", "(10, 2.54)-(10, 10)"}));
  region.corner1 = {200, 200};
  region.corner2 = {210, 212.7};
  auto empty = kcore::move_region(root, region);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "nothing lies inside [200, 200, 210, 212.7]");
}

TEST(SchSheetEdits, LabelEditsRebuildTheirJustifyAndTextsAreChecked) {
  auto sheet = kcore::parse_schematic(kBlank);
  ASSERT_TRUE(sheet);
  kcore::SexprNode& root = sheet->doc.root;
  const std::string local = *kcore::add_label(root, "VOUT", kcore::LabelKind::Local, 10, 10, 0);
  const std::string global = *kcore::add_label(root, "VOUT", kcore::LabelKind::Global, 20, 10, 0);
  auto label_text = [&](const std::string& uuid) {
    return kcore::sexpr_compact_text(root.children[*kcore::child_index_by_uuid(root, uuid)]);
  };
  struct Case {
    const char* why;
    kcore::LabelEditRequest request;
    const char* code;  // nullptr: succeeds
  };
  kcore::LabelEditRequest to_one;
  to_one.text = "VOUT";
  to_one.to = SchPoint{0, 0};
  kcore::LabelEditRequest nothing;
  nothing.uuid = local;
  kcore::LabelEditRequest odd;
  odd.uuid = local;
  odd.rotation = 45;
  kcore::LabelEditRequest absent;
  absent.text = "NOPE";
  absent.rename = "X";
  const Case refused[] = {{"to names one point, two labels match", to_one, "ambiguous"},
                          {"nothing to change", nothing, "missing_arg"},
                          {"not a quarter turn", odd, "bad_arg"},
                          {"no such label", absent, "not_found"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    auto r = kcore::edit_labels(root, c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
  kcore::LabelEditRequest turn;
  turn.text = "VOUT";
  turn.rotation = -90;
  turn.by = SchPoint{0, -2.54};
  auto edited = kcore::edit_labels(root, turn);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->size(), 2u);
  EXPECT_NE(label_text(local).find("(at 10 7.46 270)"), std::string::npos) << label_text(local);
  EXPECT_NE(label_text(local).find("(justify right bottom)"), std::string::npos) << label_text(local);
  EXPECT_NE(label_text(global).find("(justify right)"), std::string::npos) << label_text(global);

  kcore::TextRequest text;
  text.text = "a \"note\"\nline";
  text.at = {5, 5};
  text.justify = {"right", "top"};
  text.bold = text.italic = true;
  auto added = kcore::add_text(root, text);
  ASSERT_TRUE(added);
  const std::string item = label_text(*added);
  EXPECT_EQ(item.rfind("(text \"a \\\"note\\\"\\nline\" (exclude_from_sim no) (at 5 5 0) (effects (font (size 1.27 "
                       "1.27) (bold yes) (italic yes)) (justify right top))",
                       0),
            0u)
      << item;
  for (double size : {0.0, -1.0, 100.0}) {
    text.size = size;
    auto r = kcore::add_text(root, text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("size must be a positive height in mm", 0), 0u);
  }
  text.size = 99.9;
  text.justify = {"center"};
  auto centre = kcore::add_text(root, text);
  ASSERT_FALSE(centre);
  EXPECT_EQ(centre.error().message, "justify takes left, right, top, bottom (got center)");
}

// The edit road on disk: a dry run writes nothing and runs no ERC; a refused
// edit and one whose text would not parse again leave the sheet and its old
// backup as they were; a sheet changed by someone else meanwhile is refused.
TEST(SchSheetEditRoad, NothingIsWrittenUnlessTheWholeEditIsSound) {
  trelvo_test::TempDir dir;
  const fs::path sheet = dir.path / "road.kicad_sch";
  write_file(sheet, std::string(kBlank));
  write_file(sheet.string() + ".bak", "older\n");
  auto add_wire = [](kcore::SchematicSheet& s) -> kcore::Status {
    auto drawn = kcore::add_segments(s.doc.root, "wire", {{0, 0}, {10, 0}});
    if (!drawn) return drawn.error();
    return kcore::ok_status();
  };
  struct Case {
    const char* why;
    bool dry;
    std::function<kcore::Status(kcore::SchematicSheet&)> edit;
    const char* code;  // nullptr: succeeds
  };
  const Case untouched[] = {
      {"a dry run", true, add_wire, nullptr},
      {"a refused edit", false, [](kcore::SchematicSheet&) -> kcore::Status { return kcore::core_error("not_found", "x"); },
       "not_found"},
      {"an edit that breaks the text", false,
       [](kcore::SchematicSheet& s) -> kcore::Status {
         kcore::insert_schematic_item(s.doc.root, kcore::sexpr_list("text", [] {
                                        std::vector<kcore::SexprNode> v;
                                        v.push_back(kcore::sexpr_atom("\"open"));
                                        return v;
                                      }()));
         return kcore::ok_status();
       },
       "edit_unparsable"},
      {"a sheet changed on disk meanwhile", false,
       [&](kcore::SchematicSheet& s) -> kcore::Status {
         write_file(sheet, std::string(kBlank).append(1, '\n'));
         return add_wire(s);
       },
       "file_changed"},
  };
  for (const Case& c : untouched) {
    SCOPED_TRACE(c.why);
    write_file(sheet, std::string(kBlank));
    const std::string before = read_file(sheet);
    auto run = kcore::run_sheet_edit(sheet, c.dry, fs::path("/nonexistent/kicad-cli"), c.edit);
    EXPECT_EQ(run ? std::string() : run.error().code, c.code ? c.code : "");
    if (run) {
      EXPECT_FALSE(run->before.ran);
      EXPECT_EQ(run->before.elapsedMs, 0u) << "no kicad-cli was even tried";
    }
    if (std::string(c.why) != "a sheet changed on disk meanwhile") {
      EXPECT_EQ(read_file(sheet), before);
    }
    EXPECT_EQ(read_file(sheet.string() + ".bak"), "older\n");
  }
  write_file(sheet, std::string(kBlank));
  auto written = kcore::run_sheet_edit(sheet, false, std::nullopt, add_wire);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(sheet.string() + ".bak"), std::string(kBlank));
  EXPECT_TRUE(written->after.no_cli);
  EXPECT_NE(read_file(sheet).find("(wire"), std::string::npos);
}

}  // namespace

namespace {

// A sheet edit with expectedRevision applies only to the sheet the caller
// read: another revision is refused under the lock, nothing written.
TEST(SchSheetEditRoad, AStaleRevisionIsRefusedAndTheCurrentOneReported) {
  trelvo_test::TempDir dir;
  const fs::path sheet = dir.path / "rev.kicad_sch";
  write_file(sheet, std::string(kBlank));
  const std::string current = kcore::sha256_hex(std::string(kBlank));
  auto add_wire = [](kcore::SchematicSheet& s) -> kcore::Status {
    auto drawn = kcore::add_segments(s.doc.root, "wire", {{0, 0}, {10, 0}});
    if (!drawn) return drawn.error();
    return kcore::ok_status();
  };
  struct Case {
    const char* why;
    std::string expected;
    bool dry;
  };
  const Case stale[] = {
      {"sixteen zeros", "0000000000000000", false},
      {"another sheet's revision", kcore::sha256_hex("(kicad_sch)"), false},
      {"the revision in upper case", kcore::ascii_upper(current), false},
      {"empty", "", false},
      {"a dry run is refused alike", "0000000000000000", true},
  };
  for (const Case& c : stale) {
    SCOPED_TRACE(c.why);
    auto run = kcore::run_sheet_edit(sheet, c.dry, std::nullopt, add_wire, c.expected);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().code, "stale_sheet");
    EXPECT_EQ(run.error().message, "expectedRevision must match the sheet file");
    EXPECT_EQ(run.error().detail_or_empty()["currentRevision"], current);
    EXPECT_EQ(run.error().detail_or_empty()["mutated"], false);
    EXPECT_EQ(read_file(sheet), std::string(kBlank));
    EXPECT_FALSE(fs::exists(sheet.string() + ".bak"));
  }
  auto written = kcore::run_sheet_edit(sheet, false, std::nullopt, add_wire, current);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->revision, kcore::sha256_hex(read_file(sheet)));
  EXPECT_NE(read_file(sheet).find("(wire"), std::string::npos);
}

}  // namespace

namespace {

// Each call draws one more wire, 10 mm right of the last.
struct WireAdder {
  double x = 0;
  kcore::Status operator()(kcore::SchematicSheet& s) {
    x += 10;
    auto drawn = kcore::add_segments(s.doc.root, "wire", {{x, 0}, {x + 5, 0}});
    if (!drawn) return drawn.error();
    return kcore::ok_status();
  }
};

}  // namespace

// A run of edits costs one ERC each: the ERC before an edit is the one after
// the last edit of the same bytes. A sheet, or a sheet below it, changed
// behind the server's back is checked again; so is one after a dry run.
TEST(SchSheetEditRoad, TheErcBeforeAnEditIsTheOneAfterTheLastEditOfTheSameFiles) {
  trelvo_test::TempDir dir;
  const fs::path log = dir.path / "cli.log";
  const fs::path cli = logging_kicad_cli(dir.path, log);
  const fs::path sheet = dir.path / "reuse.kicad_sch";
  write_file(sheet, std::string(kBlank));
  WireAdder add_wire;
  struct Step {
    const char* why;
    std::function<void()> behind_our_back;  // before the edit
    bool dry;
    std::size_t runs;    // kicad-cli runs this edit costs
    bool before_reused;  // the ERC before came from the last edit's
    std::uint64_t parses = 0;  // sheets the ERC digests parse: the edited one is the edit's own parse
  };
  const std::string child_name = "child.kicad_sch";
  const Step steps[] = {
      {"the first edit", nullptr, false, 2, false},
      {"the next edit", nullptr, false, 1, true},
      {"and the next", nullptr, false, 1, true},
      {"a dry run", nullptr, true, 0, false},
      {"after a dry run", nullptr, false, 1, true},
      {"the sheet changed on disk",
       [&] {
         std::string text = read_file(sheet);
         text.replace(text.find("(paper \"A4\")"), 12, "(paper \"A3\")");
         write_file(sheet, text);
       },
       false, 2, false},
      {"a new sheet below it",
       [&] {
         write_file(dir.path / child_name, std::string(kBlank));
         std::string text = read_file(sheet);
         const std::string node =
             "\t(sheet (at 100 100) (size 20 10) (uuid \"99999999-2222-3333-4444-555555555555\")\n"
             "\t\t(property \"Sheetname\" \"Child\" (at 100 99 0))\n\t\t(property \"Sheetfile\" \"" + child_name +
             "\" (at 100 111 0))\n\t)\n";
         text.insert(text.find("\t(sheet_instances"), node);
         write_file(sheet, text);
       },
       false, 2, false, 1},
      {"again", nullptr, false, 1, true, 1},
      {"the sheet below changed on disk",
       [&] {
         std::string text = read_file(dir.path / child_name);
         text.replace(text.find("(paper \"A4\")"), 12, "(paper \"A5\")");
         write_file(dir.path / child_name, text);
       },
       false, 2, false, 1},
      {"the project file appeared", [&] { write_file(dir.path / "reuse.kicad_pro", "{}\n"); }, false, 2, false, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    if (step.behind_our_back) step.behind_our_back();
    const std::size_t logged = runs_logged(log);
    const std::uint64_t parsed = kcore::erc_digest_sheet_parses();
    auto run = kcore::run_sheet_edit(sheet, step.dry, cli, std::ref(add_wire));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(runs_logged(log) - logged, step.runs);
    EXPECT_EQ(kcore::erc_digest_sheet_parses() - parsed, step.parses) << "each sheet is parsed once per edit";
    if (step.dry) continue;
    ASSERT_TRUE(run->before.ran) << run->before.reason.value_or("");
    ASSERT_TRUE(run->after.ran) << run->after.reason.value_or("");
    EXPECT_EQ(run->before.reused, step.before_reused);
    EXPECT_FALSE(run->after.reused);
    if (step.before_reused) { EXPECT_EQ(run->before.elapsedMs, 0u); }
  }
}

// A verb that edits one sheet many times and checks it once at its end runs
// its edits without ERC; the edits after it take theirs again.
TEST(SchSheetEditRoad, EditsUnderADeferredErcRunNoKicadCli) {
  trelvo_test::TempDir dir;
  const fs::path log = dir.path / "cli.log";
  const fs::path cli = logging_kicad_cli(dir.path, log);
  const fs::path sheet = dir.path / "deferred.kicad_sch";
  write_file(sheet, std::string(kBlank));
  WireAdder add_wire;
  {
    kcore::SheetErcDeferred outer("checked once at the end");
    for (int i = 0; i < 2; ++i) {
      kcore::SheetErcDeferred inner("inner");
      auto run = kcore::run_sheet_edit(sheet, false, cli, std::ref(add_wire));
      ASSERT_TRUE(run) << run.error().message;
      EXPECT_EQ(run->before.reason.value_or(""), "inner");
    }
    auto run = kcore::run_sheet_edit(sheet, false, cli, std::ref(add_wire));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_FALSE(run->before.ran);
    EXPECT_FALSE(run->after.ran);
    EXPECT_EQ(run->after.reason.value_or(""), "checked once at the end");
    EXPECT_FALSE(run->backup.empty());
  }
  EXPECT_EQ(runs_logged(log), 0u);
  EXPECT_NE(read_file(sheet).find("(xy 30 0)"), std::string::npos) << "the three edits were written";
  auto run = kcore::run_sheet_edit(sheet, false, cli, std::ref(add_wire));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->before.ran && run->after.ran);
  EXPECT_EQ(runs_logged(log), 2u);
}
