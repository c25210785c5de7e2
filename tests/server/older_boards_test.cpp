// Boards that KiCad 5, 6 and 7 saved, read and edited over real HTTP and
// judged by KiCad itself: KiCad 6's own demo boards (one of them a KiCad 5
// board of (module ...) lists) and a small KiCad 7 board written in that
// version's form. A footprint's uuid is the one pcbnew 9 reads, a dry-run
// move answers, a value edit and a flip land where pcbnew 9 and kicad-cli
// 10's position file see them, and editing back gives back every byte.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/kicad_limits.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/live_editor.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/placement_boards.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using OlderBoards = SharedServerTest<>;

constexpr const char* kNewValue = "ZELK-EDIT";

// One board of the corpus, copied to a private folder.
struct OlderBoard {
  std::string name;  // the folder and file inside the copy
  fs::path board;    // the copy the verbs edit
  fs::path edited;   // a copy of it after the value edit and the flip
  std::string original;
  std::string ref;  // the footprint edited: the first one with pads
  json placement;   // kicad_placement_state's footprints
};

// The corpus: every board of KiCad 6's demos, and the KiCad 7 fixture.
std::vector<fs::path> older_board_sources() {
  std::vector<fs::path> out;
  if (fs::exists(kDemos6))
    for (const auto& entry : fs::recursive_directory_iterator(kDemos6))
      if (entry.path().extension() == ".kicad_pcb") out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  out.push_back(fixtures_dir() / "older_boards" / "kicad7.kicad_pcb");
  return out;
}

json pcbnew_facts(const std::vector<std::string>& args) {
  const ArgvResult run =
      run_pcbnew_script(KicadPeer::Kicad9, source_dir() / "tests/support/older_boards_pcbnew.py", args);
  EXPECT_EQ(run.exit_code, 0) << run.err.substr(0, 2000);
  json out = json::parse(run.out, nullptr, false);
  EXPECT_TRUE(out.is_object()) << run.out.substr(0, 2000) << run.err.substr(0, 2000);
  return out.is_object() ? out : json::object();
}

// kicad-cli 10's position file as rows of (ref, value, side).
std::vector<std::array<std::string, 3>> position_rows(const fs::path& board) {
  const fs::path out = board.parent_path() / "positions.csv";
  const ArgvResult run = run_argv({kKicad10, "pcb", "export", "pos", "--format", "csv", "--units", "mm", "-o",
                                   out.string(), board.string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  std::vector<std::array<std::string, 3>> rows;
  for (const std::vector<std::string>& cells : kicad_csv_rows(fs::exists(out) ? read_file(out) : std::string()))
    if (cells.size() >= 7) rows.push_back({cells[0], cells[1], cells[6]});
  return rows;
}

// (ref, uuid) of every footprint in board order.
std::vector<std::pair<std::string, std::string>> identities(const json& footprints) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& f : footprints)
    out.emplace_back(f.value("ref", ""), f["uuid"].is_string() ? f["uuid"].get<std::string>() : "<null>");
  return out;
}

