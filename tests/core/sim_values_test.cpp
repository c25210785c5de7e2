// SPICE values, sweep points, circuit-text helpers, analysis cards, Monte
// Carlo draws and trace shaping: rows of facts with their exact texts.
#include <cmath>
#include <limits>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/sch_random.h"
#include "kicad-core/sim/analysis_cards.h"
#include "kicad-core/sim/circuit_text.h"
#include "kicad-core/sim/result_shaping.h"
#include "kicad-core/sim/spice_values.h"

namespace {

using nlohmann::json;

TEST(SpiceValues, TextsReadWithTheirScale) {
  struct Case {
    json value;
    std::optional<double> expected;
    const char* why;
  };
  const Case cases[] = {
      {"1k", 1e3, "kilo"},
      {"1K", 1e3, "scales ignore case"},
      {"1m", 1e-3, "m is milli"},
      {"1M", 1e-3, "M is milli too, as in SPICE"},
      {"1meg", 1e6, "meg before m"},
      {"1MEG", 1e6, "MEG in any case"},
      {"2megohm", 2e6, "letters after meg are a unit"},
      {"1mil", 25.4e-6, "mil is a thousandth of an inch, as ngspice reads it"},
      {"1a", 1e-18, "atto"},
      {"2.2e-6", 2.2e-6, "an exponent's e is part of the number"},
      {"1E3", 1e3, "upper-case exponent"},
      {"1e3k", 1e6, "exponent and scale"},
      {"10uF", 1e-5, "a unit after the scale"},
      {"4.7kohm", 4.7e3, "kilo-ohm"},
      {"  47n ", 4.7e-8, "surrounding blanks"},
      {"-2.5m", -2.5e-3, "a sign"},
      {".5p", 0.5e-12, "no digit before the point"},
      {"3t", 3e12, "tera"},
      {"7G", 7e9, "giga"},
      {"100f", 100e-15, "femto"},
      {12, 12.0, "a JSON number"},
      {1.5e-9, 1.5e-9, "a JSON fraction"},
      {"10V", std::nullopt, "V is no scale"},
      {"3x", std::nullopt, "x is no scale"},
      {"10 k", std::nullopt, "no inner space"},
      {"", std::nullopt, "empty text"},
      {"k", std::nullopt, "no number"},
      {"1e", std::nullopt, "an exponent without digits"},
      {true, std::nullopt, "a JSON true"},
      {json::array({1}), std::nullopt, "an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::optional<double> got = kcore::parse_spice_value(c.value);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.value.dump();
    if (got) {
      EXPECT_NEAR(*got, *c.expected, std::fabs(*c.expected) * 1e-15) << c.value.dump();
    }
  }
}

TEST(SpiceValues, FormattingKeepsFourDecimalsAndASuffix) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {4700, "4.7k"},        {0.000001, "1u"},     {2200000, "2.2meg"}, {-0.5, "-500m"},
      {0, "0"},              {-0.0, "0"},          {999.99996, "1000"}, {1e-16, "0.1f"},
      {1.5e12, "1.5T"},      {3.3e9, "3.3G"},      {12.5, "12.5"},      {4.7e-9, "4.7n"},
      {22e-12, "22p"},       {1.23456e3, "1.2346k"},
  };
  for (const Case& c : cases) EXPECT_EQ(kcore::format_spice_value(c.value), c.text) << c.value;
}

