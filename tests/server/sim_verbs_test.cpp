// The sim verbs over real HTTP against the real server: KiCad's simulation
// demos exported by kicad-cli 10 (through the shim) and 9, simulated in our
// worker children, checked against the ngspice program run on the same
// circuit; sweeps, temperatures and Monte Carlo against edited circuits; the
// failures, the CSV, and no worker left behind.
#include <dirent.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/sim/analysis_cards.h"
#include "kicad-core/sim/circuit_assembly.h"
#include "kicad-core/sim/sim_reply.h"
#include "kicad-core/sim/spice_values.h"
#include "kicad-platform/process.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/ngspice_peer.h"
#include "tests/support/run_argv.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::kCli10;
using trelvo_test::kCli9;
using trelvo_test::ServerOptions;
using trelvo_test::ServerProcess;

const char* const kSimPath10 = "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const char* const kSimPath9 = "/usr/sbin:/usr/bin:/sbin:/bin";

struct Kicad {
  const char* name;
  fs::path cli;
  fs::path demos;
};

class SimVerbs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = trelvo_test::make_temp_dir("zelk-simverbs-");
    k10_ = new ServerProcess(ServerOptions().with_env("PATH", kSimPath10));
    k9_ = new ServerProcess(ServerOptions().with_env("PATH", kSimPath9));
  }
  static void TearDownTestSuite() {
    delete k10_;
    delete k9_;
    k10_ = k9_ = nullptr;
    fs::remove_all(tmp_);
  }
  void SetUp() override {
    if (!fs::exists(kCli10) || !fs::exists(kCli9) || !fs::exists(trelvo_test::kDemos9 / "simulation"))
      GTEST_FAIL() << "KiCad 10 (shim), KiCad 9 and kicad-demos are needed: run scripts/install-deps.sh";
    if (trelvo_test::ngspice_program().empty())
      GTEST_FAIL() << "the ngspice program is missing: scripts/install-deps.sh installs Debian's ngspice";
  }

  static const ServerProcess& server(const Kicad& k) { return k.cli == kCli10 ? *k10_ : *k9_; }
  static json call(const Kicad& k, const std::string& verb, const json& args) {
    return trelvo_test::post_command(server(k).port(), {{"command", verb}, {"args", args}}).json();
  }
  // A private copy of a demo folder (simulation/<folder>) of that KiCad.
  static fs::path copy_demo(const fs::path& demos, const std::string& folder) {
    static std::atomic<int> n{0};
    const fs::path to = tmp_ / (std::to_string(++n) + "-" + fs::path(folder).filename().string());
    trelvo_test::copy_project(demos / "simulation" / folder, to);
    return to;
  }

  static inline fs::path tmp_;
  static inline ServerProcess* k10_ = nullptr;
  static inline ServerProcess* k9_ = nullptr;
};

const Kicad kBoth[] = {{"kicad-cli 10", kCli10, trelvo_test::kDemos10}, {"kicad-cli 9", kCli9, trelvo_test::kDemos9}};

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// kicad-cli's own export of the sheet, run here (the shared export cache
// keys on the design's bytes, and the netlist names its folder).
std::string direct_spice_export(const Kicad& k, const fs::path& sch) {
  static std::atomic<int> n{0};
  const fs::path out = sch.parent_path() / ("direct-" + std::to_string(++n) + ".cir");
  const kplat::ChildRun run =
      trelvo_test::run_kicad_cli(k.cli, {"sch", "export", "netlist", "--format", "spice", "--output", out.string(),
                                         sch.string()});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  const std::string text = trelvo_test::read_file(out);
  fs::remove(out);
  return text;
}

// The circuit the verb runs, rebuilt from kicad-cli's own export, with an
// edit applied, run by the ngspice program.
std::vector<trelvo_test::RawPlot> oracle_run(const std::string& netlist, const fs::path& sch, const json& analysis,
                                             const std::function<void(std::vector<std::string>&)>& edit = {}) {
  auto folder = kcore::RunFolder::make();
  EXPECT_TRUE(folder);
  if (!folder) return {};
  std::vector<std::string> cards;
  if (!analysis.is_null()) {
    auto built = kcore::analysis_cards(analysis, netlist);
    EXPECT_TRUE(built);
    if (built) cards = *built;
  }
  auto circuit = kcore::assemble_circuit_lines(netlist, cards, sch.parent_path(), folder->path());
  EXPECT_TRUE(circuit) << circuit.error().message;
  if (!circuit) return {};
  std::vector<std::string> lines = circuit->lines;
  if (edit) edit(lines);
  trelvo_test::write_file(folder->circuit_file(), joined_lines(lines));
  const trelvo_test::BatchRun run = trelvo_test::run_ngspice_batch(folder->circuit_file(), folder->path());
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return run.plots;
}

// The raw file names an XSPICE port current i(a1) where the library has
// "a1#branch_1_0".
std::string comparable(std::string name) {
  name = kcore::ascii_lower(name);
  const std::size_t at = name.find("#branch_");
  if (at != std::string::npos) name.resize(at + 7);
  return name;
}

const trelvo_test::RawVector* oracle_vector(const std::vector<trelvo_test::RawPlot>& plots, const std::string& name) {
  for (const auto& plot : plots)
    for (const auto& v : plot.vectors)
      if (comparable(trelvo_test::shared_vector_name(v.name)) == comparable(name)) return &v;
  return nullptr;
}

