// Reading Specctra session files: hand-made sessions for each rule of the
// reader and its refusals, and a session KiCad 9 itself imports, whose
// copper must land where KiCad lands it.
#include "kicad-core/routing/session_reader.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/routing/dsn_text.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string session_with(const std::string& routes_inside) {
  return "(session s.ses (base_design s.dsn)\n  (routes\n" + routes_inside + "\n  )\n)\n";
}

}  // namespace

TEST(SessionReader, HandMadeSessionsReadAsTheRulesSay) {
  struct Case {
    const char* why;
    std::string text;
    // The first wire as "layer width net (x,y)..." in whole nanometres,
    // then the vias as "padstack net x y size drill" in mm.
    std::string wire;
    std::string vias;
  };
  const auto one = [](const std::string& res, const std::string& body) {
    return session_with(res + "\n    (network_out\n" + body + "\n    )");
  };
  const Case cases[] = {
      {"um 10 reads tenths of a micrometre, y flipped, repeated points dropped",
       one("(resolution um 10)", "(net GND (wire (path F.Cu 2500 0 0 0 0 100 100)))"),
       "F.Cu 0.25 GND (0,0)(10000,-10000)", ""},
      {"mil 1", one("(resolution mil 1)", "(net A (wire (path B.Cu 10 100 0 0 0)))"), "B.Cu 0.254 A (2540000,0)(0,0)", ""},
      {"inch 1000", one("(resolution inch 1000)", "(net A (wire (path F.Cu 1 1 0 0 0)))"),
       "F.Cu 0.0254 A (25400,0)(0,0)", ""},
      {"mm without a value counts 1", one("(resolution mm)", "(net A (wire (path F.Cu 1 1 2 3 4)))"),
       "F.Cu 1 A (1000000,-2000000)(3000000,-4000000)", ""},
      {"no resolution anywhere: tenths of a micrometre",
       session_with("(network_out (net A (wire (path F.Cu 10 1000 0 0 0))))"), "F.Cu 0.001 A (100000,0)(0,0)", ""},
      {"a resolution at the top level still counts",
       "(session s (resolution mm 1) (routes (network_out (net A (wire (path F.Cu 1 1 0 0 0))))))",
       "F.Cu 1 A (1000000,0)(0,0)", ""},
      {"string_quote changed: 'a b' is one atom",
       "(session s (parser (string_quote ')) (routes (resolution um 1) (network_out (net 'a b' (wire (path 'In 1' 1000 0 0 1000 0))))))",
       "In 1 1 a b (0,0)(1000000,0)", ""},
      {"nested wires and a wire's own net win over the enclosing net",
       one("(resolution um 1)", "(net VCC (wire (path F.Cu 1000 0 0 1000 0) (net GND) (wire (path B.Cu 1000 0 0 0 1000))))"),
       "F.Cu 1 GND (0,0)(1000000,0)", ""},
      {"a via with a quoted padstack name gives its size and drill",
       one("(resolution um 10)", "(net \"N (1)\" (via \"Via[0-1]_600:300_um\" 10000 -20000))"), "",
       "Via[0-1]_600:300_um N (1) 1 2 0.6 0.3"},
      {"a library circle gives the size, the name the drill",
       one("(resolution um 10) (library_out (padstack \"Via[0-1]_600:300_um\" (shape (circle F.Cu 8000 0 0))))",
           "(net A (via \"Via[0-1]_600:300_um\" 0 0))"),
       "", "Via[0-1]_600:300_um A 0 0 0.8 0.3"},
      {"a via of another name has no size unless the library gives it",
       one("(resolution um 10)", "(net A (via via_std 0 0))"), "", "via_std A 0 0 - -"},
      {"a path with one point, and one whose width is no number, are skipped",
       one("(resolution um 1)", "(net A (wire (path F.Cu 1 5 5)) (wire (path F.Cu w 0 0 1 1)))"), "", ""},
      // KiCad could not hold these: a wire or via reaching past the board
      // range is skipped, and a padstack's size past it is left out.
      {"a path point, a width or a via past the board range is skipped",
       one("(resolution mm 1)",
           "(net A (wire (path F.Cu 1 0 0 1e300 0)) (wire (path F.Cu 1 0 0 0 2001)) (wire (path F.Cu 1e6 0 0 1 1)) "
           "(via v 1e300 0) (via v 0 -2000.5))"),
       "", ""},
      {"a padstack name's size past the board range gives no size",
       one("(resolution um 10)", "(net A (via \"Via[0-1]_9000000000:300_um\" 0 0))"), "",
       "Via[0-1]_9000000000:300_um A 0 0 - -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = kcore::read_session(c.text);
    ASSERT_TRUE(got) << got.error().message;
    std::string wire;
    if (!got->wires.empty()) {
      const kcore::SessionWire& w = got->wires.front();
      std::ostringstream line;
      line << w.layer << " " << w.width << " " << w.net << " ";
      // Points in whole nanometres, KiCad's frame.
      for (const kcore::geo::Pt& p : w.points) line << "(" << std::llround(p.x * 1e6) << "," << std::llround(p.y * 1e6) << ")";
      wire = line.str();
    }
    EXPECT_EQ(wire, c.wire);
    std::string vias;
    for (const kcore::SessionVia& v : got->vias) {
      std::ostringstream line;
      line << v.padstack << " " << v.net << " " << v.x << " " << v.y << " ";
      if (v.size) line << *v.size; else line << "-";
      line << " ";
      if (v.drill) line << *v.drill; else line << "-";
      vias += line.str();
    }
    EXPECT_EQ(vias, c.vias);
  }
}

TEST(SessionReader, BrokenOrHostileSessionsAreRefusedWithTheirReason) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"(session s (routes (network_out)", "unbalanced '('"},
      {"(session s (routes (network_out))))", "unbalanced ')'"},
      {"(session s (routes (network_out (net \"GND))))", "unterminated quoted string"},
      {"  \n\t ", "empty session"},
      // Every open list costs the reader memory: a run of '(' stops at the
      // depth the trees read, not when the machine runs out.
      {std::string(10'000'000, '('), "nesting too deep"},
      {"(session s " + std::string(400, '(') + std::string(400, ')') + ")", "session has no (routes) section"},
      {"(pcb x)", "not a Specctra session file (top-level tag Some(\"pcb\"))"},
      {"(session s (routes (network_out))) (pcb x)", "not a Specctra session file (top-level tag None)"},
      {"(session s)", "session has no (routes) section"},
      {"(session s (routes (resolution um 10)))", "session has no (network_out) section"},
      {"(session s (routes (resolution UM 10) (network_out)))", "unknown session unit UM"},
      // Zero or negative resolutions would give infinite or mirrored copper.
      {"(session s (routes (resolution um 0) (network_out)))", "session resolution 0 is not a positive number"},
      {"(session s (routes (resolution um -10) (network_out)))", "session resolution -10 is not a positive number"},
      {"(session s (routes (resolution um nan) (network_out)))", "session resolution nan is not a positive number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = kcore::read_session(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "ses_unreadable");
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(SessionReader, NamesOurDesignFilesQuoteComeBackUnchanged) {
  // What the design writer quotes, the strict reader gives back as written;
  // a double quote inside a name is the one character that cannot pass
  // through a Specctra name, and comes back as a single quote.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"GND", "GND"},           {"Net-(R1-Pad2)", "Net-(R1-Pad2)"}, {"a b  c", "a b  c"},
      {"/bus(3) x", "/bus(3) x"}, {"", ""},                           {"say \"hi\"", "say 'hi'"},
  };
  for (const auto& [name, back] : names) {
    SCOPED_TRACE(name);
    auto got = kcore::read_session("(session s (parser (string_quote \")) (routes (resolution um 1) (network_out (net " +
                                   kcore::dsn_quote(name) + " (wire (path F.Cu 1 0 0 1 1))))))");
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->wires.size(), 1u);
    EXPECT_EQ(got->wires[0].net, back);
  }
}

