// The pin-to-pad check, the cross-check and the bill of materials on KiCad's
// demo projects: the parts from kicad-cli 10's netlist and from our sheet
// reader, the boards from our board snapshot, and the answers against what
// KiCad itself says: pcbnew's footprints and pads, kicad-cli's DRC schematic
// parity and its BOM export; the CSV texts read back by Python's csv module.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kicad-core/schematic/netlist.h"
#include "kicad-platform/files.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/schematic/variants.h"
#include "kicad-core/schematic/sheet_writes.h"
#include "kicad-core/sexpr/span_tree.h"
#include "tests/support/engine_inputs.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Refs = std::vector<std::string>;

#define BOM_REQUIRE_PEER(path)                                                                             \
  do {                                                                                                     \
    if (!fs::exists(path)) FAIL() << "missing KiCad peer " << (path) << " (run scripts/install-deps.sh)"; \
  } while (0)

const fs::path kPython = "/usr/bin/python3";

// Every demo project with a board beside its root sheet, (folder, file
// stem), but vme-wren (a 70 MB board, for benchmarks).
const std::vector<std::pair<std::string, std::string>> kBoardDemos = {
    {"complex_hierarchy", "complex_hierarchy"},
    {"custom_pads_test", "custom_pads_test"},
    {"ecc83", "ecc83-pp"},
    {"ecc83", "ecc83-pp_v2"},
    {"flat_hierarchy", "flat_hierarchy"},
    {"interf_u", "interf_u"},
    {"kit-dev-coldfire-xilinx_5213", "kit-dev-coldfire-xilinx_5213"},
    {"multichannel", "multichannel_mixer"},
    {"pic_programmer", "pic_programmer"},
    {"royalblue54L_feather", "RoyalBlue54L-Feather"},
    {"royalblue54L_feather/nfc_antenna/RoyalBlue54L-NFC-Antenna", "RoyalBlue54L-NFC-Antenna"},
    {"stickhub", "StickHub"},
    {"test_pads_inside_pads", "test_pads_inside_pads"},
    {"test_xil_95108", "carte_test"},
    {"tiny_tapeout", "tinytapeout-demo"},
    {"video", "video"},
};

// The BOM is compared on a few: a hierarchy used twice, a flat design, and
// the two whose parts carry part numbers.
const std::vector<std::pair<std::string, std::string>> kBomDemos = {
    {"complex_hierarchy", "complex_hierarchy"}, {"pic_programmer", "pic_programmer"},
    {"multichannel", "multichannel_mixer"},     {"stickhub", "StickHub"},  {"tiny_tapeout", "tinytapeout-demo"},
};

// What KiCad 9's pcbnew reads from a board: references in board order, the
// board-only ones, the pads of each reference's first footprint.
json pcbnew_run(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kPython.string(), (trelvo_test::source_dir() / "tests/support/board_refs_pcbnew.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = trelvo_test::run_argv(argv, {}, 180);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const json out = json::parse(run.out, nullptr, false);
  EXPECT_FALSE(out.is_discarded()) << run.out << run.err;
  return out;
}

// pcbnew_run of a board, kept in the test cache under the board's path, size
// and time, so the pin-pad and cross-check tests of one run read each demo
// board once.
json pcbnew_board(const std::vector<std::string>& args) {
  if (args.size() != 1) return pcbnew_run(args);
  std::error_code ec;
  const std::string stamp = args[0] + ":" + std::to_string(fs::file_size(args[0], ec)) + ":" +
                            std::to_string(fs::last_write_time(args[0], ec).time_since_epoch().count());
  const fs::path cached = trelvo_test::test_cache_dir() / "pcbnew" / (std::to_string(std::hash<std::string>{}(stamp)) + ".json");
  if (const json seen = json::parse(trelvo_test::read_file(cached), nullptr, false); seen.is_object()) return seen;
  const json out = pcbnew_run(args);
  if (out.is_object()) {
    // Two processes may read the same board at once: each replaces the file whole.
    kplat::ReplaceOptions opts;
    opts.create_folder = true;
    (void)kplat::replace_file_atomic(cached, out.dump(), opts);
  }
  return out;
}

Refs natural(Refs list) {
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return edachecks::designator_text_less(a, b); });
  return list;
}

Refs texts(const json& list) {
  Refs out;
  for (const json& v : list) out.push_back(v.get<std::string>());
  return out;
}