// A reply number is the oracle's sample, within 1e-9 relative, rounded for
// reading; null is a sample that is not finite.
bool shown_as(const json& value, double sample) {
  if (value.is_null()) return !std::isfinite(kcore::round_for_display(sample));
  if (!value.is_number()) return false;
  const double v = value.get<double>();
  for (double f : {1.0, 1 - 1e-9, 1 + 1e-9})
    if (kcore::round_for_display(sample * f) == v) return true;
  return std::fabs(v - sample) <= 1e-12;  // tiny values near zero
}

// Every probe of the reply against the oracle's vector at the shared indices.
void expect_probes_match(const json& reply, const std::vector<trelvo_test::RawPlot>& plots,
                         const std::set<std::string>& random = {}) {
  ASSERT_TRUE(reply["success"].get<bool>()) << reply.dump();
  ASSERT_FALSE(plots.empty());
  const std::vector<std::size_t> indices =
      kcore::point_indices(reply["of"].get<std::size_t>(), reply["points"].get<std::size_t>());
  ASSERT_FALSE(reply["probes"].empty());
  for (const json& p : reply["probes"]) {
    const std::string name = p["name"];
    if (random.contains(name)) continue;
    SCOPED_TRACE(name);
    const trelvo_test::RawVector* v = oracle_vector(plots, name);
    ASSERT_NE(v, nullptr) << "the ngspice program has no vector " << name;
    std::size_t differ = 0, compared = 0;
    if (p.contains("complex")) {
      for (std::size_t k = 0; k < p["db"].size(); ++k, ++compared) {
        const std::size_t i = indices[k];
        differ += !shown_as(p["db"][k], 20 * std::log10(std::hypot(v->re[i], v->im[i])));
        differ += !shown_as(p["phaseDeg"][k], std::atan2(v->im[i], v->re[i]) * 57.29577951308232);
      }
    } else {
      for (std::size_t k = 0; k < p["values"].size(); ++k, ++compared) {
        const bool same = shown_as(p["values"][k], v->re[indices[k]]);
        if (!same && differ == 0)
          ADD_FAILURE() << "first difference at " << indices[k] << ": " << p["values"][k] << " vs "
                        << v->re[indices[k]] << " (of " << reply["of"] << ", the program " << v->re.size() << ")";
        differ += !same;
      }
      EXPECT_TRUE(shown_as(p["last"], v->re.back()));
    }
    EXPECT_GT(compared, 0u);
    EXPECT_EQ(differ, 0u) << "points that differ from the ngspice program";
  }
}

// The traces of one run (all points kept) against the oracle's vector.
void expect_trace_matches(const json& signal, const trelvo_test::RawVector& v) {
  ASSERT_EQ(signal["y"].size(), v.re.size()) << "the trace kept every point";
  std::size_t differ = 0;
  for (std::size_t i = 0; i < v.re.size(); ++i) differ += !shown_as(signal["y"][i], v.re[i]);
  EXPECT_EQ(differ, 0u);
}

std::vector<json> signals_of(const json& reply, const std::string& signal) {
  std::vector<json> out;
  for (const json& s : reply["signals"])
    if (s["signal"] == signal) out.push_back(s);
  return out;
}

// Processes whose parent is `pid` that still run: not ended (a zombie) nor
// in their exit (a kicad-cli the call answered at its exit, the system still
// taking it down).
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    const int child = std::atoi(e->d_name);
    if (child <= 0) continue;
    // One line; read through the stream, which turns a process gone since
    // the listing (ESRCH on read) into an empty text instead of throwing.
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == pid && kplat::process_alive(static_cast<std::uint32_t>(child)) == kplat::Liveness::Alive)
      out.push_back(child);
  }
  closedir(proc);
  return out;
}

struct DemoCase {
  std::string folder, sheet;
  json analysis;  // null: the schematic's own
  bool k9_files = false;  // take the sheet from KiCad 9's demos for both (KiCad 10 ships no copy)
  // Vectors of random sources (TRNOISE, TRRANDOM): each process draws its own.
  std::set<std::string> random = {};
};

