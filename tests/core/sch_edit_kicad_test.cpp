// Edits of a real KiCad 10 sheet written back through our writer: kicad-cli
// 10 still loads the sheet, draws it and sees the new items.
#include <gtest/gtest.h>

#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sheet_edits.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/schematic/wiring.h"
#include "kicad-core/schematic/sheet_writes.h"
#include "kicad-core/sexpr/numbers.h"
#include "tests/core/sch_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace sch_test;

TEST(SchEditsInKicad, EditedDemoSheetLoadsAndShowsTheNewItems) {
  SCH_REQUIRE_PEER(kCli10);
  SCH_REQUIRE_PEER(kDemos10 / "pic_programmer");
  trelvo_test::TempDir t("zelk-sch-edit-");
  const fs::path project = copy_demo(kDemos10 / "pic_programmer", t.path);
  const fs::path file = project / "pic_programmer.kicad_sch";
  const std::string original = read_file(file);

  struct Edit {
    const char* what;
    std::function<void(kcore::SchematicSheet&)> apply;
  };
  const auto cap = kcore::load_symbol_flattened(read_file(kSymbols9 / "Device.kicad_sym"), "C");
  ASSERT_TRUE(cap) << cap.error().message;
  const Edit edits[] = {
      {"place a capacitor and wire it with a label",
       [&](kcore::SchematicSheet& s) {
         auto& root = s.doc.root;
         ASSERT_TRUE(kcore::place_symbol(s, {"Device:C", "C99", 254, 190.5, 90, std::string("47n"), {}, 1}, &*cap));
         auto p1 = kcore::find_symbol_pin(root, "C99.1");
         ASSERT_TRUE(p1) << p1.error().message;
         ASSERT_TRUE(kcore::add_wires(root, {{p1->x, p1->y}, {p1->x, p1->y - 7.62}}));
         ASSERT_TRUE(kcore::add_label(root, "ZELK_TEST", kcore::LabelKind::Global, p1->x, p1->y - 7.62, 90));
       }},
      {"add a bus with an entry, a junction and a no-connect",
       [&](kcore::SchematicSheet& s) {
         auto& root = s.doc.root;
         ASSERT_TRUE(kcore::add_segments(root, "bus", {{266.7, 152.4}, {266.7, 177.8}}));
         ASSERT_TRUE(kcore::add_bus_entry(root, 266.7, 160.02, 2.54, -2.54));
         kcore::add_junction(root, 254, 182.88);
         auto p2 = kcore::find_symbol_pin(root, "C99.2");
         ASSERT_TRUE(p2);
         std::vector<kcore::SexprNode> at;
         at.push_back(kcore::sexpr_number(p2->x));
         at.push_back(kcore::sexpr_number(p2->y));
         std::vector<kcore::SexprNode> kids;
         kids.push_back(kcore::sexpr_list("at", std::move(at)));
         kids.push_back(kcore::sexpr_list("uuid", {}));
         kids.back().children.push_back(kcore::sexpr_quoted(kcore::new_uuid()));
         kcore::insert_schematic_item(s.doc, kcore::sexpr_list("no_connect", std::move(kids)));
       }},
      {"move a symbol and remove a wire",
       [&](kcore::SchematicSheet& s) {
         auto& root = s.doc.root;
         const auto idx = kcore::symbol_index_by_reference(root, "C99");
         ASSERT_TRUE(idx);
         const auto old_pin = kcore::find_symbol_pin(root, "C99.1");
         ASSERT_TRUE(old_pin);
         kcore::translate_item(root.children[*idx], 2.54, 0);
         // The wire on the moved pin follows it.
         for (std::size_t i : kcore::wire_indices(root)) {
           const auto w = kcore::read_wire(root.children[i]);
           if (w && kcore::same_point(w->start, {old_pin->x, old_pin->y}))
             kcore::set_wire_end(root.children[i], 0, old_pin->x + 2.54, old_pin->y);
           if (w && kcore::same_point(w->end, {old_pin->x, old_pin->y}))
             kcore::set_wire_end(root.children[i], 1, old_pin->x + 2.54, old_pin->y);
         }
         const auto wires = kcore::collect_wires(root);
         ASSERT_FALSE(wires.empty());
         ASSERT_TRUE(kcore::remove_item_by_uuid(root, "wire", wires.front().uuid));
       }},
      {"turn a global and a local label round",
       [&](kcore::SchematicSheet& s) {
         auto& root = s.doc.root;
         ASSERT_TRUE(kcore::add_label(root, "ZELK_LOCAL", kcore::LabelKind::Local, 254, 203.2, 0));
         for (auto [text, angle] : {std::pair{"ZELK_TEST", 180.0}, std::pair{"ZELK_LOCAL", 270.0}}) {
           kcore::LabelEditRequest turn;
           turn.text = text;
           turn.rotation = angle;
           auto turned = kcore::edit_labels(root, turn);
           ASSERT_TRUE(turned) << turned.error().message;
         }
       }},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    const std::string before = read_file(file);
    auto r = kcore::edit_schematic_file(file, [&](kcore::SchematicSheet& s) {
      e.apply(s);
      return kcore::ok_status();
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(*r), before);  // the backup is the sheet before this edit
    const auto svg = run_kicad_cli(kCli10, {"sch", "export", "svg", "-o", (t.path / "svg").string(), file.string()});
    EXPECT_EQ(svg.exit_code, 0) << svg.stderr_text << svg.stdout_text;
  }
  EXPECT_NE(read_file(file), original);
  // KiCad's own netlist of the edited design holds the new part on the new net.
  const fs::path net = t.path / "net.txt";
  const auto run = run_kicad_cli(kCli10, {"sch", "export", "netlist", "--format", "kicadsexpr", "-o", net.string(),
                                    file.string()});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const std::string text = read_file(net);
  EXPECT_NE(text.find("(ref \"C99\")"), std::string::npos);
  EXPECT_NE(text.find("ZELK_TEST"), std::string::npos);
}

}  // namespace