json netlist_parts(const fs::path& sch) {
  auto netlist = kcore::parse_kicadxml_netlist(trelvo_test::kicad_netlist_export(trelvo_test::kCli10, sch));
  EXPECT_TRUE(netlist) << sch;
  if (!netlist) return nullptr;
  return kcore::netlist_standard_json(*netlist).first;
}

// ---- pin_pad_check ----

bool mechanical_pad(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.empty() || name == "0") return true;
  for (const char* p : {"MH", "MP", "SH", "EP", "PAD", "TAB"})
    if (name.starts_with(p)) return true;
  return false;
}

// Parts with no pin at all: KiCad's netlist lists them with no node, and its
// parts for the engine are those with a pin on a net.
std::set<std::string> pinless_parts(const fs::path& sch, const json& parts) {
  auto netlist = kcore::parse_kicadxml_netlist(trelvo_test::kicad_netlist_export(trelvo_test::kCli10, sch));
  std::set<std::string> out;
  if (!netlist) return out;
  for (const kcore::NetlistComponent& c : netlist->components) out.insert(c.ref);
  for (const json& c : parts["components"]) out.erase(c["designator"].get<std::string>());
  return out;
}

// Parts whose pins carry no number (mounting holes): the engine's tool
// leaves them off the sheet side, as its rules say.
std::set<std::string> unnumbered_parts(const json& parts) {
  std::set<std::string> out;
  for (const json& c : parts["components"]) {
    bool numbered = false;
    for (const json& p : c["pins"]) numbered = numbered || !p["number"].get<std::string>().empty();
    if (!numbered && !c["pins"].empty()) out.insert(c["designator"]);
  }
  return out;
}

TEST(PinPadOnDemos, NoPinWithoutPadAndTheVerbsRulesAgreeWhereBothJudge) {
  BOM_REQUIRE_PEER(trelvo_test::kCli10);
  BOM_REQUIRE_PEER(trelvo_test::kDemos9);
  for (const auto& [folder, stem] : kBoardDemos) {
    SCOPED_TRACE(folder);
    const fs::path dir = trelvo_test::kDemos9 / folder;
    const json parts = netlist_parts(dir / (stem + ".kicad_sch"));
    const json board = trelvo_test::engine_board(dir / (stem + ".kicad_pcb"));
    ASSERT_TRUE(parts.is_object() && board.is_object());
    const json r = edachecks::engine::run("pin_pad_check", {{"sheetParts", parts}, {"board", board}});
    ASSERT_EQ(r["success"], true) << r.dump();
    // Every symbol pin has its pad; some footprints have pads no pin uses
    // (shields, the unused pins of a socket), which leaves ok true.
    EXPECT_EQ(r["ok"], true) << r["mismatches"].dump(1);

    // The same judgement by the pin-pad verb's own rules, from KiCad's
    // netlist and pcbnew's pads: pins and pads compared exactly as written,
    // the first footprint of a reference only, board-only footprints skipped.
    const json kicad = pcbnew_board({(dir / (stem + ".kicad_pcb")).string()});
    std::map<std::string, std::set<std::string>> pins;
    for (const json& c : parts["components"]) {
      std::set<std::string>& set = pins[c["designator"]];
      for (const json& p : c["pins"]) set.insert(p["number"].get<std::string>());
    }
    const std::set<std::string> board_only(kicad["boardOnly"].begin(), kicad["boardOnly"].end());
    const std::set<std::string> unnumbered = unnumbered_parts(parts);
    std::set<std::string> on_board;
    json verb_rows = json::array();
    Refs verb_on_board_only;
    std::size_t verb_matching = 0;
    for (const std::string& ref : texts(kicad["refs"])) {
      if (!on_board.insert(ref).second) continue;
      if (!pins.count(ref)) {
        if (!board_only.count(ref)) verb_on_board_only.push_back(ref);
        continue;
      }
      const json& pads_json = kicad["pads"][ref];
      const std::set<std::string> pads(pads_json.begin(), pads_json.end());
      json without_pad = json::array(), without_pin = json::array();
      for (const std::string& p : pins[ref])
        if (!pads.count(p)) without_pad.push_back(p);
      for (const std::string& p : pads)
        if (!pins[ref].count(p) && !mechanical_pad(p)) without_pin.push_back(p);
      if (without_pad.empty() && without_pin.empty()) {
        ++verb_matching;
        continue;
      }
      verb_rows.push_back({{"ref", ref}, {"pinsWithoutPad", without_pad}, {"padsWithoutPin", without_pin},
                           {"pins", pins[ref].size()}, {"pads", pads.size()}});
    }
    Refs verb_on_sheets_only;
    for (const auto& [ref, list] : pins)
      if (!on_board.count(ref)) verb_on_sheets_only.push_back(ref);
    std::sort(verb_rows.begin(), verb_rows.end(), [](const json& a, const json& b) { return a["ref"] < b["ref"]; });
    EXPECT_EQ(r["mismatches"], verb_rows);
    EXPECT_EQ(texts(r["onSheetsOnly"]), verb_on_sheets_only);
    // Where the two part: the parts whose pins carry no number (mounting
    // holes) the verb compares (an empty pin to an empty pad, a match) and
    // the engine's tool leaves off the sheet side, so their footprints stand
    // in its onBoardOnly; and the engine's tool knows no board-only
    // attribute, so those footprints stand there too.
    std::size_t unnumbered_on_board = 0;
    Refs expected = verb_on_board_only;
    for (const std::string& ref : on_board)
      if (unnumbered.count(ref) || (board_only.count(ref) && !pins.count(ref))) expected.push_back(ref), unnumbered_on_board += unnumbered.count(ref);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts(r["onBoardOnly"]), expected);
    EXPECT_EQ(r["matching"], verb_matching - unnumbered_on_board);
  }
}

