// The runs of a simulation (sweeps, temperatures, Monte Carlo draws), the
// netlist summary, and the reply's shaping and CSV, on small netlist texts.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sch_random.h"
#include "kicad-core/sim/circuit_assembly.h"
#include "kicad-core/sim/run_plan.h"
#include "kicad-core/sim/sim_reply.h"
#include "kicad-core/sim/spice_export.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kPlanNetlist =
    ".title plan\n"
    ".include \"models.lib\"\n"
    "R4 N1 N2 1k\n"
    "R2 N2 0 2k\n"
    "C1 N2 0 100n\n"
    "XU1 N1 N2 OPA\n"
    "Q1 C B E QMOD\n"
    "V1 N1 0 DC 5\n"
    "V2 N3 0 5\n"
    "V3 N3 0\n"
    "J1 __J1\n"
    ".tran 1u 1m\n"
    ".end\n";

struct PlanFolder {
  trelvo_test::TempDir dir{"zelk-sim-plan-"};
  PlanFolder() { trelvo_test::write_file(dir.path / "models.lib", ".model QMOD NPN(BF=100)\n"); }
};

kcore::Result<std::vector<kcore::SimRun>> plan(const json& sweep, const json& temps, const json& mc,
                                                const fs::path& folder, const char* netlist = kPlanNetlist) {
  return kcore::plan_sim_runs(sweep.is_null() ? nullptr : &sweep, temps.is_null() ? nullptr : &temps,
                              mc.is_null() ? nullptr : &mc, netlist, folder);
}

std::vector<std::string> labels(const std::vector<kcore::SimRun>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.label.value_or("<none>"));
  return out;
}

TEST(SimRunPlan, SweepsAlterThePartOrItsModel) {
  PlanFolder f;
  auto r4 = plan({{"parameter", "R4"}, {"start", 100}, {"stop", 300}, {"step", 100}}, nullptr, nullptr, f.dir.path);
  ASSERT_TRUE(r4) << r4.error().message;
  EXPECT_EQ(labels(*r4), (std::vector<std::string>{"R4 = 100", "R4 = 200", "R4 = 300"}));
  EXPECT_EQ((*r4)[0].commands, std::vector<std::string>{"alter R4 = 1e2"});
  EXPECT_EQ((*r4)[2].commands, std::vector<std::string>{"alter R4 = 3e2"});
  EXPECT_FALSE((*r4)[0].temperature);

  // The designator is matched in upper case; the label keeps the caller's.
  auto lower = plan({{"parameter", "r4"}, {"start", "1k"}, {"stop", "4.7k"}, {"step", "3.7k"}}, nullptr, nullptr,
                    f.dir.path);
  ASSERT_TRUE(lower);
  EXPECT_EQ(labels(*lower), (std::vector<std::string>{"r4 = 1k", "r4 = 4.7k"}));
  EXPECT_EQ((*lower)[1].commands, std::vector<std::string>{"alter R4 = 4.7e3"});

  auto u1 = plan({{"parameter", "U1"}, {"start", 1}, {"stop", 1}, {"step", 1}}, nullptr, nullptr, f.dir.path);
  ASSERT_TRUE(u1);
  EXPECT_EQ((*u1)[0].commands, std::vector<std::string>{"alter XU1 = 1e0"});

  // A model parameter of a model from an included file.
  auto bf = plan({{"parameter", "Q1.BF"}, {"start", 100}, {"stop", 200}, {"step", 50}}, nullptr, nullptr, f.dir.path);
  ASSERT_TRUE(bf) << bf.error().message;
  EXPECT_EQ(labels(*bf), (std::vector<std::string>{"Q1.BF = 100", "Q1.BF = 150", "Q1.BF = 200"}));
  EXPECT_EQ((*bf)[1].commands, std::vector<std::string>{"altermod QMOD BF = 1.5e2"});

  // Decades: step points per decade.
  auto dec = plan({{"parameter", "R2"}, {"start", 10}, {"stop", 1000}, {"step", 1}, {"scale", "dec"}}, nullptr,
                  nullptr, f.dir.path);
  ASSERT_TRUE(dec);
  EXPECT_EQ(labels(*dec), (std::vector<std::string>{"R2 = 10", "R2 = 100", "R2 = 1k"}));
}