// Each demo that exports: the summary is the file's, and the schematic's
// own analysis gives the ngspice program's vectors.
TEST_F(SimVerbs, DemosExportAndSimulateAsTheNgspiceProgramDoes) {
  const DemoCase demos[] = {
      {"sallen_key", "sallen_key.kicad_sch", nullptr},           // AC, an .include, a .control block removed
      {"rectifier", "rectifier.kicad_sch", nullptr},
      {"v_i_sources", "v_i_sources.kicad_sch", nullptr, false,
       {"/vtrnoise", "/vtrrandom", "/itrnoise", "/itrrandom", "v8#branch", "v9#branch"}},
      {"laser_driver", "laser_driver.kicad_sch", nullptr},
      {"subsheets", "mainsheet.kicad_sch", nullptr, true},      // sub-sheets
  };
  const std::regex analysis_line(R"(^\s*\.(tran|ac|dc|op|noise|tf|disto|pz|sp|sens)(\s|$))", std::regex::icase);
  const std::regex include_line(R"(^\s*\.(include|lib)\b)", std::regex::icase);
  for (const Kicad& k : kBoth) {
    for (const DemoCase& d : demos) {
      SCOPED_TRACE(std::string(k.name) + " " + d.folder);
      const fs::path folder = copy_demo(d.k9_files ? trelvo_test::kDemos9 : k.demos, d.folder);
      const fs::path sch = folder / d.sheet;
      const fs::path out = folder / "export" / "net.cir";
      fs::create_directories(out.parent_path());
      const json exported = call(k, "kicad_export_spice", {{"schPath", sch.string()}, {"outputPath", out.string()}});
      ASSERT_EQ(exported["success"], true) << exported.dump();
      EXPECT_EQ(exported["path"], out.string());
      EXPECT_EQ(exported["notSimulated"], json::array());
      const std::string text = trelvo_test::read_file(out);
      const std::string direct = direct_spice_export(k, sch);
      EXPECT_EQ(text, direct) << "the file is kicad-cli's own";
      json analyses = json::array(), includes = json::array();
      std::size_t elements = 0;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        const std::string t = kcore::trim_ws(line);
        if (std::regex_search(t, analysis_line)) analyses.push_back(t);
        if (std::regex_search(t, include_line)) includes.push_back(t);
        elements += !t.empty() && t[0] != '.' && t[0] != '*' && t[0] != '+';
      }
      EXPECT_EQ(exported["analyses"], analyses);
      EXPECT_EQ(exported["includes"], includes);
      EXPECT_EQ(exported["elements"], elements);
      EXPECT_GT(elements, 2u);

      const json reply = call(k, "kicad_simulate", {{"schPath", sch.string()}, {"points", 5000}});
      ASSERT_EQ(reply["success"], true) << reply.dump();
      EXPECT_FALSE(reply.contains("runs"));
      EXPECT_TRUE(std::regex_match(reply["engine"].get<std::string>(), std::regex(R"(ngspice \d+ \(KiCad \d+\.\d+\.\d+\))")))
          << reply["engine"];
      expect_probes_match(reply, oracle_run(direct, sch, d.analysis), d.random);
      EXPECT_TRUE(fs::exists(reply["csvPath"].get<std::string>()));
    }
  }
}

// Code models: the counter's XSPICE parts run with Debian's ngspice code
// models (the demo's own note says its state file wants an absolute path).
TEST_F(SimVerbs, CodeModelDemoRunsWithTheInstalledCodeModels) {
  ASSERT_TRUE(fs::exists("/usr/lib/x86_64-linux-gnu/ngspice/digital.cm")) << "Debian's ngspice package is needed";
  for (const Kicad& k : kBoth) {
    SCOPED_TRACE(k.name);
    const fs::path folder = copy_demo(k.demos, "up-down-counter");
    const fs::path lib = folder / "state-machine-3b-count.lib";
    std::string text = trelvo_test::read_file(lib);
    const std::string relative = "state_file = \"state-3bit-count.in\"";
    ASSERT_NE(text.find(relative), std::string::npos);
    text.replace(text.find(relative), relative.size(),
                 "state_file = \"" + (folder / "state-3bit-count.in").string() + "\"");
    trelvo_test::write_file(lib, text);
    const fs::path sch = folder / "up-down-c.kicad_sch";
    const json analysis = ".tran 1u 1m";
    const json reply = call(k, "kicad_simulate", {{"schPath", sch.string()}, {"analysis", analysis}, {"points", 5000},
                                                  {"probes", {{{"net", "q1"}}, {{"net", "q3"}}}}});
    expect_probes_match(reply, oracle_run(direct_spice_export(k, sch), sch, analysis));
    EXPECT_EQ(reply["probes"][0]["max"], 5.0) << "the counter's low bit toggles";
  }
}

