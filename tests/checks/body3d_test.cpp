#include "zelk-eda-checks/writers/body3d.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sstream>

#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"

namespace {

using nlohmann::json;
using edachecks::engine::run;
namespace fs = std::filesystem;

json body(const json& args) { return run("generate_body", {{"args", args}}); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(StepBody, DefaultChipIsTheWorkedExample) {
  const json r = body({{"family", "chip"}});
  ASSERT_EQ(r["success"], true) << r.dump();
  const std::string text = r["text"];
  const auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], "ISO-10303-21;");
  EXPECT_EQ(lines[2], "FILE_DESCRIPTION(('kicad-trelvo generate_body'),'2;1');");
  EXPECT_EQ(lines[3], "FILE_NAME('chip.step','2026-01-01T00:00:00',(''),(''),'kicad-trelvo','kicad-trelvo','');");
  EXPECT_EQ(lines[7], "#1=APPLICATION_CONTEXT('core data for automotive mechanical design processes');");
  std::size_t entities = 0;
  for (const std::string& l : lines)
    if (l.starts_with("#")) {
      ++entities;
      EXPECT_TRUE(l.starts_with("#" + std::to_string(entities) + "=")) << l;
    }
  EXPECT_EQ(entities, 495u);
  auto line = [&](int n) { return lines[6 + n]; };
  EXPECT_EQ(line(40), "#40=CARTESIAN_POINT('',(-0.500000,0.400000,0.000000));");
  EXPECT_EQ(line(49), "#49=DIRECTION('',(1.000000,0.000000,0.000000));");
  EXPECT_EQ(line(52), "#52=EDGE_CURVE('',#41,#43,#51,.T.);");
  EXPECT_EQ(line(70), "#70=EDGE_CURVE('',#41,#47,#69,.T.);");
  EXPECT_EQ(line(71), "#71=ORIENTED_EDGE('',*,*,#70,.F.);");
  EXPECT_EQ(line(72), "#72=EDGE_LOOP('',(#53,#59,#65,#71));");
  EXPECT_EQ(line(75), "#75=DIRECTION('',(0.000000,0.000000,-1.000000));");
  EXPECT_EQ(line(79), "#79=ADVANCED_FACE('',(#73),#78,.T.);");
  EXPECT_EQ(line(493), "#493=ADVANCED_BREP_SHAPE_REPRESENTATION('chip',(#18,#189,#340,#491),#14);");
  EXPECT_EQ(line(494), "#494=SHAPE_DEFINITION_REPRESENTATION(#8,#493);");
  EXPECT_EQ(line(495), "#495=MECHANICAL_DESIGN_GEOMETRIC_PRESENTATION_REPRESENTATION('',(#190,#341,#492),#14);");
  EXPECT_TRUE(text.ends_with("#495=MECHANICAL_DESIGN_GEOMETRIC_PRESENTATION_REPRESENTATION('',(#190,#341,#492),#14);\nENDSEC;\nEND-ISO-10303-21;\n"));
  EXPECT_EQ(r["bboxMm"], (json{{"x", 1.6}, {"y", 0.8}, {"z", 0.45}}));
  // Per box: 8 vertices and 12 edges, each edge used by two faces in opposite
  // senses; touching solids share nothing.
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("=VERTEX_POINT("), 24u);
  EXPECT_EQ(count("=EDGE_CURVE("), 36u);
  EXPECT_EQ(count(",.T.);\n") - count("=EDGE_CURVE(") - count("=FACE_OUTER_BOUND(") - count("=ADVANCED_FACE("), 36u);
  EXPECT_EQ(count("=ORIENTED_EDGE("), 72u);
  EXPECT_EQ(count("STYLED_ITEM('color',(#25)"), 1u);
  EXPECT_EQ(count("STYLED_ITEM('color',(#32)"), 2u);
  EXPECT_EQ(r["family"], "chip");
  EXPECT_EQ(r["marking"], nullptr);
  EXPECT_EQ(r["notApplied"], json::array());
}