TEST(SimRunPlan, TemperaturesAloneAndCrossedWithASweep) {
  PlanFolder f;
  auto temps = plan(nullptr, {{"start", -40}, {"stop", 85}, {"step", 62.5}}, nullptr, f.dir.path);
  ASSERT_TRUE(temps);
  EXPECT_EQ(labels(*temps), (std::vector<std::string>{"T = -40", "T = 22.5", "T = 85"}));
  EXPECT_EQ((*temps)[2].temperature, 85.0);
  EXPECT_TRUE((*temps)[2].commands.empty());

  auto fifty = plan({{"parameter", "R4"}, {"start", 100}, {"stop", 1000}, {"step", 100}},
                    {{"start", 0}, {"stop", 100}, {"step", 25}}, nullptr, f.dir.path);
  ASSERT_TRUE(fifty) << fifty.error().message;
  ASSERT_EQ(fifty->size(), 50u);
  EXPECT_EQ((*fifty)[0].label, "R4 = 100, T = 0");
  EXPECT_EQ((*fifty)[4].label, "R4 = 100, T = 100");
  EXPECT_EQ((*fifty)[5].label, "R4 = 200, T = 0");
  EXPECT_EQ((*fifty)[49].commands, std::vector<std::string>{"alter R4 = 1e3"});

  auto one = plan(nullptr, nullptr, nullptr, f.dir.path);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_FALSE((*one)[0].label);
}