// The text of a board with one footprint's pad renamed.
std::string renamed_pad(const std::string& board, const std::string& ref, const std::string& from, const std::string& to) {
  const auto span = kcore::find_footprint_span(board, ref);
  EXPECT_TRUE(span) << ref;
  if (!span) return board;
  std::string text = board;
  const std::string needle = "(pad \"" + from + "\"";
  const std::size_t at = text.find(needle, span->first);
  EXPECT_TRUE(at != std::string::npos && at < span->second) << ref << " has no pad " << from;
  text.replace(at, needle.size(), "(pad \"" + to + "\"");
  return text;
}

TEST(PinPadOnDemos, ARenumberedPadIsExactlyThatPinAndPad) {
  BOM_REQUIRE_PEER(trelvo_test::kCli10);
  const fs::path dir = trelvo_test::kDemos9 / "pic_programmer";
  BOM_REQUIRE_PEER(dir);
  const json parts = netlist_parts(dir / "pic_programmer.kicad_sch");
  const std::string text = trelvo_test::read_file(dir / "pic_programmer.kicad_pcb");
  trelvo_test::TempDir t("zelk-pinpad-");
  const fs::path copy = t.path / "pic_programmer.kicad_pcb";
  trelvo_test::write_file(copy, renamed_pad(text, "R1", "2", "7"));
  const json r = edachecks::engine::run("pin_pad_check", {{"sheetParts", parts}, {"board", trelvo_test::engine_board(copy)}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["mismatches"], json::parse(R"([{"ref":"R1","pinsWithoutPad":["2"],"padsWithoutPin":["7"],"pins":2,"pads":2}])"));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["onSheetsOnly"], json::array());
  // pcbnew reads the pad the same way.
  EXPECT_EQ(pcbnew_board({copy.string()})["pads"]["R1"], json({"1", "7"}));
}

// The references kicad-cli 10's DRC names as missing from the board and as
// extra on it, by schematic parity.
std::pair<Refs, Refs> drc_parity(const fs::path& board) {
  trelvo_test::TempDir t("zelk-parity-");
  const fs::path out = t.path / "drc.json";
  const auto run = trelvo_test::run_kicad_cli(trelvo_test::kCli10, {"pcb", "drc", "--schematic-parity", "--format", "json",
                                                                    "--severity-all", "-o", out.string(), board.string()});
  EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 5) << run.stderr_text;
  const json report = json::parse(trelvo_test::read_file(out), nullptr, false);
  EXPECT_TRUE(report.is_object()) << board;
  static const std::regex missing(R"(^Missing footprint (\S+))"), extra(R"(^Footprint (\S+))");
  Refs miss, more;
  if (!report.is_object()) return {};
  for (const json& v : report["schematic_parity"]) {
    std::smatch m;
    const std::string d = v.value("description", "");
    if (v["type"] == "missing_footprint" && std::regex_search(d, m, missing)) miss.push_back(m[1]);
    if (v["type"] == "extra_footprint")
      for (const json& item : v["items"]) {
        const std::string i = item.value("description", "");
        if (std::regex_search(i, m, extra)) more.push_back(m[1]);
      }
  }
  return {natural(miss), natural(more)};
}

