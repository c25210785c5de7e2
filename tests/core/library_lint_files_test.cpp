// The library lint's structural stage: its text scanners, the format-age
// labels, doctored copies of a KiCad demo library that each show one fault,
// silence on every demo and stock library, and KiCad's verdict told apart
// from "no verdict" (kicad-cli 10 and 9, and stand-ins for what no real
// kicad-cli does on demand).
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/kicad_env/format_age.h"
#include "kicad-core/schematic/library_lint.h"
#include "kicad-core/schematic/sch_reasons.h"
#include "kicad-core/schematic/symedit.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kLintStockSymbols = "/usr/share/kicad/symbols";
const fs::path kLintDemoLib = trelvo_test::kDemos9 / "complex_hierarchy";

json lint_files_report(const fs::path& path, const std::optional<fs::path>& cli = std::nullopt) {
  kcore::Result<json> r = kcore::lint_library_files(path, cli);
  if (!r) {
    const std::optional<kcore::SchReason> why = kcore::reason_of<kcore::SchReason>(r.error());
    return {{"failed", r.error().message}, {"reason", why ? static_cast<int>(*why) : -1}};
  }
  return *r;
}

TEST(LibraryLintScanners, ReadTheTextAsKicadWritesIt) {
  using kcore::count_open_tags;
  using kcore::list_atom_values;
  using kcore::quoted_symbol_name;
  EXPECT_EQ(quoted_symbol_name("\t(symbol \"R_0603\" (pin", 1), "R_0603");
  EXPECT_EQ(quoted_symbol_name("(symbol\n  \"A\\\"B\"", 0), "A\\") << "verbatim up to the next quote";
  for (const char* none : {"(symbol \"\" x", "(symbol\"R\"", "(symbols \"R\"", "(symbol R"})
    EXPECT_EQ(quoted_symbol_name(none, 0), std::nullopt) << none;

  struct Count {
    const char* text;
    const char* word;
    bool word_start;
    std::size_t count;
  };
  const Count counts[] = {
      {"(pin_names (offset 0)) (pin_numbers hide) (pin passive line (at 0 0))", "pin", true, 1},
      {"(pin (at 0 0)) (pin\n\tinput line)", "pin", true, 1},
      {"(pin (at 0 0)) (pin\n\tinput line)", "pin", false, 2},
      {"(pad \"1\" smd) (pads) (pad\t2 thru_hole)", "pad", false, 2},
  };
  for (const Count& c : counts) EXPECT_EQ(count_open_tags(c.text, c.word, c.word_start), c.count) << c.text;
  EXPECT_EQ(list_atom_values("(layers \"F.Cu\" \"F.Mask\") (layer \"F.SilkS\") (layer F.Fab) (layer \"x\" y) (layer a b)",
                             "layer"),
            (std::vector<std::string>{"F.SilkS", "F.Fab"}));
  EXPECT_EQ(kcore::first_atom_value("(generator \"kicad_symbol_editor\")", "generator"), "kicad_symbol_editor");
  EXPECT_EQ(kcore::first_atom_value("(generator pcbnew)", "generator"), "pcbnew");
  EXPECT_EQ(kcore::bracket_number_list({}), "[]");
  EXPECT_EQ(kcore::bracket_number_list({20231100, 20240108}), "[20231100, 20240108]");
}