TEST(StepBody, SolidCountsAndSizesPerFamily) {
  struct Case { const char* family; int solids; double x, y, z; };
  static constexpr Case kCases[] = {
      {"chip", 3, 1.6, 0.8, 0.45},  {"soic", 9, 6, 4.9, 1.75},    {"qfn", 18, 4, 4, 0.9},
      {"qfp", 33, 9, 9, 1.2},       {"sot23", 4, 2.4, 2.9, 1.0},  {"dfn", 10, 3, 3, 0.85},
      {"bga", 17, 4, 4, 1.2},       {"melf", 3, 3.5, 1.388, 1.388}, {"ecap", 2, 6.6, 6.6, 5.4},
      {"crystal", 5, 3.2, 2.5, 0.8}, {"header", 5, 2.54, 10.16, 11.5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.family);
    const json r = body({{"family", c.family}});
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["solids"], c.solids);
    EXPECT_DOUBLE_EQ(r["bboxMm"]["x"].get<double>(), c.x);
    EXPECT_DOUBLE_EQ(r["bboxMm"]["y"].get<double>(), c.y);
    EXPECT_DOUBLE_EQ(r["bboxMm"]["z"].get<double>(), c.z);
  }
  const json soic = body({{"family", "soic"}});
  EXPECT_EQ(soic["bodies"], (json::array({{{"x0", -3.0}, {"y0", -2.45}, {"z0", 0.0}, {"x1", 3.0}, {"y1", 2.45}, {"z1", 1.75}}})));
  EXPECT_EQ(soic["dimensionsMm"]["pins"], 8);
}

TEST(StepBody, FamilyNamesAndCounts) {
  struct Case { const char* given; const char* family; };
  for (const Case& c : {Case{"SOT-23", "sot23"}, Case{"sot_23", "sot23"}, Case{"SOT-23-3", "sot23"},
                        Case{"LQFP", "qfp"}, Case{"Electrolytic", "ecap"}, Case{"CAN", "ecap"}}) {
    EXPECT_EQ(body({{"family", c.given}})["family"], c.family) << c.given;
  }
  for (const char* bad : {"SOT-23-5", "TQFP-48"}) {
    const json r = body({{"family", bad}});
    EXPECT_EQ(r["errorCode"], "unknown_family");
    EXPECT_EQ(r["error"], std::string("family ") + bad + " is not one the engine makes");
    EXPECT_EQ(r["families"].size(), 11u);
  }
  EXPECT_EQ(run("generate_body", json::object())["error"], "family  is not one the engine makes");
  struct Count { const char* family; json dims; int solids; };
  for (const Count& c : {Count{"soic", {{"pins", 7.6}}, 9}, Count{"soic", {{"pins", 0}}, 2},
                         Count{"soic", {{"pins", 5}}, 6}, Count{"sot23", {{"pins", 5}}, 6},
                         Count{"qfp", {{"pins", 4}}, 5}, Count{"qfn", {{"D2", 0}}, 17},
                         Count{"bga", {{"pins", 100}}, 17}, Count{"bga", {{"rows", 2}, {"cols", 3}}, 7},
                         Count{"header", {{"pins", 5}, {"rows", 2}}, 6}}) {
    const json r = body({{"family", c.family}, {"dimensionsMm", c.dims}});
    EXPECT_EQ(r["solids"], c.solids) << c.family << " " << c.dims.dump();
  }
  const json header = body({{"family", "header"}, {"dimensionsMm", {{"pins", 5}, {"rows", 2}}}});
  EXPECT_DOUBLE_EQ(header["bboxMm"]["y"].get<double>(), 7.62);  // three pitches
}

TEST(StepBody, MarkingTextLinesAndUndrawnCharacters) {
  json r = body({{"family", "soic"}, {"marking", "r1\\nabc"}});
  EXPECT_EQ(r["marking"], "r1\nabc");
  EXPECT_EQ(r["markingStyle"], "raised 30 um");
  EXPECT_EQ(r["bboxMm"]["z"], 1.75);  // marking solids are not measured
  r = body({{"family", "chip"}, {"marking", "A_B_"}, {"markingStyle", "Engraved"}});
  EXPECT_EQ(r["solids"], 3 + 6 + 11);
  EXPECT_EQ(r["notApplied"], json::array({"marking characters the font does not draw: __"}));
  EXPECT_EQ(r["markingStyle"], "raised 30 um");
  EXPECT_NE(r["text"].get<std::string>().find("MANIFOLD_SOLID_BREP('marking'"), std::string::npos);
  r = body({{"family", "chip"}, {"marking", "   "}});
  EXPECT_EQ(r["marking"], nullptr);
  EXPECT_EQ(r["markingStyle"], nullptr);
  EXPECT_EQ(r["solids"], 3);
  r = body({{"family", "chip"}, {"marking", "1"}, {"markingStyle", "engraved"}});
  EXPECT_EQ(r["markingStyle"], "engraved (a 5 um layer flush on the top; the body is not cut)");
}

TEST(StepBody, AbsurdInputAnswersAClearFailure) {
  EXPECT_EQ(body({{"family", "soic"}, {"dimensionsMm", {{"pins", 1e12}}}})["errorCode"], "bad_args");
  EXPECT_EQ(body({{"family", "bga"}, {"dimensionsMm", {{"rows", 1000}}}})["errorCode"], "bad_args");
  EXPECT_EQ(body({{"family", "chip"}, {"dimensionsMm", {{"D", 1e308}, {"L", -1e308}}}})["errorCode"], "bad_dimensions");
  EXPECT_EQ(body({{"family", "chip"}, {"marking", std::string(300, 'A')}})["errorCode"], "bad_args");
}

