// The circuit a simulation runs: assembly from KiCad's netlist, the filter
// that keeps ngspice to simulating (rows of what ngspice would run), include
// copies, per-run temperatures, the run folder and where ngspice is found.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/sim/circuit_assembly.h"
#include "kicad-core/sim/circuit_text.h"
#include "kicad-core/sim/script_filter.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using trelvo_test::TempDir;
using trelvo_test::write_file;

std::vector<std::string> assembled(const std::string& netlist, const std::vector<std::string>& cards) {
  TempDir dir("zelk-sim-asm-");
  auto out = kcore::assemble_circuit_lines(netlist, cards, dir.path, dir.path);
  EXPECT_TRUE(out) << out.error().message;
  return out ? out->lines : std::vector<std::string>{};
}

TEST(CircuitAssembly, CallerAnalysesReplaceTheSchematicsOwn) {
  const std::string netlist = ".title KiCad schematic\nV1 in 0 SIN(0 1 1k)\n.tran 1u 1m\nR1 in 0 1k\n.end\n";
  EXPECT_EQ(assembled(netlist, {" .ac dec 10 1 1meg "}),
            (std::vector<std::string>{".title KiCad schematic", "V1 in 0 SIN(0 1 1k)",
                                      "* replaced by the call: .tran 1u 1m", "R1 in 0 1k", ".ac dec 10 1 1meg",
                                      ".end"}));
  // Without cards the schematic's transient runs as it is.
  EXPECT_EQ(assembled(netlist, {}), (std::vector<std::string>{".title KiCad schematic", "V1 in 0 SIN(0 1 1k)",
                                                              ".tran 1u 1m", "R1 in 0 1k", ".end"}));
  // Two cards, in the caller's order.
  EXPECT_EQ(assembled(netlist, {".op", ".sens v(in)"}),
            (std::vector<std::string>{".title KiCad schematic", "V1 in 0 SIN(0 1 1k)",
                                      "* replaced by the call: .tran 1u 1m", "R1 in 0 1k", ".op", ".sens v(in)",
                                      ".end"}));
}

TEST(CircuitAssembly, OneEndLastMarkersOutSubcircuitEndsKept) {
  const std::string netlist =
      ".title t\n.subckt amp a b\nR1 a b 1k\n.ends\nJ1 __J1\nX1 1 0 amp\nV1 1 0 1\n.op\n.END\n";
  EXPECT_EQ(assembled(netlist, {}), (std::vector<std::string>{".title t", ".subckt amp a b", "R1 a b 1k", ".ends",
                                                              "X1 1 0 amp", "V1 1 0 1", ".op", ".end"}));
  TempDir dir("zelk-sim-asm-");
  auto out = kcore::assemble_circuit_lines(netlist, {}, dir.path, dir.path);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->marked, (std::vector<std::string>{"J1"}));
}

TEST(CircuitAssembly, CardsThatAreNoAnalysisAreRefused) {
  struct Case {
    std::string netlist;
    std::vector<std::string> cards;
    const char* message;
  };
  const char* words = ".tran, .ac, .dc, .op, .noise, .tf, .disto, .pz, .sp, .sens";
  const Case cases[] = {
      {".title t\nR1 1 0 1\n.op\n", {".options reltol=1e-4"},
       "\".options reltol=1e-4\" is not an analysis: give one of "},
      {".title t\nR1 1 0 1\n", {"\n.control"}, "\".control\" is not an analysis: give one of "},
      {".title t\nR1 1 0 1\n", {".tran 1u 1m\n.control"},
       "an analysis card is one line: \".tran 1u 1m\\n.control\" holds a line break or a NUL character"},
      {".title t\nR1 1 0 1\n", {},
       "the schematic carries no analysis and none was given: pass analysis, e.g. \".tran 10u 5m\" or \".ac dec 20 "
       "10 1meg\""},
      // A schematic analysis inside a .control block does not count.
      {".title t\nR1 1 0 1\n.control\n.tran 1u 1m\n.endc\n", {},
       "the schematic carries no analysis and none was given: pass analysis, e.g. \".tran 10u 5m\" or \".ac dec 20 "
       "10 1meg\""},
  };
  for (const Case& c : cases) {
    TempDir dir("zelk-sim-asm-");
    auto out = kcore::assemble_circuit_lines(c.netlist, c.cards, dir.path, dir.path);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().code, "bad_args");
    const std::string want = std::string(c.message).ends_with("give one of ") ? std::string(c.message) + words
                                                                               : std::string(c.message);
    EXPECT_EQ(out.error().message, want);
    EXPECT_FALSE(out.error().detail_or_empty().contains("_hint")) << "the verb words the advice";
  }
}