// Each kind of file has its own stamps: one number can be KiCad 7 for a
// footprint and KiCad 8 for a symbol library.
TEST(LibraryLintScanners, FormatAgesFollowKicadsStamps) {
  using kcore::FormatFamily;
  struct Case {
    FormatFamily family;
    std::uint64_t version;
    const char* label;
    bool old;
  };
  const Case cases[] = {
      {FormatFamily::SymbolLibrary, 20211014, "pre-KiCad-7", true},
      {FormatFamily::SymbolLibrary, 20220913, "pre-KiCad-7", true},
      {FormatFamily::SymbolLibrary, 20220914, "KiCad 7", true},
      {FormatFamily::SymbolLibrary, 20231100, "KiCad 7", true},
      {FormatFamily::SymbolLibrary, 20231120, "KiCad 8", false},
      {FormatFamily::SymbolLibrary, 20241209, "KiCad 9", false},
      {FormatFamily::SymbolLibrary, 20251024, "KiCad 10", false},
      {FormatFamily::SymbolLibrary, 20991231, "newer than KiCad 10", false},
      {FormatFamily::Footprint, 20231120, "KiCad 7", true},
      {FormatFamily::Footprint, 20240108, "KiCad 8", false},
      {FormatFamily::Footprint, 20241229, "KiCad 9", false},
      {FormatFamily::Board, 20171130, "pre-KiCad-7", true},
      {FormatFamily::Board, 20260206, "KiCad 10", false},
      {FormatFamily::Schematic, 20231120, "KiCad 8", false},
      {FormatFamily::Schematic, 20260306, "KiCad 10", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(kcore::format_age_label(c.family, c.version), c.label);
    EXPECT_EQ(kcore::predates_kicad8(c.family, c.version), c.old);
  }
}

constexpr std::string_view kLintUnitsLibrary = R"((kicad_symbol_lib (version 20211014) (generator kicad_symbol_editor)
  (symbol "Logo" (in_bom no) (on_board yes)
    (symbol "Logo_0_1" (rectangle (start 0 0) (end 1 1)))
  )
  (symbol "R" (in_bom yes) (on_board yes)
    (symbol "R_0_1" (rectangle (start -1 -2) (end 1 2)))
    (symbol "R_1_1"
      (pin passive line (at 0 3.81 270) (length 1.27) (name "~") (number "1"))
      (pin passive line (at 0 -3.81 90) (length 1.27) (name "~") (number "2")))
  )
  (symbol "SW_1_2" (in_bom yes) (on_board yes))
)
)";