TEST(StepBody, NumbersAndNames) {
  using edachecks::body3d::step_real;
  EXPECT_EQ(step_real(-0.0000004), "0.000000");
  EXPECT_EQ(step_real(-0.0000006), "-0.000001");
  EXPECT_EQ(step_real(1.25), "1.250000");
  EXPECT_EQ(step_real(-0.0), "0.000000");
  const json r = body({{"family", "chip"}, {"name", "it's \xc2\xb5" "C\\x"}});
  const std::string text = r["text"];
  EXPECT_NE(text.find("PRODUCT('its \\X2\\00B5\\X0\\C\\\\x'"), std::string::npos);
}

// OpenCascade is the independent reader: every generated file must load as
// valid closed solids with the bounding box the tool reports.
TEST(StepBody, OpenCascadeLoadsEveryFamilyAsValidSolids) {
  const std::string draw = trelvo_test::find_program("occt-draw");
  ASSERT_FALSE(draw.empty()) << "occt-draw (Debian package occt-draw) is needed for this test";
  const fs::path dir = trelvo_test::make_temp_dir("zelk-step-");
  // DRAW loads its plugins by their unversioned names, which only the -dev package links.
  const fs::path libs = dir / "lib";
  fs::create_directories(libs);
  for (const auto& e : fs::directory_iterator("/usr/lib/x86_64-linux-gnu")) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("libTK") && n.ends_with(".so.7")) fs::create_symlink(e.path(), libs / n.substr(0, n.size() - 2));
  }
  const std::vector<std::string> families = {"chip", "soic", "qfn", "qfp", "sot23", "dfn",
                                             "bga",  "melf", "ecap", "crystal", "header"};
  std::ostringstream tcl;
  tcl << "pload MODELING DATAEXCHANGE\n";
  std::vector<json> answers;
  for (std::size_t i = 0; i < families.size(); ++i) {
    json args = {{"family", families[i]}};
    if (i == 1) args["marking"] = "U1\\nZ80";
    answers.push_back(body(args));
    const fs::path file = dir / (families[i] + ".step");
    std::ofstream(file) << answers.back()["text"].get<std::string>();
    tcl << "stepread " << file.string() << " s" << i << " *\n"
        << "puts \"CASE " << i << " [checkshape s" << i << "_1]\"\n"
        << "puts \"COUNT " << i << " [nbshapes s" << i << "_1]\"\n"
        << "puts \"BOX " << i << " [bounding s" << i << "_1]\"\n";
  }
  tcl << "exit\n";
  const fs::path script = dir / "check.tcl";
  std::ofstream(script) << tcl.str();
  const auto res = trelvo_test::run_argv({draw, "-b", "-f", script.string()}, {"LD_LIBRARY_PATH=" + libs.string()}, 300);
  ASSERT_FALSE(res.timed_out);
  const std::string& out = res.out;
  for (std::size_t i = 0; i < families.size(); ++i) {
    SCOPED_TRACE(families[i]);
    const std::string tag = " " + std::to_string(i) + " ";
    EXPECT_NE(out.find("CASE" + tag + "This shape seems to be valid"), std::string::npos) << out;
    // "COUNT i" is followed, some lines on, by "SOLID : n".
    const std::size_t count_at = out.find("COUNT" + tag);
    ASSERT_NE(count_at, std::string::npos) << out;
    const std::size_t solid_at = out.find("SOLID", count_at);
    ASSERT_NE(solid_at, std::string::npos) << out;
    std::istringstream solids(out.substr(solid_at + 5));
    std::string colon;
    int solid_count = -1;
    solids >> colon >> solid_count;
    EXPECT_EQ(colon, ":");
    EXPECT_EQ(solid_count, answers[i]["solids"].get<int>());
    const std::size_t box_at = out.find("BOX" + tag);
    ASSERT_NE(box_at, std::string::npos) << out;
    std::istringstream box(out.substr(box_at + 3 + tag.size()));
    double v[6] = {};
    for (double& x : v) ASSERT_TRUE(box >> x) << out;
    if (i == 1) continue;  // the marking stands above the measured box
    const json& b = answers[i]["bodies"][0];
    const char* keys[] = {"x0", "y0", "z0", "x1", "y1", "z1"};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(v[k], b[keys[k]].get<double>(), 1e-3) << keys[k];
  }
  fs::remove_all(dir);
}

}  // namespace