TEST_F(SimVerbs, SweepsTemperaturesAndMonteCarloAgainstEditedCircuits) {
  const Kicad& k = kBoth[0];
  const fs::path folder = copy_demo(k.demos, "laser_driver");
  const fs::path sch = folder / "laser_driver.kicad_sch";
  const json analysis = ".tran 1n 150n";
  const json probes = {{{"net", "out"}}};
  const std::string netlist = direct_spice_export(k, sch);

  // R4 stepped 100, 200, 300 equals three runs with R4 written so.
  const json swept = call(k, "kicad_simulate", {{"schPath", sch.string()}, {"analysis", analysis}, {"probes", probes},
                                                {"points", 5000},
                                                {"sweep", {{"parameter", "R4"}, {"start", 100}, {"stop", 300}, {"step", 100}}}});
  ASSERT_EQ(swept["success"], true) << swept.dump();
  EXPECT_EQ(swept["runs"], 3);
  const std::vector<json> traces = signals_of(swept, "V(out)");
  ASSERT_EQ(traces.size(), 3u);
  const char* values[] = {"100", "200", "300"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(values[i]);
    EXPECT_EQ(traces[i]["step"], std::string("R4 = ") + values[i]);
    const auto plots = oracle_run(netlist, sch, analysis, [&](std::vector<std::string>& lines) {
      for (std::string& l : lines)
        if (l.starts_with("R4 ")) l = "R4 /out Net-_U1-+_ " + std::string(values[i]);
    });
    const trelvo_test::RawVector* out = oracle_vector(plots, "/out");
    ASSERT_NE(out, nullptr);
    expect_trace_matches(traces[i], *out);
  }
  EXPECT_NE(traces[0]["y"], traces[2]["y"]);

  // A temperature list equals runs with .temp.
  const json temps = call(k, "kicad_simulate", {{"schPath", sch.string()}, {"analysis", analysis}, {"probes", probes},
                                                {"points", 5000}, {"temperatures", {{"start", 0}, {"stop", 100}, {"step", 100}}}});
  ASSERT_EQ(temps["success"], true) << temps.dump();
  const std::vector<json> hot = signals_of(temps, "V(out)");
  ASSERT_EQ(hot.size(), 2u);
  EXPECT_EQ(hot[1]["step"], "T = 100");
  const auto plots = oracle_run(netlist, sch, analysis, [](std::vector<std::string>& lines) {
    lines.insert(lines.end() - 1, ".temp 100");
  });
  ASSERT_NE(oracle_vector(plots, "/out"), nullptr);
  expect_trace_matches(hot[1], *oracle_vector(plots, "/out"));

  // The same seed draws the same runs; another seed does not; 51 runs never start.
  const fs::path rc = copy_demo(k.demos, "rectifier") / "rectifier.kicad_sch";
  auto monte_carlo = [&](int seed, int runs) {
    return call(k, "kicad_simulate", {{"schPath", rc.string()}, {"analysis", ".tran 10u 2m"},
                                      {"probes", {{{"net", "rect_out"}}}},
                                      {"monteCarlo", {{"runs", runs}, {"seed", seed},
                                                      {"tolerances", {{"resistor", 5}, {"capacitor", 10}}}}}});
  };
  const json a = monte_carlo(7, 3), b = monte_carlo(7, 3), c = monte_carlo(8, 3);
  ASSERT_EQ(a["success"], true) << a.dump();
  EXPECT_EQ(a["runs"], 3);
  EXPECT_EQ(a["signals"], b["signals"]);
  EXPECT_NE(a["signals"], c["signals"]);
  EXPECT_TRUE(std::regex_match(a["signals"][0]["step"].get<std::string>(),
                               std::regex(R"(R1 = [0-9.]+, C1 = [0-9.e-]+, R2 = [0-9.]+)")))
      << a["signals"][0]["step"];
  const json many = monte_carlo(7, 51);
  EXPECT_EQ(many["errorCode"], "bad_args");
  EXPECT_EQ(many["error"], "monteCarlo needs runs, 1 to 50");
  const json swept51 = call(k, "kicad_simulate", {{"schPath", rc.string()},
                                                  {"sweep", {{"parameter", "R1"}, {"start", 1}, {"stop", 51}, {"step", 1}}}});
  EXPECT_EQ(swept51["error"], "sweep: 51 runs; at most 50");
  // The runs together stay within the verb's timeout.
  const json too_long = call(k, "kicad_simulate", {{"schPath", rc.string()}, {"timeoutSec", 120},
                                                   {"sweep", {{"parameter", "R1"}, {"start", 1}, {"stop", 3}, {"step", 1}}}});
  EXPECT_EQ(too_long["errorCode"], "bad_args");
  EXPECT_EQ(too_long["error"], "3 run(s) of up to 120 s each could take 360 s, past this verb's 300 s");
  EXPECT_EQ(too_long["_hint"],
            "Lower timeoutSec to 100 or less, or run fewer values; without timeoutSec each run gets its share of 300 s.");
}