TEST_F(OlderBoards, EveryDemoBoardReadsMovesEditsAndFlipsAsKicadSeesIt) {
  ASSERT_TRUE(fs::exists(kDemos6)) << "KiCad 6's demo boards are missing at " << kDemos6
                                   << " (scripts/install-deps.sh unpacks them)";
  ASSERT_TRUE(fs::exists(kKicad10)) << "kicad-cli 10 shim missing at " << kKicad10;
  TempDir tmp("older-boards-");
  std::vector<OlderBoard> boards;
  for (const fs::path& source : older_board_sources()) {
    OlderBoard b;
    b.name = source.parent_path().filename().string() + "-" + source.stem().string();
    std::replace(b.name.begin(), b.name.end(), ' ', '_');
    fs::create_directories(tmp.path / b.name / "edited");
    b.board = tmp.path / b.name / source.filename();
    b.edited = tmp.path / b.name / "edited" / source.filename();
    fs::copy_file(source, b.board);
    fs::permissions(b.board, fs::perms::owner_write, fs::perm_options::add);  // the demos are read-only
    b.original = read_file(b.board);
    boards.push_back(std::move(b));
  }
  ASSERT_EQ(boards.size(), 15u) << "14 KiCad 6 demo boards and the KiCad 7 fixture";

  for (OlderBoard& b : boards) {
    const json state = call("kicad_placement_state", {{"filePath", b.board.string()}});
    ASSERT_EQ(state["success"], true) << b.name << ": " << state.dump().substr(0, 600);
    b.placement = state["footprints"];
    for (const json& f : b.placement)
      if (f.value("padCount", 0) > 0 && !f.value("ref", "").empty()) {
        b.ref = f["ref"];
        break;
      }
    ASSERT_FALSE(b.ref.empty()) << b.name << " has no footprint with pads";
  }

  // One pcbnew run reads every board and flips each edited footprint its own way.
  std::vector<std::string> args;
  for (const OlderBoard& b : boards) {
    args.push_back(b.board.string());
    args.push_back(b.board.string() + "|" + b.ref);
  }
  const json before = pcbnew_facts(args);

  for (OlderBoard& b : boards) {
    SCOPED_TRACE(b.name + " " + b.ref);
    ASSERT_TRUE(before.contains(b.board.string()));
    const json& kicad = before.at(b.board.string());
    EXPECT_EQ(identities(b.placement), identities(kicad["footprints"])) << "uuids as pcbnew 9 reads them";

    const json* fp = nullptr;
    for (const json& f : b.placement)
      if (f["ref"] == b.ref) {
        fp = &f;
        break;
      }
    ASSERT_NE(fp, nullptr);
    const json move = call("kicad_move_footprint", {{"filePath", b.board.string()},
                                                    {"ref", b.ref},
                                                    {"x", (*fp)["x"].get<double>() + 0.5},
                                                    {"y", (*fp)["y"]},
                                                    {"dryRun", true},
                                                    {"allowLocked", true},
                                                    {"allowOverlap", true},
                                                    {"allowOutside", true}});
    EXPECT_EQ(move["success"], true) << move.dump().substr(0, 800);
    EXPECT_EQ(move["dryRun"], true);

    const std::string old_value = fp->value("value", "");
    const json edit = call("kicad_edit_footprint", {{"filePath", b.board.string()}, {"ref", b.ref}, {"value", kNewValue}});
    ASSERT_EQ(edit["success"], true) << edit.dump().substr(0, 800);
    EXPECT_EQ(edit["verified"], true) << edit.dump().substr(0, 800);
    const json flip = call("kicad_flip_footprint", {{"filePath", b.board.string()}, {"ref", b.ref}, {"allowLocked", true}});
    ASSERT_EQ(flip["success"], true) << flip.dump().substr(0, 800);
    fs::copy_file(b.board, b.edited);

    const json back = call("kicad_flip_footprint", {{"filePath", b.board.string()}, {"ref", b.ref}, {"allowLocked", true}});
    ASSERT_EQ(back["success"], true) << back.dump().substr(0, 800);
    const json undo = call("kicad_edit_footprint", {{"filePath", b.board.string()}, {"ref", b.ref}, {"value", old_value}});
    ASSERT_EQ(undo["success"], true) << undo.dump().substr(0, 800);
    EXPECT_TRUE(read_file(b.board) == b.original) << "editing back must give back every byte";
  }

  // The edited copies as pcbnew 9 and kicad-cli 10 read them.
  args.clear();
  for (const OlderBoard& b : boards) {
    args.push_back(b.edited.string());
    args.push_back(b.edited.string() + "#" + b.ref);
  }
  const json after = pcbnew_facts(args);
  for (const OlderBoard& b : boards) {
    SCOPED_TRACE(b.name + " " + b.ref);
    ASSERT_TRUE(after.contains(b.edited.string()) && after.contains(b.edited.string() + "#" + b.ref));
    const json& was = before.at(b.board.string()).at("footprints");
    const json& now = after.at(b.edited.string()).at("footprints");
    ASSERT_EQ(now.size(), was.size());
    bool edited_one = false;
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (!edited_one && now[i]["ref"] == b.ref) {
        edited_one = true;
        EXPECT_EQ(now[i]["value"], kNewValue) << "pcbnew 9 reads the new value";
        EXPECT_EQ(now[i]["side"], "back");
        EXPECT_EQ(now[i]["uuid"], was[i]["uuid"]);
        continue;
      }
      EXPECT_EQ(now[i], was[i]) << "every other footprint stays as it was";
    }
    // Our flip, read back, is KiCad's own flip of the same footprint: pose and pads to the nanometre.
    const json& ours = after.at(b.edited.string() + "#" + b.ref);
    const json& theirs = before.at(b.board.string() + "|" + b.ref);
    ASSERT_TRUE(ours.is_object() && theirs.is_object());
    for (const char* key : {"x", "y", "rot", "side", "pads"}) EXPECT_EQ(ours[key], theirs[key]) << key;

    bool seen = false;
    for (const auto& row : position_rows(b.edited))
      if (row[0] == b.ref && row[1] == kNewValue) {
        seen = true;
        EXPECT_EQ(row[2], "bottom");
      }
    EXPECT_TRUE(seen) << "kicad-cli 10's position file shows the new value";
  }
}