// Doctored copies of a KiCad 9 demo library, each with one fault, read
// without kicad-cli: the fault lands in its file's result, the report stays
// a success.
TEST(LibraryLintFiles, EachDoctoredCopyShowsItsFault) {
  trelvo_test::TempDir tmp("zelk-liblint-");
  const std::string stock = trelvo_test::read_file(kLintDemoLib / "complex_hierarchy.kicad_sym");
  const std::size_t second = stock.find("\n\t(symbol \"", stock.find("\n\t(symbol \"") + 1);
  const std::size_t plus = stock.find("\n\t(symbol \"+12V\"");
  const std::size_t plus_end = stock.find("\n\t(symbol \"", plus + 1);
  ASSERT_NE(second, std::string::npos);
  const std::string duplicated = stock.substr(0, plus_end) + stock.substr(plus, plus_end - plus) + stock.substr(plus_end);
  struct Case {
    const char* file;
    std::string text;
    std::string error;     // the file's _error, or empty
    std::string warning;   // its first _warnings entry, or empty
  };
  const Case cases[] = {
      {"cut.kicad_sym", stock.substr(0, second), "structural: unbalanced s-expression: the top-level list never closes", ""},
      {"sheet.kicad_sym", "(kicad_sch (version 20250114) (generator \"eeschema\")\n)\n",
       "not a kicad_symbol_lib (bad magic)", ""},
      {"after.kicad_sym", stock + "(symbol \"Late\")\n",
       "structural: trailing content after the library's closing paren: (symbol \"Late\")", ""},
      {"twice.kicad_sym", duplicated, "", "symbol \"+12V\" is defined 2 times: KiCad keeps only one of them"},
      {"UPPER.KICAD_SYM", stock, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = tmp.path / c.file;
    trelvo_test::write_file(file, c.text);
    const json report = lint_files_report(file);
    ASSERT_EQ(report.value("kind", ""), "symbol_lib_file") << report.dump();
    const json& result = report["symbols"][0];
    EXPECT_EQ(result.value("_error", ""), c.error);
    EXPECT_EQ(report["summary"]["symFileErrorCount"], c.error.empty() ? 0 : 1);
    if (!c.error.empty()) continue;
    EXPECT_EQ(result["_warnings"].empty() ? "" : result["_warnings"][0].get<std::string>(), c.warning);
    EXPECT_EQ(result["symbolCount"], kcore::scan_symbol_names(c.text).size());
    EXPECT_EQ(result["formatAge"], "KiCad 9");
    const json& verdict = report["kicadParser"][0];
    EXPECT_EQ(verdict["available"], false);
    EXPECT_TRUE(verdict["ok"].is_null());
    EXPECT_FALSE(kcore::is_kicad_refusal(verdict));
  }

  // Units and sub-symbols: R is one unit (R_0_1 is the body every unit
  // shares), SW_1_2 reads as a drawing, the pinless Logo does not borrow R's
  // pins.
  const fs::path units = tmp.path / "units.kicad_sym";
  trelvo_test::write_file(units, kLintUnitsLibrary);
  const json report = lint_files_report(units);
  EXPECT_EQ(report["symbols"][0]["symbols"],
            json::parse(R"([{"name":"Logo","pinCount":0,"unitCount":1},{"name":"R","pinCount":2,"unitCount":1}])"));
  EXPECT_EQ(report["summary"]["olderThanKicad8"], json::array({20211014}));
  EXPECT_EQ(report["summary"]["formatAges"], json::parse(R"([{"fileVersion":20211014,"label":"pre-KiCad-7"}])"));
}

// KiCad's op-amp library: single, dual and quad amplifiers, each with a
// power unit, most drawn with a shared unit 0. The lint counts units as the
// symbol reader does (derived symbols are left out: the lint reads no parent).
TEST(LibraryLintFiles, UnitCountsAgreeWithTheSymbolReaderOnKicadsOwnLibrary) {
  const fs::path file = kLintStockSymbols / "Amplifier_Operational.kicad_sym";
  const std::string text = trelvo_test::read_file(file);
  ASSERT_FALSE(text.empty()) << "KiCad's symbol libraries are missing: install kicad";
  const json report = lint_files_report(file);
  const json& symbols = report["symbols"][0]["symbols"];
  ASSERT_GT(symbols.size(), 100u) << report.dump().substr(0, 400);
  std::map<std::string, std::size_t> counted;
  std::size_t compared = 0;
  for (const json& s : symbols) {
    const std::string name = s["name"];
    counted[name] = s["unitCount"];
    const kcore::Result<json> info = kcore::symbol_info(text, name);
    ASSERT_TRUE(info) << name << ": " << info.error().message;
    if (!(*info)["extends"].is_null()) continue;
    ++compared;
    EXPECT_EQ(s["unitCount"], (*info)["unitCount"]) << name;
  }
  EXPECT_GT(compared, 50u);
  EXPECT_EQ(counted["AD8015"], 1u) << "one amplifier";
  EXPECT_EQ(counted["LM2904"], 3u) << "two amplifiers and the power unit";
  EXPECT_EQ(counted["LM2902"], 5u) << "four amplifiers and the power unit";
}

// Folders: a footprint folder named in upper case with one bad file among
// the demo's footprints, a folder with a symbol library only, and every path
// that cannot be linted at all.
TEST(LibraryLintFiles, FoldersAndPathsThatCannotBeLinted) {
  trelvo_test::TempDir tmp("zelk-liblint-");
  const fs::path pretty = tmp.path / "Parts.PRETTY";
  fs::copy(kLintDemoLib / "complex_hierarchy.pretty", pretty);
  trelvo_test::write_file(pretty / "Broken.kicad_mod", "(footprint \"Broken\" (layer \"F.Cu\"))\n(footprint \"Second\")\n");
  trelvo_test::write_file(pretty / "notes.txt", "not a footprint");
  const json folder = lint_files_report(pretty);
  ASSERT_EQ(folder.value("kind", ""), "footprint_lib_dir") << folder.dump();
  std::size_t files = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(kLintDemoLib / "complex_hierarchy.pretty")) files += e.path().extension() == ".kicad_mod";
  EXPECT_EQ(folder["summary"]["footprintCount"], files);
  EXPECT_EQ(folder["summary"]["modFileErrorCount"], 1);
  EXPECT_TRUE(folder["kicadParser"].empty()) << "footprints get no KiCad verdict";
  for (const json& fp : folder["footprints"]) {
    if (fp["path"].get<std::string>().ends_with("Broken.kicad_mod")) {
      EXPECT_EQ(fp["_error"], "structural: trailing content after the footprint's closing paren: (footprint \"Second\")");
      continue;
    }
    // Our text scan agrees with the footprint reader on every demo footprint.
    const std::string text = trelvo_test::read_file(fp["path"].get<std::string>());
    kcore::Result<json> record = kcore::read_footprint_file(text);
    ASSERT_TRUE(record);
    EXPECT_EQ(fp["padCount"], (*record)["padCount"]) << fp["path"];
    EXPECT_EQ(fp["name"], (*record)["name"]) << fp["path"];
  }

  const fs::path mixed = tmp.path / "mixed";
  fs::create_directories(mixed / "deeper");
  trelvo_test::write_file(mixed / "one.kicad_sym", kLintUnitsLibrary);
  trelvo_test::write_file(mixed / "deeper" / "hidden.kicad_mod", "(footprint \"x\")");
  EXPECT_EQ(lint_files_report(mixed)["kind"], "mixed_dir");
  EXPECT_EQ(lint_files_report(mixed)["summary"]["symbolCount"], 2);

  fs::create_directories(tmp.path / "Empty.pretty");
  trelvo_test::write_file(tmp.path / "notes.txt", "x");
  struct Bad {
    fs::path path;
    std::string message;
    kcore::SchReason reason;
  };
  using kcore::SchReason;
  const Bad bad[] = {
      {tmp.path / "missing.kicad_sym", "path not found: " + (tmp.path / "missing.kicad_sym").string(),
       SchReason::LibraryPathMissing},
      {tmp.path / "notes.txt", "unsupported file extension: .txt", SchReason::LibraryExtensionUnknown},
      {tmp.path / "Empty.pretty",
       "directory contains no .kicad_sym or .kicad_mod files: " + (tmp.path / "Empty.pretty").string(),
       SchReason::LibraryFolderEmpty},
      {"/dev/null", "not a file or directory: /dev/null", SchReason::LibraryNotFileOrFolder},
  };
  for (const Bad& b : bad) {
    const json r = lint_files_report(b.path);
    EXPECT_EQ(r.value("failed", ""), b.message);
    EXPECT_EQ(r.value("reason", -2), static_cast<int>(b.reason)) << r.dump();
  }
}

