// The compiled netlist against KiCad's own: same nets with the same pins on
// KiCad's demo projects.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/schematic/wiring.h"
#include "kicad-core/schematic/sch_review.h"
#include "kicad-core/schematic/sheet_edit.h"
#include "kicad-core/sexpr/token_tree.h"
#include "kicad-core/sim/circuit_text.h"
#include "kicad-core/sim/spice_export.h"
#include "tests/core/sch_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace sch_test;

using PinNets = std::map<std::string, std::string>;  // "R1.2" -> net name

PinNets our_pin_nets(const kcore::CompiledNetlist& n) {
  PinNets out;
  for (const auto& c : n.components)
    for (const auto& p : c.pins) out[c.reference + "." + p.number] = p.net;
  return out;
}

// Nets as sets of pins, keyed by their smallest pin.
std::map<std::string, std::set<std::string>> partition(const PinNets& pins) {
  std::map<std::string, std::set<std::string>> by_name, out;
  for (const auto& [pin, net] : pins) by_name[net].insert(pin);
  for (auto& [net, set] : by_name) out[*set.begin()] = set;
  return out;
}

std::string describe(const std::set<std::string>& s) {
  std::string out;
  for (const auto& p : s) out += (out.empty() ? "" : " ") + p;
  return out;
}

void compare_with_kicad(const fs::path& cli, const fs::path& project_dir, const std::string& root_name,
                        std::size_t expected_bus_splits = 0,
                        const std::function<void(const fs::path& copy)>& doctor = nullptr) {
  SCOPED_TRACE(project_dir / root_name);
  SCH_REQUIRE_PEER(cli);
  SCH_REQUIRE_PEER(project_dir);
  trelvo_test::TempDir t("zelk-sch-net-");
  const fs::path copy = copy_demo(project_dir, t.path);
  const fs::path root = copy / root_name;
  if (doctor) doctor(copy);
  auto tree = kcore::load_sheet_tree(root);
  ASSERT_TRUE(tree) << tree.error().message;
  const kcore::CompiledNetlist ours = kcore::compile_netlist_from_files(*tree);
  bool has_buses = false;
  for (const auto& f : tree->files)
    for (const auto& c : kcore::sexpr_children(f.sheet.doc.root))
      if (kcore::sexpr_head_is(c, "bus")) has_buses = true;
  const PinNets theirs = trelvo_test::kicad_netlist_nodes(cli, root);
  const PinNets mine = our_pin_nets(ours);
  ASSERT_FALSE(theirs.empty());
  // The same pins...
  std::set<std::string> only_kicad, only_ours;
  for (const auto& [pin, net] : theirs)
    if (!mine.count(pin)) only_kicad.insert(pin);
  for (const auto& [pin, net] : mine)
    if (!theirs.count(pin)) only_ours.insert(pin);
  EXPECT_TRUE(only_kicad.empty()) << "pins only KiCad lists: " << describe(only_kicad);
  EXPECT_TRUE(only_ours.empty()) << "pins only we list: " << describe(only_ours);
  // ...in the same nets. Ours may only be finer than KiCad's where a bus
  // carries the connection: buses are not expanded, so a net that leaves a
  // sheet through a bus stays apart, each piece named by its own label.
  const auto a = partition(theirs), b = partition(mine);
  for (const auto& [key, set] : b) {
    std::set<std::string> kicad_nets;
    for (const auto& pin : set)
      if (theirs.count(pin)) kicad_nets.insert(theirs.at(pin));
    EXPECT_LE(kicad_nets.size(), 1u) << "we join pins KiCad keeps apart: " << describe(set);
  }
  std::size_t bus_splits = 0;
  for (const auto& [key, set] : a) {
    const auto it = b.find(key);
    if (it != b.end() && it->second == set) continue;
    bool labelled = true;
    for (const auto& pin : set) {
      const std::string& n = mine.count(pin) ? mine.at(pin) : std::string("Net-(");
      if (n.rfind("Net-(", 0) == 0 || n.rfind("unconnected-(", 0) == 0) labelled = false;
    }
    if (labelled && has_buses) {
      ++bus_splits;
      continue;
    }
    ADD_FAILURE() << "KiCad net " << theirs.at(key) << " {" << describe(set) << "} is ours "
                  << (mine.count(key) ? mine.at(key) : std::string("?")) << " {"
                  << (it == b.end() ? std::string("-") : describe(it->second)) << "}";
  }
  if (expected_bus_splits != SIZE_MAX) {
    EXPECT_EQ(bus_splits, expected_bus_splits) << "nets split where a bus carries them";
  }
  // Named nets keep KiCad's name where both name them by a label.
  std::size_t named = 0, same = 0;
  for (const auto& [pin, net] : theirs) {
    if (!mine.count(pin) || net.rfind("Net-(", 0) == 0 || net.rfind("unconnected-(", 0) == 0) continue;
    ++named;
    if (mine.at(pin) == net) ++same;
    else if (getenv("SCH_SHOW_NAMES")) std::cerr << "  " << pin << ": KiCad " << net << ", ours " << mine.at(pin) << "\n";
  }
  std::cerr << project_dir.filename() << ": " << theirs.size() << " pins, " << a.size() << " nets, " << bus_splits
            << " split at buses, named pins " << same << "/" << named << " same name\n";
}

