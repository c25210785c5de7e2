// The simulator worker against real ngspice: our executable started with
// --ngspice-worker runs Debian's libngspice, and the ngspice program runs the
// same circuit.cir as the oracle. Also what a crash, a hang or a chatty
// worker costs (one child, never the caller), and the safety filter proven
// on constructs that really do run commands in ngspice.
#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/sim/analysis_cards.h"
#include "kicad-core/sim/circuit_assembly.h"
#include "kicad-core/sim/ngspice_job.h"
#include "kicad-core/sim/ngspice_worker.h"
#include "kicad-core/sim/result_shaping.h"
#include "kicad-core/sim/spice_values.h"
#include "kicad-platform/process.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/ngspice_peer.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::TempDir;
using trelvo_test::write_file;

kcore::NgspiceLocation debian_ngspice() {
  auto where = kcore::locate_ngspice(trelvo_test::kCli9);
  if (!where) ADD_FAILURE() << "ngspice's library is missing (Debian's libngspice0): " << where.error().message;
  return where ? *where : kcore::NgspiceLocation{};
}

kcore::NgspiceJob job_in(const fs::path& folder, std::vector<std::string> lines) {
  const kcore::NgspiceLocation where = debian_ngspice();
  kcore::NgspiceJob job;
  job.dll = where.dll.string();
  job.cwd = folder.string();
  job.codemodels = where.codemodels;
  job.lines = std::move(lines);
  return job;
}

kcore::WorkerRunOptions our_worker(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  kcore::WorkerRunOptions options;
  options.executable = trelvo_test::server_exe();
  options.time_limit = limit;
  return options;
}

// One run as kicad_simulate makes it: a worker started, then handed the job.
kcore::Result<json> run_job(const kcore::NgspiceJob& job, const kcore::WorkerRunOptions& options) {
  return kcore::NgspiceWorker(job, options).run(job, options);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

void require_ngspice_program() {
  ASSERT_FALSE(trelvo_test::ngspice_program().empty())
      << "the ngspice program is missing: scripts/install-deps.sh installs Debian's ngspice from bookworm-backports";
}

// The raw file names an XSPICE port current i(a1) where the library has
// "a1#branch_1_0": the same vector.
std::string oracle_name(std::string name) {
  const std::size_t at = name.find("#branch_");
  if (at != std::string::npos) name.resize(at + 7);
  return name;
}

double first_sample(const json& reply, const std::string& name) {
  const std::optional<std::vector<double>> v = kcore::find_vector_real(reply, name);
  if (!v || v->empty()) {
    ADD_FAILURE() << "no vector " << name;
    return std::nan("");
  }
  return v->front();
}

bool same_sample(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b)) + 1e-300;
}

// Every vector of the worker's reply against the one of the same name in
// the oracle's raw file, sample by sample, and the other way round.
void expect_same_vectors(const json& reply, const std::vector<trelvo_test::RawPlot>& plots) {
  ASSERT_FALSE(plots.empty()) << "the ngspice program wrote no raw file";
  std::multiset<std::string> ours, theirs;
  for (const json& v : reply["vectors"]) ours.insert(oracle_name(kcore::json_name_field(v)));
  for (const auto& plot : plots)
    for (const auto& v : plot.vectors) theirs.insert(trelvo_test::shared_vector_name(v.name));
  EXPECT_EQ(ours, theirs);
  for (const json& v : reply["vectors"]) {
    const std::string name = oracle_name(kcore::json_name_field(v));
    SCOPED_TRACE(name);
    const trelvo_test::RawVector* match = nullptr;
    for (const auto& plot : plots)
      for (const auto& rv : plot.vectors)
        if (trelvo_test::shared_vector_name(rv.name) == name) match = &rv;
    ASSERT_NE(match, nullptr);
    const bool complex = !v.contains("real");
    const std::vector<double> re = kcore::json_numbers(v, complex ? "re" : "real");
    ASSERT_EQ(re.size(), match->re.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < re.size(); ++i) differ += !same_sample(re[i], match->re[i]);
    if (complex) {
      const std::vector<double> im = kcore::json_numbers(v, "im");
      ASSERT_EQ(im.size(), match->im.size());
      for (std::size_t i = 0; i < im.size(); ++i) differ += !same_sample(im[i], match->im[i]);
    }
    EXPECT_EQ(differ, 0u) << "samples that differ by more than 1e-9 relative";
  }
}

struct Differential {
  json reply;
  std::vector<kcore::RemovedLine> removed;
};