// A board text with one footprint removed and a copy of another added under
// a new reference, as a user would by hand.
std::string board_with_hand_edits(const std::string& board, const std::string& remove, const std::string& copy_of,
                                  const std::string& new_ref) {
  const auto gone = kcore::find_footprint_span(board, remove);
  const auto like = kcore::find_footprint_span(board, copy_of);
  EXPECT_TRUE(gone && like);
  if (!gone || !like) return board;
  std::string added = board.substr(like->first, like->second - like->first);
  for (std::size_t at = added.find("\"" + copy_of + "\""); at != std::string::npos; at = added.find("\"" + copy_of + "\"", at))
    added.replace(at, copy_of.size() + 2, "\"" + new_ref + "\"");
  // A fresh uuid for the footprint, so KiCad does not take it for the other.
  const std::size_t uuid = added.find("(uuid \"");
  if (uuid != std::string::npos) added.replace(uuid + 7, 8, "0badc0de");
  std::string text = board.substr(0, gone->first) + board.substr(gone->second);
  return kcore::append_board_items(text, {added});
}

TEST(PinPadOnDemos, PartsOnOneSideAgreeWithDrcParity) {
  BOM_REQUIRE_PEER(trelvo_test::kCli10);
  const fs::path demo = trelvo_test::kDemos9 / "pic_programmer";
  BOM_REQUIRE_PEER(demo);
  trelvo_test::TempDir t("zelk-pinpad-parity-");
  const fs::path dir = t.path / "pic_programmer";
  trelvo_test::copy_project(demo, dir);
  const fs::path pcb = dir / "pic_programmer.kicad_pcb";
  trelvo_test::write_file(pcb, board_with_hand_edits(trelvo_test::read_file(pcb), "C1", "R2", "R99"));
  const json parts = netlist_parts(demo / "pic_programmer.kicad_sch");
  const json r = edachecks::engine::run("pin_pad_check", {{"sheetParts", parts}, {"board", trelvo_test::engine_board(pcb)}});
  ASSERT_EQ(r["success"], true) << r.dump();
  const auto [missing, extra] = drc_parity(pcb);
  EXPECT_EQ(missing, Refs{"C1"});
  EXPECT_EQ(extra, Refs{"R99"});
  EXPECT_EQ(texts(r["onSheetsOnly"]), missing);
  // Beside KiCad's extra footprints, the engine lists the footprints of the
  // parts with no pin (pic_programmer's mounting holes P101 to P106): the
  // netlist's parts are those with a pin on a net.
  const std::set<std::string> pinless = pinless_parts(demo / "pic_programmer.kicad_sch", parts);
  EXPECT_EQ(pinless, (std::set<std::string>{"P101", "P102", "P103", "P104", "P105", "P106"}));
  Refs board_only = extra;
  board_only.insert(board_only.end(), pinless.begin(), pinless.end());
  std::sort(board_only.begin(), board_only.end());
  EXPECT_EQ(texts(r["onBoardOnly"]), board_only);
}

// ---- cross_check ----

TEST(CrossCheckOnDemos, MatchedIsEveryPlacedPartAndTheRestIsListed) {
  BOM_REQUIRE_PEER(trelvo_test::kCli10);
  BOM_REQUIRE_PEER(trelvo_test::kDemos9);
  for (const auto& [folder, stem] : kBoardDemos) {
    SCOPED_TRACE(folder);
    const fs::path dir = trelvo_test::kDemos9 / folder;
    const json parts = netlist_parts(dir / (stem + ".kicad_sch"));
    const json r = edachecks::engine::run("cross_check", {{"sheetParts", parts}, {"board", trelvo_test::engine_board(dir / (stem + ".kicad_pcb"))}});
    ASSERT_EQ(r["success"], true) << r.dump();
    std::set<std::string> sheet;
    for (const json& c : parts["components"]) sheet.insert(c["designator"]);
    const Refs board_refs = texts(pcbnew_board({(dir / (stem + ".kicad_pcb")).string()})["refs"]);
    const std::set<std::string> board(board_refs.begin(), board_refs.end());
    Refs on_sheet_only, on_board_only;
    std::size_t placed = 0;
    for (const std::string& s : sheet) (board.count(s) ? placed : (on_sheet_only.push_back(s), placed)) += board.count(s);
    for (const std::string& b : board_refs)
      if (!sheet.count(b)) on_board_only.push_back(b);
    EXPECT_EQ(r["schematicComponents"], sheet.size());
    EXPECT_EQ(r["matched"], placed);
    EXPECT_EQ(texts(r["onSheetNotOnBoard"]), natural(on_sheet_only));
    EXPECT_EQ(texts(r["onBoardNotOnSheet"]), natural(on_board_only));
    EXPECT_EQ(r["boardComponents"], placed + on_board_only.size());
  }
}