TEST(SchNetlistAgainstKicad, Kicad9DemoProjects) {
  compare_with_kicad(kCli9, kDemos9 / "pic_programmer", "pic_programmer.kicad_sch");
  compare_with_kicad(kCli9, kDemos9 / "complex_hierarchy", "complex_hierarchy.kicad_sch");
  compare_with_kicad(kCli9, kDemos9 / "flat_hierarchy", "flat_hierarchy.kicad_sch");
  compare_with_kicad(kCli9, kDemos9 / "kit-dev-coldfire-xilinx_5213", "kit-dev-coldfire-xilinx_5213.kicad_sch", 27);
  compare_with_kicad(kCli9, kDemos9 / "multichannel", "multichannel_mixer.kicad_sch");
}

TEST(SchNetlistAgainstKicad, Kicad10DemoProjects) {
  compare_with_kicad(kCli10, kDemos10 / "pic_programmer", "pic_programmer.kicad_sch");
  compare_with_kicad(kCli10, kDemos10 / "complex_hierarchy", "complex_hierarchy.kicad_sch");
  // Power symbols joined to local labels of their name on one sheet.
  compare_with_kicad(kCli10, kDemos10 / "openair-max", "One-Air-Max.kicad_sch");
  // Sheet pins whose names hold KiCad's {slash} escapes.
  compare_with_kicad(kCli10, kDemos10 / "tiny_tapeout", "tinytapeout-demo.kicad_sch");
  // Symbols excluded from the board.
  compare_with_kicad(kCli10, kDemos10 / "cm5_minima", "CM5_MINIMA_3.kicad_sch", 44);
}

// The names KiCad makes for nets without a label: after the first pin, its
// symbol's reference with the unit's letter when the part has several
// units (Net-(U1A-G), unconnected-(U2B-Pad3)). Two units' pins of one name
// thus name two nets, which stay two.
// Answers how many pins lie on nets named by a unit.
std::size_t expect_kicads_automatic_names(const fs::path& cli, const fs::path& project_dir,
                                          const std::string& root_name) {
  SCOPED_TRACE(project_dir / root_name);
  EXPECT_TRUE(fs::exists(cli) && fs::exists(project_dir)) << "a peer is missing";
  trelvo_test::TempDir t("zelk-sch-auto-");
  const fs::path copy = copy_demo(project_dir, t.path);
  auto tree = kcore::load_sheet_tree(copy / root_name);
  EXPECT_TRUE(tree) << tree.error().message;
  if (!tree) return 0;
  const kcore::CompiledNetlist ours = kcore::compile_netlist_from_files(*tree);
  const PinNets theirs = trelvo_test::kicad_netlist_nodes(cli, copy / root_name);
  const PinNets mine = our_pin_nets(ours);
  std::set<std::string> references;
  for (const auto& c : ours.components) references.insert(c.reference);
  std::size_t automatic = 0, with_unit = 0;
  for (const auto& [pin, net] : theirs) {
    if (net.rfind("Net-(", 0) != 0 && net.rfind("unconnected-(", 0) != 0) continue;
    ++automatic;
    const std::size_t open = net.find('(') + 1;
    const std::string ref = net.substr(open, net.find('-', open) - open);
    // Named by a unit: U1A, where the part is U1.
    with_unit += !references.count(ref) && references.count(ref.substr(0, ref.size() - 1));
    EXPECT_EQ(mine.count(pin) ? mine.at(pin) : "-", net) << pin;
  }
  EXPECT_GT(automatic, 0u);
  // One net per name: the nets map holds each net once, keyed by its name.
  std::size_t pins = 0;
  for (const auto& [name, list] : ours.nets) pins += list.size();
  EXPECT_EQ(pins, mine.size());
  return with_unit;
}