// Fields, renames and locks on KiCad 6 and 7 footprints are written in the
// form the file has (a user field as a two-word property, the lock as the
// bare word), KiCad reads them, and undoing them gives back every byte; an
// edit with no place in that form is refused and writes nothing.
TEST_F(OlderBoards, FieldsRenamesAndLocksKeepTheFileForm) {
  TempDir tmp("older-fields-");
  struct Case {
    fs::path source;
    std::string ref;
  };
  const Case cases[] = {{kDemos6 / "ecc83" / "ecc83-pp.kicad_pcb", "R1"},
                        {fixtures_dir() / "older_boards" / "kicad7.kicad_pcb", "C1"}};
  std::vector<std::string> args;
  std::vector<fs::path> edited;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.string());
    const fs::path board = tmp.path / c.source.filename();
    fs::copy_file(c.source, board);
    fs::permissions(board, fs::perms::owner_write, fs::perm_options::add);
    const std::string original = read_file(board);
    json reply = call("kicad_edit_footprint", {{"filePath", board.string()},
                                               {"ref", c.ref},
                                               {"newReference", "Q77"},
                                               {"fields", {{"LCSC", "C1525"}}},
                                               {"locked", true}});
    ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
    const std::string text = read_file(board);
    EXPECT_NE(text.find("(property \"LCSC\" \"C1525\")"), std::string::npos) << "a two-word user field";
    EXPECT_NE(text.find("(fp_text reference \"Q77\""), std::string::npos);
    EXPECT_EQ(text.find("(property \"Reference\""), std::string::npos) << "no second copy of the reference";
    EXPECT_EQ(text.find("(locked yes)"), std::string::npos) << "KiCad 6 and 7 write the bare word";
    edited.push_back(tmp.path / ("edited-" + c.source.filename().string()));
    fs::copy_file(board, edited.back());
    args.push_back(edited.back().string() + "#Q77");

    reply = call("kicad_edit_footprint", {{"filePath", board.string()},
                                          {"ref", "Q77"},
                                          {"newReference", c.ref},
                                          {"fields", {{"LCSC", nullptr}}},
                                          {"locked", c.ref == "C1"}});  // the fixture's C1 was locked
    ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
    EXPECT_TRUE(read_file(board) == original) << "undoing the edit gives back every byte";
  }
  const json kicad = pcbnew_facts(args);
  for (const std::string& arg : args) {
    SCOPED_TRACE(arg);
    ASSERT_TRUE(kicad.contains(arg) && kicad.at(arg).is_object());
    EXPECT_EQ(kicad.at(arg)["fields"].value("LCSC", ""), "C1525");
    EXPECT_EQ(kicad.at(arg)["locked"], true);
  }

  // A footprint of the old form without an fp_text value has no place for a
  // value that KiCad would read: refused, nothing written.
  const fs::path bare = tmp.path / "no-value.kicad_pcb";
  std::string text = read_file(fixtures_dir() / "older_boards" / "kicad7.kicad_pcb");
  const std::size_t from = text.find("    (fp_text value \"10k\"");
  const std::size_t to = text.find("    (fp_text user", from);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
  text.erase(from, to - from);
  write_file(bare, text);
  const json refused = call("kicad_edit_footprint", {{"filePath", bare.string()}, {"ref", "R1"}, {"value", "22k"}});
  EXPECT_EQ(refused["errorCode"], "field_needs_upgrade") << refused.dump().substr(0, 800);
  EXPECT_NE(refused.value("_hint", "").find("kicad_format_upgrade"), std::string::npos) << refused.dump();
  EXPECT_EQ(refused["mutated"], false);
  EXPECT_TRUE(read_file(bare) == text);
  EXPECT_FALSE(fs::exists(bare.string() + ".zelk-bak"));
}