// Assembles the netlist in a run folder, writes circuit.cir, runs it in our
// worker and in the ngspice program, and checks that both agree.
Differential run_both(const std::string& netlist, const json& analysis, const fs::path& schematic_folder) {
  Differential out;
  auto folder = kcore::RunFolder::make();
  EXPECT_TRUE(folder);
  if (!folder) return out;
  std::vector<std::string> cards;
  if (!analysis.is_null()) {
    auto built = kcore::analysis_cards(analysis, netlist);
    EXPECT_TRUE(built) << built.error().message;
    if (built) cards = *built;
  }
  auto circuit = kcore::assemble_circuit_lines(netlist, cards, schematic_folder, folder->path());
  EXPECT_TRUE(circuit) << circuit.error().message;
  if (!circuit) return out;
  out.removed = circuit->control_removed;
  write_file(folder->circuit_file(), joined(circuit->lines));

  auto reply = run_job(job_in(folder->path(), circuit->lines), our_worker());
  EXPECT_TRUE(reply) << reply.error().message;
  if (!reply) return out;
  out.reply = *reply;
  const trelvo_test::BatchRun oracle = trelvo_test::run_ngspice_batch(folder->circuit_file(), folder->path());
  EXPECT_EQ(oracle.exit_code, 0) << oracle.output;
  expect_same_vectors(out.reply, oracle.plots);
  return out;
}

std::string demo_netlist(const std::string& demo, const std::string& sch) {
  return trelvo_test::kicad_netlist_export(trelvo_test::kCli9, trelvo_test::kDemos9 / "simulation" / demo / sch,
                                           "spice");
}

TEST(NgspiceWorker, RcLowPassMatchesTheProgramAndFallsThreeDecibelsAtItsCorner) {
  require_ngspice_program();
  // R = 1k, C = 159.155n: the corner is at 1 kHz.
  const std::string netlist =
      ".title KiCad schematic\nV1 /in GND DC 0 AC 1\nR1 /in /out 1k\nC1 /out GND 159.154943n\n.end\n";
  const json analysis = {{"type", "ac"}, {"sweep", "dec"}, {"points", 100}, {"start", 10}, {"stop", 100000}};
  TempDir sch("zelk-sim-rc-");
  const Differential d = run_both(netlist, analysis, sch.path);
  ASSERT_TRUE(d.reply.is_object());
  EXPECT_EQ(d.reply["plot"], "ac1");
  const kcore::ShapedTraces shaped = kcore::shape_traces(d.reply, {"out"}, 100000);
  ASSERT_EQ(shaped.traces.size(), 1u);
  const kcore::Trace& out = shaped.traces[0];
  EXPECT_EQ(out.y_unit, "dB");
  EXPECT_EQ(out.x_unit, "Hz");
  const double corner = 1.0 / (2 * M_PI * 1e3 * 159.154943e-9);
  std::optional<std::size_t> crossing;
  for (std::size_t i = 0; i + 1 < out.y.size(); ++i)
    if (out.y[i] >= -10 * std::log10(2.0) && out.y[i + 1] < -10 * std::log10(2.0)) crossing = i;
  ASSERT_TRUE(crossing);
  // Within one frequency step of the corner.
  EXPECT_LE(out.x[*crossing], corner * 1.0001);
  EXPECT_GE(out.x[*crossing + 1], corner * 0.9999);
  ASSERT_TRUE(out.phase);
  EXPECT_NEAR(out.phase->front(), 0, 1);
  EXPECT_NEAR(out.phase->back(), -90, 1);
}

TEST(NgspiceWorker, KicadsRectifierDemoTransientMatchesTheProgram) {
  require_ngspice_program();
  const std::string netlist = demo_netlist("rectifier", "rectifier.kicad_sch");
  ASSERT_NE(netlist.find(".include"), std::string::npos) << netlist;
  const Differential d = run_both(netlist, nullptr, trelvo_test::kDemos9 / "simulation" / "rectifier");
  ASSERT_TRUE(d.reply.is_object());
  EXPECT_EQ(d.reply["plot"], "tran1");
  // The rectified output sits below the 1.5 V peak by about a diode drop.
  const auto out = kcore::find_vector_real(d.reply, "/rect_out");
  ASSERT_TRUE(out);
  const double peak = *std::max_element(out->begin(), out->end());
  EXPECT_GT(peak, 0.6);
  EXPECT_LT(peak, 1.2);
}

TEST(NgspiceWorker, KicadsSallenKeyDemoWithItsIncludedOpAmpMatchesTheProgram) {
  require_ngspice_program();
  const std::string netlist = demo_netlist("sallen_key", "sallen_key.kicad_sch");
  // Its schematic carries a .control block that only prints ngspice's version.
  ASSERT_NE(netlist.find(".control"), std::string::npos) << netlist;
  const Differential d = run_both(netlist, nullptr, trelvo_test::kDemos9 / "simulation" / "sallen_key");
  ASSERT_TRUE(d.reply.is_object());
  EXPECT_EQ(d.reply["plot"], "ac1");
  std::vector<std::string> removed;
  for (const auto& r : d.removed) removed.push_back(r.line);
  EXPECT_EQ(removed, (std::vector<std::string>{".control", "version", ".endc"}));
  // A low-pass: flat in the pass band, well down at 1 MHz.
  const kcore::ShapedTraces shaped = kcore::shape_traces(d.reply, {"lowpass"}, 1000);
  ASSERT_EQ(shaped.traces.size(), 1u);
  EXPECT_NEAR(shaped.traces[0].y.front(), 0, 0.5);
  EXPECT_LT(shaped.traces[0].y.back(), -40);
}