TEST(CrossCheckOnDemos, ARemovedAndAnAddedFootprintAreExactlyListed) {
  BOM_REQUIRE_PEER(trelvo_test::kCli10);
  const fs::path demo = trelvo_test::kDemos9 / "pic_programmer";
  BOM_REQUIRE_PEER(demo);
  trelvo_test::TempDir t("zelk-cross-");
  const json parts = netlist_parts(demo / "pic_programmer.kicad_sch");
  const fs::path original = demo / "pic_programmer.kicad_pcb";
  const json before = edachecks::engine::run("cross_check", {{"sheetParts", parts}, {"board", trelvo_test::engine_board(original)}});
  ASSERT_EQ(before["success"], true);

  // KiCad 9's pcbnew takes C4 off a copy and saves it.
  const fs::path removed = t.path / "removed.kicad_pcb";
  const json saved = pcbnew_board({original.string(), "--remove", "C4", "--save", removed.string()});
  const json r1 = edachecks::engine::run("cross_check", {{"sheetParts", parts}, {"board", trelvo_test::engine_board(removed)}});
  ASSERT_EQ(r1["success"], true) << r1.dump();
  EXPECT_EQ(texts(r1["onSheetNotOnBoard"]), Refs{"C4"});
  EXPECT_EQ(r1["onBoardNotOnSheet"], before["onBoardNotOnSheet"]);
  EXPECT_EQ(r1["matched"], before["matched"].get<int>() - 1);
  EXPECT_EQ(saved["refs"].size(), pcbnew_board({removed.string()})["refs"].size()) << "pcbnew reads back what it saved";

  // A footprint added by hand under a reference no sheet has.
  const fs::path added = t.path / "added.kicad_pcb";
  const std::string text = trelvo_test::read_file(original);
  const auto like = kcore::find_footprint_span(text, "R2");
  ASSERT_TRUE(like);
  std::string item = text.substr(like->first, like->second - like->first);
  for (std::size_t at = item.find("\"R2\""); at != std::string::npos; at = item.find("\"R2\"", at)) item.replace(at, 4, "\"X77\"");
  trelvo_test::write_file(added, kcore::append_board_items(text, {item}));
  EXPECT_TRUE(texts(pcbnew_board({added.string()})["refs"]).back() == "X77") << "pcbnew sees the added footprint";
  const json r2 = edachecks::engine::run("cross_check", {{"sheetParts", parts}, {"board", trelvo_test::engine_board(added)}});
  ASSERT_EQ(r2["success"], true) << r2.dump();
  Refs want = texts(before["onBoardNotOnSheet"]);
  want.push_back("X77");
  EXPECT_EQ(texts(r2["onBoardNotOnSheet"]), natural(want));
  EXPECT_EQ(r2["onSheetNotOnBoard"], before["onSheetNotOnBoard"]);
  EXPECT_EQ(r2["matched"], before["matched"]);
}

// ---- bom ----