TEST(SimRunPlan, RefusalsComeBeforeAnyRun) {
  PlanFolder f;
  const json r4 = {{"parameter", "R4"}, {"start", 100}, {"stop", 300}, {"step", 100}};
  struct Case {
    json sweep, temps, mc;
    std::string code, message;
  };
  const Case cases[] = {
      {{{"start", 1}}, nullptr, nullptr, "bad_args", "sweep needs parameter: \"R4\" or \"Q1.BF\""},
      {{{"parameter", "R4"}, {"start", 1}, {"stop", "5V"}, {"step", 1}}, nullptr, nullptr, "bad_args",
       "sweep needs stop (a number, or SPICE text like 100p)"},
      {nullptr, {{"start", 0}, {"stop", 10}}, nullptr, "bad_args",
       "temperatures needs step (a number, or SPICE text like 100p)"},
      {{{"parameter", "R4"}, {"start", 1}, {"stop", 51}, {"step", 1}}, nullptr, nullptr, "bad_args",
       "sweep: 51 runs; at most 50"},
      {{{"parameter", "R9"}, {"start", 1}, {"stop", 2}, {"step", 1}}, nullptr, nullptr, "bad_args",
       "R9 is not in the netlist (a part without a model, or no such designator)"},
      {{{"parameter", "XU1.GAIN"}, {"start", 1}, {"stop", 2}, {"step", 1}}, nullptr, nullptr, "bad_args",
       "XU1's model is not one the netlist defines (.model), so GAIN cannot be stepped"},
      {{{"parameter", "R4"}, {"start", 100}, {"stop", 1100}, {"step", 100}}, {{"start", 0}, {"stop", 100}, {"step", 25}},
       nullptr, "bad_args", "55 runs (11 values x 5 temperatures); at most 50"},
      {r4, nullptr, {{"runs", 3}}, "bad_args", "monteCarlo runs on its own: leave out sweep and temperatures"},
      {nullptr, nullptr, {{"runs", 0}}, "bad_args", "monteCarlo needs runs, 1 to 50"},
      {nullptr, nullptr, {{"runs", 51}}, "bad_args", "monteCarlo needs runs, 1 to 50"},
      {nullptr, nullptr, {{"runs", 2}, {"distribution", "Gaussian"}}, "bad_args",
       "distribution is uniform or gaussian, not Gaussian"},
      {nullptr, nullptr, {{"runs", 2}, {"tolerances", {{"transistor", 5}, {"digital", 1}}}}, "not_supported",
       "KiCad's simulation cannot draw transistor or digital tolerances"},
      {nullptr, nullptr, {{"runs", 2}, {"tolerances", {{"transistor", 0}}}}, "bad_args",
       "monteCarlo drew nothing: give tolerances (%) for resistor, capacitor, inductor or dcSource, for parts the "
       "netlist has"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = plan(c.sweep, c.temps, c.mc, f.dir.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().detail_or_empty().contains("_hint")) << "the verb words the advice";
  }
  // Without the included file the model parameter cannot be stepped.
  trelvo_test::TempDir empty("zelk-sim-plan-empty-");
  auto bf = plan({{"parameter", "Q1.BF"}, {"start", 100}, {"stop", 200}, {"step", 50}}, nullptr, nullptr, empty.path);
  ASSERT_FALSE(bf);
  EXPECT_EQ(bf.error().message, "Q1's model is not one the netlist defines (.model), so BF cannot be stepped");
}

TEST(SimRunPlan, MonteCarloDrawsFollowTheSeed) {
  PlanFolder f;
  const json mc = {{"runs", 3}, {"seed", 42}, {"tolerances", {{"resistor", 5}, {"dcSource", 10}}}};
  auto a = plan(nullptr, nullptr, mc, f.dir.path);
  auto b = plan(nullptr, nullptr, mc, f.dir.path);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b);
  ASSERT_EQ(a->size(), 3u);
  EXPECT_EQ(labels(*a), labels(*b));
  // Two resistors and two DC sources with a value (V3 has none); the
  // capacitor has no tolerance.
  for (const auto& run : *a) {
    ASSERT_EQ(run.commands.size(), 4u);
    EXPECT_TRUE(run.commands[0].starts_with("alter R4 = "));
    EXPECT_TRUE(run.commands[2].starts_with("alter V1 = "));
    EXPECT_TRUE(run.commands[3].starts_with("alter V2 = "));
  }
  EXPECT_NE((*a)[0].label, (*a)[1].label);
  auto other = plan(nullptr, nullptr, {{"runs", 3}, {"seed", 43}, {"tolerances", {{"resistor", 5}, {"dcSource", 10}}}},
                    f.dir.path);
  ASSERT_TRUE(other);
  EXPECT_NE(labels(*other), labels(*a));

  // The first draw of seed 42 is the generator's own first number: the
  // uniform draw is nominal x (1 + t (2u - 1)).
  std::uint64_t state = 42;
  const double u = kcore::splitmix64_unit(state);
  const double r4 = 1000 * (1 + 0.05 * (2 * u - 1));
  EXPECT_EQ((*a)[0].commands[0], "alter R4 = " + kcore::exponent_text(r4));
  EXPECT_TRUE((*a)[0].label->starts_with("R4 = " + kcore::monte_carlo_number_text(r4) + ", R2 = "));
}

TEST(SimRunPlan, SplitMixGeneratorGivesItsPublishedSequence) {
  // SplitMix64's reference outputs for the seed 1234567, top 53 bits.
  const std::uint64_t outputs[] = {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull};
  std::uint64_t state = 1234567;
  for (std::uint64_t z : outputs) EXPECT_EQ(kcore::splitmix64_unit(state), static_cast<double>(z >> 11) * 0x1.0p-53);
}

TEST(SimRunPlan, NumberTexts) {
  const std::pair<double, const char*> exponents[] = {{300, "3e2"},   {4700, "4.7e3"}, {0.001, "1e-3"},
                                                      {1, "1e0"},     {-0.5, "-5e-1"}, {1.5e-12, "1.5e-12"}};
  for (auto [v, text] : exponents) EXPECT_EQ(kcore::exponent_text(v), text);
  const std::pair<double, const char*> drawn[] = {{1002.3456, "1002.35"}, {100.0, "100"},       {0.001234, "0.001234"},
                                                  {2.2e-7, "2.20000e-7"}, {1500000, "1.50000e6"}, {0, "0"},
                                                  {-47.123456, "-47.1235"}};
  for (auto [v, text] : drawn) EXPECT_EQ(kcore::monte_carlo_number_text(v), text);
}