// A dual MOSFET and a resistor network, each split in two units, each gate
// wired to its own unit of the network: two nets whose automatic names
// differ only by the unit's letter, kept apart as KiCad keeps them.
TEST(SchNetlistAgainstKicad, GatesOfTwoUnitsStayTwoNets) {
  SCH_REQUIRE_PEER(kCli10);
  trelvo_test::TempDir t("zelk-sch-units-");
  auto sheet = kcore::parse_schematic(kcore::blank_sheet_text().first);
  ASSERT_TRUE(sheet);
  auto& root = sheet->doc.root;
  SCH_REQUIRE_PEER(kSymbols9 / "Transistor_FET.kicad_sym");
  auto fet = kcore::load_symbol_flattened(read_file(kSymbols9 / "Transistor_FET.kicad_sym"),
                                          "Q_Dual_NMOS_G1S2G2D2S1D1");
  auto network = kcore::load_symbol_flattened(read_file(kSymbols9 / "Device.kicad_sym"), "R_Network04_Split");
  ASSERT_TRUE(fet) << fet.error().message;
  ASSERT_TRUE(network) << network.error().message;
  for (std::uint32_t unit : {1u, 2u}) {
    const double x = 50.8 * unit;
    ASSERT_TRUE(kcore::place_symbol(*sheet, {"Transistor_FET:Q_Dual_NMOS_G1S2G2D2S1D1", "Q1", x, 50.8, 0, {}, {}, unit},
                                    &*fet));
    ASSERT_TRUE(kcore::place_symbol(*sheet, {"Device:R_Network04_Split", "RN1", x, 101.6, 0, {}, {}, unit},
                                    &*network));
  }
  // Each unit's gate wired to the own pin of the network's unit below it.
  const kcore::SchReviewModel placed = kcore::read_review_model(root);
  std::map<std::string, kcore::SchPoint> gate, below;  // by the symbol's uuid
  std::vector<std::string> gate_pins;
  for (const kcore::ReviewPin& p : placed.pins) {
    if (p.reference == "Q1" && p.name.starts_with("G")) {
      gate[p.symbol_uuid] = {p.x, p.y};
      gate_pins.push_back("Q1." + p.number);
    }
    // Pin 1 is the network's common pin, drawn in every unit.
    if (p.reference == "RN1" && p.number != "1") below[p.symbol_uuid] = {p.x, p.y};
  }
  ASSERT_EQ(gate.size(), 2u);
  ASSERT_EQ(below.size(), 2u);
  for (const auto& [q, g] : gate) {
    const auto nearest = std::min_element(below.begin(), below.end(), [&](const auto& a, const auto& b) {
      return std::abs(a.second.x - g.x) < std::abs(b.second.x - g.x);
    });
    ASSERT_TRUE(kcore::add_segments(root, "wire", {g, nearest->second}));
  }
  const fs::path file = t.path / "units.kicad_sch";
  write_file(file, kcore::sexpr_to_text(sheet->doc));

  const PinNets theirs = trelvo_test::kicad_netlist_nodes(kCli10, file);
  auto tree = kcore::load_sheet_tree(file);
  ASSERT_TRUE(tree) << tree.error().message;
  const kcore::CompiledNetlist ours = kcore::compile_netlist_from_files(*tree);
  const PinNets mine = our_pin_nets(ours);
  ASSERT_FALSE(theirs.empty());
  // RN1.1, the common pin, is in both units: KiCad lists it once.
  for (const auto& [pin, net] : theirs)
    if (pin != "RN1.1") {
      EXPECT_EQ(mine.count(pin) ? mine.at(pin) : "-", net) << pin;
    }
  ASSERT_EQ(gate_pins.size(), 2u);
  ASSERT_TRUE(theirs.count(gate_pins[0]) && theirs.count(gate_pins[1]));
  EXPECT_NE(theirs.at(gate_pins[0]), theirs.at(gate_pins[1])) << "KiCad keeps the gates apart";
  std::size_t pins = 0;
  for (const auto& [name, list] : ours.nets) pins += list.size();
  EXPECT_EQ(pins, mine.size()) << "a net was joined to another of its name";
}

TEST(SchNetlistAgainstKicad, AutomaticNamesOfUnitsAreKicadsOwn) {
  EXPECT_GT(expect_kicads_automatic_names(kCli10, kDemos9 / "ecc83", "ecc83-pp.kicad_sch"), 0u)
      << "no automatic name carries a unit's letter";
  expect_kicads_automatic_names(kCli10, kDemos10 / "pic_programmer", "pic_programmer.kicad_sch");
  expect_kicads_automatic_names(kCli10, kDemos10 / "complex_hierarchy", "complex_hierarchy.kicad_sch");
}

// A part placed at a sheet instance is the unit its instance record names:
// KiCad reads the record's (unit N) over the symbol's own, so a sheet whose
// two kinds of unit disagree (a part re-used from another project) keeps
// each unit's pins where the record puts them.
TEST(SchNetlistAgainstKicad, InstanceRecordsNameTheUnitPlaced) {
  compare_with_kicad(kCli10, kDemos9 / "ecc83", "ecc83-pp.kicad_sch", 0, [](const fs::path& copy) {
    const fs::path sheet = copy / "ecc83-pp.kicad_sch";
    std::string text = trelvo_test::read_file(sheet);
    // The first two placed units of the dual triode swap their own (unit N);
    // their records keep 1 and 2.
    const std::string part = "(lib_id \"ecc83-pp:ECC83\")";
    const std::size_t first = text.find(part);
    const std::size_t second = text.find(part, first + 1);
    ASSERT_NE(second, std::string::npos);
    const std::size_t u1 = text.find("\t\t(unit 1)", first), u2 = text.find("\t\t(unit 2)", second);
    ASSERT_TRUE(u1 < second && u2 != std::string::npos) << "the demo's units moved";
    text.replace(u2, 10, "\t\t(unit 1)");
    text.replace(u1, 10, "\t\t(unit 2)");
    trelvo_test::write_file(sheet, text);
  });
}

}  // namespace