TEST(CircuitAssembly, TemperatureRunsHaveExactlyOneTempLine) {
  const std::vector<std::string> base = {".title t", ".temp 50", "R1 1 0 1", ".op", ".end"};
  EXPECT_EQ(kcore::run_lines(base, std::nullopt), base);
  EXPECT_EQ(kcore::run_lines(base, 85), (std::vector<std::string>{".title t", "R1 1 0 1", ".op", ".temp 85", ".end"}));
  EXPECT_EQ(kcore::run_lines(base, -40.5),
            (std::vector<std::string>{".title t", "R1 1 0 1", ".op", ".temp -40.5", ".end"}));
  EXPECT_EQ(kcore::run_lines({"t", "R1 1 0 1", " .TEMP 1"}, 0), (std::vector<std::string>{"t", "R1 1 0 1", ".temp 0"}));
}

// What ngspice would run, one row each: the netlist lines, which of them the
// filter must turn into comments, and why.
TEST(ScriptFilter, TurnsEveryCommandConstructIntoAComment) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::size_t> removed;  // indices into lines
    const char* why;                   // the construct's id
  };
  const Case cases[] = {
      {{"t", ".control", "shell touch m", ".endc", "R1 1 0 1"}, {1, 2, 3}, ".control"},
      {{"t", "  .CONTROL", "source evil.cir", "  .Endc  ", "R1 1 0 1"}, {1, 2, 3}, ".control"},
      {{"t", ".controls", "write out.raw all", ".endc"}, {1, 2, 3}, ".control"},
      {{"t", ".control", "pre_osdi /tmp/x.osdi", "R1 1 0 1"}, {1, 2, 3}, ".control"},
      {{"t", "R1 1 0 1", ".endc"}, {2}, ".endc"},
      {{"t", "*# shell touch m", "* a plain comment", "R1 1 0 1"}, {1}, "*#"},
      {{"  *#wrdata out.txt v(1)", "R1 1 0 1"}, {0}, "*#"},
      {{"*ng_script", "shell touch m"}, {0}, "*ng_script"},
      {{"t", ".model p1 d_process (process_file=\"prog\")", "ap1 [c] c null [o] p1"}, {1}, "d_process"},
      {{"t", ".MODEL p1", "* the type comes on the next line", "+ D_PROCESS(process_file=\"prog\"", "+ )"},
       {1, 3, 4},
       "d_process"},
      {{"t", ".model co d_cosim(simulation=\"/tmp/x.so\")"}, {1}, "d_cosim"},
      {{"t", ".model   co\td_cosim simulation=\"ivlng\""}, {1}, "d_cosim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[1 % c.lines.size()]);
    TempDir dir("zelk-sim-filter-");
    auto out = kcore::filter_circuit(c.lines, dir.path, dir.path);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->lines.size(), c.lines.size());
    std::string why;
    for (const kcore::ScriptConstruct& row : kcore::script_constructs())
      if (row.id == c.why) why = row.why;
    ASSERT_FALSE(why.empty());
    std::size_t next = 0;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const bool gone = std::find(c.removed.begin(), c.removed.end(), i) != c.removed.end();
      if (!gone) {
        EXPECT_EQ(out->lines[i], c.lines[i]);
        continue;
      }
      EXPECT_EQ(out->lines[i].rfind("* ", 0), 0u) << out->lines[i];
      ASSERT_LT(next, out->removed.size());
      EXPECT_EQ(out->removed[next].line, c.lines[i]);
      EXPECT_EQ(out->removed[next].why, why);
      EXPECT_EQ(out->removed[next].file, "");
      ++next;
    }
    EXPECT_EQ(next, out->removed.size());
    // What the filter leaves passes the worker's last check.
    EXPECT_EQ(kcore::unsafe_circuit_line(out->lines, dir.path), std::nullopt);
  }
}

TEST(ScriptFilter, LeavesOrdinaryCircuitsAlone) {
  const std::vector<std::string> lines = {".title KiCad schematic", "* a comment", ".model D1 D(Is=1n)",
                                          ".MODEL amp1 gain(gain=2)", ".options reltol=1e-4", "R1 1 0 1k",
                                          "+ tc1=0", ".param r={1k}", ".tran 1u 1m", ".lib typ", ".endl", ".end"};
  TempDir dir("zelk-sim-filter-");
  auto out = kcore::filter_circuit(lines, dir.path, dir.path);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->lines, lines);
  EXPECT_TRUE(out->removed.empty());
  EXPECT_TRUE(out->copies.empty());
}