TEST(SpiceNetlistSummary, AnalysesIncludesElementsAndLines) {
  const json s = kcore::spice_netlist_summary(kPlanNetlist);
  EXPECT_EQ(s["title"], "plan");
  EXPECT_EQ(s["analyses"], json::array({".tran 1u 1m"}));
  EXPECT_EQ(s["includes"], json::array({".include \"models.lib\""}));
  EXPECT_EQ(s["elements"], 9);  // the marker line counts
  EXPECT_EQ(s["lines"], 13);
  const json none = kcore::spice_netlist_summary("R1 1 0 1k\r\n");
  EXPECT_TRUE(none["title"].is_null());
  EXPECT_EQ(none["lines"], 1);
}

TEST(SimReply, PointIndicesKeepBothEnds) {
  const std::vector<std::size_t> k = kcore::point_indices(100001, 200);
  ASSERT_EQ(k.size(), 200u);
  EXPECT_EQ(k[0], 0u);
  EXPECT_EQ(k[1], 502u);
  EXPECT_EQ(k[2], 1005u);
  EXPECT_EQ(k.back(), 100000u);
  EXPECT_EQ(kcore::point_indices(10, 1).size(), 2u);
  EXPECT_EQ(kcore::point_indices(100000, 10000).size(), 5000u);
  EXPECT_EQ(kcore::point_indices(3, 200).size(), 3u);
}

json tran_reply() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {{"plot", "tran1"},
          {"log", json::array({"stdout ** ngspice-46 shared library"})},
          {"vectors",
           {{{"name", "time"}, {"real", {0.0, 1e-3, 2e-3, 3e-3}}},
            {{"name", "/out"}, {"real", {0.0, 1.0, nan, 3.0}}},
            {{"name", "v1#branch"}, {"real", {-1e-3}}},
            {{"name", "/in,x"}, {"real", {5.0, 5.0, 5.0, 5.0}}}}}};
}

TEST(SimReply, ProbesMissingVectorsAndSteps) {
  std::vector<kcore::SimRunResult> one = {{std::nullopt, tran_reply()}};
  auto shaped = kcore::shape_sim_result(one, {"out", "nope"}, 200, false);
  ASSERT_TRUE(shaped) << shaped.error().message;
  const json& r = *shaped;
  EXPECT_EQ(r["plot"], "tran1");
  EXPECT_EQ(r["of"], 4);
  ASSERT_EQ(r["probes"].size(), 1u);
  EXPECT_EQ(r["probes"][0]["name"], "/out");
  EXPECT_EQ(r["probes"][0]["values"], json::parse("[0,1,null,3]"));
  EXPECT_EQ(r["probes"][0]["max"], 3.0);
  EXPECT_EQ(r["missing"], json::array({"nope"}));
  EXPECT_FALSE(r.contains("runs"));
  EXPECT_FALSE(r["signals"][0].contains("step"));
  EXPECT_FALSE(r.contains("totals"));

  // Without probes every vector but the sweep; a short vector keeps what it has.
  auto all = kcore::shape_sim_result(one, {}, 200, false);
  ASSERT_TRUE(all);
  ASSERT_EQ((*all)["probes"].size(), 3u);
  EXPECT_EQ((*all)["probes"][1]["values"].size(), 1u);

  auto none = kcore::shape_sim_result(one, {"nope"}, 200, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "no_such_probe");
  EXPECT_EQ(none.error().message, "none of the probes is a vector of this run (nope); it has: time, /out, v1#branch, /in,x");

  std::vector<kcore::SimRunResult> three;
  for (const char* label : {"R4 = 100", "R4 = 200", "R4 = 300"}) three.push_back({std::string(label), tran_reply()});
  auto stepped = kcore::shape_sim_result(three, {"out"}, 200, false);
  ASSERT_TRUE(stepped);
  EXPECT_EQ((*stepped)["runs"], 3);
  ASSERT_EQ((*stepped)["signals"].size(), 3u);
  EXPECT_EQ((*stepped)["signals"][2]["step"], "R4 = 300");
}