namespace {

// Wire ends on the middle of other wires, pins on the middle of wires and
// labels on the middle of wires, without junctions: the net model must give
// KiCad's answer for each.
TEST(SchNetlistAgainstKicad, MidWireConnectionsAgreeWithKicad) {
  SCH_REQUIRE_PEER(kCli10);
  trelvo_test::TempDir t("zelk-sch-net-");
  auto sheet = kcore::parse_schematic(kcore::blank_sheet_text().first);
  ASSERT_TRUE(sheet);
  auto& root = sheet->doc.root;
  const fs::path lib = kSymbols9 / "Device.kicad_sym";
  SCH_REQUIRE_PEER(lib);
  auto r = kcore::load_symbol_flattened(read_file(lib), "R");
  ASSERT_TRUE(r) << r.error().message;
  // A resistor whose pin 1 sits at (x, y): its anchor is 3.81 mm below.
  auto resistor = [&](const char* ref, double x, double y) {
    ASSERT_TRUE(kcore::place_symbol(*sheet, {"Device:R", ref, x, y + 3.81, 0, {}, {}, 1}, &*r));
  };
  auto segment = [&](kcore::SchPoint a, kcore::SchPoint b) {
    ASSERT_TRUE(kcore::add_segments(root, "wire", {a, b}));
  };
  // T: a wire ending on the middle of another.
  segment({50.8, 50.8}, {76.2, 50.8});
  segment({63.5, 50.8}, {63.5, 76.2});
  resistor("R1", 76.2, 50.8);
  resistor("R2", 63.5, 76.2);
  // A pin on the middle of a wire.
  segment({76.2, 127}, {127, 127});
  resistor("R3", 101.6, 127);
  resistor("R4", 127, 127);
  // A label on the middle of a wire, and the same label elsewhere.
  segment({76.2, 152.4}, {127, 152.4});
  resistor("R5", 127, 152.4);
  resistor("R6", 177.8, 152.4);
  ASSERT_TRUE(kcore::add_label(root, "MID", kcore::LabelKind::Local, 101.6, 152.4, 0));
  ASSERT_TRUE(kcore::add_label(root, "MID", kcore::LabelKind::Local, 177.8, 152.4, 0));
  // A local and a hierarchical label of one text on one sheet.
  resistor("R7", 203.2, 76.2);
  resistor("R8", 228.6, 76.2);
  ASSERT_TRUE(kcore::add_label(root, "LH", kcore::LabelKind::Local, 203.2, 76.2, 0));
  ASSERT_TRUE(kcore::add_label(root, "LH", kcore::LabelKind::Hierarchical, 228.6, 76.2, 0));
  // A power symbol whose value is PX and a local label PX on the same sheet.
  auto gnd = kcore::load_symbol_flattened(read_file(kSymbols9 / "power.kicad_sym"), "GND");
  ASSERT_TRUE(gnd) << gnd.error().message;
  resistor("R9", 203.2, 127);
  resistor("R10", 228.6, 127);
  ASSERT_TRUE(kcore::place_symbol(*sheet, {"power:GND", "#PWR01", 203.2, 127, 180, std::string("PX"), {}, 1}, &*gnd));
  ASSERT_TRUE(kcore::add_label(root, "PX", kcore::LabelKind::Local, 228.6, 127, 0));
  // A global label GX and a local label GX on the same sheet.
  resistor("R11", 254, 127);
  resistor("R12", 279.4, 127);
  ASSERT_TRUE(kcore::add_label(root, "GX", kcore::LabelKind::Global, 254, 127, 0));
  ASSERT_TRUE(kcore::add_label(root, "GX", kcore::LabelKind::Local, 279.4, 127, 0));
  const fs::path file = t.path / "mid.kicad_sch";
  write_file(file, kcore::sexpr_to_text(sheet->doc));

  const PinNets theirs = trelvo_test::kicad_netlist_nodes(kCli10, file);
  auto tree = kcore::load_sheet_tree(file);
  ASSERT_TRUE(tree) << tree.error().message;
  const PinNets mine = our_pin_nets(kcore::compile_netlist_from_files(*tree));
  struct Case { const char* a; const char* b; const char* why; };
  const Case cases[] = {{"R1.1", "R2.1", "wire end on the middle of a wire"},
                        {"R3.1", "R4.1", "pin on the middle of a wire"},
                        {"R5.1", "R6.1", "label on the middle of a wire"},
                        {"R7.1", "R8.1", "local and hierarchical label of one text"},
                        {"R9.1", "R10.1", "power symbol and local label of one name"},
                        {"R11.1", "R12.1", "global and local label of one name"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(theirs.count(c.a) && theirs.count(c.b)) << c.why;
    const bool kicad_joined = theirs.at(c.a) == theirs.at(c.b);
    const bool we_join = mine.at(c.a) == mine.at(c.b);
    EXPECT_EQ(we_join, kicad_joined) << c.why << ": KiCad " << theirs.at(c.a) << " / " << theirs.at(c.b);
    std::cerr << c.why << ": KiCad " << (kicad_joined ? "joins" : "keeps apart") << "\n";
  }
}

}  // namespace

namespace {

// Every KiCad 10 demo project; too slow for CI (the large designs take a
// minute in kicad-cli), run by hand with --gtest_also_run_disabled_tests.
TEST(SchNetlistAgainstKicad, DISABLED_EveryKicad10DemoProject) {
  for (const auto& dir : fs::directory_iterator(kDemos10)) {
    for (const auto& f : fs::directory_iterator(dir.path())) {
      if (f.path().extension() != ".kicad_pro") continue;
      fs::path root = f.path();
      root.replace_extension(".kicad_sch");
      if (fs::exists(root)) compare_with_kicad(kCli10, dir.path(), root.filename().string(), SIZE_MAX);
    }
  }
}

}  // namespace

// A design's netlist is exported once while the files KiCad reads stand: a
// read of the same files runs no kicad-cli, and a change to any sheet, the
// project, a symbol library the sheets use or its table is exported again.
// The SPICE export beside it then costs its own run alone.
TEST(SchNetlistKept, ExportedAgainOnlyWhenAFileItReadsChanged) {
  SCH_REQUIRE_PEER(kDemos10 / "complex_hierarchy");
  trelvo_test::TempDir t("zelk-sch-kept-");
  const fs::path copy = copy_demo(kDemos10 / "complex_hierarchy", t.path);
  const fs::path log = t.path / "cli.log";
  const fs::path cli = logging_kicad_cli(t.path, log);
  const fs::path root = copy / "complex_hierarchy.kicad_sch";
  const auto touch = [](const fs::path& file) { return [file] { write_file(file, read_file(file) + "\n"); }; };
  const auto u102_value = [](const kcore::KicadNetlist& n) {
    const kcore::NetlistComponent* u = kcore::find_netlist_component(n.components, "U102");
    return u ? u->value : std::string("(no U102)");
  };
  struct Step {
    const char* why;
    std::function<void()> change;
    std::size_t runs;
    const char* u102 = "ICL7660";
  };
  const Step steps[] = {
      {"the first read", nullptr, 1},
      {"the same files", nullptr, 0},
      {"a part's value changed on the root sheet",
       [&] {
         std::string text = read_file(root);
         const std::size_t at = text.find("(property \"Value\" \"ICL7660\"", text.find("(property \"Reference\" \"U102\""));
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 27, "(property \"Value\" \"MAX1044\"");
         write_file(root, text);
       },
       1, "MAX1044"},
      {"the same files again", nullptr, 0, "MAX1044"},
      {"the sheet below changed", touch(copy / "ampli_ht.kicad_sch"), 1, "MAX1044"},
      {"the project changed", touch(copy / "complex_hierarchy.kicad_pro"), 1, "MAX1044"},
      {"the symbol library changed", touch(copy / "complex_hierarchy.kicad_sym"), 1, "MAX1044"},
      {"the symbol library table changed", touch(copy / "sym-lib-table"), 1, "MAX1044"},
      {"and then nothing", nullptr, 0, "MAX1044"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    if (step.change) step.change();
    const std::size_t before = runs_logged(log);
    const kcore::Result<kcore::KicadNetlist> read = kcore::kept_netlist_from_schematic(cli, root);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(runs_logged(log) - before, step.runs);
    EXPECT_EQ(u102_value(*read), step.u102);
  }
  const std::size_t before = runs_logged(log);
  const kcore::Result<kcore::SpiceExport> spice = kcore::export_spice_with_parts(cli, root, "spice");
  ASSERT_TRUE(spice) << spice.error().message;
  EXPECT_EQ(runs_logged(log) - before, 1u) << "the SPICE export alone";
}

// The netlist is read while kicad-cli ends, from the text it has written by
// then; the text it leaves when it ends, and its exit, still decide. A run
// that read a sheet changed after the digest before it is never kept under
// that digest.
TEST(SchNetlistKept, TheTextKicadLeavesAndItsExitDecide) {
  SCH_REQUIRE_PEER(kDemos10 / "complex_hierarchy");
  trelvo_test::TempDir t("zelk-sch-early-");
  const fs::path copy = copy_demo(kDemos10 / "complex_hierarchy", t.path);
  const fs::path root = copy / "complex_hierarchy.kicad_sch";
  const std::string original = read_file(root);
  const fs::path log = t.path / "cli.log";
  // A kicad-cli that does `before`, runs the real one and then does `after`
  // to the netlist it wrote ($out), a while after the real one ended.
  const auto wrapped_cli = [&](const std::string& name, const std::string& before, const std::string& after) {
    return wrapped_kicad_cli(t.path / name, log, before, after);
  };
  const auto u102_value = [](const kcore::KicadNetlist& n) {
    const kcore::NetlistComponent* u = kcore::find_netlist_component(n.components, "U102");
    return u ? u->value : std::string("(no U102)");
  };
  // Once, while the flag stands: U102's value changed on the sheet.
  const fs::path flag = t.path / "change-once";
  const std::string change_once = "if [ -f '" + flag.string() + "' ]; then rm '" + flag.string() +
                                  "'; sed -i 's/\"ICL7660\"/\"MAX1044\"/' '" + root.string() + "'; fi";
  const fs::path changing = wrapped_cli("changes-sheet", change_once, "");
  struct Case {
    const char* why;
    fs::path cli;
    std::optional<std::string> u102;  // none: the read fails
  };
  const Case cases[] = {
      {"the netlist rewritten after kicad-cli's own end",
       wrapped_cli("rewrites", "", "sed -i 's/>ICL7660</>MAX1044</' \"$out\""), "MAX1044"},
      {"a failed exit after a whole netlist", wrapped_cli("fails", "", "rc=3"), std::nullopt},
      {"the sheet changed after the digest, before kicad-cli read it", changing, "MAX1044"},
      {"the sheet as it stood at that digest again: that run was not kept for it", changing, "ICL7660"},
  };
  write_file(flag, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write_file(root, original);
    const std::size_t before = runs_logged(log);
    const kcore::Result<kcore::KicadNetlist> read = kcore::kept_netlist_from_schematic(c.cli, root);
    EXPECT_EQ(runs_logged(log) - before, 1u);
    if (!c.u102) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, "cli_failed");
      continue;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(u102_value(*read), *c.u102);
  }
}

