// KiCad's own verdict on a symbol library: kicad-cli 10 against our reading
// of KiCad's libraries and of doctored copies, derived symbols flattened by us
// and plotted by KiCad, and the unknown answers from stand-in programs that
// stall, crash or are missing (no real kicad-cli does that on demand).
#include <algorithm>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-core/sexpr/list_scan.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using kcore::ParserVerdict;
using kcore::SymbolBlock;

namespace {

const fs::path kKicadSymbols = "/usr/share/kicad/symbols";

void need_kicad10_and_libraries() {
  ASSERT_TRUE(fs::is_regular_file(trelvo_test::kCli10)) << "kicad-cli 10 is missing (run scripts/install-deps.sh)";
  ASSERT_TRUE(fs::is_regular_file(kKicadSymbols / "Device.kicad_sym"))
      << "the Debian kicad-symbols package is missing";
}

fs::path stand_in(const fs::path& dir, const std::string& name, const std::string& body, bool executable = true) {
  const fs::path file = dir / name;
  trelvo_test::write_file(file, "#!/bin/sh\n" + body);
  fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  return file;
}

// The unit number and body style of a unit drawing "<symbol>_<u>_<s>".
std::optional<std::pair<int, int>> unit_and_style(const std::string& symbol, const std::string& drawing) {
  if (drawing.size() <= symbol.size() + 1 || drawing.compare(0, symbol.size() + 1, symbol + "_") != 0)
    return std::nullopt;
  const std::string rest = drawing.substr(symbol.size() + 1);
  const std::size_t bar = rest.find('_');
  if (bar == std::string::npos) return std::nullopt;
  try {
    return std::pair{std::stoi(rest.substr(0, bar)), std::stoi(rest.substr(bar + 1))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What kicad-cli 10 plots of a library: each unit of a symbol, in each body
// style the symbol draws itself; a derived symbol in its parent's units and
// the first body style only.
std::size_t plots_of(const std::vector<SymbolBlock>& blocks) {
  std::map<std::string, std::pair<int, int>> own;  // units, styles
  std::map<std::string, std::string> parent;
  for (const SymbolBlock& b : blocks) {
    int units = 1, styles = 1;
    for (const kcore::ListScan::Child& c : kcore::scan_list_children(b.text, 0).children) {
      const auto name = kcore::top_level_symbol_name(std::string_view(b.text).substr(c.begin, c.end - c.begin));
      if (!name) continue;
      if (const auto us = unit_and_style(b.name, *name)) {
        units = std::max(units, us->first);
        styles = std::max(styles, us->second);
      }
    }
    own[b.name] = {units, styles};
    if (auto p = kcore::extends_parent(b.text)) parent[b.name] = *p;
  }
  std::size_t plots = 0;
  for (const SymbolBlock& b : blocks) {
    std::string root = b.name;
    while (parent.count(root)) root = parent[root];
    plots += parent.count(b.name) ? own[root].first : own[root].first * own[root].second;
  }
  return plots;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Runs the jobs two at a time: each is a kicad-cli start of a few seconds.
void run_two_at_a_time(std::vector<std::function<void()>> jobs) {
  for (std::size_t i = 0; i < jobs.size(); i += 2) {
    std::thread second;
    if (i + 1 < jobs.size()) second = std::thread(jobs[i + 1]);
    jobs[i]();
    if (second.joinable()) second.join();
  }
}

std::string without_title(const std::string& svg) {
  const std::size_t a = svg.find("<title>");
  const std::size_t b = svg.find("</title>");
  if (a == std::string::npos || b == std::string::npos) return svg;
  return svg.substr(0, a) + svg.substr(b + 8);
}

}  // namespace

TEST(KicadParserCheck, PlotLinesAreReadAsKicadWritesThem) {
  struct Case {
    const char* line;
    std::optional<std::string> name;  // plotted_symbol_name
    std::optional<std::string> lint;  // parse_plotting_symbol_line
  };
  const Case kCases[] = {
      {"Plotting symbol 'R' unit 1 to '/tmp/x/R_unit1.svg'", "R", "R"},
      {"Plotting symbol 'Ammeter_AC' unit 12 to 'a.svg'", "Ammeter_AC", "Ammeter_AC"},
      {"Plotting symbol 'Dave's op-amp' unit 2 to 'b.svg'", "Dave's op-amp", std::nullopt},
      {"Plotting symbol 'X' unit  3", "X", std::nullopt},
      {"Plotting symbol 'X' unit A", std::nullopt, std::nullopt},
      {"Plotting symbol 'X'", std::nullopt, std::nullopt},
      {"Unable to load library", std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(kcore::plotted_symbol_name(c.line), c.name);
    EXPECT_EQ(kcore::parse_plotting_symbol_line(c.line), c.lint);
  }
}

TEST(KicadParserCheck, OnlyKicadsOwnExitRefuses) {
  trelvo_test::TempDir tmp("zelk-parser-check-");
  const fs::path library = tmp.path / "lib.kicad_sym";
  trelvo_test::write_file(library, "(kicad_symbol_lib)\n");
  const fs::path record = tmp.path / "record";
  // The stand-ins are called as: sym export svg -o <scratch> [-s <name>] <library>.
  const fs::path plots = stand_in(tmp.path, "plots",
                                  "echo \"$5 $(stat -c %a \"$5\") $6 $7\" > '" + record.string() + "'\n"
                                  "echo \"Plotting symbol 'A' unit 1 to 'a'\"\n"
                                  "echo \"Plotting symbol 'B' unit 1 to 'b'\"\n"
                                  "echo \"Plotting symbol 'B' unit 2 to 'c'\"\n");
  const fs::path refuses = stand_in(tmp.path, "refuses",
                                    "echo \"Plotting symbol 'A' unit 1 to 'a'\"\necho ' '\n"
                                    "printf 'Error: bad symbol\\nline two\\r\\nline three\\nline four\\n' >&2\nexit 2\n");
  const fs::path silent = stand_in(tmp.path, "silent", "exit 1\n");
  const fs::path sleeper = stand_in(tmp.path, "sleeper", "sleep 30\n");
  const fs::path crash = stand_in(tmp.path, "crash", "kill -9 $$\n");
  const fs::path no_exec = stand_in(tmp.path, "no-exec", "exit 0\n", false);
  using nlohmann::json;
  const json none = json::array();
  struct Case {
    const char* why;
    std::optional<fs::path> cli;
    fs::path library;
    json want;  // the verdict without durationMs
  };
  const Case kCases[] = {
      {"accepted: each name once, each plot line a unit", plots, library,
       {{"available", true}, {"ok", true}, {"symbols", {"A", "B"}}, {"units", 3}, {"error", ""}, {"exitCode", 0}}},
      {"refused: the first three lines that are not plots", refuses, library,
       {{"available", true}, {"ok", false}, {"symbols", {"A"}}, {"units", 1},
        {"error", "Error: bad symbol | line two | line three"}, {"exitCode", 2}}},
      {"refused without a word", silent, library,
       {{"available", true}, {"ok", false}, {"symbols", none}, {"units", 0}, {"error", "kicad-cli exit 1"},
        {"exitCode", 1}}},
      {"no answer in time is unknown", sleeper, library,
       {{"available", true}, {"ok", nullptr}, {"symbols", none}, {"units", 0},
        {"error", "kicad-cli did not answer within 1s"}, {"timedOut", true}}},
      {"killed by a signal is unknown", crash, library,
       {{"available", true}, {"ok", nullptr}, {"symbols", none}, {"units", 0},
        {"error", "kicad-cli was killed (signal 9, SIGKILL)"}, {"exitCode", -1}}},
      {"no kicad-cli", tmp.path / "missing-cli", library,
       {{"available", false}, {"ok", nullptr}, {"symbols", none}, {"units", 0},
        {"error", "kicad-cli not found; KiCad's parser could not be asked"}}},
      {"a folder is no kicad-cli", tmp.path, library,
       {{"available", false}, {"ok", nullptr}, {"symbols", none}, {"units", 0},
        {"error", "kicad-cli not found; KiCad's parser could not be asked"}}},
      {"no path at all", std::nullopt, library,
       {{"available", false}, {"ok", nullptr}, {"symbols", none}, {"units", 0},
        {"error", "kicad-cli not found; KiCad's parser could not be asked"}}},
      {"no library file", plots, tmp.path / "gone.kicad_sym",
       {{"available", true}, {"ok", nullptr}, {"symbols", none}, {"units", 0},
        {"error", "file not found: " + (tmp.path / "gone.kicad_sym").string()}}},
      {"a folder named like a library", plots, tmp.path,
       {{"available", true}, {"ok", nullptr}, {"symbols", none}, {"units", 0},
        {"error", tmp.path.string() + " is a folder, not a library file"}}},
  };
  kcore::ParserCheckOptions options;
  options.timeLimit = std::chrono::seconds(1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    json got = kcore::parser_verdict_json(kcore::kicad_parser_check(c.cli, c.library, options));
    EXPECT_EQ(got.contains("durationMs"), got.contains("exitCode"));
    got.erase("durationMs");
    EXPECT_EQ(got, c.want);
  }

  const ParserVerdict unstartable = kcore::kicad_parser_check(no_exec, library, options);
  EXPECT_TRUE(unstartable.available);
  EXPECT_EQ(unstartable.ok, std::nullopt) << "a kicad-cli that does not start gives no verdict";
  EXPECT_EQ(unstartable.error.rfind("kicad-cli could not be started: ", 0), 0u) << unstartable.error;

  // A temporary folder so deep that the scratch folder's name is longer than
  // a path may be: no scratch, so no verdict.
  {
    fs::path deep = tmp.path;
    while (deep.string().size() < 4085)
      deep /= std::string(std::min<std::size_t>(200, 4085 - deep.string().size()), 'd');
    fs::create_directories(deep);
    trelvo_test::ScopedEnv env;
    env.set("TMPDIR", deep.string());
    const ParserVerdict no_scratch = kcore::kicad_parser_check(plots, library, options);
    EXPECT_TRUE(no_scratch.available);
    EXPECT_EQ(no_scratch.ok, std::nullopt);
    EXPECT_EQ(no_scratch.error.rfind("scratch dir failed: ", 0), 0u) << no_scratch.error;
  }

  // The plots go to a private scratch folder of its own, gone afterwards.
  options.symbol = "A";
  ASSERT_EQ(kcore::kicad_parser_check(plots, library, options).ok, true);
  const std::string seen = trelvo_test::read_file(record);
  const std::string scratch = seen.substr(0, seen.find(' '));
  EXPECT_NE(scratch.find("zelk-kicad-parse-"), std::string::npos) << seen;
  EXPECT_EQ(seen.substr(scratch.size()), " 700 -s A\n");
  EXPECT_FALSE(fs::exists(scratch));
}

TEST(KicadParserCheck, KicadTenListsWhatOurReaderFinds) {
  need_kicad10_and_libraries();
  // Derived symbols (Device), many units (Amplifier_Operational) and
  // alternate body styles (74xx).
  const std::vector<std::string> names = {"Device", "Amplifier_Operational", "74xx"};
  std::vector<ParserVerdict> verdicts(names.size());
  std::vector<std::function<void()>> jobs;
  for (std::size_t i = 0; i < names.size(); ++i)
    jobs.push_back([&, i] {
      verdicts[i] = kcore::kicad_parser_check(trelvo_test::kCli10, kKicadSymbols / (names[i] + ".kicad_sym"));
    });
  run_two_at_a_time(jobs);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const ParserVerdict& v = verdicts[i];
    ASSERT_EQ(v.ok, true) << v.error;
    auto blocks = kcore::check_symbol_library(trelvo_test::read_file(kKicadSymbols / (names[i] + ".kicad_sym")));
    ASSERT_TRUE(blocks) << blocks.error().message;
    std::vector<std::string> ours;
    for (const SymbolBlock& b : *blocks) ours.push_back(b.name);
    EXPECT_EQ(sorted(v.symbols), sorted(ours));
    EXPECT_EQ(v.units, plots_of(*blocks));
    EXPECT_TRUE(v.error.empty());
    EXPECT_EQ(v.exitCode, 0);
  }
}

// Each doctored copy of a small library of KiCad's: what our check says, and
// what kicad-cli 10 says.
TEST(KicadParserCheck, KicadTenAndOurCheckRefuseTheSameDoctoredCopies) {
  need_kicad10_and_libraries();
  const std::string stock = trelvo_test::read_file(kKicadSymbols / "Diode_Laser.kicad_sym");
  auto blocks = kcore::validate_symbol_library_text(stock);
  ASSERT_TRUE(blocks && blocks->size() >= 2);
  const SymbolBlock& first = blocks->front();
  const std::size_t property = stock.find("(property", first.offset);
  std::string appended = first.text;
  appended.replace(appended.find(first.name), first.name.size(), "Appended_After_The_End");
  struct Case {
    const char* why;
    std::string text;
    const char* ours;  // our refusal
    bool kicad_refuses;
  };
  const std::size_t close = stock.rfind(')');
  const Case kCases[] = {
      {"a string that never ends", stock.substr(0, stock.find('"', first.offset) + 1) + first.name + "\n)\n",
       "unterminated quoted string", true},
      {"an extra ')' inside a symbol", stock.substr(0, property) + ")" + stock.substr(property),
       "trailing content after the library's closing paren: ", true},
      {"a derived symbol without its parent",
       stock.substr(0, close) + "\t(symbol \"Orphan\"\n\t\t(extends \"No_Such_Parent\")\n\t)\n)\n",
       "symbol Orphan extends No_Such_Parent, which is not in the library", true},
      // KiCad stops reading at the library's end: it loads the file, but not the
      // symbol written after it, which is why our check refuses such a file.
      {"a symbol after the library's end", stock + appended + "\n",
       "trailing content after the library's closing paren: ", false},
  };
  trelvo_test::TempDir tmp("zelk-doctored-");
  std::vector<ParserVerdict> verdicts(std::size(kCases));
  std::vector<std::function<void()>> jobs;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const fs::path file = tmp.path / ("doctored" + std::to_string(i) + ".kicad_sym");
    trelvo_test::write_file(file, kCases[i].text);
    jobs.push_back([&, i, file] { verdicts[i] = kcore::kicad_parser_check(trelvo_test::kCli10, file); });
  }
  run_two_at_a_time(jobs);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.why);
    auto ours = kcore::check_symbol_library(c.text);
    ASSERT_FALSE(ours);
    EXPECT_EQ(ours.error().message.rfind(c.ours, 0), 0u) << ours.error().message;
    const ParserVerdict& v = verdicts[i];
    ASSERT_TRUE(v.available);
    EXPECT_EQ(v.ok, !c.kicad_refuses) << v.error;
    if (c.kicad_refuses) {
      EXPECT_FALSE(v.error.empty());
      EXPECT_NE(v.exitCode, 0);
    } else {
      EXPECT_EQ(std::count(v.symbols.begin(), v.symbols.end(), "Appended_After_The_End"), 0);
      EXPECT_EQ(v.symbols.size(), blocks->size());
    }
  }
}

// Every derived symbol of Device, flattened by us into a one-symbol library,
// loads in kicad-cli 10 and plots exactly as KiCad plots it from the stock
// library (the SVG's title names the file, nothing else may differ).
TEST(KicadParserCheck, FlattenedDerivedSymbolsPlotAsKicadPlotsThem) {
  need_kicad10_and_libraries();
  const fs::path device = kKicadSymbols / "Device.kicad_sym";
  auto blocks = kcore::validate_symbol_library_text(trelvo_test::read_file(device));
  ASSERT_TRUE(blocks);
  std::vector<std::string> derived;
  for (const SymbolBlock& b : *blocks)
    if (kcore::extends_parent(b.text)) derived.push_back(b.name);
  ASSERT_GE(derived.size(), 5u);

  trelvo_test::TempDir tmp("zelk-flatten-plots-");
  std::vector<std::function<void()>> jobs;
  std::vector<kcore::CliRun> runs(derived.size() + 1);
  jobs.push_back([&] {
    runs[0] = kcore::run_kicad_cli(trelvo_test::kCli10,
                                   {"sym", "export", "svg", "-o", (tmp.path / "stock").string(), device.string()},
                                   std::chrono::seconds(180));
  });
  for (std::size_t i = 0; i < derived.size(); ++i) {
    auto flat = kcore::flatten_extends(*blocks, derived[i]);
    ASSERT_TRUE(flat) << flat.error().message;
    std::string one = "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"zelk-test\")\n";
    kcore::sexpr_write(*flat, one);
    one += "\n)\n";
    ASSERT_TRUE(kcore::check_symbol_library(one)) << derived[i];
    const fs::path lib = tmp.path / (derived[i] + ".kicad_sym");
    trelvo_test::write_file(lib, one);
    jobs.push_back([&, i, lib] {
      runs[i + 1] = kcore::run_kicad_cli(
          trelvo_test::kCli10, {"sym", "export", "svg", "-o", (tmp.path / "flat").string(), lib.string()},
          std::chrono::seconds(120));
    });
  }
  run_two_at_a_time(jobs);
  ASSERT_EQ(runs[0].exitCode, 0) << runs[0].stderr_text;
  for (std::size_t i = 0; i < derived.size(); ++i) {
    SCOPED_TRACE(derived[i]);
    ASSERT_EQ(runs[i + 1].exitCode, 0) << runs[i + 1].stdout_text << runs[i + 1].stderr_text;
    EXPECT_TRUE(fs::is_regular_file(tmp.path / "flat" / (derived[i] + "_unit1.svg"))) << runs[i + 1].stdout_text;
  }
  std::size_t compared = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(tmp.path / "flat")) {
    SCOPED_TRACE(e.path().filename().string());
    const std::string stock = trelvo_test::read_file(tmp.path / "stock" / e.path().filename());
    ASSERT_FALSE(stock.empty());
    EXPECT_EQ(without_title(trelvo_test::read_file(e.path())), without_title(stock));
    ++compared;
  }
  EXPECT_GE(compared, derived.size());
}