TEST(SimReply, AcAndNoise) {
  const json ac = {{"plot", "ac1"},
                   {"vectors",
                    {{{"name", "frequency"}, {"re", {1.0, 10.0}}, {"im", {0.0, 0.0}}},
                     {{"name", "out"}, {"re", {1.0, 0.0}}, {"im", {1.0, 0.0}}}}}};
  auto shaped = kcore::shape_sim_result({{std::nullopt, ac}}, {"out"}, 200, false);
  ASSERT_TRUE(shaped);
  const json& p = (*shaped)["probes"][0];
  EXPECT_TRUE(p["complex"].get<bool>());
  EXPECT_NEAR(p["db"][0].get<double>(), 3.0103, 1e-4);
  EXPECT_TRUE(p["db"][1].is_null());  // 0 + 0j is minus infinity
  EXPECT_EQ(p["phaseDeg"][0], 45.0);
  EXPECT_EQ((*shaped)["sweep"]["values"], json::array({1.0, 10.0}));

  const json noise = {{"plot", "noise1"},
                      {"vectors",
                       {{{"name", "frequency"}, {"real", {1.0, 10.0}}},
                        {{"name", "onoise_spectrum"}, {"real", {1e-8, 2e-8}}},
                        {{"name", "onoise_total"}, {"real", {3e-6}}}}}};
  auto totals = kcore::shape_sim_result({{std::nullopt, noise}}, {}, 200, true);
  ASSERT_TRUE(totals);
  EXPECT_EQ((*totals)["totals"], json::parse(R"({"onoise":3e-6,"inoise":null})"));
}

TEST(SimReply, CsvKeepsEveryEntryInItsRowAndQuotesFields) {
  auto shaped = kcore::shape_sim_result({{std::nullopt, tran_reply()}}, {"out", "in,x"}, 200, false);
  ASSERT_TRUE(shaped);
  EXPECT_EQ(kcore::sim_csv_text(*shaped),
            "time,/out,\"/in,x\"\n"
            "0,0,5\n"
            "0.001,1,5\n"
            "0.002,,5\n"
            "0.003,3,5\n");
  const json ac = {{"plot", "ac1"}, {"sweep", nullptr},
                   {"probes", {{{"name", "a\"b"}, {"complex", true}, {"db", {1.0, 2.0}}, {"phaseDeg", {-90.0}}}}}};
  EXPECT_EQ(kcore::sim_csv_text(ac), "index,\"a\"\"b dB\",\"a\"\"b deg\"\n0,1,-90\n1,2,\n");
  EXPECT_EQ(kcore::sim_csv_name("/p/amp.kicad_sch", {{"plot", "tran1"}}), "amp-tran1.csv");
  EXPECT_EQ(kcore::sim_csv_name("/p/amp.kicad_sch", {{"plot", "../x"}}), "amp-___x.csv");
  EXPECT_EQ(kcore::sim_csv_name("/p/amp.kicad_sch", json::object()), "amp-run.csv");
}

TEST(CodeModels, NamedByTheirModelType) {
  trelvo_test::TempDir run("zelk-sim-cm-");
  fs::create_directories(run.path / "include");
  trelvo_test::write_file(run.path / "include" / "counter.lib",
                          ".subckt cnt clk q\n"
                          "a0 [clk] q dff1\n"
                          "a1 clk q inv1\n"
                          ".model dff1 d_dff(clk_delay=1n)\n"
                          ".model inv1 d_inverter\n"
                          ".ends\n");
  EXPECT_EQ(kcore::code_model_kinds({"t", "XU1 clk q cnt", "a9 1 2 loose", ".end"}, run.path),
            (std::vector<std::string>{"loose", "d_dff", "d_inverter"}));
  trelvo_test::TempDir plain("zelk-sim-cm-plain-");
  EXPECT_TRUE(kcore::code_model_kinds({"t", "R1 1 0 1k", ".end"}, plain.path).empty());
}

}  // namespace