TEST(NgspiceWorker, NoiseAnalysisJoinsBothPlotsAndMatchesTheProgram) {
  require_ngspice_program();
  const std::string netlist = demo_netlist("sallen_key", "sallen_key.kicad_sch");
  // "lowpass" is matched to the node KiCad calls "/lowpass".
  const json analysis = {{"type", "noise"}, {"output", "lowpass"}, {"source", "V1"},
                         {"points", 10},   {"start", 10},         {"stop", 100000}};
  const Differential d = run_both(netlist, analysis, trelvo_test::kDemos9 / "simulation" / "sallen_key");
  ASSERT_TRUE(d.reply.is_object());
  EXPECT_EQ(d.reply["plot"], "noise1");
  std::set<std::string> names;
  for (const json& v : d.reply["vectors"]) names.insert(kcore::json_name_field(v));
  for (const char* name : {"frequency", "onoise_spectrum", "inoise_spectrum", "onoise_total", "inoise_total"})
    EXPECT_TRUE(names.contains(name)) << name;
  const auto total = kcore::find_vector_real(d.reply, "onoise_total");
  ASSERT_TRUE(total && total->size() == 1);
  EXPECT_GT(total->front(), 0);
}

TEST(NgspiceWorker, OperatingPointMatchesTheProgram) {
  require_ngspice_program();
  const std::string netlist =
      ".title KiCad schematic\nV1 /in GND DC 5\nR1 /in /mid 1k\nR2 /mid GND 3k\nD1 /mid /x 1N4148\n"
      "R3 /x GND 10k\n.model 1N4148 D(Is=2.52n N=1.752 Rs=0.568)\n.tran 1u 1m\n.end\n";
  TempDir sch("zelk-sim-op-");
  const Differential d = run_both(netlist, ".op", sch.path);
  ASSERT_TRUE(d.reply.is_object());
  EXPECT_EQ(d.reply["plot"], "op1");
  const auto mid = kcore::find_vector_real(d.reply, "/mid");
  ASSERT_TRUE(mid && mid->size() == 1);
  EXPECT_GT(mid->front(), 0.5);
  EXPECT_LT(mid->front(), 3.75);
}

TEST(NgspiceWorker, ValuesReadAsNgspiceReadsThem) {
  const std::vector<std::string> texts = {"1k",   "1K",   "1m",    "1M",     "1meg", "1MEG", "2megohm", "1mil",
                                          "1a",   "2.2e-6", "1E3", "1e3k", "10uF", "4.7kohm", "47n",   "-2.5m",
                                          ".5p",  "3t",   "7G",    "100f",   "1.5Meg"};
  std::vector<std::string> lines = {"values"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    lines.push_back("V" + std::to_string(i) + " n" + std::to_string(i) + " 0 DC " + texts[i]);
    lines.push_back("R" + std::to_string(i) + " n" + std::to_string(i) + " 0 1");
  }
  lines.insert(lines.end(), {".op", ".end"});
  TempDir run("zelk-sim-values-");
  auto reply = run_job(job_in(run.path, lines), our_worker());
  ASSERT_TRUE(reply) << reply.error().message;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const auto node = kcore::find_vector_real(*reply, "n" + std::to_string(i));
    ASSERT_TRUE(node && node->size() == 1);
    const std::optional<double> ours = kcore::parse_spice_text(texts[i]);
    ASSERT_TRUE(ours);
    EXPECT_NEAR(*ours, node->front(), std::fabs(node->front()) * 1e-12);
  }
}