TEST(SessionAgainstPcbnew, KicadLandsTheSameSegmentsAndViasFromARoutedDemo) {
  const fs::path board = trelvo_test::kDemos9 / "sonde xilinx/sonde xilinx.kicad_pcb";
  ASSERT_TRUE(fs::exists(board)) << "KiCad 9's demos are missing: scripts/install-deps.sh installs kicad-demos";
  trelvo_test::TempDir tmp("zelk-ses-");
  const trelvo_test::ArgvResult run = trelvo_test::run_pcbnew_script(
      trelvo_test::KicadPeer::Kicad9, trelvo_test::source_dir() / "tests/support/session_pcbnew.py",
      {tmp.path.string(), board.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
  const json kicad = json::parse(run.out);
  std::ifstream in(kicad["session"].get<std::string>(), std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto got = kcore::read_session(text);
  ASSERT_TRUE(got) << got.error().message;

  using Seg = std::tuple<std::string, long long, long long, long long, long long, long long>;
  const auto nm = [](double mm) { return std::llround(mm * 1e6); };
  // A segment either way round is the same copper.
  const auto seg = [](std::string layer, long long w, long long x1, long long y1, long long x2, long long y2) {
    if (std::tie(x2, y2) < std::tie(x1, y1)) std::swap(x1, x2), std::swap(y1, y2);
    return Seg{layer, w, x1, y1, x2, y2};
  };
  std::vector<Seg> ours, theirs;
  for (const kcore::SessionWire& w : got->wires)
    for (std::size_t i = 0; i + 1 < w.points.size(); ++i)
      ours.push_back(seg(kicad["layers"].at(w.layer).get<std::string>(), nm(w.width), nm(w.points[i].x),
                         nm(w.points[i].y), nm(w.points[i + 1].x), nm(w.points[i + 1].y)));
  for (const json& s : kicad["segments"])
    theirs.push_back(seg(s[0].get<std::string>(), s[1].get<long long>(), s[2].get<long long>(), s[3].get<long long>(),
                         s[4].get<long long>(), s[5].get<long long>()));
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  ASSERT_GT(theirs.size(), 100u);
  // Equal to the nanometre: within 1 nm.
  EXPECT_EQ(ours, theirs);

  using Via = std::tuple<long long, long long, long long, long long>;
  std::vector<Via> our_vias, their_vias;
  for (const kcore::SessionVia& v : got->vias)
    our_vias.push_back({nm(v.x), nm(v.y), nm(v.size.value_or(0)), nm(v.drill.value_or(0))});
  for (const json& v : kicad["vias"])
    their_vias.push_back({v[0].get<long long>(), v[1].get<long long>(), v[2].get<long long>(), v[3].get<long long>()});
  std::sort(our_vias.begin(), our_vias.end());
  std::sort(their_vias.begin(), their_vias.end());
  ASSERT_FALSE(their_vias.empty());
  EXPECT_EQ(our_vias, their_vias);
}