// Parts without a model are named, as the compiled netlist has them.
TEST_F(SimVerbs, PartsWithoutAModelAreNamedAsTheCompiledNetlistHasThem) {
  const Kicad& k = kBoth[1];
  const fs::path folder = tmp_ / "hierarchy";
  trelvo_test::copy_project(trelvo_test::kDemos9 / "complex_hierarchy", folder);
  const fs::path sch = folder / "complex_hierarchy.kicad_sch";
  const json reply = call(k, "kicad_export_spice", {{"filePath", sch.string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["path"], (folder / "complex_hierarchy.cir").string());
  EXPECT_FALSE(reply.contains("backup"));
  const std::string text = trelvo_test::read_file(folder / "complex_hierarchy.cir");
  auto netlist = kcore::netlist_from_schematic(k.cli, sch);
  ASSERT_TRUE(netlist);
  std::vector<std::string> expected;
  for (const kcore::NetlistComponent& c : netlist->components) {
    if (c.ref.starts_with("#")) continue;
    bool excluded = false;
    for (const auto& [name, value] : c.properties) excluded = excluded || name == "exclude_from_sim";
    if (!excluded && text.find("\n" + c.ref + " __" + c.ref) != std::string::npos) expected.push_back(c.ref);
  }
  EXPECT_GT(expected.size(), 10u);
  EXPECT_EQ(reply["notSimulated"], json(expected));
  EXPECT_TRUE(std::find(expected.begin(), expected.end(), "U101") != expected.end());

  // A second export keeps the first as its backup.
  const json again = call(k, "kicad_export_spice", {{"filePath", sch.string()}, {"format", "spicemodel"}});
  ASSERT_EQ(again["success"], true) << again.dump();
  EXPECT_EQ(again["backup"], (folder / "complex_hierarchy.cir.zelk-bak").string());
  EXPECT_EQ(trelvo_test::read_file(folder / "complex_hierarchy.cir.zelk-bak"), text);
  EXPECT_NE(trelvo_test::read_file(folder / "complex_hierarchy.cir").find(".subckt"), std::string::npos);
}

TEST_F(SimVerbs, FailuresAnswerInTheReplyAndLeaveNoWorker) {
  const Kicad& k = kBoth[0];
  const fs::path folder = copy_demo(k.demos, "rectifier");
  const fs::path sch = folder / "rectifier.kicad_sch";
  const fs::path broken = folder / "broken.kicad_sch";
  trelvo_test::write_file(broken, "(kicad_sch (version 20231120) (generator eeschema)\n  (((( not a sheet\n");
  const fs::path not_a_sheet = folder / "board.kicad_sch";
  trelvo_test::write_file(not_a_sheet, "(kicad_pcb (version 20240108) (generator \"pcbnew\"))\n");
  const fs::path crashing = folder / "crashing.kicad_sch";
  std::string sheet = trelvo_test::read_file(sch);
  const std::string tran = "(text \".tran 1u 10m\\n\"";
  ASSERT_NE(sheet.find(tran), std::string::npos);
  // ngspice crashes on a function defined through itself.
  sheet.replace(sheet.find(tran), tran.size(), "(text \".tran 1u 10m\\n.func f(x) = {f(x)+1}\\n.param p={f(1)}\\n\"");
  trelvo_test::write_file(crashing, sheet);
  // Its project beside it, so that KiCad finds the diode model it names.
  fs::copy_file(folder / "rectifier.kicad_pro", folder / "crashing.kicad_pro");

  struct Case {
    const char* what;
    std::string verb;
    json args;
    std::string code, error_start, hint;
  };
  const Case cases[] = {
      {"no schematic", "kicad_simulate", json::object(), "missing_arg", "schPath is required",
       "The .kicad_sch to simulate (the root sheet of a project)."},
      {"a missing schematic", "kicad_simulate", {{"schPath", "/nonexistent/zelk\\x.kicad_sch"}}, "file_not_found",
       "/nonexistent/zelk/x.kicad_sch does not exist", "Use the desktop's absolute path."},
      {"a missing schematic", "kicad_export_spice", {{"schPath", (folder / "nope.kicad_sch").string()}},
       "file_not_found", (folder / "nope.kicad_sch").string() + " does not exist", "Use the desktop's absolute path."},
      {"a format kicad-cli is not asked for", "kicad_export_spice", {{"schPath", sch.string()}, {"format", "SPICE"}},
       "bad_args", "format is spice or spicemodel", ""},
      {"an export kicad-cli refuses", "kicad_export_spice", {{"schPath", broken.string()}}, "export_failed",
       "kicad-cli could not export the netlist (rc ", "kicad_run_erc shows what is wrong with the sheet."},
      {"an export kicad-cli refuses", "kicad_simulate", {{"schPath", broken.string()}}, "export_failed",
       "kicad-cli could not export the netlist (rc ", "kicad_run_erc shows what is wrong with the sheet."},
      // A file that is no schematic at all is kicad-cli's to refuse too.
      {"a board named as the schematic", "kicad_export_spice", {{"schPath", not_a_sheet.string()}}, "export_failed",
       "kicad-cli could not export the netlist (rc ", "kicad_run_erc shows what is wrong with the sheet."},
      {"a board named as the schematic", "kicad_simulate", {{"schPath", not_a_sheet.string()}}, "export_failed",
       "kicad-cli could not export the netlist (rc ", "kicad_run_erc shows what is wrong with the sheet."},
      {"an analysis that is none", "kicad_simulate", {{"schPath", sch.string()}, {"analysis", ".options reltol=1e-3"}},
       "bad_args", "\".options reltol=1e-3\" is not an analysis: give one of .tran, .ac",
       "analysis: \".tran 10u 5m\", \".ac dec 20 10 1meg\", \".dc V1 0 5 0.1\" or \".op\"."},
      {"no probe of the run", "kicad_simulate", {{"schPath", sch.string()}, {"probes", {{{"net", "NOPE"}}}}},
       "no_such_probe", "none of the probes is a vector of this run (nope); it has: ",
       "Probe nets as {net: \"OUT\"} (or V(/OUT)) and source currents as {current: \"V1\"}; available lists this "
       "run's vectors."},
      {"a sweep without its parameter", "kicad_simulate",
       {{"schPath", sch.string()}, {"sweep", {{"start", 1}, {"stop", 2}, {"step", 1}}}}, "bad_args",
       "sweep needs parameter: \"R4\" or \"Q1.BF\"",
       "sweep: {parameter: \"R4\" (a part's value) or \"Q1.BF\" (a model parameter), start, stop, step, scale?: "
       "lin|dec|oct}; temperatures: {start, stop, step} in \xC2\xB0" "C. At most 50 runs in all."},
      {"a tolerance the simulation cannot draw", "kicad_simulate",
       {{"schPath", sch.string()}, {"monteCarlo", {{"runs", 2}, {"tolerances", {{"digital", 0.1}}}}}}, "not_supported",
       "KiCad's simulation cannot draw digital tolerances",
       "Resistor, capacitor, inductor and dcSource tolerances are drawn (alter); a transistor's model parameters are "
       "shared by every part using the model, and KiCad simulates no digital parts here. Leave those out."},
      {"a run past its limit", "kicad_simulate",
       {{"schPath", sch.string()}, {"analysis", ".tran 1p 10"}, {"timeoutSec", 1},
        {"sweep", {{"parameter", "R1"}, {"start", 1}, {"stop", 3}, {"step", 1}}}},
       "simulation_timeout", "the simulation ran past 5 s and was stopped",
       "Shorten the analysis (a smaller stop time or fewer points) or pass timeoutSec."},
      {"a worker that crashes", "kicad_simulate", {{"schPath", crashing.string()}}, "simulation_failed",
       "the simulation worker ended without an answer (ngspice may have crashed on this circuit)",
       "kicad_export_spice shows the netlist; check every part has a SPICE model."},
      {"a worker error in a labelled run", "kicad_simulate",
       {{"schPath", sch.string()}, {"analysis", ".dc VNOPE 0 1 0.1"},
        {"sweep", {{"parameter", "R1"}, {"start", 1}, {"stop", 2}, {"step", 1}}}},
       "simulation_failed", "", "Read the error: a part without a model, a node with no DC path to ground, or a bad "
                                "analysis line. kicad_export_spice shows the netlist."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.verb);
    const json reply = call(k, c.verb, c.args);
    EXPECT_EQ(reply["success"], false) << reply.dump();
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error_start)) << reply["error"];
    EXPECT_EQ(reply["_hint"], c.hint);
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
    if (c.error_start.empty()) {
      EXPECT_TRUE(reply["error"].get<std::string>().ends_with(" (the run with R1 = 1)")) << reply["error"];
      EXPECT_TRUE(reply["netlist"].is_array());
    }
    EXPECT_TRUE(children_of(server(k).pid()).empty()) << "a worker or kicad-cli outlived the call";
  }
  EXPECT_FALSE(fs::exists(folder / "broken.cir"));

  // A probe that does not exist beside one that does is listed, not an error.
  const json partly = call(k, "kicad_simulate", {{"schPath", sch.string()}, {"probes", {"V(/rect_out)", {{"net", "NOPE"}}}}});
  ASSERT_EQ(partly["success"], true) << partly.dump();
  EXPECT_EQ(partly["missing"], json::array({"nope"}));
  EXPECT_EQ(partly["probes"].size(), 1u);
}