// Every library of KiCad's demos and KiCad 9's own symbol libraries: no file
// error, no warning, and every symbol name counted; but
// for one demo footprint whose text really is cut (a pad's teardrop list lost
// its opening, so the footprint closes after its first pad).
TEST(LibraryLintFiles, SilentOnEveryDemoAndStockLibrary) {
  ASSERT_TRUE(fs::is_directory(kLintStockSymbols) && fs::is_directory(trelvo_test::kDemos9))
      << "KiCad 9's libraries and demos are needed: run scripts/install-deps.sh";
  // Every stock footprint file passes the structural checks (StructureChecks);
  // here the stock symbol libraries show that no name is defined twice.
  std::vector<fs::path> paths = {kLintStockSymbols};
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(trelvo_test::kDemos9))
    if (e.path().extension() == ".pretty" || e.path().extension() == ".kicad_sym") paths.push_back(e.path());
  std::size_t symbols = 0, footprints = 0, cut = 0;
  for (const fs::path& path : paths) {
    const json report = lint_files_report(path);
    ASSERT_FALSE(report.contains("failed")) << path << report.dump();
    EXPECT_EQ(report["summary"]["symFileErrorCount"], 0) << path;
    for (const json& file : report["footprints"]) {
      if (!file.contains("_error")) continue;
      EXPECT_TRUE(file["path"].get<std::string>().ends_with("/CONN-SMD_5P-P0.50_HCTL_HC-FPC-05-09-5RLTAG.kicad_mod"))
          << file.dump();
      EXPECT_TRUE(file["_error"].get<std::string>().starts_with(
          "structural: trailing content after the footprint's closing paren: (pad \"2\""))
          << file.dump();
      ++cut;
    }
    for (const json& file : report["symbols"]) {
      EXPECT_TRUE(file["_warnings"].empty()) << file["path"] << file["_warnings"];
      EXPECT_EQ(file["symbolCount"], kcore::scan_symbol_names(trelvo_test::read_file(file["path"].get<std::string>())).size())
          << file["path"];
    }
    for (const json& file : report["footprints"])
      EXPECT_TRUE(file.value("_warnings", json::array()).empty()) << file["path"];
    symbols += report["summary"]["symbolCount"].get<std::size_t>();
    footprints += report["summary"]["footprintCount"].get<std::size_t>();
  }
  EXPECT_GT(symbols, 10000u);
  EXPECT_GT(footprints, 250u);
  EXPECT_EQ(cut, 1u);
}

