// The board family over real HTTP on copies of KiCad's demo boards: each
// edit changes only its own items, and KiCad itself loads the result.
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/board_template.h"
#include "kicad-core/sexpr/span_tree.h"
#include "tests/support/files.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using trelvo_test::read_file;
using trelvo_test::write_file;

using nlohmann::json;
namespace fs = std::filesystem;

using BoardVerbs = SharedServerTest<>;

const fs::path kDemo = "/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_pcb";
const fs::path kFootprints = "/usr/share/kicad/footprints";

struct DemoCopy {
  trelvo_test::TempDir tmp{"board-verbs-"};
  fs::path dir = tmp.path;
  fs::path board = dir / "ecc83-pp.kicad_pcb";
  DemoCopy() {
    if (!fs::exists(kDemo)) throw std::runtime_error("KiCad's demo board is missing: " + kDemo.string() +
                                                     " (install kicad-demos from bookworm-backports)");
    fs::copy_file(kDemo, board);
  }
  std::string path() const { return board.string(); }
  fs::path backup() const { return fs::path(board.string() + ".zelk-bak"); }
};

// [first, last) of the bytes in which two texts differ.
std::pair<std::size_t, std::size_t> changed_window(const std::string& before, const std::string& after) {
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
  std::size_t tail = 0;
  while (tail < before.size() - head && tail < after.size() - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
    ++tail;
  return {head, before.size() - tail};
}

void expect_kicad_loads(const fs::path& board, bool also_kicad9) {
  ASSERT_TRUE(fs::exists(kKicad10)) << "kicad-cli 10 shim missing at " << kKicad10 << " (scripts/install-deps.sh builds it)";
  const fs::path svg = board.parent_path() / "check.svg";
  ArgvResult r = run_argv({kKicad10, "pcb", "export", "svg", "--mode-single", "--layers", "F.Cu,B.Cu,Edge.Cuts", "-o",
                           svg.string(), board.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(svg));
  const fs::path report = board.parent_path() / "drc10.json";
  r = run_argv({kKicad10, "pcb", "drc", "--format", "json", "-o", report.string(), board.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  if (!also_kicad9) return;
  ASSERT_TRUE(fs::exists(kKicad9)) << "kicad-cli 9 missing at " << kKicad9;
  const fs::path report9 = board.parent_path() / "drc9.json";
  r = run_argv({kKicad9, "pcb", "drc", "--format", "json", "-o", report9.string(), board.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const json parsed = json::parse(read_file(report9), nullptr, false);
  EXPECT_TRUE(parsed.is_object() && parsed.contains("violations")) << read_file(report9);
}

// The span of the footprint with that reference in a board text.
std::pair<std::size_t, std::size_t> footprint_span(const std::string& board, const std::string& ref) {
  auto span = kcore::find_footprint_span(board, ref);
  EXPECT_TRUE(span) << ref;
  return span ? *span : std::pair<std::size_t, std::size_t>{0, 0};
}

TEST_F(BoardVerbs, EachEditTouchesOnlyItsItemsAndKicadLoadsTheResult) {
  DemoCopy copy;
  const std::string original = read_file(copy.board);
  struct Step {
    const char* verb;
    json args;
    const char* window_ref;  // the footprint whose span holds every change; "" = appended at the end
  };
  const std::string r0603 = (kFootprints / "Resistor_SMD.pretty" / "R_0603_1608Metric.kicad_mod").string();
  const std::size_t line_at = original.find("(gr_line");
  const std::size_t uuid_at = original.find("(uuid \"", line_at) + 7;
  const std::string edge_uuid = original.substr(uuid_at, original.find('"', uuid_at) - uuid_at);
  const Step steps[] = {
      {"kicad_edit_footprint", {{"ref", "R1"}, {"value", "4k7"}, {"fields", {{"LCSC", "C25804"}}}}, "R1"},
      {"kicad_flip_footprint", {{"ref", "r2"}}, "R2"},
      {"kicad_swap_footprint",
       {{"ref", "R3"},
        {"libraryPath", (kFootprints / "Resistor_THT.pretty").string()},
        {"footprintName", "R_Axial_DIN0207_L6.3mm_D2.5mm_P10.16mm_Horizontal"}},
       "R3"},
      {"kicad_delete_footprint", {{"ref", "R4"}}, "R4"},
      {"kicad_add_footprint", {{"footprintPath", r0603}, {"x", 120}, {"y", 90}, {"reference", "R"}, {"count", 2}, {"pitch", 3}}, ""},
      {"kicad_add_mounting_hole", {{"x", 105}, {"y", 85}, {"drill", 3.0}}, ""},
      {"kicad_add_mounting_hole", {{"x", 180}, {"y", 85}, {"drill", 3.2}, {"net", "GND"}, {"padDiameter", 6}}, ""},
      {"kicad_remove_items", {{"frame", "kicad"}, {"tracks", {{{"start", {139.573, 99.695}}, {"end", {141.605, 99.695}}}}}}, nullptr},
      {"kicad_delete_graphics", {{"uuids", {edge_uuid}}}, nullptr},
      {"kicad_board_outline", {{"width", 100}, {"height", 80}, {"replace", true}, {"radius", 3}}, nullptr},
      {"kicad_set_layer_count", {{"count", 4}}, nullptr},
  };
  std::string before = original;
  std::string revision;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.verb);
    json args = s.args;
    args["filePath"] = copy.path();
    if (!revision.empty()) args["expectedRevision"] = revision;
    const json reply = command({{"command", s.verb}, {"args", args}});
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    EXPECT_EQ(reply["mutated"], true);
    EXPECT_EQ(reply["source"], "file");
    if (std::string(s.verb) != "kicad_set_layer_count") {
      EXPECT_EQ(reply["live"]["errorCode"], "ipc_unavailable");
    }
    EXPECT_EQ(reply["verified"], true) << reply.dump(1);
    EXPECT_EQ(read_file(copy.backup()), before);
    const std::string after = read_file(copy.board);
    const auto [first, last] = changed_window(before, after);
    if (std::string(s.verb) == "kicad_delete_footprint") {
      // Exactly the footprint goes, with the line break and tab before it.
      auto [start, end] = footprint_span(before, s.window_ref);
      while (start > 0 && (before[start - 1] == '\t' || before[start - 1] == '\n')) --start;
      EXPECT_EQ(after, before.substr(0, start) + before.substr(end));
    } else if (s.window_ref && *s.window_ref) {
      const auto [start, end] = footprint_span(before, s.window_ref);
      EXPECT_GE(first + 3, start);  // a deletion also takes the line break and tab before it
      EXPECT_LE(last, end);
    } else if (s.window_ref) {
      EXPECT_GE(first + 2, before.rfind(')'));
    }
    revision = reply["revision"];
    before = after;
  }
  const std::string final_text = read_file(copy.board);
  EXPECT_NE(final_text.find("(4 \"In1.Cu\" signal)"), std::string::npos);
  EXPECT_NE(final_text.find("MountingHole:MountingHole_3mm\""), std::string::npos);
  expect_kicad_loads(copy.board, /*also_kicad9=*/true);
}

TEST_F(BoardVerbs, RefusalsLeaveTheFileAndItsBackupAlone) {
  DemoCopy copy;
  write_file(copy.backup(), "previous backup");
  const std::string original = read_file(copy.board);
  struct Case {
    const char* why;
    const char* verb;
    json args;
    const char* code;
  };
  const Case cases[] = {
      {"stale revision", "kicad_delete_footprint", {{"ref", "R1"}, {"expectedRevision", std::string(64, 'a')}}, "stale_board"},
      {"unknown part", "kicad_delete_footprint", {{"ref", "R99"}}, "unknown_footprint"},
      {"bad direction", "kicad_flip_footprint", {{"ref", "R1"}, {"direction", "LR"}}, "invalid_args"},
      {"nothing to change", "kicad_edit_footprint", {{"ref", "R1"}}, "missing_arg"},
      {"duplicate reference", "kicad_edit_footprint", {{"ref", "R1"}, {"newReference", "r2"}}, "duplicate_reference"},
      {"bad source", "kicad_board_outline", {{"width", 5}, {"height", 5}, {"source", "cloud"}}, "bad_args"},
      {"outline exists", "kicad_board_outline", {{"width", 5}, {"height", 5}}, "outline_exists"},
      {"odd layer count", "kicad_set_layer_count", {{"count", 3}}, "invalid_args"},
      {"no footprint source", "kicad_add_footprint", {{"x", 1}, {"y", 1}}, "missing_arg"},
      {"unknown library", "kicad_add_footprint", {{"libraryId", "NoSuchLib:X"}, {"x", 1}, {"y", 1}, {"reference", "R"}}, "footprint_not_found"},
      {"tiny drill", "kicad_add_mounting_hole", {{"x", 1}, {"y", 1}, {"drill", 0.05}}, "invalid_args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json args = c.args;
    args["filePath"] = copy.path();
    const json reply = command({{"command", c.verb}, {"args", args}});
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_TRUE(reply.contains("_hint"));
    EXPECT_EQ(read_file(copy.board), original);
    EXPECT_EQ(read_file(copy.backup()), "previous backup");
  }
  // KiCad holding the board (its lock file, written on another machine).
  write_file(copy.dir / "~ecc83-pp.kicad_pcb.lck", R"({"hostname":"elsewhere","username":"kicad"})");
  const json locked = command({{"command", "kicad_delete_footprint"}, {"args", {{"filePath", copy.path()}, {"ref", "R1"}}}});
  EXPECT_EQ(locked["errorCode"], "board_open") << locked.dump(1);
  const json dry = command({{"command", "kicad_delete_footprint"},
                            {"args", {{"filePath", copy.path()}, {"ref", "R1"}, {"dryRun", true}}}});
  EXPECT_EQ(dry["success"], true) << dry.dump(1);
  EXPECT_EQ(dry["dryRun"], true);
  EXPECT_EQ(read_file(copy.board), original);
  EXPECT_EQ(read_file(copy.backup()), "previous backup");
}

TEST_F(BoardVerbs, TwoWritersOnOneBoardNeverLoseAnEdit) {
  DemoCopy copy;
  for (int round = 0; round < 3; ++round) {
    const std::string refs[2] = {"H" + std::to_string(10 + 2 * round), "H" + std::to_string(11 + 2 * round)};
    json replies[2];
    std::thread writers[2];
    for (int i = 0; i < 2; ++i) {
      writers[i] = std::thread([&, i] {
        replies[i] = post_command(port(), {{"command", "kicad_add_mounting_hole"},
                                           {"args", {{"filePath", copy.path()}, {"x", 110 + 10 * i}, {"y", 80},
                                                     {"drill", 3.0}, {"reference", refs[i]}}}})
                         .json();
      });
    }
    for (auto& w : writers) w.join();
    const std::string text = read_file(copy.board);
    int landed = 0;
    for (int i = 0; i < 2; ++i) {
      const bool present = text.find("\"" + refs[i] + "\"") != std::string::npos;
      if (replies[i]["success"] == true) {
        ++landed;
        EXPECT_TRUE(present) << refs[i] << " was reported written but is missing";
      } else {
        EXPECT_EQ(replies[i]["errorCode"], "stale_board") << replies[i].dump(1);
        EXPECT_FALSE(present);
      }
    }
    EXPECT_GE(landed, 1);
  }
}

TEST_F(BoardVerbs, FlipMatchesKicadsOwnFlip) {
  // KiCad 9's pcbnew module flips the same footprints of the same board; pads
  // and footprints must land on the same positions (nm), angles and layers.
  const std::string python = "/usr/bin/python3";  // KiCad 9's pcbnew is installed for Debian's python
  ASSERT_TRUE(fs::exists(python)) << "/usr/bin/python3 with KiCad 9's pcbnew module is needed";
  const std::string flip = R"PY(
import sys, pcbnew
b = pcbnew.LoadBoard(sys.argv[1])
for ref in sys.argv[3:]:
    fp = b.FindFootprintByReference(ref)
    fp.Flip(fp.GetPosition(), pcbnew.FLIP_DIRECTION_LEFT_RIGHT)
pcbnew.SaveBoard(sys.argv[2], b)
)PY";
  const std::string dump = R"PY(
import sys, pcbnew
b = pcbnew.LoadBoard(sys.argv[1])
for ref in sys.argv[2:]:
    fp = b.FindFootprintByReference(ref)
    p = fp.GetPosition()
    print(ref, fp.GetLayerName(), p.x, p.y, round(fp.GetOrientationDegrees() % 360, 3))
    for pad in sorted(fp.Pads(), key=lambda q: q.GetNumber()):
        q = pad.GetPosition()
        print(' pad', pad.GetNumber(), q.x, q.y, round(pad.GetOrientationDegrees() % 360, 3),
              ','.join(sorted(b.GetLayerName(l) for l in pad.GetLayerSet().Seq())))
)PY";
  struct Case {
    fs::path board;
    std::vector<std::string> refs;
  };
  const Case cases[] = {
      {kDemo, {"R2", "U1"}},
      {fixtures_dir() / "board_edit" / "small.kicad_pcb", {"R1", "C1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board.string());
    const fs::path dir = make_temp_dir("board-flip-");
    const fs::path ours = dir / "ours.kicad_pcb", theirs = dir / "theirs.kicad_pcb", saved = dir / "kicad.kicad_pcb";
    fs::copy_file(c.board, ours);
    fs::copy_file(c.board, theirs);
    const json reply = command({{"command", "kicad_flip_footprint"},
                                {"args", {{"filePath", ours.string()}, {"refs", c.refs}, {"allowLocked", true}}}});
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    std::vector<std::string> argv = {python, "-c", flip, theirs.string(), saved.string()};
    argv.insert(argv.end(), c.refs.begin(), c.refs.end());
    ArgvResult run = run_argv(argv);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> a_argv = {python, "-c", dump, ours.string()}, k_argv = {python, "-c", dump, saved.string()};
    a_argv.insert(a_argv.end(), c.refs.begin(), c.refs.end());
    k_argv.insert(k_argv.end(), c.refs.begin(), c.refs.end());
    ArgvResult a = run_argv(a_argv), k = run_argv(k_argv);
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(k.exit_code, 0) << k.err;
    EXPECT_TRUE(a.out.find(c.refs[1] + " B.Cu") != std::string::npos ||
                a.out.find(c.refs[1] + " bottom_cu") != std::string::npos)
        << a.out;
    EXPECT_NE(a.out.find(" pad "), std::string::npos) << a.out;
    EXPECT_EQ(a.out, k.out);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// What KiCad 9's pcbnew reads from a board: footprints with pads, and the
// copper layers, so two boards can be compared as KiCad sees them.
const char* kPcbnewDump = R"PY(
import sys, pcbnew
b = pcbnew.LoadBoard(sys.argv[1])
print('copper', b.GetCopperLayerCount(), ','.join(b.GetLayerName(l) for l in b.GetEnabledLayers().CuStack()))
for ref in sys.argv[2:]:
    fp = b.FindFootprintByReference(ref)
    p = fp.GetPosition()
    print(ref, fp.GetFPIDAsString(), fp.GetLayerName(), p.x, p.y, round(fp.GetOrientationDegrees() % 360, 3))
    for pad in sorted(fp.Pads(), key=lambda q: q.GetNumber()):
        q = pad.GetPosition()
        print(' pad', pad.GetNumber(), q.x, q.y, round(pad.GetOrientationDegrees() % 360, 3),
              ','.join(sorted(b.GetLayerName(l) for l in pad.GetLayerSet().Seq())))
)PY";

TEST_F(BoardVerbs, LibraryPlacementAndLayerCountMatchKicad) {
  const std::string python = "/usr/bin/python3";  // KiCad 9's pcbnew is installed for Debian's python
  ASSERT_TRUE(fs::exists(python)) << "/usr/bin/python3 with KiCad 9's pcbnew module is needed";
  const fs::path lib = kFootprints / "Package_SO.pretty";
  ASSERT_TRUE(fs::exists(lib / "SOIC-8_3.9x4.9mm_P1.27mm.kicad_mod")) << "KiCad's footprint libraries are missing";
  DemoCopy ours;
  DemoCopy theirs;
  struct Add {
    const char* ref;
    double x, y, rotation;
    const char* side;
  };
  const Add adds[] = {{"U7", 130, 90, 90, "F.Cu"}, {"U8", 140.5, 95.25, 30, "B.Cu"}};
  for (const Add& a : adds) {
    const json reply = command({{"command", "kicad_add_footprint"},
                                {"args",
                                 {{"filePath", ours.path()},
                                  {"footprintPath", (lib / "SOIC-8_3.9x4.9mm_P1.27mm.kicad_mod").string()},
                                  {"x", a.x}, {"y", a.y}, {"rotation", a.rotation}, {"side", a.side},
                                  {"reference", a.ref}, {"source", "file"}}}});
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
  }
  const json count = command({{"command", "kicad_set_layer_count"}, {"args", {{"filePath", ours.path()}, {"count", 4}}}});
  ASSERT_EQ(count["success"], true) << count.dump(1);

  const std::string kicad = R"PY(
import sys, pcbnew
b = pcbnew.LoadBoard(sys.argv[1])
def add(ref, x, y, rot, back):
    fp = pcbnew.FootprintLoad(sys.argv[3], 'SOIC-8_3.9x4.9mm_P1.27mm')
    fp.SetFPIDAsString('Package_SO:SOIC-8_3.9x4.9mm_P1.27mm')
    fp.SetReference(ref)
    b.Add(fp)
    fp.SetPosition(pcbnew.VECTOR2I(pcbnew.FromMM(x), pcbnew.FromMM(y)))
    if back:
        fp.Flip(fp.GetPosition(), pcbnew.FLIP_DIRECTION_LEFT_RIGHT)
    fp.SetOrientationDegrees(rot)
add('U7', 130, 90, 90, False)
add('U8', 140.5, 95.25, 30, True)
b.SetCopperLayerCount(4)
pcbnew.SaveBoard(sys.argv[2], b)
)PY";
  const fs::path saved = theirs.dir / "kicad.kicad_pcb";
  ArgvResult run = run_argv({python, "-c", kicad, theirs.path(), saved.string(), lib.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ArgvResult a = run_argv({python, "-c", kPcbnewDump, ours.path(), "U7", "U8"});
  ArgvResult k = run_argv({python, "-c", kPcbnewDump, saved.string(), "U7", "U8"});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(k.exit_code, 0) << k.err;
  EXPECT_NE(a.out.find("copper 4 top_cu,In1.Cu,In2.Cu,bottom_cu"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("U8 Package_SO:SOIC-8_3.9x4.9mm_P1.27mm bottom_cu"), std::string::npos) << a.out;
  EXPECT_EQ(a.out, k.out);
}

TEST_F(BoardVerbs, OurKicad10TemplateTakesEveryEditAndLoadsInKicad10) {
  const fs::path dir = make_temp_dir("board-template-");
  const fs::path board = dir / "fresh.kicad_pcb";
  auto text = kcore::blank_board_template(std::string("Edit test"), 2);
  ASSERT_TRUE(text) << text.error().message;
  write_file(board, *text);
  // The project's own table finds KiCad's stock libraries, one row through ${KIPRJMOD}.
  fs::create_directories(dir / "lib");
  fs::create_directory_symlink(kFootprints / "MountingHole.pretty", dir / "lib" / "MountingHole.pretty");
  write_file(dir / "fp-lib-table",
             "(fp_lib_table\n  (version 7)\n"
             "  (lib (name \"Resistor_SMD\")(type \"KiCad\")(uri \"" + (kFootprints / "Resistor_SMD.pretty").string() +
                 "\")(options \"\")(descr \"\"))\n"
             "  (lib (name \"MountingHole\")(type \"KiCad\")(uri \"${KIPRJMOD}/lib/MountingHole.pretty\")(options \"\")(descr \"\"))\n)\n");
  struct Step {
    const char* verb;
    json args;
    const char* check;  // a text the board must then hold
  };
  const Step steps[] = {
      {"kicad_board_outline", {{"width", 60}, {"height", 40}, {"x", 100}, {"y", 100}}, "(gr_rect (start 100 100) (end 160 140)"},
      {"kicad_add_footprint", {{"libraryId", "Resistor_SMD:R_0603_1608Metric"}, {"x", 120}, {"y", 120}, {"reference", "R"}, {"value", "10k"}},
       "(footprint \"Resistor_SMD:R_0603_1608Metric\""},
      {"kicad_add_mounting_hole", {{"x", 104}, {"y", 104}, {"drill", 3.2}}, "(footprint \"MountingHole:MountingHole_3.2mm_M3\""},
      {"kicad_delete_graphics", {{"layer", "Edge.Cuts"}, {"type", "rect"}}, "(kicad_pcb"},
      {"kicad_board_outline", {{"shape", "rounded"}, {"width", 60}, {"height", 40}, {"x", 100}, {"y", 100}, {"radius", 5}},
       "(gr_arc (start 100 105) (mid 101.464466 101.464466) (end 105 100)"},
      {"kicad_flip_footprint", {{"ref", "R1"}}, "(layer \"B.Cu\")"},
      {"kicad_edit_footprint", {{"ref", "R1"}, {"value", "22k"}, {"excludeFromBom", true}}, "\"22k\""},
      {"kicad_set_layer_count", {{"count", 4}}, "\"In2.Cu\""},
      {"kicad_delete_footprint", {{"ref", "H1"}}, "(kicad_pcb"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.verb);
    json args = s.args;
    args["filePath"] = board.string();
    const json reply = command({{"command", s.verb}, {"args", args}});
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    EXPECT_EQ(reply["mutated"], true);
    EXPECT_NE(read_file(board).find(s.check), std::string::npos) << s.check;
  }
  const std::string final_text = read_file(board);
  EXPECT_EQ(final_text.find("MountingHole_3.2mm_M3\""), std::string::npos);
  expect_kicad_loads(board, /*also_kicad9=*/false);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace trelvo_test