TEST(NgspiceWorker, RequestsAndFailuresAnswerInTheReply) {
  TempDir run("zelk-sim-proto-");
  TempDir with_init("zelk-sim-init-");
  write_file(with_init.path / ".spiceinit", "* start-up commands\n");
  const std::vector<std::string> divider = {"divider", "V1 1 0 10", "R1 1 2 1k", "R2 2 0 1k", ".op", ".end"};
  const std::string dll = debian_ngspice().dll.string();
  struct Case {
    std::string request;  // the worker's whole standard input
    std::string error;    // the reply's error, or its start when it ends in "..."
  };
  auto request = [&](const std::string& cwd, std::string lib, std::vector<std::string> lines,
                     std::vector<std::string> commands = {}) {
    kcore::NgspiceJob job;
    job.dll = std::move(lib);
    job.cwd = cwd;
    job.lines = std::move(lines);
    job.commands = std::move(commands);
    return kcore::ngspice_job_text(job);
  };
  const std::string here = run.path.string();
  const Case cases[] = {
      {"this is not JSON", "cannot load : no library was named"},
      {request(here, "/nowhere/libngspice.so.0", divider),
       "cannot load /nowhere/libngspice.so.0: /nowhere/libngspice.so.0: cannot open shared object file: No such file "
       "or directory"},
      {request("/nowhere", dll, divider), "cannot work in /nowhere: No such file or directory (os error 2)"},
      {request(with_init.path.string(), dll, divider),
       "cannot work in " + with_init.path.string() + ": it holds a .spiceinit, whose commands ngspice would run"},
      {request(here, dll, {"t", "D1 1 0 nomodel", "V1 1 0 1", ".op", ".end"}), "the analysis did not run: ..."},
      {request(here, dll, {"t", "R1 1 0 1", "V1 1 0 1", ".end"}), "the analysis did not run: ..."},
      {request(here, dll, divider, {"alter R9=5"}), "ngspice refused \"alter R9=5\": ..."},
      {request(here, dll, divider, {"set noinit"}),
       "refused the command \"set noinit\": a run sends only alter and altermod commands to ngspice"},
      {request(here, dll, {"t", std::string("R1 1 0 1\0", 9), ".end"}), "the request holds a NUL character in lines"},
      // Recursion in a function definition crashes ngspice itself.
      {request(here, dll, {"t", ".func f(x) = {f(x)+1}", "B1 1 0 V={f(1)}", "R1 1 0 1", ".op", ".end"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 160));
    kplat::ChildSpec spec;
    spec.program = trelvo_test::server_exe();
    spec.args = {"--ngspice-worker"};
    spec.stdin_text = c.request;
    spec.time_limit = std::chrono::seconds(60);
    spec.working_dir = run.path;
    const kplat::ChildRun child = kplat::run_child(spec);
    if (c.error.empty()) {
      // No reply at all (a sanitizer build reports the crash and exits):
      // the parent's side answers for it (below).
      EXPECT_TRUE(child.term_signal != 0 || child.exit_code != 0);
      EXPECT_EQ(child.stdout_text, "");
      continue;
    }
    EXPECT_EQ(child.exit_code, 0) << child.stderr_text;
    // Standard output holds the reply line and nothing else.
    ASSERT_FALSE(child.stdout_text.empty());
    EXPECT_EQ(child.stdout_text.find('\n'), child.stdout_text.size() - 1) << child.stdout_text;
    const json reply = json::parse(child.stdout_text, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << child.stdout_text;
    ASSERT_TRUE(reply.contains("error")) << child.stdout_text;
    EXPECT_EQ(reply.size(), 1u);
    const std::string error = reply["error"];
    if (c.error.ends_with("...")) {
      EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << error;
      EXPECT_GT(error.size(), c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }

  // Under the worker's memory limit ngspice's check of free memory at every
  // point is off: a transient whose samples cannot fit still fails in the
  // reply, at its first point (by the limit, or by ngspice's check in builds
  // that set no limit).
  auto oversized = run_job(job_in(run.path, {"t", "V1 1 0 1", "R1 1 0 1k", ".tran 1u 1000", ".end"}),
                                          our_worker());
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().code, "simulation_failed");
  EXPECT_EQ(oversized.error().message.rfind("the analysis did not run: ", 0), 0u) << oversized.error().message;

  // alter reaches the circuit: the divider's middle moves. (ngspice names a
  // node whose name is a number V(2).)
  auto base = run_job(job_in(run.path, divider), our_worker());
  auto altered = run_job(
      [&] {
        kcore::NgspiceJob job = job_in(run.path, divider);
        job.commands = {"alter R2=3k"};
        return job;
      }(),
      our_worker());
  ASSERT_TRUE(base && altered);
  EXPECT_NEAR(first_sample(*base, "v(2)"), 5.0, 1e-9);
  EXPECT_NEAR(first_sample(*altered, "v(2)"), 7.5, 1e-9);
  EXPECT_EQ(kcore::ngspice_version_from_lines((*base)["log"]), std::optional<std::string>("46"));
  // The code models load, a path with a space included.
  TempDir spaced("zelk sim cm ");
  fs::copy_file(debian_ngspice().codemodels.front(), spaced.path / "copy of.cm");
  kcore::NgspiceJob job = job_in(run.path, divider);
  job.codemodels.push_back((spaced.path / "copy of.cm").string());
  auto loaded = run_job(job, our_worker());
  ASSERT_TRUE(loaded) << loaded.error().message;
  for (const json& line : (*loaded)["log"])
    EXPECT_EQ(line.get<std::string>().find("code model"), std::string::npos) << line;
}

TEST(NgspiceWorker, LogKeepsTheFirstFourHundredLines) {
  std::vector<std::string> lines = {"chatty"};
  // Each malformed resistor line costs one warning.
  for (int i = 1; i <= 500; ++i) lines.push_back("R" + std::to_string(i) + " " + std::to_string(i + 10) + " 0");
  lines.insert(lines.end(), {"V1 1 0 1", "R1 1 0 1", ".op", ".end"});
  TempDir run("zelk-sim-log-");
  auto reply = run_job(job_in(run.path, lines), our_worker());
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ((*reply)["log"].size(), kcore::kWorkerLogLines);
  EXPECT_NE((*reply)["log"][0].get<std::string>().find("*****"), std::string::npos);
}

// A simulator crash, a hang and a worker that says more than its reply each
// cost one child: the caller answers a clear error and goes on serving.
TEST(NgspiceWorker, CrashesHangsAndChatterNeverReachTheCaller) {
  TempDir run("zelk-sim-crash-");
  const std::vector<std::string> good = {"good", "V1 1 0 2", "R1 1 0 1k", ".op", ".end"};
  auto still_serving = [&] {
    auto reply = run_job(job_in(run.path, good), our_worker());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_NEAR(first_sample(*reply, "v(1)"), 2.0, 1e-12);
  };
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path path = run.path / name;
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    kcore::WorkerRunOptions options = our_worker();
    options.executable = path;
    return options;
  };
  const std::string no_answer =
      "the simulation worker ended without an answer (ngspice may have crashed on this circuit)";

  // ngspice itself crashes on a function defined through itself.
  auto crashed = run_job(
      job_in(run.path, {"t", ".func f(x) = {f(x)+1}", "B1 1 0 V={f(1)}", "R1 1 0 1", ".op", ".end"}), our_worker());
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().code, "simulation_failed");
  EXPECT_EQ(crashed.error().message, no_answer);
  still_serving();

  // A transient of 10^12 steps is killed at the limit.
  auto hung = run_job(job_in(run.path, {"t", "V1 1 0 SIN(0 1 1k)", "R1 1 2 1k", "C1 2 0 1u",
                                                       ".tran 1p 1", ".end"}),
                                     our_worker(std::chrono::seconds(2)));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().code, "simulation_timeout");
  EXPECT_EQ(hung.error().message, "the simulation ran past 2 s and was stopped");
  still_serving();

  // A worker held to too little memory to load the library fails its own
  // allocations and answers an error (or nothing); the caller goes on.
  if (kplat::kAddressSpaceLimits) {
    kcore::WorkerRunOptions starved = our_worker();
    // Just above what the worker itself takes to start (about 101 MB here):
    // at 100 MB a library's own start-up runs out first and never returns.
    starved.address_space_limit = 106ull << 20;
    auto small = run_job(job_in(run.path, good), starved);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().code, "simulation_failed");
    still_serving();
  }

  // Lines before the reply are ignored; a reply may start after blanks.
  auto chatty = run_job(
      job_in(run.path, good),
      script("chatty.sh", "cat >/dev/null\necho 'Note: chatter {not json'\necho\n"
                          "echo '  {\"log\":[],\"plot\":\"op1\",\"vectors\":[{\"name\":\"V(1)\",\"type\":3,\"real\":[2]}]}'\n"));
  ASSERT_TRUE(chatty) << chatty.error().message;
  EXPECT_EQ((*chatty)["plot"], "op1");

  struct Case {
    std::string body;
    std::optional<std::string> label;
    std::string message;
  };
  const Case failures[] = {
      {"cat >/dev/null\nexit 3\n", std::nullopt, no_answer},
      {"cat >/dev/null\necho '{\"log\": [' \n", std::nullopt, no_answer},
      {"cat >/dev/null\nkill -SEGV $$\n", std::nullopt, no_answer},
      {"cat >/dev/null\necho '{\"error\":\"ngspice did not take the circuit: x\"}'\n", std::nullopt,
       "ngspice did not take the circuit: x"},
      {"cat >/dev/null\necho '{\"error\":\"boom\"}'\n", std::string("R4 = 300"), "boom (the run with R4 = 300)"},
  };
  for (const Case& c : failures) {
    kcore::WorkerRunOptions options = script("fails.sh", c.body);
    options.label = c.label;
    auto reply = run_job(job_in(run.path, good), options);
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(reply.error().code, "simulation_failed");
    EXPECT_EQ(reply.error().message, c.message);
    if (c.message != no_answer) {
      EXPECT_EQ(reply.error().detail_or_empty()["netlist"], json(good));
    }
  }
  kcore::WorkerRunOptions missing = our_worker();
  missing.executable = run.path / "no-such-program";
  auto absent = run_job(job_in(run.path, good), missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, "worker_failed");
  EXPECT_EQ(absent.error().message.rfind("cannot start the simulation worker: ", 0), 0u) << absent.error().message;
  still_serving();
}