// The rows of a CSV file as Python's csv module reads them.
json python_csv_rows(const fs::path& file) {
  const auto run = trelvo_test::run_argv(
      {kPython.string(), "-c",
       "import csv, json, sys\n"
       "with open(sys.argv[1], newline='') as f:\n"
       "    print(json.dumps(list(csv.reader(f))))\n",
       file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return json::parse(run.out, nullptr, false);
}

// (designators, quantity) of each line of kicad-cli's BOM grouped by the
// fields (value and footprint unless told), DNP parts left out.
std::multiset<std::pair<Refs, int>> kicad_bom_lines(const fs::path& sch, const std::string& variant = "",
                                                    const std::string& group_by = "Value,Footprint") {
  trelvo_test::TempDir t("zelk-bom-cli-");
  const fs::path out = t.path / "bom.csv";
  // KiCad groups by fields it exports: the grouping fields go into the rows.
  std::vector<std::string> args = {"sch", "export", "bom", "--fields", "Reference,${QUANTITY}," + group_by,
                                   "--labels", "Refs,Qty," + group_by,
                                   "--group-by", group_by, "--exclude-dnp", "--ref-range-delimiter", "",
                                   "-o", out.string()};
  if (!variant.empty()) args.insert(args.begin() + 3, {"--variant", variant});
  args.push_back(sch.string());
  const auto run = trelvo_test::run_kicad_cli(trelvo_test::kCli10, args);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  std::multiset<std::pair<Refs, int>> lines;
  const json rows = python_csv_rows(out);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    Refs refs;
    std::string all = rows[i][0];
    for (std::size_t a = 0, b; a <= all.size(); a = b + 1) {
      b = all.find(',', a);
      if (b == std::string::npos) b = all.size();
      if (b > a) refs.push_back(all.substr(a, b - a));
    }
    lines.insert({natural(refs), std::stoi(rows[i][1].get<std::string>())});
  }
  return lines;
}

std::multiset<std::pair<Refs, int>> our_bom_lines(const json& reply) {
  std::multiset<std::pair<Refs, int>> lines;
  for (const json& l : reply["lines"]) lines.insert({texts(l["designators"]), l["quantity"].get<int>()});
  return lines;
}

TEST(BomOnDemos, QuantitiesMatchKicadsBomGroupedTheSameWay) {
  BOM_REQUIRE_PEER(trelvo_test::kCli10);
  BOM_REQUIRE_PEER(trelvo_test::kDemos9);
  for (const auto& [folder, stem] : kBomDemos) {
    SCOPED_TRACE(folder);
    const fs::path sch = trelvo_test::kDemos9 / folder / (stem + ".kicad_sch");
    const json r = edachecks::engine::run("bom", {{"sheetParts", trelvo_test::sheet_parts_from_sheets(sch)}});
    ASSERT_EQ(r["success"], true) << r.dump();
    // Parts without a manufacturer part number group by value and
    // footprint, as KiCad's BOM does; parts with one group by it and the
    // manufacturer (stickhub's USB1 to USB7 are one line), as KiCad's BOM
    // grouped by those fields does.
    std::set<std::string> with_mpn;
    for (const json& l : r["lines"])
      if (!l["mpn"].get<std::string>().empty())
        for (const json& d : l["designators"]) with_mpn.insert(d);
    auto only = [&](const std::multiset<std::pair<Refs, int>>& lines, bool mpn) {
      std::multiset<std::pair<Refs, int>> out;
      for (const auto& line : lines)
        if (std::all_of(line.first.begin(), line.first.end(), [&](const std::string& d) { return with_mpn.count(d) == static_cast<std::size_t>(mpn); }))
          out.insert(line);
      return out;
    };
    // The fields that carry the part numbers, by demo. tiny_tapeout names
    // them MPN on some parts and "Part number" on others, which one KiCad
    // grouping cannot follow: its lines with a number are not compared.
    const std::map<std::string, std::string> kNumberFields = {
        {"stickhub", "MPN"}, {"multichannel", "Manufacturer Part Number,Manufacturer"}, {"tiny_tapeout", ""}};
    std::multiset<std::pair<Refs, int>> kicad = only(kicad_bom_lines(sch), false), ours = our_bom_lines(r);
    if (!with_mpn.empty()) {
      ASSERT_TRUE(kNumberFields.count(folder)) << "a demo whose parts carry part numbers";
      if (kNumberFields.at(folder).empty()) ours = only(ours, false);
      else
        for (const auto& line : only(kicad_bom_lines(sch, "", kNumberFields.at(folder)), true)) kicad.insert(line);
    }
    EXPECT_EQ(ours, kicad);
  }
}

// A symbol's flag set in the sheet text: (dnp yes), (in_bom no).
// The symbol is found by an instance's reference: on a sheet used twice the
// Reference field holds only one of them.
void set_symbol_flag(kcore::SchematicSheet& sheet, const std::string& reference, const char* flag, const char* value) {
  kcore::SexprNode* found = nullptr;
  for (kcore::SexprNode& c : kcore::root_children_mut(sheet.doc))
    if (kcore::is_placed_symbol(c) && kcore::sexpr_compact_text(c).find("(reference \"" + reference + "\")") != std::string::npos)
      found = &c;
  ASSERT_TRUE(found) << reference;
  kcore::SexprNode& symbol = *found;
  kcore::SexprNode* child = kcore::sexpr_find_child(symbol, flag);
  ASSERT_TRUE(child) << reference << " has no " << flag;
  kcore::sexpr_set_child(*child, 0, kcore::sexpr_atom(value));
}

TEST(BomOnDemos, DnpExcludedAndVariantFollowTheSymbols) {
  BOM_REQUIRE_PEER(trelvo_test::kCli10);
  BOM_REQUIRE_PEER(trelvo_test::kDemos10 / "complex_hierarchy");
  trelvo_test::TempDir t("zelk-bom-variant-");
  const fs::path dir = t.path / "complex_hierarchy";
  trelvo_test::copy_project(trelvo_test::kDemos10 / "complex_hierarchy", dir);
  const fs::path root = dir / "complex_hierarchy.kicad_sch";
  const fs::path child = dir / "ampli_ht.kicad_sch";  // used twice: C201 and C301 are one symbol
  // On the sheet used twice, R201/R301 not fitted and C202/C302 kept out of
  // the BOM; in the variant Lite, C201 alone not fitted.
  auto edited = kcore::edit_schematic_file(child, [&](kcore::SchematicSheet& s) {
    set_symbol_flag(s, "R201", "dnp", "yes");
    set_symbol_flag(s, "C202", "in_bom", "no");
    std::size_t marked = 0;
    kcore::for_each_symbol_instance(s.doc.root, [&](kcore::SexprNode& p) { kcore::mark_not_fitted(p, "C201", "Lite", marked); });
    return kcore::ok_status();
  });
  ASSERT_TRUE(edited) << edited.error().message;
  const fs::path pro = dir / "complex_hierarchy.kicad_pro";
  json project = json::parse(trelvo_test::read_file(pro));
  project["schematic"]["variants"] = json::parse(R"([{"name": "Lite", "description": "no C201"}])");
  trelvo_test::write_file(pro, project.dump(2));
  auto tree = kcore::load_sheet_tree(root);
  ASSERT_TRUE(tree) << tree.error().message;
  const json variants = kcore::variants_json(kcore::collect_variants(project, tree->files));
  ASSERT_EQ(variants[0]["notFitted"], json({"C201"}));

  const json parts = trelvo_test::sheet_parts_from_sheets(root);
  const json plain = edachecks::engine::run("bom", {{"sheetParts", parts}});
  ASSERT_EQ(plain["success"], true) << plain.dump();
  EXPECT_EQ(texts(plain["checks"]["dnp"]), (Refs{"R201", "R301"})) << "the flag is the symbol's, so both uses";
  EXPECT_EQ(texts(plain["checks"]["excludedKinds"]), (Refs{"C202", "C302"}));
  EXPECT_EQ(our_bom_lines(plain), kicad_bom_lines(root));

  const json lite = edachecks::engine::run("bom", {{"sheetParts", parts}, {"args", {{"variant", variants[0]}}}});
  EXPECT_EQ(lite["variant"], "Lite");
  EXPECT_EQ(texts(lite["checks"]["dnp"]), (Refs{"C201", "R201", "R301"}));
  EXPECT_EQ(our_bom_lines(lite), kicad_bom_lines(root, "Lite"));
  EXPECT_EQ(lite["fittedParts"].get<int>(), plain["fittedParts"].get<int>() - 1);
}

TEST(BomOnDemos, EveryCsvReadsBackWithPythonsCsvModule) {
  BOM_REQUIRE_PEER(kPython);
  const fs::path demo = trelvo_test::kDemos9 / "pic_programmer";
  BOM_REQUIRE_PEER(demo);
  // The demo's parts, with values and fields that need quoting.
  json parts = trelvo_test::sheet_parts_from_sheets(demo / "pic_programmer.kicad_sch");
  for (json& c : parts["components"]) {
    const std::string d = c["designator"];
    if (d == "R2" || d == "R10" || d == "R11") {
      c["value"] = c["comment"] = "4k7, 1%";
      c["params"] = json::array({{{"name", "MPN"}, {"value", "RC0603FR-074K7L"}}, {{"name", "Manufacturer"}, {"value", "Yageo \"Phycomp\""}},
                                 {{"name", "Mouser"}, {"value", "603-RC0603FR-074K7L"}}, {{"name", "DigiKey"}, {"value", "311-4.70KHRCT-ND"}},
                                 {{"name", "LCSC"}, {"value", "C23162"}}});
      c["description"] = "thin film\nresistor";
    }
  }
  const json board = trelvo_test::engine_board(demo / "pic_programmer.kicad_pcb");
  const json r = edachecks::engine::run("bom", {{"sheetParts", parts}, {"board", board}, {"args", {{"boards", 5}}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  trelvo_test::TempDir t("zelk-bom-csv-");
  const std::map<std::string, Refs> headers = {
      {"bom.csv", {"Line", "Quantity", "Designators", "Value", "Comment", "Description", "Footprint", "Package", "MPN",
                   "Manufacturer", "Mouser Part #", "DigiKey Part #", "LCSC Part #"}},
      {"bom-jlcpcb.csv", {"Comment", "Designator", "Footprint", "LCSC Part #"}},
      {"cpl-jlcpcb.csv", {"Designator", "Mid X", "Mid Y", "Layer", "Rotation"}},
      {"bom-mouser.csv", {"Mouser Part Number", "Manufacturer Part Number", "Manufacturer", "Quantity", "Customer Reference"}},
      {"bom-digikey.csv", {"Digi-Key Part Number", "Manufacturer Part Number", "Manufacturer", "Quantity", "Customer Reference"}},
  };
  std::map<std::string, json> rows;
  for (const json& f : r["files"]) {
    const std::string name = f["name"], text = f["text"];
    SCOPED_TRACE(name);
    EXPECT_TRUE(text.ends_with("\r\n"));
    std::size_t lf = 0, crlf = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '"') quoted = !quoted;
      if (text[i] == '\n' && !quoted) ++lf, crlf += i > 0 && text[i - 1] == '\r';
    }
    EXPECT_EQ(lf, crlf) << "every row ends with CR LF";
    trelvo_test::write_file(t.path / name, text);
    rows[name] = python_csv_rows(t.path / name);
    ASSERT_TRUE(rows[name].is_array() && !rows[name].empty());
    EXPECT_EQ(texts(rows[name][0]), headers.at(name));
    for (const json& row : rows[name]) EXPECT_EQ(row.size(), headers.at(name).size());
    EXPECT_EQ(rows[name].size(), lf) << "one row a line outside quotes";
  }
  // The quoted line reads back whole, designators in natural order.
  json line;
  for (const json& row : rows["bom.csv"])
    if (row[2] == "R2,R10,R11") line = row;
  ASSERT_FALSE(line.is_null()) << rows["bom.csv"].dump();
  EXPECT_EQ(texts(line), (Refs{line[0], "3", "R2,R10,R11", "4k7, 1%", "4k7, 1%", "thin film\nresistor", line[6], "", "RC0603FR-074K7L",
                               "Yageo \"Phycomp\"", "603-RC0603FR-074K7L", "311-4.70KHRCT-ND", "C23162"}));
  EXPECT_EQ(texts(rows["bom-mouser.csv"][1]), (Refs{"603-RC0603FR-074K7L", "RC0603FR-074K7L", "Yageo \"Phycomp\"", "15", "R2,R10,R11"}));
  EXPECT_EQ(texts(rows["bom-digikey.csv"][1]), (Refs{"311-4.70KHRCT-ND", "RC0603FR-074K7L", "Yageo \"Phycomp\"", "15", "R2,R10,R11"}));
  // The placement file has every placed part, in natural order, where the board has it.
  Refs cpl;
  for (std::size_t i = 1; i < rows["cpl-jlcpcb.csv"].size(); ++i) cpl.push_back(rows["cpl-jlcpcb.csv"][i][0]);
  EXPECT_EQ(cpl, natural(cpl));
  EXPECT_EQ(cpl.size(), r["fittedParts"].get<std::size_t>());
  json board_r10, cpl_r10;
  for (const json& c : board["components"])
    if (c["ref"] == "R10") board_r10 = c;
  for (std::size_t i = 1; i < rows["cpl-jlcpcb.csv"].size(); ++i)
    if (rows["cpl-jlcpcb.csv"][i][0] == "R10") cpl_r10 = rows["cpl-jlcpcb.csv"][i];
  ASSERT_TRUE(board_r10.is_object() && cpl_r10.is_array()) << "R10 is on the board and in the placement file";
  EXPECT_EQ(cpl_r10[1], edachecks::fixed_text(board_r10["x"].get<double>(), 4) + "mm");
  EXPECT_EQ(cpl_r10[2], edachecks::fixed_text(board_r10["y"].get<double>(), 4) + "mm");
}

}  // namespace