// Footprints that come whole from a library (an added part, a mounting hole,
// a swapped part) are written in the board's own field form: pcbnew 9 shows
// their reference and value where the library put them, and kicad-cli 10's
// position file lists the new part with both.
TEST_F(OlderBoards, NewFootprintsShowTheirDesignatorsOnOlderBoards) {
  TempDir tmp("older-new-");
  struct Case {
    fs::path source;
    std::string swapped;  // a placed part given another footprint
  };
  const Case cases[] = {{kDemos6 / "ecc83" / "ecc83-pp.kicad_pcb", "R1"},
                        {fixtures_dir() / "older_boards" / "kicad7.kicad_pcb", "R1"}};
  const fs::path resistors = "/usr/share/kicad/footprints/Resistor_SMD.pretty";
  std::vector<std::string> args;
  std::vector<fs::path> boards;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.string());
    const fs::path board = tmp.path / c.source.filename();
    fs::copy_file(c.source, board);
    fs::permissions(board, fs::perms::owner_write, fs::perm_options::add);
    json reply = call("kicad_add_footprint", {{"filePath", board.string()},
                                              {"footprintPath", (resistors / "R_0805_2012Metric.kicad_mod").string()},
                                              {"x", 120},
                                              {"y", 80},
                                              {"reference", "R90"},
                                              {"value", "4k7"}});
    ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
    reply = call("kicad_add_mounting_hole", {{"filePath", board.string()}, {"x", 110}, {"y", 70}, {"drill", 3.2},
                                             {"reference", "H90"}});
    ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
    reply = call("kicad_swap_footprint", {{"filePath", board.string()},
                                          {"ref", c.swapped},
                                          {"libraryPath", resistors.string()},
                                          {"footprintName", "R_0603_1608Metric"}});
    ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
    const std::string text = read_file(board);
    EXPECT_EQ(text.find("(property \"Reference\""), std::string::npos) << "no field KiCad reads as hidden";
    EXPECT_EQ(text.find("(property \"Value\""), std::string::npos);
    EXPECT_NE(text.find("(fp_text reference \"R90\""), std::string::npos);
    for (const char* ref : {"R90", "H90"}) args.push_back(board.string() + "#" + ref);
    args.push_back(board.string() + "#" + c.swapped);
    boards.push_back(board);
  }
  const json kicad = pcbnew_facts(args);
  for (const std::string& arg : args) {
    SCOPED_TRACE(arg);
    ASSERT_TRUE(kicad.contains(arg) && kicad.at(arg).is_object());
    const json& fp = kicad.at(arg);
    EXPECT_EQ(fp["referenceShown"], true);
    EXPECT_EQ(fp["referenceLayer"], "F.Silkscreen");
    EXPECT_EQ(fp["valueShown"], true);
    EXPECT_EQ(fp["valueLayer"], "F.Fab");
  }
  for (std::size_t i = 0; i < boards.size(); ++i) {
    SCOPED_TRACE(boards[i].string());
    EXPECT_EQ(kicad.at(boards[i].string() + "#R90")["value"], "4k7");
    EXPECT_EQ(kicad.at(boards[i].string() + "#R90")["fields"].value("Reference", ""), "R90");
    const std::string swapped = boards[i].string() + "#" + cases[i].swapped;
    EXPECT_NE(kicad.at(swapped)["value"], "R_0603_1608Metric") << "the swapped part keeps its value";
    const auto rows = position_rows(boards[i]);
    EXPECT_NE(std::find(rows.begin(), rows.end(), std::array<std::string, 3>{"R90", "4k7", "top"}), rows.end());
  }
}