TEST(ScriptFilter, IncludedFilesAreCopiedThroughTheFilter) {
  TempDir sch("zelk-sim-sch-");
  TempDir run("zelk-sim-run-");
  fs::create_directories(sch.path / "models" / "deeper");
  write_file(sch.path / "models" / "amp.lib",
             "* amp\n.subckt amp a b\nR1 a b 1k\n.ends\n.control\nshell touch m\n.endc\n.include deeper/part.mod\n");
  write_file(sch.path / "models" / "deeper" / "part.mod", ".model D1 D(Is=1n)\n*# shell touch m\n");
  write_file(sch.path / "corners.lib", ".lib tt\n.model q npn(bf=100)\n.endl tt\n");
  write_file(sch.path / ".spiceinit", "shell touch m\n");
  const std::vector<std::string> lines = {"t", ".include models/amp.lib", ".INC \"" + (sch.path / "models" / "amp.lib").string() + "\"",
                                          ".lib 'corners.lib' tt", ".include .spiceinit", "X1 1 0 amp"};
  auto out = kcore::filter_circuit(lines, sch.path, run.path);
  ASSERT_TRUE(out) << out.error().message;
  // One copy per file, whatever way it was named; a copy is never named
  // .spiceinit, so it never runs as ngspice's start-up script.
  ASSERT_EQ(out->copies.size(), 4u);
  for (const fs::path& copy : out->copies) {
    EXPECT_EQ(copy.parent_path(), run.path / "include");
    EXPECT_NE(copy.filename().string().front(), '.');
  }
  const std::string amp_copy = kcore::to_forward_slashes(out->copies[1]);
  EXPECT_EQ(out->lines[1], ".include \"" + amp_copy + "\"");
  EXPECT_EQ(out->lines[2], ".include \"" + amp_copy + "\"");
  EXPECT_EQ(out->lines[3], ".lib \"" + kcore::to_forward_slashes(out->copies[2]) + "\" tt");
  EXPECT_EQ(out->lines[5], "X1 1 0 amp");

  const std::string amp = trelvo_test::read_file(out->copies[1]);
  EXPECT_NE(amp.find("* .control\n* shell touch m\n* .endc\n"), std::string::npos) << amp;
  EXPECT_NE(amp.find(".include \"" + kcore::to_forward_slashes(out->copies[0]) + "\""), std::string::npos) << amp;
  EXPECT_EQ(trelvo_test::read_file(out->copies[0]), ".model D1 D(Is=1n)\n* *# shell touch m\n");
  EXPECT_EQ(trelvo_test::read_file(out->copies[2]), ".lib tt\n.model q npn(bf=100)\n.endl tt\n");
  // The removed lines name the files they came from.
  ASSERT_EQ(out->removed.size(), 4u);
  const std::string amp_file = kcore::to_forward_slashes(sch.path / "models" / "amp.lib");
  EXPECT_EQ(out->removed[0].file, amp_file);
  EXPECT_EQ(out->removed[1].line, "shell touch m");
  EXPECT_EQ(out->removed[3].file, kcore::to_forward_slashes(sch.path / "models" / "deeper" / "part.mod"));
  EXPECT_EQ(out->removed[3].line, "*# shell touch m");
  EXPECT_EQ(kcore::removed_lines_json(out->removed)[0],
            nlohmann::json({{"file", amp_file}, {"line", ".control"}, {"why", out->removed[0].why}}));
  EXPECT_EQ(kcore::unsafe_circuit_line(out->lines, run.path), std::nullopt);
}

TEST(ScriptFilter, IncludesThatCannotBeFilteredAreUnsafe) {
  TempDir sch("zelk-sim-sch-");
  write_file(sch.path / "self.lib", ".include self.lib\n");
  write_file(sch.path / "a.lib", ".include b.lib\n");
  write_file(sch.path / "b.lib", ".include c.lib\n");
  write_file(sch.path / "c.lib", "* end\n");
  write_file(sch.path / "big.lib", std::string(4096, '*'));
  fs::create_directories(sch.path / "folder.lib");
  const std::string shown = kcore::to_forward_slashes(sch.path);
  struct Case {
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {".include missing.lib", "the include file " + shown + "/missing.lib cannot be read: no such file"},
      {".lib missing.lib tt", "the include file " + shown + "/missing.lib cannot be read: no such file"},
      {".include folder.lib", "the include file " + shown + "/folder.lib cannot be read: not a file"},
      {".include self.lib", shown + "/self.lib includes itself"},
      {".include a.lib", "includes nest deeper than 2 files at " + shown + "/c.lib"},
      {".include big.lib", "the include file " + shown + "/big.lib is larger than 1024 bytes"},
  };
  kcore::IncludeLimits limits;
  limits.max_depth = 2;
  limits.max_file_bytes = 1024;
  for (const Case& c : cases) {
    TempDir run("zelk-sim-run-");
    auto out = kcore::filter_circuit({"t", c.line}, sch.path, run.path, limits);
    ASSERT_FALSE(out) << c.line;
    EXPECT_EQ(out.error().code, "unsafe_circuit");
    EXPECT_EQ(out.error().message, c.message);
  }
}