// An ERC report is read while kicad-cli ends, and the work beside it (the
// ERC's digest after) runs once it is written; the report kicad-cli leaves
// decides. A run that read a sheet changed after the digest before it is
// never kept under that digest.
TEST(SheetErcKept, TheReportKicadLeavesDecidesAndAChangedSheetIsNeverKept) {
  SCH_REQUIRE_PEER(kDemos10 / "ecc83");
  trelvo_test::TempDir t("zelk-erc-early-");
  const fs::path copy = copy_demo(kDemos10 / "ecc83", t.path);
  const fs::path sheet = copy / "ecc83-pp.kicad_sch";
  const std::string original = read_file(sheet);
  const fs::path log = t.path / "cli.log";
  const fs::path flag = t.path / "change-once";
  // Runs the real kicad-cli, then, a while after it ended, does `after` to
  // its report ($out); before it, once while the flag stands, moves a part.
  const std::string move_once = "if [ -f '" + flag.string() + "' ]; then rm '" + flag.string() + "'; printf '\\n' >> '" +
                                sheet.string() + "'; fi";
  const auto wrapped_cli = [&](const std::string& name, const std::string& after) {
    return wrapped_kicad_cli(t.path / name, log, move_once, after);
  };
  {
    SCOPED_TRACE("the report rewritten after kicad-cli's own end");
    std::size_t besides = 0;
    const kcore::CheckRun run =
        kcore::run_check_report(wrapped_cli("rewrites", "sed -i 's/\"kicad_version\": *\"[^\"]*\"/\"kicad_version\": \"rewritten\"/' \"$out\""),
                                kcore::CheckKind::Erc, sheet, {}, std::chrono::seconds(120), [&] { ++besides; });
    ASSERT_TRUE(run.report) << run.run.stderr_text;
    EXPECT_EQ((*run.report)["kicad_version"], "rewritten");
    EXPECT_GE(besides, 1u);
  }
  const fs::path changing = wrapped_cli("changes-sheet", "");
  struct Step {
    const char* why;
    bool change;
    std::size_t runs;
  };
  const Step steps[] = {
      {"the sheet changed after the digest, before kicad-cli read it", true, 1},
      {"the sheet as it stood at that digest again: that run was not kept for it", false, 1},
      {"and the same files once more: that one was", false, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    write_file(sheet, original);
    if (step.change) write_file(flag, "");
    const std::size_t before = runs_logged(log);
    const kcore::ErcRun erc = kcore::sheet_erc(changing, sheet);
    EXPECT_TRUE(erc.ran) << erc.reason.value_or("");
    EXPECT_EQ(runs_logged(log) - before, step.runs);
  }
}

// The SPICE export of unchanged files is kept like the netlist beside it,
// per format; a changed sheet or a changed model file that an include line
// names (KiCad reads it to write the element lines) is exported again.
TEST(SchNetlistKept, SpiceExportAgainOnlyWhenASheetOrAnIncludedModelChanged) {
  const fs::path demo = kDemos10 / "simulation" / "rectifier";
  SCH_REQUIRE_PEER(demo);
  trelvo_test::TempDir t("zelk-spice-kept-");
  const fs::path copy = copy_demo(demo, t.path);
  const fs::path log = t.path / "cli.log";
  const fs::path cli = logging_kicad_cli(t.path, log);
  const fs::path root = copy / "rectifier.kicad_sch";
  struct Step {
    const char* why;
    std::function<void()> change;
    const char* format;
    std::size_t runs;
    const char* r1 = "R1 /signal_in Net-_D1-A_ 1k";
  };
  const Step steps[] = {
      {"the first export: SPICE alone, the parts come from the sheets", nullptr, "spice", 1},
      {"the same files", nullptr, "spice", 0},
      {"another format of the same files", nullptr, "spicemodel", 1},
      {"the included model changed", [&] { write_file(copy / "diode.mod", read_file(copy / "diode.mod") + "\n"); },
       "spice", 1},
      {"a part's value changed",
       [&] {
         std::string text = read_file(root);
         const std::size_t at = text.find("(property \"Value\" \"1k\"", text.find("(property \"Reference\" \"R1\""));
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 22, "(property \"Value\" \"2k\"");
         write_file(root, text);
       },
       "spice", 1, "R1 /signal_in Net-_D1-A_ 2k"},
      {"and then nothing", nullptr, "spice", 0, "R1 /signal_in Net-_D1-A_ 2k"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    if (step.change) step.change();
    const std::size_t before = runs_logged(log);
    const kcore::Result<kcore::SpiceExport> spice = kcore::export_spice_with_parts(cli, root, step.format);
    ASSERT_TRUE(spice) << spice.error().message;
    EXPECT_EQ(runs_logged(log) - before, step.runs);
    EXPECT_NE(spice->text.find(step.r1), std::string::npos) << spice->text;
    EXPECT_EQ(spice->notSimulated.candidates, 5u);
  }
}

// The parts simulation reads from the sheet files are those of KiCad's XML
// netlist, in its order; the ones marked as kept out of simulation are the
// ones KiCad's own SPICE export leaves out (every other part gets an element
// or a stub). Flat and hierarchical designs, a sheet used twice, multi-unit
// parts, Sim.* fields, parts and a whole sheet kept out of simulation, on
// both KiCad versions' demos.
TEST(SchNetlistAgainstKicad, SimulationPartsReadFromTheSheetsAreKicads) {
  const auto exclude_second_sheet = [](const fs::path& copy) {
    std::string text = read_file(copy / "mainsheet.kicad_sch");
    const std::size_t sheet = text.find("(sheet\n", text.find("(sheet\n") + 1);
    const std::size_t flag = text.find("(exclude_from_sim no)", sheet);
    ASSERT_NE(flag, std::string::npos);
    text.replace(flag, 21, "(exclude_from_sim yes)");
    write_file(copy / "mainsheet.kicad_sch", text);
  };
  struct Design {
    const fs::path* cli;
    const fs::path* demos;
    const char* folder;
    const char* root;
    std::function<void(const fs::path&)> doctor = nullptr;
  };
  const Design designs[] = {
      {&kCli10, &kDemos10, "simulation/rectifier", "rectifier.kicad_sch"},
      {&kCli10, &kDemos10, "simulation/class-d", "Class-D.kicad_sch"},
      {&kCli10, &kDemos10, "simulation/generic_models", "generic_opamp_bip.kicad_sch"},
      {&kCli10, &kDemos10, "simulation/subsheets", "mainsheet.kicad_sch"},
      {&kCli10, &kDemos10, "simulation/subsheets", "mainsheet.kicad_sch", exclude_second_sheet},
      {&kCli10, &kDemos10, "simulation/up-down-counter", "up-down-c.kicad_sch"},
      {&kCli10, &kDemos10, "ecc83", "ecc83-pp_v2.kicad_sch"},
      {&kCli10, &kDemos10, "pic_programmer", "pic_programmer.kicad_sch"},
      {&kCli10, &kDemos10, "complex_hierarchy", "complex_hierarchy.kicad_sch"},
      {&kCli10, &kDemos10, "multichannel", "multichannel_mixer.kicad_sch"},
      {&kCli10, &kDemos10, "royalblue54L_feather", "RoyalBlue54L-Feather.kicad_sch"},
      {&kCli9, &kDemos9, "simulation/laser_driver", "laser_driver.kicad_sch"},
      {&kCli9, &kDemos9, "ecc83", "ecc83-pp.kicad_sch"},
      {&kCli9, &kDemos9, "pic_programmer", "pic_programmer.kicad_sch"},
  };
  const auto excluded = [](const kcore::NetlistComponent& c) {
    return std::any_of(c.properties.begin(), c.properties.end(),
                       [](const auto& p) { return p.first == "exclude_from_sim"; });
  };
  for (const Design& d : designs) {
    const fs::path demo = *d.demos / d.folder;
    SCOPED_TRACE(demo / d.root);
    SCH_REQUIRE_PEER(*d.cli);
    SCH_REQUIRE_PEER(demo);
    trelvo_test::TempDir t("zelk-sim-parts-");
    const fs::path copy = copy_demo(demo, t.path);
    if (d.doctor) d.doctor(copy);
    const fs::path root = copy / d.root;
    const kcore::Result<kcore::KicadNetlist> kicad = kcore::netlist_from_schematic(*d.cli, root);
    ASSERT_TRUE(kicad) << kicad.error().message;
    const kcore::Result<std::string> spice = kcore::export_netlist_cli(*d.cli, root, "spice");
    ASSERT_TRUE(spice) << spice.error().message;
    std::set<std::string> elements;  // first words, upper case
    for (const std::string& line : kcore::circuit_lines(*spice))
      if (std::optional<std::string> name = kcore::first_spice_element(line)) elements.insert(*name);
    const kcore::Result<kcore::SheetTree> tree = kcore::load_sheet_tree(root);
    ASSERT_TRUE(tree) << tree.error().message;
    const std::vector<kcore::NetlistComponent> ours = kcore::netlist_parts_of_design(*tree);

    std::vector<std::string> our_refs, kicad_refs, wrong;
    for (const kcore::NetlistComponent& c : kicad->components) kicad_refs.push_back(c.ref);
    std::size_t kept_out = 0;
    for (const kcore::NetlistComponent& c : ours) {
      our_refs.push_back(c.ref);
      const std::string upper = kcore::ascii_upper(c.ref);
      // KiCad may put a letter before the reference (XU1, MQ2).
      const bool in_spice = std::any_of(elements.begin(), elements.end(), [&](const std::string& e) {
        return e == upper || (e.size() == upper.size() + 1 && e.ends_with(upper));
      });
      kept_out += excluded(c) ? 1 : 0;
      if (excluded(c) == in_spice) wrong.push_back(c.ref + (in_spice ? " has an element" : " has none"));
    }
    EXPECT_EQ(our_refs, kicad_refs);
    EXPECT_EQ(wrong, std::vector<std::string>{});
    if (d.doctor) {
      EXPECT_GT(kept_out, 0u) << "the sheet kept out of simulation";
    }
  }
}

// The text kicad-cli 10 has written whole is told while it still runs, and
// it is the file kicad-cli leaves; formats other than SPICE and KiCad's XML
// are never told.
TEST(SpiceEarlyText, KicadCliTellsTheWholeTextBeforeItEndsAndItIsTheFinalFile) {
  struct Design {
    const char* folder;
    const char* root;
    const char* format;
    bool told;
  };
  const Design designs[] = {
      {"simulation/rectifier", "rectifier.kicad_sch", "spice", true},
      {"simulation/laser_driver", "laser_driver.kicad_sch", "spice", true},
      {"simulation/rectifier", "rectifier.kicad_sch", "kicadxml", true},
      {"simulation/rectifier", "rectifier.kicad_sch", "orcadpcb2", false},
  };
  for (const Design& d : designs) {
    SCOPED_TRACE(std::string(d.folder) + " " + d.format);
    SCH_REQUIRE_PEER(kCli10);
    SCH_REQUIRE_PEER(kDemos10 / d.folder);
    trelvo_test::TempDir t("zelk-spice-early-");
    const fs::path root = copy_demo(kDemos10 / d.folder, t.path) / d.root;
    std::vector<std::string> told;
    const kcore::Result<std::string> text = kcore::export_netlist_cli(
        kCli10, root, d.format, kcore::kNetlistTimeLimit, [&](std::string_view early) { told.emplace_back(early); });
    ASSERT_TRUE(text) << text.error().message;
    ASSERT_EQ(told.size(), d.told ? 1u : 0u);
    if (d.told) {
      EXPECT_EQ(told.front(), *text);
    }
  }

  // Through the export with its parts: the early export is the final one,
  // parts left out of simulation included.
  trelvo_test::TempDir t("zelk-spice-early-parts-");
  const fs::path root = copy_demo(kDemos10 / "simulation/laser_driver", t.path) / "laser_driver.kicad_sch";
  std::vector<kcore::SpiceExport> early;
  const kcore::Result<kcore::SpiceExport> final_export = kcore::export_spice_with_parts(
      kCli10, root, "spice", [&](const kcore::SpiceExport& e) { early.push_back(e); });
  ASSERT_TRUE(final_export) << final_export.error().message;
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early.front().text, final_export->text);
  EXPECT_EQ(early.front().notSimulated.references, final_export->notSimulated.references);
  EXPECT_EQ(early.front().notSimulated.candidates, final_export->notSimulated.candidates);
}