// A live move saved by KiCad 10 on KiCad 6's complex_hierarchy: KiCad writes
// the board in its own format, and the reply says so, with the file's
// versions before and after and the releases that can no longer open it. The
// written file is judged by kicad-cli 10 (the part stands where it was
// moved) and by pcbnew 9 (which refuses it, as the reply says).
TEST_F(OlderBoards, ALiveSaveThatRewritesTheFormatSaysSo) {
  const fs::path demo = kDemos6 / "complex_hierarchy";
  ASSERT_TRUE(fs::exists(demo / "complex_hierarchy.kicad_pcb")) << "KiCad 6's demos are missing at " << kDemos6;
  LiveEditor editor(LiveEditorOptions{.demo_folder = demo.string(), .board_file = "complex_hierarchy.kicad_pcb"});
  const fs::path board = editor.board_path();
  ASSERT_EQ(kcore::kicad_file_version(read_file(board)), 20211014);
  const json at_editor = {{"filePath", board.string()}, {"socketPath", editor.socket_address()}};
  const json state = call("kicad_placement_state", at_editor);
  ASSERT_EQ(state["source"], "live-editor") << state.dump().substr(0, 600);
  json part;
  for (const json& f : state["footprints"])
    if (f.value("padCount", 0) > 0 && !f.value("ref", "").empty()) {
      part = f;
      break;
    }
  ASSERT_TRUE(part.is_object());
  const double x = part["x"].get<double>() + 0.5;

  json args = at_editor;
  args.update({{"ref", part["ref"]}, {"x", x}, {"y", part["y"]}, {"expectedRevision", state["revision"]},
               {"save", true}, {"allowLocked", true}, {"allowOverlap", true}, {"allowOutside", true}});
  const json moved = call("kicad_move_footprint", args);
  ASSERT_EQ(moved["success"], true) << moved.dump().substr(0, 1500);
  EXPECT_EQ(moved.value("saved", json()), true);
  EXPECT_EQ(moved.value("formatUpgraded", json()), json({{"fromVersion", 20211014}, {"from", "pre-KiCad-7"},
                                           {"toVersion", 20260206}, {"to", "KiCad 10"}}))
      << moved.dump().substr(0, 1500);
  EXPECT_EQ(moved.value("_formatNote", ""),
            "The save wrote the board in KiCad 10's format (file version 20260206; it was version 20211014, the "
            "pre-KiCad-7 format): KiCad 9 and older can no longer open it.");
  EXPECT_EQ(kcore::kicad_file_version(read_file(board)), 20260206);

  // kicad-cli 10 reads the part where it was moved.
  const fs::path out = board.parent_path() / "moved.csv";
  const ArgvResult pos = run_argv({kKicad10, "pcb", "export", "pos", "--format", "csv", "--units", "mm", "-o",
                                   out.string(), board.string()});
  ASSERT_EQ(pos.exit_code, 0) << pos.out << pos.err;
  bool found = false;
  for (const std::vector<std::string>& cells : kicad_csv_rows(read_file(out)))
    if (cells.size() >= 7 && cells[0] == part["ref"]) {
      found = true;
      EXPECT_NEAR(std::stod(cells[3]), x, 1e-3) << "kicad-cli 10's position of " << cells[0];
    }
  EXPECT_TRUE(found) << read_file(out);
  // pcbnew 9 no longer opens it, as the reply says.
  const ArgvResult nine =
      run_pcbnew_script(KicadPeer::Kicad9, source_dir() / "tests/support/older_boards_pcbnew.py", {board.string()});
  EXPECT_NE(nine.exit_code, 0) << nine.out.substr(0, 600);
  editor.stop();
}