TEST(ScriptFilter, WorkerLastCheckRefusesWhatTheFilterWouldTakeOut) {
  const fs::path folder = "/tmp/zelk-kicad-sim-1-2-x";
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {{"t", "R1 1 0 1", ".include \"/tmp/zelk-kicad-sim-1-2-x/include/1-a.lib\"", ".include inside.lib", ".op"},
       std::nullopt},
      {{"t", "R1 1 0 1\n.control"}, "line 2 holds a line break or a NUL character"},
      {{"t", ".control"}, "a .control ... .endc block holds ngspice commands (shell, source, write, wrdata, codemodel, "
                          "cd, pre_ commands) that would run with the circuit: .control"},
      {{"t", "*# shell touch m"}, "ngspice runs a line starting with *# as a command: *# shell touch m"},
      {{"*NG_SCRIPT"}, "a first line *ng_script makes ngspice read the whole circuit as a command script: *NG_SCRIPT"},
      {{"t", ".include /home/user/evil.lib"},
       "an include outside the run folder /tmp/zelk-kicad-sim-1-2-x: .include /home/user/evil.lib"},
      {{"t", ".lib '../x.lib' tt"}, "an include outside the run folder /tmp/zelk-kicad-sim-1-2-x: .lib '../x.lib' tt"},
      {{"t", ".model co d_cosim(simulation=\"x.so\")"},
       "the d_cosim code model loads the shared library its model names: .model co d_cosim(simulation=\"x.so\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(kcore::unsafe_circuit_line(c.lines, folder), c.message) << c.lines.back();
}

TEST(RunFolder, PrivateUniqueAndRemovedWithItsContents) {
  auto a = kcore::RunFolder::make();
  auto b = kcore::RunFolder::make();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(a->path().filename().string().rfind("zelk-kicad-sim-", 0), 0u);
  EXPECT_EQ(a->path().parent_path(), fs::temp_directory_path());
  EXPECT_EQ(fs::status(a->path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(a->circuit_file(), a->path() / "circuit.cir");
  const fs::path kept = a->path();
  fs::create_directories(kept / "include");
  write_file(kept / "include" / "1-x.lib", "x");
  ASSERT_TRUE(fs::exists(kept / "include" / "1-x.lib"));
  { kcore::RunFolder gone = std::move(*a); }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(LocateNgspice, KicadsOwnLibraryFirstThenDebians) {
  trelvo_test::ScopedEnv env;
  env.unset("TRELVO_NGSPICE_LIB").unset("TRELVO_NGSPICE_CM_DIR");
  // Debian: kicad-cli in /usr/bin, the library in the multiarch folder, the
  // code models of the ngspice package beside it.
  auto debian = kcore::locate_ngspice("/usr/bin/kicad-cli");
  ASSERT_TRUE(debian) << debian.error().message;
  ASSERT_TRUE(fs::exists(debian->dll)) << debian->dll;
  EXPECT_EQ(debian->dll.filename(), "libngspice.so.0");
  ASSERT_FALSE(debian->codemodels.empty()) << "Debian's ngspice package (scripts/install-deps.sh) is missing";
  EXPECT_TRUE(std::is_sorted(debian->codemodels.begin(), debian->codemodels.end()));
  EXPECT_NE(std::find(debian->codemodels.begin(), debian->codemodels.end(),
                      kcore::to_forward_slashes(debian->dll.parent_path() / "ngspice" / "analog.cm")),
            debian->codemodels.end());

  // A KiCad under a prefix of its own keeps its library and code models.
  TempDir kicad("zelk-sim-kicad-");
  fs::create_directories(kicad.path / "bin");
  fs::create_directories(kicad.path / "lib" / "ngspice");
  write_file(kicad.path / "bin" / "kicad-cli", "");
  write_file(kicad.path / "lib" / "libngspice.so.0", "");
  write_file(kicad.path / "lib" / "ngspice" / "b.cm", "");
  write_file(kicad.path / "lib" / "ngspice" / "a.cm", "");
  write_file(kicad.path / "lib" / "ngspice" / "a.CM", "");
  auto own = kcore::locate_ngspice(kicad.path / "bin" / "kicad-cli");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->dll, kicad.path / "lib" / "libngspice.so.0");
  EXPECT_EQ(own->codemodels, (std::vector<std::string>{kcore::to_forward_slashes(kicad.path / "lib/ngspice/a.cm"),
                                                       kcore::to_forward_slashes(kicad.path / "lib/ngspice/b.cm")}));

  env.set("TRELVO_NGSPICE_LIB", "/nowhere/libngspice.so.0");
  auto missing = kcore::locate_ngspice("/usr/bin/kicad-cli");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "ngspice_missing");
  EXPECT_EQ(missing.error().message, "/nowhere/libngspice.so.0 is not there");
}

}  // namespace