// A stand-in kicad-cli that writes a whole netlist, waits until the test has
// been told it, then changes the file or fails: what was told early is the
// first text, and only what kicad-cli leaves on success is the export.
TEST(SpiceEarlyText, AFileChangedOrAFailureAfterTheNoticeIsWhatTheExportAnswers) {
  struct Case {
    const char* mode;
    const char* first;  // what the stand-in writes before the notice
    bool told;
    std::optional<std::string> result;  // none: the export fails
  };
  const Case cases[] = {
      {"rewrite", "* first\nR1 a 0 1k\n.end\n", true, "* second\nR1 a 0 2k\n.end\n"},
      {"fail", "* first\nR1 a 0 1k\n.end\n", true, std::nullopt},
      {"keep", "* first\nR1 a 0 1k\n.end\n", true, "* first\nR1 a 0 1k\n.end\n"},
      // No ".end" yet: never told as it is, told once it is whole.
      {"finish", "* first\nR1 a 0 1k\n", true, "* first\nR1 a 0 1k\n.end\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    trelvo_test::TempDir t("zelk-spice-standin-");
    const fs::path seen = t.path / "seen";
    const fs::path cli = t.path / "kicad-cli";
    write_file(t.path / "first.cir", c.first);
    write_file(cli, "#!/bin/sh\n"
                    "while [ $# -gt 0 ]; do [ \"$1\" = --output ] && out=\"$2\"; shift; done\n"
                    "cp '" + (t.path / "first.cir").string() + "' \"$out\"\n"
                    "mode=" + c.mode + "\n"
                    "if [ $mode = finish ]; then sleep 0.2; printf '.end\\n' >> \"$out\"; fi\n"
                    "while [ ! -e '" + seen.string() + "' ]; do sleep 0.01; done\n"
                    "if [ $mode = rewrite ]; then printf '* second\\nR1 a 0 2k\\n.end\\n' > \"$out\"; fi\n"
                    "if [ $mode = fail ]; then exit 3; fi\n"
                    "exit 0\n");
    fs::permissions(cli, fs::perms::owner_all);
    write_file(t.path / "x.kicad_sch", "(kicad_sch (version 20231120) (generator eeschema))\n");
    std::vector<std::string> told;
    const kcore::Result<std::string> text = kcore::export_netlist_cli(
        cli, t.path / "x.kicad_sch", "spice", std::chrono::seconds(30), [&](std::string_view early) {
          told.emplace_back(early);
          write_file(seen, "");
        });
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told.front(), "* first\nR1 a 0 1k\n.end\n");
    ASSERT_EQ(static_cast<bool>(text), c.result.has_value()) << (text ? *text : text.error().message);
    if (c.result) {
      EXPECT_EQ(*text, *c.result);
    } else {
      EXPECT_EQ(text.error().code, "cli_failed");
    }
  }
}