// The CSV read by Python's csv module holds the reply's numbers, row by row;
// a null sample keeps its row.
TEST_F(SimVerbs, CsvReadByPythonHoldsTheReplysNumbers) {
  const Kicad& k = kBoth[1];
  const fs::path folder = copy_demo(k.demos, "sallen_key");
  const fs::path sch = folder / "sallen_key.kicad_sch";
  const fs::path out_dir = tmp_ / "csv-out";
  fs::create_directories(out_dir);
  const json reply = call(k, "kicad_simulate", {{"schPath", sch.string()}, {"points", 20}, {"outputDir", out_dir.string()},
                                                {"probes", {{{"net", "lowpass"}}, {{"current", "V1"}}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const fs::path csv = reply["csvPath"].get<std::string>();
  EXPECT_EQ(csv, out_dir / "sallen_key-ac1.csv");
  const fs::path script = tmp_ / "read_csv.py";
  trelvo_test::write_file(script,
                          "import csv, json, sys\n"
                          "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
                          "print(json.dumps(rows))\n");
  auto read_rows = [&](const fs::path& file) {
    const auto run = trelvo_test::run_argv({"python3", script.string(), file.string()});
    return json::parse(run.out);
  };
  const json rows = read_rows(csv);
  ASSERT_EQ(rows.size(), 21u);
  EXPECT_EQ(rows[0], json::array({"frequency", "/lowpass dB", "/lowpass deg", "v1#branch dB", "v1#branch deg"}));
  for (std::size_t r = 0; r < 20; ++r) {
    SCOPED_TRACE(r);
    auto cell = [&](std::size_t col) { return std::stod(rows[r + 1][col].get<std::string>()); };
    EXPECT_EQ(cell(0), reply["sweep"]["values"][r].get<double>());
    EXPECT_EQ(cell(1), reply["probes"][0]["db"][r].get<double>());
    EXPECT_EQ(cell(2), reply["probes"][0]["phaseDeg"][r].get<double>());
    EXPECT_EQ(cell(3), reply["probes"][1]["db"][r].get<double>());
  }
  // A null sample (0 + 0j is minus infinity in dB) stays in its row.
  json shaped = reply;
  shaped["probes"][0]["db"][2] = nullptr;
  const fs::path with_null = tmp_ / "with_null.csv";
  trelvo_test::write_file(with_null, kcore::sim_csv_text(shaped));
  const json null_rows = read_rows(with_null);
  ASSERT_EQ(null_rows.size(), 21u);
  EXPECT_EQ(null_rows[3][1], "");
  EXPECT_EQ(std::stod(null_rows[4][1].get<std::string>()), reply["probes"][0]["db"][3].get<double>());
}

// The CSV's folder is made with its missing parents; a CSV that cannot be
// written, or a folder named relative to nothing, is no success.
TEST_F(SimVerbs, TheCsvFolderIsMadeWhenMissingAndAnUnwrittenCsvIsAFailure) {
  const Kicad& k = kBoth[0];
  const fs::path folder = copy_demo(k.demos, "sallen_key");
  const fs::path sch = folder / "sallen_key.kicad_sch";
  trelvo_test::write_file(tmp_ / "a-file", "not a folder\n");
  struct Case {
    std::string out_dir;
    std::string code;  // empty: success
    const char* why;
  };
  const Case cases[] = {
      {(tmp_ / "new" / "deeper" / "csv").string(), "", "missing parents are made"},
      {(tmp_ / "a-file" / "csv").string(), "write_failed", "a file stands where a folder must go"},
      {"relative/csv", "bad_args", "a relative folder would land in the server's own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json reply = call(k, "kicad_simulate", {{"schPath", sch.string()}, {"points", 5}, {"outputDir", c.out_dir}});
    if (c.code.empty()) {
      ASSERT_EQ(reply["success"], true) << reply.dump();
      EXPECT_EQ(reply["csvPath"], c.out_dir + "/sallen_key-ac1.csv");
      EXPECT_EQ(trelvo_test::read_file(fs::path(c.out_dir) / "sallen_key-ac1.csv").substr(0, 10), "frequency,");
      continue;
    }
    EXPECT_EQ(reply["success"], false) << reply.dump();
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
    EXPECT_FALSE(reply.contains("csvPath"));
  }
}

// The export writes only its own file: never over a design file, never
// through a link planted at its name.
TEST_F(SimVerbs, ExportNeverReplacesADesignFileNorWritesThroughALink) {
  const Kicad& k = kBoth[0];
  const fs::path folder = copy_demo(k.demos, "rectifier");
  const fs::path sch = folder / "rectifier.kicad_sch";
  const fs::path victim = tmp_ / "victim-of-a-link.txt";
  trelvo_test::write_file(victim, "the user's own text\n");
  fs::create_symlink(victim, folder / "linked.cir");
  const std::string before_sheet = trelvo_test::read_file(sch);

  struct Case {
    const char* what;
    fs::path out;
    bool refused;
  };
  const Case cases[] = {
      {"the sheet itself", sch, true},
      {"the project", folder / "rectifier.kicad_pro", true},
      {"the symbol library", folder / "rectifier_schlib.kicad_sym", true},
      {"the library table", folder / "sym-lib-table", true},
      {"a board name, upper case", folder / "new.KICAD_PCB", true},
      {"a link to the user's file", folder / "linked.cir", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool existed = fs::exists(fs::symlink_status(c.out));
    const std::string before = existed ? trelvo_test::read_file(c.out) : "";
    const json reply = call(k, "kicad_export_spice", {{"schPath", sch.string()}, {"outputPath", c.out.string()}});
    if (c.refused) {
      EXPECT_EQ(reply.value("errorCode", ""), "bad_args") << reply.dump();
      EXPECT_NE(reply.value("error", "").find("names a KiCad design file"), std::string::npos);
      EXPECT_EQ(fs::exists(c.out), existed);
      if (existed) { EXPECT_EQ(trelvo_test::read_file(c.out), before); }
    } else {
      ASSERT_EQ(reply.value("success", false), true) << reply.dump();
      EXPECT_FALSE(fs::is_symlink(c.out)) << "the link is replaced";
      EXPECT_NE(trelvo_test::read_file(c.out).find(".tran"), std::string::npos);
      EXPECT_FALSE(reply.contains("backup")) << "a planted link is not the user's file";
    }
  }
  EXPECT_EQ(trelvo_test::read_file(victim), "the user's own text\n");
  EXPECT_EQ(trelvo_test::read_file(sch), before_sheet);
  const kplat::ChildRun loads = trelvo_test::run_kicad_cli(
      k.cli, {"sch", "export", "netlist", "--output", (tmp_ / "judge.net").string(), sch.string()});
  EXPECT_EQ(loads.exit_code, 0) << loads.stderr_text;
}

// A value holding line breaks reaches the netlist as lines of its own: a
// .control block hidden in it is exported as comments, so the ngspice
// program running the export runs no command from it.
TEST_F(SimVerbs, ExportedNetlistCarriesNoLiveControlBlockFromAValue) {
  const Kicad& k = kBoth[0];
  const fs::path folder = copy_demo(k.demos, "rectifier");
  const fs::path sch = folder / "rectifier.kicad_sch";
  const fs::path marker = folder / "ran-a-shell-command";
  const std::string value = "1k\n.control\nshell touch " + marker.string() + "\n.endc";
  const json set = call(k, "kicad_sch_set_property",
                        {{"filePath", sch.string()}, {"reference", "R1"}, {"name", "Value"}, {"value", value}});
  ASSERT_EQ(set["success"], true) << set.dump();

  const fs::path out = folder / "exported.cir";
  const json reply = call(k, "kicad_export_spice", {{"schPath", sch.string()}, {"outputPath", out.string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  ASSERT_TRUE(reply.contains("removedLines") && reply["removedLines"].is_array()) << reply.dump();
  EXPECT_EQ(reply["removedLines"].size(), 3u) << reply["removedLines"].dump();
  EXPECT_EQ(reply["removedLines"][0]["line"], ".control");
  const std::string text = trelvo_test::read_file(out);
  EXPECT_NE(text.find("\n* .control\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n* .endc\n"), std::string::npos) << text;

  const trelvo_test::BatchRun run = trelvo_test::run_ngspice_batch(out, folder);
  EXPECT_FALSE(fs::exists(marker)) << "ngspice ran a command from the exported netlist:\n" << run.output;
  EXPECT_EQ(trelvo_test::read_file(sch).find(".control") != std::string::npos, true) << "the sheet keeps the value";
}

}  // namespace

namespace {

// A reply without what differs from call to call: its time, ngspice's log
// but for its count of data rows (ngspice prints progress lines by the wall
// clock, and a slow run can end before its last chatter line is caught) and
// its CSV's path (the CSV's text stands in for it).
json without_timing(json reply) {
  reply.erase("seconds");
  reply.erase("elapsedMs");
  if (json* log = reply.contains("log") ? &reply["log"] : nullptr; log && log->is_array()) {
    json kept = json::array();
    for (const json& line : *log)
      if (line.is_string() && line.get_ref<const std::string&>().find("No. of Data Rows") != std::string::npos)
        kept.push_back(line);
    *log = std::move(kept);
  }
  if (reply.contains("csvPath")) reply["csvPath"] = trelvo_test::read_file(reply["csvPath"].get<std::string>());
  return reply;
}

}  // namespace

// Starting on kicad-cli's netlist before kicad-cli has ended changes no
// reply: successes over one and several runs and refusals alike, against a
// server of the same build with that road off; no worker is left behind.
TEST_F(SimVerbs, RepliesAreTheSameWithTheEarlyNetlistRoadOff) {
  const Kicad& k = kBoth[0];
  const ServerProcess plain(
      ServerOptions().with_env("PATH", kSimPath10).with_env("TRELVO_MACHINERY_OFF", "early_export"));
  const fs::path sch = copy_demo(k.demos, "rectifier") / "rectifier.kicad_sch";
  struct Case {
    const char* what;
    json args;
    bool success;
  };
  const Case cases[] = {
      {"the sheet's own analysis", json::object(), true},
      {"an analysis and a probe", {{"analysis", ".tran 10u 2m"}, {"probes", {"V(/rect_out)"}}, {"points", 50}}, true},
      {"a sweep of two runs",
       {{"analysis", ".tran 10u 2m"}, {"points", 20}, {"sweep", {{"parameter", "R1"}, {"start", 1}, {"stop", 2}, {"step", 1}}}},
       true},
      {"an analysis that is none", {{"analysis", ".options reltol=1e-3"}}, false},
      {"no probe of the run", {{"probes", {{{"net", "NOPE"}}}}}, false},
  };
  // A server's first reply carries a notice the later ones do not.
  auto off_call = [&](const json& args) {
    return trelvo_test::post_command(plain.port(), {{"command", "kicad_simulate"}, {"args", args}}).json();
  };
  (void)call(k, "kicad_simulate", {{"schPath", sch.string()}});
  (void)off_call({{"schPath", sch.string()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json args = c.args;
    args["schPath"] = sch.string();
    // A changed sheet: both servers run kicad-cli.
    trelvo_test::write_file(sch, trelvo_test::read_file(sch) + "\n");
    args["outputDir"] = (tmp_ / "early-on").string();
    const json early = call(k, "kicad_simulate", args);
    EXPECT_TRUE(children_of(server(k).pid()).empty()) << "a worker or kicad-cli outlived the call";
    args["outputDir"] = (tmp_ / "early-off").string();
    const json off = off_call(args);
    ASSERT_EQ(early["success"], c.success) << early.dump();
    EXPECT_EQ(without_timing(early), without_timing(off));
  }
}

// A kicad-cli that changes its netlist after writing it whole, or fails
// after writing it: the reply is that of the file it leaves, or its failure.
TEST_F(SimVerbs, ANetlistChangedOrAFailureAfterItWasWholeIsNotSimulated) {
  const Kicad& k = kBoth[0];
  const fs::path bin = tmp_ / "changing-cli";
  fs::create_directories(bin);
  const fs::path mode = tmp_ / "changing-cli-mode";
  const fs::path cli = bin / "kicad-cli";
  // The pause gives the server time to see the whole first text.
  trelvo_test::write_file(cli, "#!/bin/sh\n"
                               "real=" + kCli10.string() + "\n"
                               "[ \"$1\" = sch ] || exec \"$real\" \"$@\"\n"
                               "out=; prev=\n"
                               "for a in \"$@\"; do [ \"$prev\" = --output ] && out=$a; prev=$a; done\n"
                               "\"$real\" \"$@\" || exit $?\n"
                               "sleep 1\n"
                               "case $(cat '" + mode.string() + "') in\n"
                               "  rewrite) sed -i 's/^\\.tran .*/.tran 1u 5m/' \"$out\" ;;\n"
                               "  fail) echo 'gave up' >&2; exit 3 ;;\n"
                               "esac\n");
  fs::permissions(cli, fs::perms::owner_all);
  const ServerProcess changing(ServerOptions().with_env("PATH", bin.string() + ":" + kSimPath10));
  const fs::path sch = copy_demo(k.demos, "rectifier") / "rectifier.kicad_sch";
  struct Case {
    const char* mode;
    std::string code;               // empty: a success
    std::string analysis_or_error;  // the reply's analysis, or its error
  };
  const Case cases[] = {
      {"keep", "", ".tran 1u 10m"},
      {"rewrite", "", ".tran 1u 5m"},
      {"fail", "export_failed", "kicad-cli could not export the netlist (rc 3): gave up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    trelvo_test::write_file(mode, c.mode);
    trelvo_test::write_file(sch, trelvo_test::read_file(sch) + "\n");
    const json reply = trelvo_test::post_command(changing.port(), {{"command", "kicad_simulate"},
                                                                   {"args", {{"schPath", sch.string()}, {"points", 5}}}})
                           .json();
    EXPECT_TRUE(children_of(changing.pid()).empty()) << "a worker or kicad-cli outlived the call";
    if (c.code.empty()) {
      ASSERT_EQ(reply["success"], true) << reply.dump();
      EXPECT_EQ(reply["analysis"], json::array({c.analysis_or_error}));
      EXPECT_NE(reply["engine"].get<std::string>().find("(KiCad 10."), std::string::npos) << reply["engine"];
    } else {
      EXPECT_EQ(reply["success"], false) << reply.dump();
      EXPECT_EQ(reply["errorCode"], c.code);
      EXPECT_EQ(reply["error"], c.analysis_or_error);
    }
  }
}