// Each row is a construct that really runs a command in ngspice: the program
// run on the unfiltered netlist in the schematic's folder creates the marker;
// the same netlist through the assembly and the worker never does.
TEST(NgspiceWorker, NothingInACircuitRunsACommand) {
  require_ngspice_program();
  struct Case {
    const char* what;
    std::string netlist;                                      // {M}: the marker's path
    std::vector<std::pair<std::string, std::string>> files;  // beside the schematic
    bool removed;                                             // the filter lists something
  };
  const std::string circuit = "V1 1 0 1\nR1 1 0 1k\n.op\n";
  const Case cases[] = {
      {"a .control block", ".title t\n" + circuit + ".control\nshell touch {M}\n.endc\n.end\n", {}, true},
      {"a block in an included file", ".title t\n.include \"evil.lib\"\n" + circuit + ".end\n",
       {{"evil.lib", "* models\n.control\nshell touch {M}\n.endc\n"}}, true},
      {"a library section", ".title t\n.lib evil.lib tt\n" + circuit + ".end\n",
       {{"evil.lib", ".lib tt\n.control\nshell touch {M}\n.endc\n.endl tt\n"}}, true},
      {"a *# command line", ".title t\n*# shell touch {M}\n" + circuit + ".end\n", {}, true},
      {"a .spiceinit beside the schematic", ".title t\n" + circuit + ".end\n",
       {{".spiceinit", "* start-up\nshell touch {M}\n"}}, false},
      {"the d_process code model",
       ".title t\nap1 [clk2] clk1 null [o1] proc1\n.model proc1 d_process (process_file=\"{D}/touch.sh\")\n"
       "V1 c 0 PULSE(0 1 0 1n 1n 1u 2u)\nab [c c] [clk1 clk2] adc\n.model adc adc_bridge\n.tran 1u 5u\n.end\n",
       {{"touch.sh", "#!/bin/sh\ntouch {M}\n"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ngspice lower-cases most lines it runs: the folder's name is lower case.
    const fs::path folder_name = fs::temp_directory_path() / ("zelk-sim-safety-" + std::to_string(::getpid()));
    fs::remove_all(folder_name);
    fs::create_directories(folder_name);
    struct Cleanup {
      fs::path path;
      ~Cleanup() { fs::remove_all(path); }
    } sch{folder_name};
    const fs::path marker = sch.path / "marker";
    auto fill = [&](std::string text) {
      for (std::size_t at; (at = text.find("{M}")) != std::string::npos;) text.replace(at, 3, marker.string());
      for (std::size_t at; (at = text.find("{D}")) != std::string::npos;) text.replace(at, 3, sch.path.string());
      return text;
    };
    for (const auto& [name, text] : c.files) {
      write_file(sch.path / name, fill(text));
      if (name.ends_with(".sh")) fs::permissions(sch.path / name, fs::perms::owner_all);
    }
    const std::string netlist = fill(c.netlist);
    write_file(sch.path / "circuit.cir", netlist);

    // The construct is live: the program runs it.
    const trelvo_test::BatchRun live = trelvo_test::run_ngspice_batch(sch.path / "circuit.cir", sch.path);
    ASSERT_TRUE(fs::exists(marker)) << "ngspice did not run it unfiltered: " << live.output;
    fs::remove(marker);

    auto folder = kcore::RunFolder::make();
    ASSERT_TRUE(folder);
    auto assembled = kcore::assemble_circuit_lines(netlist, {}, sch.path, folder->path());
    ASSERT_TRUE(assembled) << assembled.error().message;
    EXPECT_EQ(!assembled->control_removed.empty(), c.removed);
    auto reply = run_job(job_in(folder->path(), assembled->lines), our_worker());
    // The d_process model is gone, so its instance has no model: that run fails.
    if (std::string(c.what) != "the d_process code model") {
      EXPECT_TRUE(reply) << reply.error().message;
    }
    EXPECT_FALSE(fs::exists(marker));
  }
}

std::string packed(const std::vector<double>& samples) {
  return kcore::base64_encode(
      std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(double)));
}

// The worker sends samples as their bytes; the reply reads them back as the
// numbers they were, a sample that is not finite as null (as JSON text has
// it), and a reply whose samples do not read is no reply.
TEST(NgspiceWorker, PackedSamplesReadBackAsTheNumbersSent) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> real = {0.0, -1.5e-300, 1e300, 0.1, std::nan(""), inf, -inf};
  const json as_read = json::array({0.0, -1.5e-300, 1e300, 0.1, nullptr, nullptr, nullptr});
  struct Case {
    const char* what;
    json vector;
    std::optional<json> expected;  // none: the reply does not read
  };
  const Case cases[] = {
      {"real", {{"name", "v(out)"}, {"packed:real", packed(real)}},
       json{{"name", "v(out)"}, {"real", as_read}}},
      {"complex", {{"name", "v(out)"}, {"packed:re", packed({1.0, 2.0})}, {"packed:im", packed({-3.0, 0.25})}},
       json{{"name", "v(out)"}, {"re", {1.0, 2.0}}, {"im", {-3.0, 0.25}}}},
      {"empty", {{"name", "time"}, {"packed:real", ""}}, json{{"name", "time"}, {"real", json::array()}}},
      {"numbers as they are", {{"name", "time"}, {"real", {1, 2}}}, json{{"name", "time"}, {"real", {1, 2}}}},
      {"not whole samples", {{"name", "time"}, {"packed:real", kcore::base64_encode("1234567")}}, std::nullopt},
      {"not Base64", {{"name", "time"}, {"packed:real", "*not base64*"}}, std::nullopt},
      {"not a text", {{"name", "time"}, {"packed:real", 7}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json line = {{"log", json::array()}, {"plot", "tran1"}, {"vectors", json::array({c.vector})}};
    std::optional<json> reply = kcore::worker_reply_from_output("chatter\n" + line.dump() + "\n");
    ASSERT_EQ(reply.has_value(), c.expected.has_value());
    if (reply) {
      EXPECT_EQ((*reply)["vectors"][0], *c.expected);
    }
  }
}

// The worker's reply as the protocol has it: each vector's samples in
// `real` (or `re` and `im`) as arrays of numbers; packed only when the job
// asks, and then read back to the very same numbers.
TEST(NgspiceWorker, SamplesComeAsNumbersUnlessTheJobAsksForThemPacked) {
  TempDir run("zelk-sim-keys-");
  const std::vector<std::string> circuits[] = {
      {"rc", "V1 1 0 PULSE(0 1 0 1u 1u 1m 2m)", "R1 1 2 1k", "C1 2 0 100n", ".tran 10u 1m", ".end"},
      {"ac", "V1 1 0 DC 0 AC 1", "R1 1 2 1k", "C1 2 0 100n", ".ac dec 5 10 100k", ".end"}};
  for (const std::vector<std::string>& lines : circuits) {
    SCOPED_TRACE(lines.front());
    std::optional<json> forms[2];
    for (const bool packed : {false, true}) {
      kcore::NgspiceJob job = job_in(run.path, lines);
      job.packed_samples = packed;
      kplat::ChildSpec spec;
      spec.program = trelvo_test::server_exe();
      spec.args = {"--ngspice-worker"};
      spec.stdin_text = kcore::ngspice_job_text(job);
      spec.time_limit = std::chrono::seconds(60);
      spec.working_dir = run.path;
      const kplat::ChildRun child = kplat::run_child(spec);
      ASSERT_EQ(child.exit_code, 0) << child.stderr_text;
      const json raw = json::parse(child.stdout_text, nullptr, false);
      ASSERT_TRUE(raw.is_object() && raw.contains("vectors")) << child.stdout_text.substr(0, 400);
      ASSERT_FALSE(raw["vectors"].empty());
      for (const json& v : raw["vectors"]) {
        const bool complex = v.contains("re") || v.contains("packed:re");
        for (const char* key : complex ? std::vector<const char*>{"re", "im"} : std::vector<const char*>{"real"}) {
          const std::string packed_key = std::string(kcore::kPackedSamplesKey) + key;
          EXPECT_EQ(v.contains(key), !packed) << v.dump().substr(0, 200);
          EXPECT_EQ(v.contains(packed_key), packed) << v.dump().substr(0, 200);
          if (!packed) {
            ASSERT_TRUE(v[key].is_array());
            EXPECT_GT(v[key].size(), 1u);
            for (const json& sample : v[key]) EXPECT_TRUE(sample.is_number()) << sample;
          }
        }
        EXPECT_EQ(v.contains("real"), !complex && !packed);
      }
      forms[packed] = kcore::worker_reply_from_output(child.stdout_text);
      ASSERT_TRUE(forms[packed]);
    }
    EXPECT_EQ((*forms[0])["vectors"], (*forms[1])["vectors"]);
  }
  // The job's flag goes over and comes back as a JSON boolean only.
  kcore::NgspiceJob asked;
  asked.packed_samples = true;
  EXPECT_TRUE(kcore::parse_ngspice_job(kcore::ngspice_job_text(asked)).packed_samples);
  EXPECT_EQ(kcore::ngspice_job_text(kcore::NgspiceJob{}).find("packed"), std::string::npos);
  EXPECT_FALSE(kcore::parse_ngspice_job(R"({"packedSamples":"true"})").packed_samples);
}

// A worker started before its circuit is known loads the simulator, then
// answers the job it is handed as a worker started with it does; its time
// limit counts from the hand-over.
TEST(NgspiceWorker, AWorkerStartedAheadAnswersAsOneStartedWithItsJob) {
  TempDir run("zelk-sim-ahead-");
  TempDir other("zelk-sim-ahead-other-");
  const kcore::NgspiceJob divider = job_in(run.path, {"divider", "V1 1 0 2", "R1 1 2 1k", "R2 2 0 3k", ".op", ".end"});
  auto started_with = run_job(divider, our_worker());
  ASSERT_TRUE(started_with) << started_with.error().message;
  struct Case {
    const char* what;
    kcore::NgspiceJob job;
    std::chrono::milliseconds limit;
    std::string code;  // empty: the reply of the worker started with the divider
    std::string message;
  };
  kcore::NgspiceJob elsewhere = divider;
  elsewhere.cwd = other.path.string();
  kcore::NgspiceJob fewer_models = divider;
  fewer_models.codemodels.clear();
  const Case cases[] = {
      {"the same job", divider, std::chrono::seconds(60), "", ""},
      {"another folder", elsewhere, std::chrono::seconds(60), "simulation_failed",
       "the job names another library, folder or code models than the simulator was started with"},
      {"other code models", fewer_models, std::chrono::seconds(60), "simulation_failed",
       "the job names another library, folder or code models than the simulator was started with"},
      {"a run past its limit",
       job_in(run.path, {"forever", "V1 1 0 SIN(0 1 1k)", "R1 1 2 1k", "C1 2 0 1u", ".tran 1n 1000", ".end"}),
       std::chrono::seconds(1), "simulation_timeout", "the simulation ran past 1 s and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kcore::NgspiceWorker ahead(divider, our_worker());
    auto reply = ahead.run(c.job, our_worker(c.limit));
    if (c.code.empty()) {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ((*reply)["vectors"], (*started_with)["vectors"]);
      EXPECT_EQ((*reply)["plot"], (*started_with)["plot"]);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code, c.code);
      EXPECT_EQ(reply.error().message, c.message);
    }
    auto again = ahead.run(divider, our_worker());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "worker_failed");
  }
  // One never handed a job ends with its owner.
  { kcore::NgspiceWorker unused(divider, our_worker()); }
}

TEST(NgspiceWorker, RefusedRequestsNeverStartTheSimulator) {
  TempDir run("zelk-sim-refuse-");
  const fs::path marker = run.path / "marker";
  const std::string touch = "shell touch " + marker.string();
  const std::vector<std::string> good = {"t", "V1 1 0 1", "R1 1 0 1k", ".op", ".end"};
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> commands;
    std::vector<std::string> codemodels;
    std::string error;
  };
  const Case cases[] = {
      {good, {"alter R1=1; " + touch}, {},
       "refused the command \"alter R1=1; " + touch + "\": the character \";\" is not taken: ngspice's command "
       "language would read it"},
      {good, {"alter R1=`" + touch + "`"}, {},
       "refused the command \"alter R1=`" + touch + "`\": the character \"`\" is not taken: ngspice's command "
       "language would read it"},
      {good, {"alter R1=1 > " + marker.string()}, {},
       "refused the command \"alter R1=1 > " + marker.string() +
           "\": the character \">\" is not taken: ngspice's command language would read it"},
      {good, {touch}, {},
       "refused the command \"" + touch + "\": a run sends only alter and altermod commands to ngspice"},
      {good, {"altermod nch file = " + marker.string()}, {},
       "refused the command \"altermod nch file = " + marker.string() + "\": the character \"/\" is not taken: "
       "ngspice's command language would read it"},
      {good, {"altermod nch file=models"}, {}, "refused the command \"altermod nch file=models\": altermod ... file reads a model file"},
      {good, {}, {"/x/a'; " + touch + "; '.cm"},
       "refused the code model \"/x/a'; " + touch + "; '.cm\": it cannot be quoted"},
      {{"t", ".control", touch, ".endc", "V1 1 0 1", "R1 1 0 1k", ".op", ".end"}, {}, {},
       "refused the circuit: a .control ... .endc block holds ngspice commands (shell, source, write, wrdata, "
       "codemodel, cd, pre_ commands) that would run with the circuit: .control"},
      {{"t", "*# " + touch, "V1 1 0 1", ".op", ".end"}, {}, {},
       "refused the circuit: ngspice runs a line starting with *# as a command: *# " + touch},
      {{"t", "V1 1 0 1\n.control\n" + touch + "\n.endc", ".op", ".end"}, {}, {},
       "refused the circuit: line 2 holds a line break or a NUL character"},
      {{"t", ".include /etc/passwd", ".op", ".end"}, {}, {},
       "refused the circuit: an include outside the run folder " + run.path.string() + ": .include /etc/passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    kcore::NgspiceJob job = job_in(run.path, c.lines);
    job.commands = c.commands;
    job.codemodels.insert(job.codemodels.end(), c.codemodels.begin(), c.codemodels.end());
    // Started with its job, and started ahead and handed it later.
    kcore::NgspiceWorker ahead(job, our_worker());
    for (auto reply : {run_job(job, our_worker()), ahead.run(job, our_worker())}) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code, "simulation_failed");
      EXPECT_EQ(reply.error().message, c.error);
      EXPECT_FALSE(fs::exists(marker));
    }
  }
  // A caller's card that would open a block is refused before anything runs.
  auto raw = kcore::analysis_cards(json{{"type", "raw"}, {"text", ".op\n" + touch}}, "");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().code, "bad_args");
  auto folder = kcore::RunFolder::make();
  ASSERT_TRUE(folder);
  auto assembled = kcore::assemble_circuit_lines(joined(good), {"\n.control"}, run.path, folder->path());
  ASSERT_FALSE(assembled);
  EXPECT_EQ(assembled.error().code, "bad_args");
}

}  // namespace