TEST(SpiceValues, NumberTextIsShortestAndNeverExponent) {
  EXPECT_EQ(kcore::spice_number_text(1e-5), "0.00001");
  EXPECT_EQ(kcore::spice_number_text(27), "27");
  EXPECT_EQ(kcore::spice_number_text(-40), "-40");
  EXPECT_EQ(kcore::spice_number_text(0.5), "0.5");
  EXPECT_EQ(kcore::spice_number_text(1e6), "1000000");
  EXPECT_EQ(kcore::spice_number_text(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(kcore::spice_number_text(-0.0), "0");
}

TEST(SpiceValues, DisplayRoundingKeepsFiveSignificantDigits) {
  struct Case {
    double value, expected;
  };
  const Case cases[] = {{123456.7, 123460},   {0.001234567, 0.0012346}, {1234.5678, 1234.6},
                        {1000, 1000},         {-1234.5678, -1234.6},    {0, 0},
                        {1e-20 * 1.234567, 1.2346e-20}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(kcore::round_for_display(c.value), c.expected) << c.value;
  EXPECT_TRUE(std::isnan(kcore::round_for_display(std::nan(""))));
  EXPECT_EQ(kcore::round_for_display(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
}

TEST(SpiceValues, SweepPointsAndTheirLimits) {
  using Points = std::vector<double>;
  struct Case {
    double start, stop, step;
    const char* scale;
    std::variant<Points, std::string> expected;
  };
  Points fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(i);
  const Case cases[] = {
      {0, 10, 1, "lin", Points{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {10, 0, -5, "lin", Points{10, 5, 0}},
      {0, 49, 1, "lin", fifty},
      {0, 50, 1, "lin", std::string("51 runs; at most 50")},
      {0, 100, 2, "lin", std::string("51 runs; at most 50")},
      {0, 10, -1, "lin", std::string("step must be non-zero and run from start toward stop")},
      {0, 10, 0, "lin", std::string("step must be non-zero and run from start toward stop")},
      {10, 1000, 2, "dec", Points{10, 31.622776601683793, 100, 316.22776601683796, 1000}},
      {1, 8, 1, "oct", Points{1, 2, 4, 8}},
      {1, 1e7, 8, "dec", std::string("57 runs; at most 50")},
      {0, 8, 1, "oct", std::string("oct needs 0 < start <= stop and step >= 1 point per octave")},
      {10, 1, 1, "dec", std::string("dec needs 0 < start <= stop and step >= 1 point per decade")},
      {1, 10, 0.5, "dec", std::string("dec needs 0 < start <= stop and step >= 1 point per decade")},
      {1, 2, 1, "log", std::string("scale is lin, dec or oct, not log")},
      {1, 2, 1, "LIN", std::string("scale is lin, dec or oct, not LIN")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scale) + " " + std::to_string(c.start) + ".." + std::to_string(c.stop));
    const auto got = kcore::sweep_points(c.start, c.stop, c.step, c.scale);
    if (const std::string* message = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), *message);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Points>(got)) << std::get<std::string>(got);
    const Points& want = std::get<Points>(c.expected);
    const Points& have = std::get<Points>(got);
    ASSERT_EQ(have.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(have[i], want[i], std::fabs(want[i]) * 1e-12);
  }
}

TEST(SpiceValues, FiftyDecadePointsAreTheLimitExactly) {
  // 49 steps of one point per decade: the 50th point is the last allowed.
  const auto ok = kcore::sweep_points(1, 1e49, 1, "dec");
  ASSERT_TRUE(std::holds_alternative<std::vector<double>>(ok));
  EXPECT_EQ(std::get<std::vector<double>>(ok).size(), 50u);
  const auto over = kcore::sweep_points(1, 1e50, 1, "dec");
  ASSERT_TRUE(std::holds_alternative<std::string>(over));
  EXPECT_EQ(std::get<std::string>(over), "51 runs; at most 50");
}

TEST(SpiceText, LineClassifiers) {
  EXPECT_TRUE(kcore::is_analysis_command("   .AC dec 10 1 1k"));
  EXPECT_TRUE(kcore::is_analysis_command(".op"));
  EXPECT_TRUE(kcore::is_analysis_command(".sens v(out)"));
  EXPECT_FALSE(kcore::is_analysis_command(".transient 1u"));
  EXPECT_FALSE(kcore::is_analysis_command(".options reltol=1e-4"));
  EXPECT_FALSE(kcore::is_analysis_command("* .tran 1u 1m"));

  const std::string text = "title\n.model D1N4148 D(Is=1n)\n  R1 a b 1k\n.MODEL q2 npn\n+ bf=100\n";
  EXPECT_EQ(kcore::spice_model_names(text), (std::vector<std::string>{"D1N4148", "q2"}));
  EXPECT_EQ(kcore::first_spice_element(".title x\n* c\n  r1 a b 1k\n"), std::optional<std::string>("R1"));
  EXPECT_EQ(kcore::first_spice_element(".title x\n* only comments\n"), std::nullopt);

  const std::vector<std::string> lines = {".title t", ".include \"a.lib\"", ".TEMP 50", " .tran 1u 1m ",
                                          ".LIB x.lib tt", ".end", ".ends", "R1 a b 1"};
  std::vector<std::string> got;
  std::size_t pos = 0;
  while (auto l = kcore::next_non_temp_line(lines, pos)) got.push_back(*l);
  EXPECT_EQ(got.size(), lines.size() - 1);
  got.clear();
  pos = 0;
  while (auto l = kcore::next_include_line(lines, pos)) got.push_back(*l);
  EXPECT_EQ(got, (std::vector<std::string>{".include \"a.lib\"", ".LIB x.lib tt"}));
  got.clear();
  pos = 0;
  while (auto l = kcore::next_analysis_line(lines, pos)) got.push_back(*l);
  EXPECT_EQ(got, (std::vector<std::string>{".tran 1u 1m"}));
  got.clear();
  pos = 0;
  while (auto l = kcore::next_dot_command_line(lines, pos)) got.push_back(*l);
  EXPECT_EQ(got, (std::vector<std::string>{".TEMP 50", ".LIB x.lib tt", ".ends"}));
}

TEST(SpiceText, MarkerLinesAreStrippedAndNamed) {
  const kcore::StrippedMarkers a = kcore::strip_marker_lines("R1 __x\nC1 1 0 1u");
  EXPECT_EQ(a.text, "C1 1 0 1u\n");
  EXPECT_EQ(a.names, (std::vector<std::string>{"R1"}));
  const kcore::StrippedMarkers b = kcore::strip_marker_lines("R1 __x y\n* J1 __J1\n.x __y\r\nJ2 __J2\n");
  EXPECT_EQ(b.text, "R1 __x y\n* J1 __J1\n.x __y\n\n");
  EXPECT_EQ(b.names, (std::vector<std::string>{"J2"}));
}

TEST(SpiceText, ElementWordsWalkOnlyElementLines) {
  kcore::ElementWordWalk walk = kcore::element_word_walk(".title t\nR1 /out 0 1k\n* c\n+ cont\nC1 a\t b 1u\n");
  std::vector<std::string> words;
  while (auto w = kcore::next_element_line_word(walk)) words.push_back(*w);
  EXPECT_EQ(words, (std::vector<std::string>{"R1", "/out", "0", "1k", "C1", "a", "b", "1u"}));
}

TEST(SpiceText, ProbesBecomeVectorNames) {
  EXPECT_EQ(kcore::spice_vector_name("V(OUT)"), "out");
  EXPECT_EQ(kcore::spice_vector_name(" I(Vin) "), "vin#branch");
  EXPECT_EQ(kcore::spice_vector_name("Out"), "out");
  EXPECT_EQ(kcore::spice_vector_name("v(out"), "v(out");
  const json probes = json::array({"V(/OUT)", {{"net", " In "}}, {{"current", "V1"}}, 7, {{"other", 1}}, "x"});
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (auto n = kcore::next_probe_vector_name(probes, pos)) names.push_back(*n);
  EXPECT_EQ(names, (std::vector<std::string>{"/out", "in", "v1#branch", "x"}));
}

TEST(SpiceText, SimulationCandidatesSkipPowerSymbolsAndExcludedParts) {
  std::vector<kcore::NetlistComponent> parts(4);
  parts[0].ref = "R1";
  parts[1].ref = "#PWR01";
  parts[2].ref = "J1";
  parts[2].properties = {{"exclude_from_sim", ""}};
  parts[3].ref = "C1";
  parts[3].properties = {{"Sim.Device", "C"}};
  std::vector<std::string> refs;
  std::size_t pos = 0;
  while (auto r = kcore::next_sim_candidate_reference(parts, pos)) refs.push_back(*r);
  EXPECT_EQ(refs, (std::vector<std::string>{"R1", "C1"}));
}

TEST(SpiceText, ToleranceDrawsFollowTheSeed) {
  const std::vector<kcore::ToleranceCandidate> candidates = {
      {"R1", "resistor", 1000}, {"C1", "capacitor", 1e-6}, {"L1", "inductor", 1e-3}, {"V1", "dcSource", 5}};
  const json tolerances = {{"resistor", 5}, {"capacitor", 0}, {"dcSource", 10}};
  for (const bool gaussian : {false, true}) {
    SCOPED_TRACE(gaussian ? "gaussian" : "uniform");
    std::uint64_t state = 42, mirror = 42;
    std::vector<std::pair<std::string, double>> drawn;
    std::size_t pos = 0;
    while (auto d = kcore::sample_tolerance_value(candidates, pos, tolerances, gaussian, state)) drawn.push_back(*d);
    // The capacitor's zero and the inductor's missing tolerance draw nothing.
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0].first, "R1");
    EXPECT_EQ(drawn[1].first, "V1");
    // The same seed gives the same values: one uniform number per uniform
    // draw, two per Gaussian one.
    for (const auto& [name, value] : drawn) {
      const double nominal = name == "R1" ? 1000 : 5;
      const double t = name == "R1" ? 0.05 : 0.10;
      const double u1 = kcore::splitmix64_unit(mirror);
      double d = t * (2 * u1 - 1);
      if (gaussian) {
        const double u2 = kcore::splitmix64_unit(mirror);
        d = std::clamp(std::sqrt(-2 * std::log(std::max(u1, 1e-12))) * std::cos(2 * M_PI * u2) * t / 3, -t, t);
      }
      EXPECT_DOUBLE_EQ(value, nominal * (1 + d)) << name;
      EXPECT_LE(std::fabs(value / nominal - 1), t + 1e-12) << name;
    }
    EXPECT_EQ(state, mirror);
  }
}

TEST(AnalysisCards, ObjectsAndTextsBecomeCards) {
  const std::string circuit = ".title t\nV1 /in 0 AC 1\nR1 /in /OUT 1k\nC1 /OUT 0 1u\n";
  struct Case {
    json analysis;
    const char* card;
  };
  const Case cases[] = {
      {{{"type", "tran"}, {"step", 1e-5}, {"stop", 0.005}}, ".tran 0.00001 0.005"},
      {{{"type", "tran"}, {"step", 1e-5}, {"stop", 0.005}, {"start", 0.001}}, ".tran 0.00001 0.005 0.001"},
      {{{"type", "ac"}, {"points", 20}, {"start", 10}, {"stop", 1000000}}, ".ac dec 20 10 1000000"},
      {{{"type", "ac"}, {"sweep", "oct"}, {"points", 20.7}, {"start", 10}, {"stop", 1e3}}, ".ac oct 20 10 1000"},
      {{{"type", "ac"}, {"points", 100001}, {"start", 1}, {"stop", 1e6}}, ".ac dec 100001 1 1000000"},
      {{{"type", "ac"}, {"points", -3}, {"start", 1}, {"stop", 2}}, ".ac dec 0 1 2"},
      {{{"type", "dc"}, {"source", "V1"}, {"start", 0}, {"stop", 5}, {"step", 0.1}}, ".dc V1 0 5 0.1"},
      {{{"type", "op"}}, ".op"},
      {{{"type", "raw"}, {"text", "  .sens v(out) "}}, ".sens v(out)"},
      {" .op ", ".op"},
      {{{"type", "noise"}, {"output", "out"}, {"source", "V1"}, {"start", 1}, {"stop", 1000}},
       ".noise v(/OUT) V1 dec 10 1 1000"},
      {{{"type", "noise"}, {"output", "/out"}, {"reference", "0"}, {"source", "V1"}, {"start", 1}, {"stop", 1000}},
       ".noise v(/OUT) V1 dec 10 1 1000"},
      {{{"type", "noise"}, {"output", "out"}, {"reference", "in"}, {"source", "V1"}, {"sweep", "lin"},
        {"points", 5}, {"start", 1}, {"stop", 1000}},
       ".noise v(/OUT,/in) V1 lin 5 1 1000"},
  };
  for (const Case& c : cases) {
    const auto cards = kcore::analysis_cards(c.analysis, circuit);
    ASSERT_TRUE(cards) << c.analysis.dump() << ": " << cards.error().message;
    EXPECT_EQ(*cards, (std::vector<std::string>{c.card})) << c.analysis.dump();
  }
}

TEST(AnalysisCards, RefusalsNameWhatIsMissing) {
  struct Case {
    json analysis;
    const char* message;
  };
  const Case cases[] = {
      {{{"type", "ac"}, {"sweep", "DEC"}, {"points", 20}, {"start", 10}, {"stop", 1e6}}, "an ac sweep is dec, oct or lin"},
      {{{"type", "dc"}, {"source", "V1"}, {"start", "0"}, {"stop", 5}, {"step", 1}}, "analysis dc needs start"},
      {{{"type", "dc"}, {"start", 0}}, "a dc analysis names its source"},
      {{{"type", "tran"}}, "analysis tran needs step"},
      {{{"type", "tran"}, {"step", 1}}, "analysis tran needs stop"},
      {{{"step", 1}}, "analysis type \"\" is not op, dc, ac, tran, noise or raw"},
      {{{"type", "pz"}}, "analysis type \"pz\" is not op, dc, ac, tran, noise or raw"},
      {{{"type", "raw"}}, "a raw analysis carries its SPICE text in text"},
      {{{"type", "noise"}, {"sweep", "log"}}, "a noise sweep is dec, oct or lin"},
      {{{"type", "noise"}, {"source", "V1"}}, "a noise analysis names its output net"},
      {{{"type", "noise"}, {"output", "out"}}, "a noise analysis names its input source"},
      {{{"type", "noise"}, {"output", "out"}, {"source", "V1"}, {"start", 1}}, "analysis noise needs stop"},
      // A card is one line: text that would start lines of its own is refused.
      {{{"type", "raw"}, {"text", ".tran 1u 1m\n.control\nshell touch x\n.endc"}},
       "an analysis card is one line: \".tran 1u 1m\\n.control\\nshell touch x\\n.endc\" holds a line break or a "
       "NUL character"},
      {".op\r\n.control", "an analysis card is one line: \".op\\r\\n.control\" holds a line break or a NUL character"},
      {{{"type", "dc"}, {"source", "V1\n.control"}, {"start", 0}, {"stop", 1}, {"step", 1}},
       "an analysis card is one line: \".dc V1\\n.control 0 1 1\" holds a line break or a NUL character"},
      {std::string(".op\0x", 5), "an analysis card is one line: \".op\\u0000x\" holds a line break or a NUL character"},
  };
  for (const Case& c : cases) {
    const auto cards = kcore::analysis_cards(json::array({{{"type", "op"}}, c.analysis}), "");
    ASSERT_FALSE(cards) << c.analysis.dump();
    EXPECT_EQ(cards.error().code, "bad_args");
    EXPECT_EQ(cards.error().message, c.message);
  }
}

TEST(TraceShaping, PhaseUnwrapsTheShortWayRound) {
  EXPECT_EQ(kcore::unwrap_phase_degrees({170, -175, -160}), (std::vector<double>{170, 185, 200}));
  EXPECT_EQ(kcore::unwrap_phase_degrees({-170, 175, 160}), (std::vector<double>{-170, -185, -200}));
  EXPECT_EQ(kcore::unwrap_phase_degrees({0, -90, -179, 179, 90}), (std::vector<double>{0, -90, -179, -181, -270}));
  EXPECT_EQ(kcore::unwrap_phase_degrees({}), std::vector<double>{});
}

TEST(TraceShaping, DecimationKeepsEndsAndExtremes) {
  std::vector<double> ramp(100);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::sin(static_cast<double>(i) * 0.3);
  const auto all = kcore::decimate_indices(ramp, 100);
  EXPECT_EQ(all.size(), 100u);

  std::vector<double> spike(100, 0.0);
  spike[37] = 5;
  spike[62] = -5;
  EXPECT_EQ(kcore::decimate_indices(spike, 4), (std::vector<std::size_t>{0, 37, 62, 99}));
  // Budgets under 4 still make one bucket.
  EXPECT_EQ(kcore::decimate_indices(spike, 0), (std::vector<std::size_t>{0, 37, 62, 99}));
  EXPECT_EQ(kcore::decimate_indices({1.0, 2.0}, 0), (std::vector<std::size_t>{0, 1}));

  // A long transient thins to its budget with the first and last sample.
  std::vector<double> big(100001);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::sin(static_cast<double>(i) * 1e-3);
  const auto kept = kcore::decimate_indices(big, 200);
  EXPECT_LE(kept.size(), 200u);
  EXPECT_GE(kept.size(), 190u);
  EXPECT_EQ(kept.front(), 0u);
  EXPECT_EQ(kept.back(), 100000u);
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_EQ(std::adjacent_find(kept.begin(), kept.end()), kept.end());

  // NaN never wins: the bucket's finite extremes are kept.
  std::vector<double> gaps = {0, std::nan(""), 3, std::nan(""), -3, 0, 0, 0, 0, 0};
  EXPECT_EQ(kcore::decimate_indices(gaps, 4), (std::vector<std::size_t>{0, 2, 4, 9}));
}

json real_vector(const std::string& name, const std::vector<double>& v) {
  json samples = json::array();
  for (double x : v) samples.push_back(std::isfinite(x) ? json(x) : json(nullptr));
  return {{"name", name}, {"type", 3}, {"real", samples}};
}

TEST(TraceShaping, TransientTracesCarryUnitsAndSkipTheSweep) {
  const json result = {{"plot", "tran1"},
                       {"vectors", json::array({real_vector("time", {0, 1e-3, 2e-3}),
                                                real_vector("/out", {0, 1.234567, 2}),
                                                real_vector("v1#branch", {0, -1e-3, -2e-3}),
                                                real_vector("short", {1, 2})})}};
  const kcore::ShapedTraces shaped = kcore::shape_traces(result, {}, 200);
  ASSERT_EQ(shaped.traces.size(), 3u);
  EXPECT_EQ(kcore::trace_json(shaped.traces[0]),
            json({{"signal", "V(out)"}, {"x", {0, 0.001, 0.002}}, {"y", {0, 1.2346, 2}}, {"xUnit", "s"}, {"yUnit", "V"}}));
  EXPECT_EQ(shaped.traces[1].signal, "I(v1)");
  EXPECT_EQ(shaped.traces[1].y_unit, "A");
  // A vector shorter than the sweep gets sample indices, not rounded.
  EXPECT_EQ(shaped.traces[2].x, (std::vector<double>{0, 1}));
  EXPECT_TRUE(shaped.missing.empty());
}

TEST(TraceShaping, ProbesMatchWithOrWithoutTheLeadingSlash) {
  const json result = {{"vectors", json::array({real_vector("time", {0, 1}), real_vector("/out", {1, 2}),
                                                real_vector("in", {3, 4})})}};
  const kcore::ShapedTraces shaped = kcore::shape_traces(result, {"out", "/in", "out", "nowhere"}, 10);
  ASSERT_EQ(shaped.traces.size(), 3u);
  EXPECT_EQ(shaped.traces[0].signal, "V(out)");
  EXPECT_EQ(shaped.traces[1].signal, "V(in)");
  EXPECT_EQ(shaped.traces[2].signal, "V(out)");
  EXPECT_EQ(shaped.missing, (std::vector<std::string>{"nowhere"}));
}

TEST(TraceShaping, AcVectorsAreDecibelsAndUnwrappedPhase) {
  // A unit-magnitude signal whose phase passes 180 degrees: 170, -175, -160.
  json re = json::array(), im = json::array(), fre = json::array(), fim = json::array();
  for (double deg : {170.0, -175.0, -160.0}) {
    re.push_back(std::cos(deg / 57.29577951308232));
    im.push_back(std::sin(deg / 57.29577951308232));
  }
  for (double f : {10.0, 100.0, 1000.0}) {
    fre.push_back(f);
    fim.push_back(0.0);
  }
  const json result = {{"vectors", json::array({{{"name", "frequency"}, {"re", fre}, {"im", fim}},
                                                {{"name", "out"}, {"re", re}, {"im", im}}})}};
  const kcore::ShapedTraces shaped = kcore::shape_traces(result, {}, 200);
  ASSERT_EQ(shaped.traces.size(), 1u);
  const kcore::Trace& t = shaped.traces[0];
  EXPECT_EQ(t.y_unit, "dB");
  EXPECT_EQ(t.x_unit, "Hz");
  EXPECT_EQ(t.x, (std::vector<double>{10, 100, 1000}));
  ASSERT_TRUE(t.phase);
  EXPECT_EQ(*t.phase, (std::vector<double>{170, 185, 200}));
  for (double db : t.y) EXPECT_NEAR(db, 0, 1e-9);
}

TEST(TraceShaping, NoiseTotalsStayOutAndSpectraGetTheirUnit) {
  json vectors = json::array({real_vector("frequency", {1, 10}), real_vector("onoise_spectrum", {1e-9, 2e-9}),
                              real_vector("onoise_total", {3e-6}), real_vector("inoise_total", {4e-6})});
  for (int i = 0; i < 30; ++i) vectors.push_back(real_vector("n" + std::to_string(i), {0, 1}));
  const kcore::ShapedTraces shaped = kcore::shape_traces({{"vectors", vectors}}, {}, 50);
  ASSERT_EQ(shaped.traces.size(), kcore::kDefaultTraceCount);
  EXPECT_EQ(shaped.traces[0].signal, "onoise");
  EXPECT_EQ(shaped.traces[0].y_unit, "V/rtHz");
  EXPECT_EQ(shaped.traces.back().signal, "V(n22)");
  const kcore::ShapedTraces asked = kcore::shape_traces({{"vectors", vectors}}, {"onoise_total"}, 50);
  EXPECT_TRUE(asked.traces.empty());
  EXPECT_EQ(asked.missing, (std::vector<std::string>{"onoise_total"}));
  EXPECT_EQ(kcore::find_vector_real({{"vectors", vectors}}, "ONOISE_TOTAL"), std::vector<double>{3e-6});
}

TEST(TraceShaping, NonFiniteSamplesKeepTheirPlace) {
  const json result = {{"vectors", json::array({real_vector("time", {0, 1, 2}),
                                                real_vector("x", {1, std::nan(""), 3})})}};
  const kcore::ShapedTraces shaped = kcore::shape_traces(result, {}, 10);
  ASSERT_EQ(shaped.traces.size(), 1u);
  EXPECT_EQ(shaped.traces[0].x, (std::vector<double>{0, 1, 2}));
  ASSERT_EQ(shaped.traces[0].y.size(), 3u);
  EXPECT_TRUE(std::isnan(shaped.traces[0].y[1]));
  EXPECT_EQ(kcore::trace_json(shaped.traces[0])["y"].dump(), "[1.0,null,3.0]");
}

TEST(TraceShaping, SmallLookups) {
  EXPECT_EQ(kcore::vector_display_name("onoise_spectrum"), "onoise");
  EXPECT_EQ(kcore::vector_display_name("vin#branch"), "I(vin)");
  EXPECT_EQ(kcore::vector_display_name("//out"), "V(out)");
  EXPECT_TRUE(kcore::is_sweep_vector("v-sweep"));
  EXPECT_FALSE(kcore::is_sweep_vector("out"));
  const json vectors = json::array({{{"name", "TIME"}, {"real", {1, 2, 3}}}, {{"name", "B"}, {"re", {1}}}, {{"x", 1}}});
  EXPECT_EQ(kcore::vector_names(vectors, 2), (std::vector<std::string>{"time", "b"}));
  EXPECT_EQ(kcore::vector_sample_count(vectors[0]), 3u);
  EXPECT_EQ(kcore::vector_sample_count(vectors[1]), 1u);
  EXPECT_EQ(kcore::vector_sample_count(vectors[2]), 0u);
  EXPECT_EQ(kcore::json_name_field(vectors[2]), "");
  EXPECT_EQ(kcore::pick_rounded({1.234567, 2, 3}, {0, 2}), (std::vector<double>{1.2346, 3}));
}

}  // namespace