// A swapped footprint names what it leaves to mend, as the written file reads
// to KiCad: kicad-cli 10's DRC finds the courtyard overlap and the track left
// where the old pad was, and pcbnew 9 reads that track end on no pad of the
// new footprint. KiCad 6's complex_hierarchy: C10's axial capacitor (pads
// 15 mm apart) becomes a radial one (2.5 mm).
TEST_F(OlderBoards, ASwappedFootprintNamesTheOverlapsAndTheTracksItsPadsLeft) {
  const fs::path source = kDemos6 / "complex_hierarchy" / "complex_hierarchy.kicad_pcb";
  ASSERT_TRUE(fs::exists(source)) << "KiCad 6's demos are missing (run scripts/install-deps.sh)";
  TempDir tmp("older-swap-");
  struct Case {
    const char* why;
    const char* footprint;
    json overlaps;
    std::vector<std::string> padsLeft;
  };
  const Case cases[] = {
      {"a radial capacitor where the axial one was", "CP_Radial_D6.3mm_P2.50mm", {"R14"}, {"2"}},
      {"the same axial footprint again", "CP_Axial_L10.0mm_D4.5mm_P15.00mm_Horizontal", json::array(), {}},
  };
  const fs::path original = tmp.path / "original.kicad_pcb";
  fs::copy_file(source, original);
  const json before = kicad_drc(original);
  const auto of_c10 = [](const json& report, const std::string& type) {
    std::size_t n = 0;
    for (const char* list : {"violations", "unconnected_items"})
      for (const json& v : report.value(list, json::array()))
        if (v.value("type", "") == type && v.dump().find("C10") != std::string::npos) ++n;
    return n;
  };
  std::vector<std::string> facts{original.string() + "#C10"};
  std::vector<json> replies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path board = tmp.path / (std::string(c.footprint) + ".kicad_pcb");
    fs::copy_file(source, board);
    fs::permissions(board, fs::perms::owner_write, fs::perm_options::add);
    const json reply = call("kicad_swap_footprint", {{"filePath", board.string()},
                                                     {"ref", "C10"},
                                                     {"libraryPath", "/usr/share/kicad/footprints/Capacitor_THT.pretty"},
                                                     {"footprintName", c.footprint}});
    ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
    EXPECT_EQ(reply["courtyardOverlaps"], c.overlaps);
    std::vector<std::string> pads;
    for (const json& p : reply["tracksLeftOffPads"]) pads.push_back(p["pad"]);
    EXPECT_EQ(pads, c.padsLeft) << reply["tracksLeftOffPads"].dump();
    EXPECT_EQ(reply.contains("_warning"), !c.padsLeft.empty()) << reply.dump().substr(0, 800);
    const json after = kicad_drc(board);
    const bool overlapping = !c.overlaps.empty();
    EXPECT_EQ(of_c10(after, "courtyards_overlap") > of_c10(before, "courtyards_overlap"), overlapping);
    EXPECT_EQ(of_c10(after, "unconnected_items") > of_c10(before, "unconnected_items"), !c.padsLeft.empty());
    const auto grown = drc_grown(before, after, {"track_dangling"});
    EXPECT_EQ(grown.count("track_dangling") == 1, !c.padsLeft.empty());
    facts.push_back(board.string() + "#C10");
    replies.push_back(reply);
  }
  // pcbnew 9: the end named is where the old pad 2 stood and on no pad of the new part.
  const json kicad = pcbnew_facts(facts);
  const auto pad_at = [](const json& fp, const std::string& number) -> std::optional<std::pair<double, double>> {
    for (const json& p : fp["pads"])
      if (p[0] == number) return std::pair{p[1].get<double>() / 1e6, p[2].get<double>() / 1e6};
    return std::nullopt;
  };
  const json& left = replies[0]["tracksLeftOffPads"][0];
  ASSERT_FALSE(left.is_null());
  const double ex = left["ends"][0][0].get<double>(), ey = left["ends"][0][1].get<double>();
  const auto old_pad = pad_at(kicad.at(facts[0]), "2"), new_pad = pad_at(kicad.at(facts[1]), "2");
  ASSERT_TRUE(old_pad && new_pad);
  EXPECT_LT(std::hypot(old_pad->first - ex, old_pad->second - ey), 1.0) << "the track ended on the old pad";
  EXPECT_GT(std::hypot(new_pad->first - ex, new_pad->second - ey), 5.0) << "and meets no new one";
  EXPECT_EQ(left["net"], "Net-(C10-Pad2)");
}

}  // namespace
}  // namespace trelvo_test
