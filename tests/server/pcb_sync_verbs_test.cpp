// kicad_update_pcb_from_schematic against real KiCad: demo boards doctored
// one way at a time are planned and mended, and kicad-cli 10's DRC with its
// schematic parity check judges the boards before and after.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/sexpr/span_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::read_file;
using trelvo_test::write_file;

// The demo project's design files and project footprint library, without its 3D models.
void copy_sync_project(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const fs::directory_entry& e : fs::directory_iterator(from)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory() && !name.ends_with(".pretty")) continue;
    trelvo_test::copy_project(e.path(), to / name, true);
  }
}

std::string sync_block_of(const std::string& board, const std::string& ref) {
  const auto span = kcore::find_footprint_span(board, ref);
  if (!span) return {};
  return board.substr(span->first, span->second - span->first);
}

std::string replace_first(std::string text, const std::regex& pattern, const std::string& with) {
  return std::regex_replace(text, pattern, with, std::regex_constants::format_first_only);
}

// The board with one change made by hand, as a careless edit would leave it.
std::string doctored(const std::string& board, const std::string& kind, const std::string& ref) {
  const auto span = kcore::find_footprint_span(board, ref);
  EXPECT_TRUE(span) << ref;
  if (!span) return board;
  const std::string block = board.substr(span->first, span->second - span->first);
  std::string edited;
  if (kind == "delete") {
    std::size_t from = span->first;
    while (from > 0 && board[from - 1] == '\t') --from;
    if (from > 0 && board[from - 1] == '\n') --from;
    return board.substr(0, from) + board.substr(span->second);
  } else if (kind == "value") {
    edited = replace_first(block, std::regex(R"rx(\(property "Value" "[^"]*")rx"), R"((property "Value" "999k")");
  } else if (kind == "padnet") {
    // Pad 1 takes the net of another pad of the same part.
    const std::regex net(R"rx(\(net (\d+ )?"[^"]*"\))rx");
    std::vector<std::string> nets;
    for (auto it = std::sregex_iterator(block.begin(), block.end(), net); it != std::sregex_iterator(); ++it)
      nets.push_back(it->str());
    EXPECT_GE(nets.size(), 2u);
    for (const std::string& n : nets)
      if (n != nets.front()) {
        edited = block;
        edited.replace(edited.find(nets.front()), nets.front().size(), n);
        break;
      }
  } else if (kind == "path") {
    edited = replace_first(block, std::regex(R"rx(\n\t\t\(path "[^"]*"\))rx"), "");
  } else if (kind == "swap") {
    edited = replace_first(block, std::regex(R"rx(^\(footprint "[^"]*")rx"), R"((footprint "footprints:1608_C")");
  } else if (kind == "extra") {
    std::string copy = replace_first(block, std::regex(R"rx(\(property "Reference" "[^"]*")rx"),
                                     R"((property "Reference" "R999")");
    copy = std::regex_replace(copy, std::regex(R"rx(\(uuid "[0-9a-f]{4})rx"), "(uuid \"eeee");
    return board.substr(0, span->second) + "\n\t" + copy + board.substr(span->second);
  }
  EXPECT_NE(edited, block) << kind;
  return board.substr(0, span->first) + edited + board.substr(span->second);
}

// Board texts compared without gtest's line diff, which is quadratic on a
// whole board: the first differing byte with some text around it.
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  const std::size_t from = i > 200 ? i - 200 : 0;
  return ::testing::AssertionFailure() << "texts differ at byte " << i << " (sizes " << got.size() << ", "
                                       << want.size() << ")\n got: " << got.substr(from, 500)
                                       << "\nwant: " << want.substr(from, 500);
}

struct Drc {
  std::map<std::string, int> parity, violations;
  json unconnected = json::array();
  int parity_total() const {
    int n = 0;
    for (const auto& [k, v] : parity) n += v;
    return n;
  }
};

Drc kicad10_drc(const fs::path& board, const fs::path& folder) {
  const fs::path report = folder / ("drc-" + board.stem().string() + ".json");
  const kplat::ChildRun run = trelvo_test::run_kicad_cli(
      trelvo_test::kCli10, {"pcb", "drc", "--schematic-parity", "--format", "json", "-o", report.string(), board.string()});
  EXPECT_TRUE(run.started) << "kicad-cli 10 is needed: " << run.stderr_text;
  const json r = json::parse(read_file(report), nullptr, false);
  Drc out;
  if (!r.is_object()) {
    ADD_FAILURE() << "no DRC report for " << board << ": " << run.stderr_text;
    return out;
  }
  for (const json& v : r.value("schematic_parity", json::array())) ++out.parity[v.value("type", "")];
  for (const json& v : r.value("violations", json::array())) ++out.violations[v.value("type", "")];
  out.unconnected = r.value("unconnected_items", json::array());
  return out;
}

// ref.pad -> net of every pad of the board.
std::map<std::string, std::string> sync_pad_nets(const std::string& text) {
  std::map<std::string, std::string> out;
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "board");
  EXPECT_TRUE(pcb);
  if (!pcb) return out;
  for (const kcore::PcbFootprint& fp : pcb->footprints)
    for (const kcore::PcbPad& pad : fp.pads)
      if (!pad.number.empty()) out[fp.reference + "." + pad.number] = pad.net_name;
  return out;
}

class PcbSyncVerbs : public trelvo_test::SharedServerTest<> {
 protected:
  static void SetUpTestSuite() {
    SharedServerTest::SetUpTestSuite();
    folder_ = new trelvo_test::TempDir("zelk-pcb-sync-");
    copy_sync_project(trelvo_test::kDemos10 / "stickhub", folder_->path / "stickhub");
    netlist_ = folder_->path / "stickhub.xml";
    write_file(netlist_, trelvo_test::kicad_netlist_export(trelvo_test::kCli10, demo_board().parent_path() / "StickHub.kicad_sch"));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
    SharedServerTest::TearDownTestSuite();
  }
  static fs::path demo_board() { return folder_->path / "stickhub" / "StickHub.kicad_pcb"; }
  static fs::path place_board(const std::string& name, const std::string& text) {
    const fs::path p = demo_board().parent_path() / (name + ".kicad_pcb");
    write_file(p, text);
    return p;
  }
  static inline trelvo_test::TempDir* folder_ = nullptr;
  static inline fs::path netlist_;
};

TEST_F(PcbSyncVerbs, EachDoctoredBoardPlansExactlyItsChangeAndApplyMendsIt) {
  const std::string original = read_file(demo_board());
  ASSERT_FALSE(original.empty());
  const std::map<std::string, std::string> original_nets = sync_pad_nets(original);
  struct Case {
    std::string kind, ref;
    std::vector<std::string> lines;  // the plan's changeOrder
    std::string done;                // the done list that names it
    std::size_t left = 0;            // after.changeCount: a marked extra stays
  };
  const std::vector<Case> cases = {
      {"delete", "R1", {"Add footprints (1)", "  R1 10k footprints:R_1005_C"}, "footprintsAdded"},
      {"value", "C1", {"Change values (1)", "  C1: 999k to 1uF 10V"}, "valuesUpdated"},
      {"padnet", "R2",
       {"Change pad nets (1)", R"x(  {"from":"GND","pad":"R2.1","to":"Net-(U1-VBUS_SENSE)"})x"}, "padNetsAssigned"},
      {"path", "R3", {"Link to symbols (1)", "  R3"}, "relinked"},
      {"swap", "C14", {"Change footprints (1)", "  C14: footprints:1608_C to footprints:2012_C"}, "footprintsReplaced"},
      {"extra", "R4", {"Remove footprints (1)", "  R999 100k footprints:R_1005_C"}, "extrasMarked", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string before = doctored(original, c.kind, c.ref);
    const fs::path board = place_board("doctored_" + c.kind, before);
    const json args = {{"filePath", board.string()}, {"netlistPath", netlist_.string()}};
    const json plan = call("kicad_update_pcb_from_schematic", args);
    ASSERT_EQ(plan["success"], true) << plan.dump(1);
    EXPECT_EQ(plan["changeOrder"], json(c.lines));
    EXPECT_EQ(plan["plan"]["changeCount"], 1);
    EXPECT_EQ(plan["dryRun"], true);
    EXPECT_EQ(plan["steps"], json({"netlist", "compare"}));
    EXPECT_TRUE(same_text(read_file(board), before)) << "a plan writes nothing";

    json apply = args;
    apply["apply"] = true;
    const json done = call("kicad_update_pcb_from_schematic", apply);
    ASSERT_EQ(done["mutated"], true) << done.dump(1);
    EXPECT_EQ(done["done"][c.done].size(), 1u) << done["done"].dump();
    EXPECT_EQ(done["done"]["notApplied"], json::array());
    EXPECT_EQ(done["after"]["changeCount"], c.left) << done["after"].dump();
    EXPECT_EQ(done["executed"], true);
    EXPECT_TRUE(same_text(read_file(fs::path(done["backup"].get<std::string>())), before));

    // Only the edited footprint changed: put the doctored one back and the texts agree.
    const std::string after = read_file(board);
    const std::string ref = c.kind == "extra" ? "R999" : c.ref;
    const auto span = kcore::find_footprint_span(after, ref);
    ASSERT_TRUE(span);
    std::string restored = after;
    if (c.kind == "delete") {
      std::size_t from = span->first;
      while (from > 0 && restored[from - 1] == '\t') --from;
      if (from > 0 && restored[from - 1] == '\n') --from;
      restored.erase(from, span->second - from);
    } else {
      restored.replace(span->first, span->second - span->first, sync_block_of(before, ref));
    }
    EXPECT_TRUE(same_text(restored, before));

    // Pad nets are the original demo's again (the extra copy aside).
    std::map<std::string, std::string> nets = sync_pad_nets(after);
    std::erase_if(nets, [](const auto& e) { return e.first.starts_with("R999."); });
    EXPECT_EQ(nets, original_nets);
  }
}

// A part whose footprint library is registered nowhere cannot be added: the
// update says so in its summary and hint, names the part and why, and points
// at the verb that registers a library; the rest of the update still lands.
TEST_F(PcbSyncVerbs, APartialUpdateSaysWhatItLeftOutAndWhy) {
  const std::string original = read_file(demo_board());
  std::string netlist = read_file(netlist_);
  const std::size_t r1 = netlist.find("<comp ref=\"R1\">");
  ASSERT_NE(r1, std::string::npos);
  const std::size_t fp = netlist.find("<footprint>", r1);
  ASSERT_NE(fp, std::string::npos);
  netlist.replace(fp, netlist.find("</footprint>", fp) - fp, "<footprint>Nowhere:R_1005_C");
  const fs::path unregistered = folder_->path / "unregistered.xml";
  write_file(unregistered, netlist);
  struct Case {
    const char* name;
    std::string board;
    bool written;
  };
  const Case cases[] = {{"only the missing part", doctored(original, "delete", "R1"), false},
                        {"beside a value change", doctored(doctored(original, "delete", "R1"), "value", "C1"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path board = place_board(std::string("partial_") + (c.written ? "mixed" : "alone"), c.board);
    const json done = call("kicad_update_pcb_from_schematic",
                           {{"filePath", board.string()}, {"netlistPath", unregistered.string()}, {"apply", true}});
    ASSERT_EQ(done["success"], true) << done.dump(1);
    EXPECT_EQ(done["mutated"], c.written);
    EXPECT_EQ(done["partial"], true) << done.dump(1);
    EXPECT_EQ(done["inSync"], false);
    ASSERT_EQ(done["done"]["notApplied"].size(), 1u) << done["done"].dump();
    EXPECT_EQ(done["done"]["notApplied"][0]["ref"], "R1");
    ASSERT_EQ(done["notAppliedLines"].size(), 1u);
    EXPECT_TRUE(done["notAppliedLines"][0].get<std::string>().starts_with("R1 (add Nowhere:R_1005_C): "))
        << done["notAppliedLines"];
    const std::string hint = done["_hint"];
    EXPECT_EQ(hint.find("matches the schematic"), std::string::npos) << hint;
    EXPECT_NE(hint.find("kicad_install_library"), std::string::npos) << hint;
    EXPECT_TRUE(hint.starts_with(c.written ? "Partly applied" : "Nothing was written")) << hint;
    // The part and the library to register are named, not left to a list to read.
    EXPECT_NE(hint.find("for R1"), std::string::npos) << hint;
    EXPECT_NE(hint.find("Library Nowhere (for R1)"), std::string::npos) << hint;
    EXPECT_EQ(done["librariesToRegister"], json::parse(R"([{"library":"Nowhere","refs":["R1"]}])"));
    EXPECT_EQ(done["notAppliedRefs"], json({"R1"}));
    EXPECT_NE(done.value("output", "").find("(R1)"), std::string::npos) << done.value("output", "");
    if (!c.written) { EXPECT_TRUE(same_text(read_file(board), c.board)) << "nothing was written"; }
  }
}

// What the update leaves out, and what stops it: a back-side part whose
// footprint changed keeps its footprint (the edits do not mirror) and is
// listed, its value still updated; a missing part whose library file is no
// footprint stops the whole update. KiCad 10's pcbnew reads the written board.
TEST_F(PcbSyncVerbs, ABackSidePartIsListedAndALibraryThatIsNoFootprintStops) {
  const std::string original = read_file(demo_board());
  const fs::path folder = demo_board().parent_path();
  const std::string table = read_file(folder / "fp-lib-table");
  std::string with_bad = table;
  with_bad.insert(with_bad.rfind(')'), "  (lib (name \"Bad\")(type \"KiCad\")(uri \"${KIPRJMOD}/bad.pretty\")(options \"\")(descr \"\"))\n");
  write_file(folder / "fp-lib-table", with_bad);
  fs::create_directories(folder / "bad.pretty");
  write_file(folder / "bad.pretty" / "R_1005_C.kicad_mod", "(kicad_symbol_lib (version 20231120))\n");
  std::string netlist = read_file(netlist_);
  const std::size_t r1 = netlist.find("<comp ref=\"R1\">");
  const std::size_t fp = netlist.find("<footprint>", r1);
  netlist.replace(fp, netlist.find("</footprint>", fp) - fp, "<footprint>Bad:R_1005_C");
  const fs::path bad_netlist = folder_->path / "bad_library.xml";
  write_file(bad_netlist, netlist);

  struct Case {
    const char* name;
    std::string board;
    fs::path netlist;
    const char* code;  // empty: the update lands
  };
  const Case cases[] = {
      {"back side", doctored(doctored(original, "swap", "JP1"), "value", "JP1"), netlist_, ""},
      {"no footprint", doctored(original, "delete", "R1"), bad_netlist, "library_unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path board = place_board(std::string("left_out_") + (*c.code ? "stop" : "back"), c.board);
    const json done = call("kicad_update_pcb_from_schematic",
                           {{"filePath", board.string()}, {"netlistPath", c.netlist.string()}, {"apply", true}});
    if (*c.code) {
      EXPECT_EQ(done["errorCode"], c.code) << done.dump(1);
      EXPECT_EQ(done["error"], "Bad:R_1005_C: not a .kicad_mod footprint");
      EXPECT_EQ(done.value("mutated", false), false);
      EXPECT_TRUE(same_text(read_file(board), c.board)) << "nothing was written";
      EXPECT_FALSE(fs::exists(board.string() + ".zelk-bak"));
      continue;
    }
    ASSERT_EQ(done["mutated"], true) << done.dump(1);
    const json& not_applied = done["done"]["notApplied"];
    ASSERT_EQ(not_applied.size(), 1u) << done["done"].dump();
    EXPECT_EQ(not_applied[0]["ref"], "JP1");
    EXPECT_EQ(not_applied[0]["change"], "footprint");
    EXPECT_EQ(not_applied[0]["reason"], "footprints are added on the front; flip them in KiCad afterwards");
    EXPECT_EQ(done["done"]["footprintsReplaced"], json::array());
    ASSERT_EQ(done["done"]["valuesUpdated"].size(), 1u) << done["done"].dump();
    const std::string schematic_value = done["done"]["valuesUpdated"][0]["to"];
    const trelvo_test::ArgvResult run = trelvo_test::run_pcbnew_script(
        trelvo_test::KicadPeer::Kicad10, trelvo_test::source_dir() / "tests/support/footprint_fields_pcbnew.py",
        {board.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    bool seen = false;
    for (const json& f : json::parse(run.out)) {
      if (f["ref"] != "JP1") continue;
      seen = true;
      EXPECT_EQ(f["side"], "B.Cu");
      EXPECT_EQ(f["lib"], "footprints:1608_C") << "the back-side part keeps its footprint";
      EXPECT_EQ(f["value"], schematic_value);
    }
    EXPECT_TRUE(seen);
  }
  write_file(folder / "fp-lib-table", table);
}

TEST_F(PcbSyncVerbs, AllChangesAtOnceTakeKicadsParityCheckToZero) {
  std::string text = read_file(demo_board());
  for (const auto& [kind, ref] : std::vector<std::pair<std::string, std::string>>{
           {"delete", "R1"}, {"value", "C1"}, {"padnet", "R2"}, {"path", "R3"}, {"swap", "C14"}, {"extra", "R4"}})
    text = doctored(text, kind, ref);
  // The real road: kicad-cli exports the schematic named by the project.
  const fs::path board = demo_board().parent_path() / "StickHub.kicad_pcb";
  const std::string original = read_file(board);
  write_file(board, text);
  const Drc before = kicad10_drc(board, folder_->path);
  EXPECT_EQ(before.parity, (std::map<std::string, int>{
                               {"extra_footprint", 1}, {"footprint_symbol_mismatch", 2}, {"missing_footprint", 1}, {"net_conflict", 1}}));

  const json args = {{"projectPath", (board.parent_path() / "StickHub.kicad_pro").string()}, {"execute", true}};
  const json refused = call("kicad_update_pcb_from_schematic", args);
  EXPECT_EQ(refused["errorCode"], "removals_not_allowed");
  EXPECT_EQ(refused["preview"]["removeParts"], json({"R999"}));
  EXPECT_TRUE(same_text(read_file(board), text));

  json allowed = args;
  allowed["allowRemovals"] = true;
  const json done = call("kicad_update_pcb_from_schematic", allowed);
  ASSERT_EQ(done["mutated"], true) << done.dump(1);
  EXPECT_EQ(done["netlistFrom"], kcore::to_forward_slashes(board.parent_path() / "StickHub.kicad_sch"));
  EXPECT_EQ(done["done"]["extrasDeleted"], json({"R999"}));
  EXPECT_EQ(done["after"]["inSync"], true) << done["after"].dump();
  EXPECT_EQ(done["afterExecute"], json::array());
  EXPECT_EQ(done["steps"].size(), 3u);

  const Drc after = kicad10_drc(board, folder_->path);
  EXPECT_EQ(after.parity_total(), 0) << json(after.parity).dump();
  EXPECT_EQ(after.violations.count("shorting_items"), 0u);
  // What is left unconnected is the re-added R1 in its row below the board.
  for (const json& item : after.unconnected) EXPECT_NE(item.dump().find("R1"), std::string::npos) << item.dump();
  write_file(board, original);
}

TEST_F(PcbSyncVerbs, RefusalsLeaveTheBoardAndItsBackupAlone) {
  const std::string original = read_file(demo_board());
  const std::string extra = doctored(original, "extra", "R4");
  const fs::path folder = demo_board().parent_path();
  std::string duplicated = original;
  {
    const std::string block = sync_block_of(original, "R4");
    const std::string copy = std::regex_replace(block, std::regex(R"rx(\(uuid "[0-9a-f]{4})rx"), "(uuid \"dddd");
    const auto span = kcore::find_footprint_span(original, "R4");
    duplicated.insert(span->second, "\n\t" + copy);
  }
  write_file(folder / "notxml.xml", "(export (version \"E\"))");
  // KiCad 5's board form: planned, never written.
  const std::string legacy = read_file(trelvo_test::fixtures_dir() / "board_edit" / "legacy_kicad5.kicad_pcb");
  write_file(folder / "legacy.xml",
             R"(<export version="E"><components><comp ref="C1"><value>other</value></comp><comp ref="R1"><value>1k</value></comp></components><nets/></export>)");
  struct Case {
    std::string name, board_text;
    json args;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"open", extra, {{"apply", true}}, "board_open"},
      {"dup", duplicated, {{"apply", true}}, "duplicate_references"},
      {"removals", extra, {{"execute", true}}, "removals_not_allowed"},
      {"nosheet", extra, {{"apply", true}, {"netlistPath", nullptr}, {"schematicPath", (folder / "none.kicad_sch").string()}},
       "schematic_not_found"},
      {"notxml", extra, {{"apply", true}, {"netlistPath", (folder / "notxml.xml").string()}}, "netlist_unparsable"},
      {"dash", extra, {{"apply", true}, {"netlistPath", "-o/tmp/x"}}, "bad_args"},
      {"legacy", legacy, {{"apply", true}, {"netlistPath", (folder / "legacy.xml").string()}}, "board_format_too_old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path board = place_board("refused_" + c.name, c.board_text);
    const fs::path backup = board.string() + ".zelk-bak";
    write_file(backup, "old backup");
    const fs::path lock = folder / ("~refused_" + c.name + ".kicad_pcb.lck");
    if (c.name == "open") write_file(lock, R"({"hostname":"elsewhere","username":"someone"})");
    json args = {{"filePath", board.string()}, {"netlistPath", netlist_.string()}};
    for (const auto& [k, v] : c.args.items()) args[k] = v;
    if (args["netlistPath"].is_null()) args.erase("netlistPath");
    const json reply = call("kicad_update_pcb_from_schematic", args);
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
    EXPECT_EQ(reply.value("mutated", false), false);
    EXPECT_TRUE(same_text(read_file(board), c.board_text));
    EXPECT_EQ(read_file(backup), "old backup");
    if (c.name == "open") {
      EXPECT_EQ(reply["lock"], kcore::to_forward_slashes(lock));
      EXPECT_NE(reply["_hint"].get<std::string>().find("F8"), std::string::npos);
      // Without apply the open board is still planned (here through the short name).
      args.erase("apply");
      EXPECT_EQ(call("kicad_update_pcb", args)["success"], true);
    }
    if (c.name == "dup") {
      EXPECT_EQ(reply["references"], json({"R4"}));
      EXPECT_EQ(reply["changeOrder"], json({"Duplicate footprints (1)", "  R4"}));
    }
    if (c.name == "removals" || c.name == "open") { EXPECT_TRUE(reply.contains("plan") && reply.contains("preview")); }
    if (c.name == "notxml" || c.name == "nosheet") { EXPECT_FALSE(reply.contains("preview")); }
    if (c.name == "legacy") { EXPECT_EQ(reply["plan"]["counts"]["boardFootprints"], 2) << reply.dump(1); }
    fs::remove(lock);
  }
}

// A KiCad 9 board with a numbered net table: nets are declared, the
// re-added part comes from the stock library, and KiCad 9's pcbnew reads
// the result with the part's pads where its own copy of the footprint puts them.
TEST_F(PcbSyncVerbs, NumberedKicad9BoardTakesNewNetsAndStockFootprints) {
  const fs::path project = folder_->path / "ecc83";
  copy_sync_project(trelvo_test::kDemos9 / "ecc83", project);
  const fs::path board = project / "ecc83-pp.kicad_pcb";
  const std::string original = read_file(board);
  // The stock libraries the symbols name, in the project's own table.
  write_file(project / "fp-lib-table",
             "(fp_lib_table\n  (version 7)\n"
             "  (lib (name \"Capacitor_THT\")(type \"KiCad\")(uri \"/usr/share/kicad/footprints/Capacitor_THT.pretty\")(options \"\")(descr \"\"))\n"
             "  (lib (name \"Footprints\")(type \"KiCad\")(uri \"${KIPRJMOD}/footprints.pretty\")(options \"\")(descr \"\"))\n)\n");

  // Library nicknames differ from the demo's own, so only with library ids
  // left out is the untouched board in sync.
  const json untouched = call("kicad_update_pcb_from_schematic", {{"filePath", board.string()}, {"updateFootprints", false}});
  ASSERT_EQ(untouched["success"], true) << untouched.dump(1);
  EXPECT_EQ(untouched["plan"]["inSync"], true) << untouched["plan"].dump();
  EXPECT_EQ(untouched["preview"]["addParts"], json::array());
  EXPECT_EQ(untouched["preview"]["removeParts"], json::array());
  const json compared = call("kicad_update_pcb_from_schematic", {{"filePath", board.string()}});
  const Drc demo = kicad10_drc(board, folder_->path);
  EXPECT_EQ(compared["plan"]["changedFootprints"].size(), static_cast<std::size_t>(demo.parity.at("footprint_symbol_mismatch")));

  // C1 deleted, and a net renamed so the table lacks the schematic's name.
  std::string text = doctored(original, "delete", "C1");
  text = std::regex_replace(text, std::regex(R"rx(\(net (\d+) "Net-\(P1-PM\)"\))rx"), R"((net $1 "OLD_PM"))");
  write_file(board, text);
  const json done = call("kicad_update_pcb_from_schematic",
                         {{"filePath", board.string()}, {"apply", true}, {"updateFootprints", false}});
  ASSERT_EQ(done["mutated"], true) << done.dump(1);
  EXPECT_EQ(done["done"]["footprintsAdded"].size(), 1u) << done["done"].dump();
  EXPECT_EQ(done["done"]["netsDeclared"], json({"Net-(P1-PM)"})) << done["done"].dump();
  EXPECT_EQ(done["after"]["inSync"], true) << done["after"].dump();
  const std::string after = read_file(board);
  EXPECT_EQ(sync_pad_nets(after), sync_pad_nets(original));

  const fs::path script = folder_->path / "fp_pads.py";
  write_file(script, R"(import json, sys, pcbnew
board = pcbnew.LoadBoard(sys.argv[1])
placed = board.FindFootprintByReference(sys.argv[2])
stock = pcbnew.FootprintLoad(sys.argv[3], sys.argv[4])
stock.SetPosition(placed.GetPosition())
def pads(fp):
    return sorted([p.GetNumber(), p.GetPosition().x, p.GetPosition().y, p.GetSize().x, p.GetSize().y,
                   list(p.GetLayerSet().Seq())] for p in fp.Pads())
print(json.dumps({"placed": pads(placed), "stock": pads(stock), "footprints": len(board.GetFootprints())}))
)");
  const trelvo_test::ArgvResult run = trelvo_test::run_argv(
      {"/usr/bin/python3", script.string(), board.string(), "C1", "/usr/share/kicad/footprints/Capacitor_THT.pretty",
       "CP_Radial_D10.0mm_P5.00mm"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const json pads = json::parse(run.out.substr(run.out.find('{')), nullptr, false);
  ASSERT_TRUE(pads.is_object()) << run.out;
  EXPECT_EQ(pads["placed"], pads["stock"]);
  EXPECT_EQ(pads["footprints"], 15);
}

// KiCad's own parity check is the oracle: each of its finding kinds counts
// what the plan lists.
TEST_F(PcbSyncVerbs, PlansCountWhatKicadsParityCheckFindsOnDemos) {
  struct Demo {
    fs::path folder;
    std::string board;
  };
  const std::vector<Demo> demos = {{trelvo_test::kDemos10 / "complex_hierarchy", "complex_hierarchy"},
                                   {trelvo_test::kDemos9 / "pic_programmer", "pic_programmer"}};
  for (const Demo& d : demos) {
    SCOPED_TRACE(d.folder.string());
    const fs::path project = folder_->path / ("parity_" + d.board + std::to_string(&d - demos.data()));
    copy_sync_project(d.folder, project);
    const fs::path board = project / (d.board + ".kicad_pcb");
    const fs::path netlist = project / "netlist.xml";
    write_file(netlist, trelvo_test::kicad_netlist_export(trelvo_test::kCli10, project / (d.board + ".kicad_sch")));
    const json reply = call("kicad_update_pcb_from_schematic", {{"filePath", board.string()}, {"netlistPath", netlist.string()}});
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    const json& plan = reply["plan"];
    Drc drc = kicad10_drc(board, project);
    EXPECT_GT(drc.parity_total(), 0);
    EXPECT_EQ(plan["missingFootprints"].size(), static_cast<std::size_t>(drc.parity["missing_footprint"]));
    EXPECT_EQ(plan["extraFootprints"].size(), static_cast<std::size_t>(drc.parity["extra_footprint"]));
    EXPECT_EQ(plan["changedValues"].size() + plan["changedFootprints"].size(),
              static_cast<std::size_t>(drc.parity["footprint_symbol_mismatch"]));
    EXPECT_EQ(plan["padNetChanges"].size(), static_cast<std::size_t>(drc.parity["net_conflict"]));
    EXPECT_EQ(plan["duplicateFootprints"].size(), static_cast<std::size_t>(drc.parity["duplicate_footprints"]));
    EXPECT_EQ(plan["changedFields"].size(), static_cast<std::size_t>(drc.parity["footprint_symbol_field_mismatch"]))
        << plan["changedFields"].dump();
  }
}

// The fields a sheet gives its parts (the BOM write-back) are a change the
// board does not hold until the update writes them, as KiCad's Update PCB
// does: kicad-cli 10's parity check finds them missing before and none after.
TEST_F(PcbSyncVerbs, SymbolFieldsTheBoardLacksArePlannedAndWrittenAsKicadsParityCheckCounts) {
  const fs::path project = folder_->path / "fields_flat_hierarchy";
  copy_sync_project(trelvo_test::kDemos9 / "flat_hierarchy", project);
  const fs::path board = project / "flat_hierarchy.kicad_pcb";
  const json params = call("kicad_sheet_params", {{"projectPath", (project / "flat_hierarchy.kicad_pro").string()},
                                                  {"designators", {"C6", "C7", "C8"}},
                                                  {"params", {{"MPN", "X"}, {"Manufacturer", "Y"}}}});
  ASSERT_EQ(params["success"], true) << params.dump(1);
  ASSERT_EQ(kicad10_drc(board, project).parity["footprint_symbol_field_mismatch"], 3);

  // The demo's library nicknames differ from its board's: only fields, values, links and nets are asked for.
  const json args = {{"filePath", board.string()}, {"updateFootprints", false}};
  const json plan = call("kicad_update_pcb_from_schematic", args);
  ASSERT_EQ(plan["success"], true) << plan.dump(1);
  EXPECT_EQ(plan["plan"]["inSync"], false);
  ASSERT_EQ(plan["plan"]["changedFields"].size(), 3u) << plan["plan"].dump();
  for (const json& part : plan["plan"]["changedFields"])
    EXPECT_EQ(part["fields"], json::parse(R"([{"name":"MPN","from":null,"to":"X"},{"name":"Manufacturer","from":null,"to":"Y"}])"))
        << part.dump();

  json apply = args;
  apply["apply"] = true;
  const json done = call("kicad_update_pcb_from_schematic", apply);
  ASSERT_EQ(done["mutated"], true) << done.dump(1);
  EXPECT_EQ(done["done"]["fieldsUpdated"].size(), 3u) << done["done"].dump();
  EXPECT_EQ(done["after"]["changedFields"], json::array()) << done["after"].dump();
  EXPECT_EQ(kicad10_drc(board, project).parity.count("footprint_symbol_field_mismatch"), 0u);
  const std::string c6 = sync_block_of(read_file(board), "C6");
  EXPECT_NE(c6.find("(property \"MPN\" \"X\""), std::string::npos) << c6;
}

}  // namespace

namespace {

// The schematic with each named symbol ticked "Exclude from board".
std::string kept_off_board(std::string sheet, const std::vector<std::string>& refs) {
  for (const std::string& ref : refs) {
    const std::size_t at = sheet.find("(property \"Reference\" \"" + ref + "\"");
    const std::size_t flag = at == std::string::npos ? at : sheet.rfind("(on_board yes)", at);
    EXPECT_NE(flag, std::string::npos) << ref;
    if (flag != std::string::npos) sheet.replace(flag, 14, "(on_board no)");
  }
  return sheet;
}

}  // namespace

// Symbols the schematic keeps off the board are none the board lacks, and a
// footprint of theirs is an extra, as KiCad's parity check counts them; a
// split part linked to another of its units is linked. kicad-cli 10 judges
// the boards the update leaves.
TEST_F(PcbSyncVerbs, OffBoardSymbolsAndSplitUnitsFollowKicadsParityCheck) {
  const fs::path project = folder_->path / "offboard";
  copy_sync_project(trelvo_test::kDemos10 / "stickhub", project);
  const fs::path sheet = project / "StickHub.kicad_sch";
  const fs::path board = project / "StickHub.kicad_pcb";
  const std::string original = read_file(board);
  write_file(sheet, kept_off_board(read_file(sheet), {"R11", "D13"}));
  const json args = {{"projectPath", (project / "StickHub.kicad_pro").string()}};

  {
    SCOPED_TRACE("kept off and absent: in sync, and an apply of another change adds neither");
    const std::string without = doctored(doctored(original, "delete", "R11"), "delete", "D13");
    write_file(board, doctored(without, "value", "C1"));
    EXPECT_EQ(kicad10_drc(board, project).parity, (std::map<std::string, int>{{"footprint_symbol_mismatch", 1}}));
    const json plan = call("kicad_update_pcb_from_schematic", args);
    ASSERT_EQ(plan["success"], true) << plan.dump(1);
    EXPECT_EQ(plan["changeOrder"], json({"Change values (1)", "  C1: 999k to 1uF 10V"})) << plan["changeOrder"];
    EXPECT_EQ(plan["preview"]["addParts"], json::array());
    std::vector<std::string> off = plan["plan"]["excludedFromBoard"];
    std::sort(off.begin(), off.end());
    EXPECT_EQ(off, (std::vector<std::string>{"D13", "R11"}));
    EXPECT_NE(plan.value("_note", "").find("R11"), std::string::npos) << plan.dump(1);
    json apply = args;
    apply["apply"] = true;
    const json done = call("kicad_update_pcb_from_schematic", apply);
    ASSERT_EQ(done["mutated"], true) << done.dump(1);
    EXPECT_EQ(done["done"]["footprintsAdded"], json::array());
    EXPECT_EQ(done["after"]["inSync"], true) << done["after"].dump();
    EXPECT_EQ(kicad10_drc(board, project).parity_total(), 0);
  }
  {
    SCOPED_TRACE("kept off but still on the board: two extras, as KiCad counts them");
    write_file(board, original);
    const Drc drc = kicad10_drc(board, project);
    EXPECT_EQ(drc.parity, (std::map<std::string, int>{{"extra_footprint", 2}}));
    const json plan = call("kicad_update_pcb_from_schematic", args);
    ASSERT_EQ(plan["success"], true) << plan.dump(1);
    std::vector<std::string> extra = plan["preview"]["removeParts"];
    std::sort(extra.begin(), extra.end());
    EXPECT_EQ(extra, (std::vector<std::string>{"D13", "R11"}));
    EXPECT_EQ(plan["plan"]["changeCount"], 2);
  }
  {
    SCOPED_TRACE("a split part linked to its third unit needs no relink");
    const fs::path tubes = folder_->path / "split_units";
    copy_sync_project(trelvo_test::kDemos10 / "ecc83", tubes);
    const fs::path tube_board = tubes / "ecc83-pp.kicad_pcb";
    const std::string text = read_file(tube_board);
    // U1's units are ...f266, ...f263 and ...f256; KiCad linked the footprint to the first.
    const std::string first = "(path \"/00000000-0000-0000-0000-000048b4f266\")";
    ASSERT_NE(text.find(first), std::string::npos);
    std::string relinked = text;
    relinked.replace(relinked.find(first), first.size(), "(path \"/00000000-0000-0000-0000-000048b4f256\")");
    struct Case {
      const char* why;
      std::string board;
      json relinks;
    };
    std::string stray = text;
    stray.replace(stray.find(first), first.size(), "(path \"/00000000-0000-0000-0000-000048b4f999\")");
    const Case cases[] = {
        {"another unit", relinked, json::array()},
        {"no unit of it", stray, json({"U1"})},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      write_file(tube_board, c.board);
      const json plan = call("kicad_update_pcb_from_schematic", {{"filePath", tube_board.string()}, {"updateFootprints", false}});
      ASSERT_EQ(plan["success"], true) << plan.dump(1);
      json refs = json::array();
      for (const json& r : plan["plan"]["relinks"]) refs.push_back(r["ref"]);
      EXPECT_EQ(refs, c.relinks) << plan["plan"].dump();
      // KiCad's parity check finds nothing to link on either board.
      EXPECT_EQ(kicad10_drc(tube_board, tubes).parity.count("missing_footprint"), 0u);
    }
  }
}