fs::path lint_stand_in_cli(const fs::path& dir, const std::string& body) {
  const fs::path file = dir / "kicad-cli";
  trelvo_test::write_file(file, "#!/bin/sh\n" + body);
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

// KiCad refusing a file is a refusal, with its reason even where a broken
// instance lock waits; a kicad-cli that cannot start or dies gives no
// verdict, never a refusal.
TEST(LibraryLintFiles, OnlyKicadItselfRefusesAFile) {
  ASSERT_TRUE(fs::is_regular_file(trelvo_test::kCli10) && fs::is_regular_file(trelvo_test::kCli9))
      << "kicad-cli 10 (shim) and 9 are needed: run scripts/install-deps.sh";
  trelvo_test::TempDir tmp("zelk-liblint-");
  // The empty instance lock a kicad-cli killed while taking it leaves in
  // TMPDIR: a kicad-cli that meets it logs a warning instead of its reason.
  const fs::path locks = tmp.path / "tmp" / "org.kicad.kicad" / "instances";
  fs::create_directories(locks);
  for (const char* name : {"kicad-cli-9.0", "kicad-cli-10.0"}) {
    trelvo_test::write_file(locks / name, "");
    fs::permissions(locks / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  trelvo_test::ScopedEnv env;
  env.set("TMPDIR", (tmp.path / "tmp").string());
  const std::string stock = trelvo_test::read_file(kLintDemoLib / "complex_hierarchy.kicad_sym");
  const std::size_t hide = stock.find("(hide yes)");
  const fs::path bare = tmp.path / "bare_hide.kicad_sym";
  trelvo_test::write_file(bare, stock.substr(0, hide) + "hide yes" + stock.substr(hide + 10));
  const fs::path good = tmp.path / "good.kicad_sym";
  trelvo_test::write_file(good, stock);
  fs::create_directories(tmp.path / "plain");
  const fs::path not_executable = tmp.path / "plain" / "kicad-cli";
  trelvo_test::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  fs::create_directories(tmp.path / "dies");
  const fs::path dies = lint_stand_in_cli(tmp.path / "dies", "kill -9 $$\n");
  // What KiCad prints when another kicad-cli holds its instance lock.
  fs::create_directories(tmp.path / "locked");
  const fs::path locked = lint_stand_in_cli(
      tmp.path / "locked",
      "echo \"11:50:31: Warning: Invalid lock file '/tmp/org.kicad.kicad/instances/kicad-cli-9.0'.\" >&2\n"
      "echo 'Unable to load library' >&2\nexit 1\n");
  fs::create_directories(tmp.path / "only-warns");
  const fs::path only_warns =
      lint_stand_in_cli(tmp.path / "only-warns", "echo '11:50:31: Warning: Invalid lock file' >&2\nexit 1\n");

  struct Case {
    const char* why;
    fs::path cli;
    fs::path library;
    json ok;
    bool refusal;
    const char* error = "Unable to load library";
  };
  const Case cases[] = {
      {"kicad-cli 10 refuses a bare hide yes", trelvo_test::kCli10, bare, false, true},
      {"kicad-cli 9 refuses it too", trelvo_test::kCli9, bare, false, true},
      {"kicad-cli 9 loads the demo library", trelvo_test::kCli9, good, true, false},
      {"a kicad-cli that cannot start", not_executable, bare, nullptr, false},
      {"a kicad-cli killed mid-run", dies, bare, nullptr, false},
      {"a lock-file warning is not the reason", locked, bare, false, true},
      {"a warning is all that was said", only_warns, bare, false, true,
       "kicad-cli exit 1 without a reason; its log said: 11:50:31: Warning: Invalid lock file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json report = lint_files_report(c.library, c.cli);
    // Our structural check passes the file: only KiCad can tell.
    EXPECT_EQ(report["summary"]["symFileErrorCount"], 0);
    const json& verdict = report["kicadParser"][0];
    EXPECT_EQ(verdict["available"], true);
    EXPECT_EQ(verdict["ok"], c.ok) << verdict.dump();
    EXPECT_EQ(kcore::is_kicad_refusal(verdict), c.refusal);
    if (c.refusal) { EXPECT_EQ(verdict["error"], std::string(c.error)); }
  }

}

}  // namespace
