// Library views' own pieces: model boxes against OpenCascade, the pin-to-pad
// page, the 3D view's zoom and the names of the files made for a part.
#include <array>
#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/board_build.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-core/board_model/models3d.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/sexpr/token_tree.h"
#include "kicad-core/library_views/library_views.h"
#include "kicad-core/library_views/model_check.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/occt_draw.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"

namespace library_views_test {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::write_file;

std::array<double, 6> box6(const kcore::Box3& b) { return {b.min[0], b.min[1], b.min[2], b.max[0], b.max[1], b.max[2]}; }

// The file's measured box, to a micrometre.
void expect_model_box(const fs::path& file, const std::array<double, 6>& want) {
  const kcore::Result<kcore::Box3> box = kcore::step_body_box(file);
  ASSERT_TRUE(box) << box.error().message;
  const std::array<double, 6> got = box6(*box);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 0.001) << i;
}

// OpenCascade writes a cylinder (its round edges are full circles with one
// vertex each), a box and the cylinder again in inches; the reader's boxes
// match Draw's boxes of the same files. Hand-made VRML files (a box, a
// cylinder's point ring) give their points scaled by 2.54 mm per unit.
TEST(ModelBodyBoxes, MatchOpenCascadeAndVrmlUnits) {
  const trelvo_test::OcctDraw draw;
  trelvo_test::TempDir tmp{"model-boxes-"};
  const std::string dir = tmp.path.string();
  const std::string script =
      "pcylinder cyl 1.5 4\nttranslate cyl 1 -2 0.25\nbox cube -1 -2 0 3 4 1.2\n"
      "stepwrite a cyl " + dir + "/cyl.step\nstepwrite a cube " + dir + "/cube.step\n"
      "foreach f {cyl cube} { testreadstep " + dir + "/$f.step r_$f\n puts \"BOX $f [bounding -optimal r_$f]\" }\n";
  const std::string out = draw.run(script);
  std::map<std::string, std::array<double, 6>> occ;
  const std::regex line(R"(BOX (\w+) (\S+) (\S+) (\S+) (\S+) (\S+) (\S+))");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    occ[(*it)[1]] = {std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]),
                     std::stod((*it)[5]), std::stod((*it)[6]), std::stod((*it)[7])};
  ASSERT_EQ(occ.size(), 2u) << out;
  // A length unit of inches: every coordinate is 25.4 mm per unit.
  write_file(tmp.path / "inch.step",
             "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n#1=(LENGTH_UNIT()NAMED_UNIT(*)CONVERSION_BASED_UNIT('INCH',#2));\n"
             "#3=CARTESIAN_POINT('',(0.,0.,0.));\n#4=CARTESIAN_POINT('',(1.,0.5,0.1));\n#5=VERTEX_POINT('',#3);\n"
             "#6=VERTEX_POINT('',#4);\nENDSEC;\nEND-ISO-10303-21;\n");

  write_file(tmp.path / "cube.wrl", "#VRML V2.0 utf8\nShape { geometry IndexedFaceSet { coord Coordinate { point [\n"
                                    "0 0 0, 1 0 0, 1 2 0, 0 2 0, 0 0 0.5, 1 2 0.5 ] } coordIndex [0 1 2 -1] } }\n");
  write_file(tmp.path / "ring.wrl", "#VRML V2.0 utf8\nShape { appearance Appearance { material Material { } } pointSize [ 9 9 9 ]\n"
                                    "geometry IndexedFaceSet { coord Coordinate { point [ 1 0 0, 0 1 0, -1 0 0, 0 -1 0,"
                                    " 1 0 2, -1 0 2 ] } } }\n");
  struct Case {
    const char* file;
    std::array<double, 6> want;
  };
  const Case cases[] = {
      {"cyl.step", occ["cyl"]},
      {"cube.step", occ["cube"]},
      {"inch.step", {0, 0, 0, 25.4, 12.7, 2.54}},
      {"cube.wrl", {0, 0, 0, 2.54, 5.08, 1.27}},
      {"ring.wrl", {-2.54, -2.54, 0, 2.54, 2.54, 5.08}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    expect_model_box(tmp.path / c.file, c.want);
  }
  // OpenCascade's box is the cylinder's exact extent: the full circles count whole.
  const std::array<double, 6> exact = {-0.5, -3.5, 0.25, 2.5, -0.5, 4.25};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(occ["cyl"][i], exact[i], 0.001) << i;
  // Over the size limit: refused unread.
  const kcore::Result<kcore::Box3> big = kcore::step_body_box(tmp.path / "cyl.step", 64);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("too large to measure"), std::string::npos) << big.error().message;
}

// What a STEP box is made of: the vertices and the arcs their circular edges
// sweep, not every point a file holds (a line's anchor, a spline's control
// point, a circle no edge runs on), read the way OpenCascade bounds the same
// face. The refusals name the file or its extension.
TEST(ModelBodyBoxes, VerticesAndSweptArcsMakeTheBox) {
  const trelvo_test::OcctDraw draw;
  trelvo_test::TempDir tmp{"model-parts-"};
  const auto step = [](const std::string& data) {
    return "ISO-10303-21;\nHEADER;\nFILE_NAME('a;b','',(''),(''),'','','');\nENDSEC;\nDATA;\n" + data +
           "ENDSEC;\nEND-ISO-10303-21;\n";
  };
  // A 2 x 1 rectangle at z 0 whose lines are anchored far off, beside a
  // spline control point and a circle of radius 3 that no edge uses.
  const std::string flat =
      "#1=CARTESIAN_POINT('',(0.,0.,0.));\n#2=CARTESIAN_POINT('',(2.,0.,0.));\n#3=CARTESIAN_POINT('',(2.,1.,0.));\n"
      "#4=CARTESIAN_POINT('',(0.,1.,0.));\n#5=VERTEX_POINT('',#1);\n#6=VERTEX_POINT('',#2);\n#7=VERTEX_POINT('',#3);\n"
      "#8=VERTEX_POINT('',#4);\n#9=CARTESIAN_POINT('',(-2.,-2.,0.));\n#10=DIRECTION('',(1.,0.,0.));\n"
      "#11=VECTOR('',#10,1.);\n#12=LINE('',#9,#11);\n#13=EDGE_CURVE('',#5,#6,#12,.T.);\n"
      "#14=CARTESIAN_POINT('',(4.,4.,5.));\n#15=B_SPLINE_CURVE_WITH_KNOTS('',1,(#1,#14),.UNSPECIFIED.,.F.,.F.,(2,2),"
      "(0.,1.),.UNSPECIFIED.);\n#16=CARTESIAN_POINT('',(1.,1.,0.));\n#17=DIRECTION('',(0.,0.,1.));\n"
      "#18=AXIS2_PLACEMENT_3D('',#16,#17,#10);\n#19=CIRCLE('',#18,3.);\n";
  // Half a circle of radius 1 about the origin, from (1,0,0) over +y to (-1,0,0),
  // and the same edge run against its curve's sense (the lower half).
  const std::string half =
      "#1=CARTESIAN_POINT('',(1.,0.,0.));\n#2=CARTESIAN_POINT('',(-1.,0.,0.));\n#3=VERTEX_POINT('',#1);\n"
      "#4=VERTEX_POINT('',#2);\n#5=CARTESIAN_POINT('',(0.,0.,0.));\n#6=DIRECTION('',(0.,0.,1.));\n"
      "#7=DIRECTION('',(1.,0.,0.));\n#8=AXIS2_PLACEMENT_3D('',#5,#6,#7);\n#9=CIRCLE('',#8,1.);\n";
  write_file(tmp.path / "flat.step", step(flat));
  write_file(tmp.path / "upper.stp", step(half + "#10=EDGE_CURVE('',#3,#4,#9,.T.);\n"));
  write_file(tmp.path / "lower.step", step(half + "#10=EDGE_CURVE('',#3,#4,#9,.F.);\n"));
  write_file(tmp.path / "points.step", step("#1=CARTESIAN_POINT('',(1.,2.,3.));\n#2=CARTESIAN_POINT('',(-1.,0.,4.));\n"));
  write_file(tmp.path / "metre.step", step("#1=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT($,.METRE.));\n"
                                           "#2=CARTESIAN_POINT('',(0.001,0.002,0.));\n#3=VERTEX_POINT('',#2);\n"));
  // OpenCascade's own 2 x 1 face at z 0, which it bounds exactly.
  const std::string out = draw.run("plane p 0 0 0 0 0 1 1 0 0\nmkface f p 0 2 0 1\nstepwrite a f " +
                                   (tmp.path / "face.step").string() + "\ntestreadstep " +
                                   (tmp.path / "face.step").string() + " r\nputs \"BOX [bounding -optimal r]\"\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(BOX (\S+) (\S+) (\S+) (\S+) (\S+) (\S+))"))) << out;
  const std::array<double, 6> occ_face = {std::stod(m[1]), std::stod(m[2]), std::stod(m[3]),
                                          std::stod(m[4]), std::stod(m[5]), std::stod(m[6])};
  struct Case {
    const char* file;
    std::array<double, 6> want;
  };
  const Case cases[] = {
      {"flat.step", {0, 0, 0, 2, 1, 0}},
      {"face.step", occ_face},
      {"upper.stp", {-1, 0, 0, 1, 1, 0}},
      {"lower.step", {-1, -1, 0, 1, 0, 0}},
      {"points.step", {-1, 0, 3, 1, 2, 4}},
      {"metre.step", {1, 2, 0, 1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    expect_model_box(tmp.path / c.file, c.want);
  }
  const std::array<double, 6> two_by_one = {0, 0, 0, 2, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(occ_face[i], two_by_one[i], 0.001) << i;

  write_file(tmp.path / "ring.wrz", "#VRML V2.0 utf8\nShape { geometry PointSet { coord Coordinate { point [ 0 0 0 ] } } }\n");
  write_file(tmp.path / "empty.step", step("#1=DIRECTION('',(0.,0.,1.));\n"));
  write_file(tmp.path / "empty.wrl", "#VRML V2.0 utf8\nShape { pointSize [ 1 2 3 ] }\n");
  write_file(tmp.path / "model.igs", "not read");
  const std::string dir = kcore::to_forward_slashes(tmp.path);
  struct Refusal {
    const char* file;
    std::string message;  // whole, or its start when `prefix`
    bool prefix = false;
  };
  const Refusal refusals[] = {
      {"ring.wrz", "a .wrz model is not read (STEP and VRML are)"},
      {"model.igs", "a .igs model is not read (STEP and VRML are)"},
      {"empty.step", "no geometry found in " + dir + "/empty.step"},
      {"empty.wrl", "no geometry found in " + dir + "/empty.wrl"},
      {"missing.wrz", "could not read " + dir + "/missing.wrz: ", true},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.file);
    const kcore::Result<kcore::Box3> box = kcore::step_body_box(tmp.path / r.file);
    ASSERT_FALSE(box);
    if (r.prefix) {
      EXPECT_TRUE(box.error().message.starts_with(r.message)) << box.error().message;
    } else {
      EXPECT_EQ(box.error().message, r.message);
    }
  }
}

// A generated body under a clause's offset, rotation and scale, on a
// footprint placed on a scratch board: the moved box is where kicad-cli 10's
// STEP export puts the part (board y flipped, seated on the board's top,
// which KiCad puts 5 um below 1.6 mm). A quarter turn keeps the box of the
// turned corners exact; other angles give a box that holds the part.
TEST(ModelBodyBoxes, ClauseTransformMatchesKicadsStepExport) {
  if (!fs::exists(trelvo_test::kCli10)) FAIL() << "missing KiCad 10 peer " << trelvo_test::kCli10;
  const trelvo_test::OcctDraw draw;
  trelvo_test::TempDir tmp{"model-transform-"};
  const json dims = {{"D", 4.9}, {"E", 6.0}, {"E1", 3.9}, {"A", 1.75}, {"pins", 8}};
  const json made = edachecks::engine::run("generate_body", {{"args", {{"family", "soic"}, {"dimensionsMm", dims}}}});
  ASSERT_TRUE(made.value("success", false)) << made.dump();
  const fs::path step = tmp.path / "body.step";
  write_file(step, made["text"].get<std::string>());
  const std::string footprint =
      "(footprint \"T\" (version 20241229) (generator \"test\") (layer \"F.Cu\") (attr smd)\n"
      "  (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\"))\n"
      "  (model \"" + step.string() + "\" (offset (xyz 1 2 0.5)) (scale (xyz 1 1.5 2)) (rotate (xyz 0 0 90)))\n)\n";
  const kcore::Result<std::string> blank = kcore::blank_board_template(std::nullopt, 2);
  ASSERT_TRUE(blank);
  const kcore::OutlineSpec outline = kcore::outline_spec(kcore::BuildRect{0, 0, 40, 40, 0});
  const kcore::PartSpec part{.ref = "U1", .libId = "T:T", .footprintText = footprint, .x = 12, .y = 15};
  const kcore::Result<kcore::BuiltBoard> built = kcore::build_board_from_parts(*blank, outline.segments, {part}, {});
  ASSERT_TRUE(built) << built.error().message;
  write_file(tmp.path / "b.kicad_pcb", built->text);
  const auto run = trelvo_test::run_argv({trelvo_test::kCli10.string(), "pcb", "export", "step", "-f", "--no-board-body",
                                          "--user-origin", "0x0mm", "-o", (tmp.path / "b.step").string(),
                                          (tmp.path / "b.kicad_pcb").string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string out = draw.run("testreadstep " + (tmp.path / "b.step").string() + " b\nputs \"BOX [bounding -optimal b]\"\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(BOX (\S+) (\S+) (\S+) (\S+) (\S+) (\S+))"))) << out;

  const kcore::TokenDoc doc = kcore::parse_token_tree(std::string_view(footprint));
  const std::vector<kcore::ModelClause> clauses = kcore::read_model_clauses(doc.root());
  ASSERT_EQ(clauses.size(), 1u);
  const kcore::Result<kcore::Box3> box = kcore::step_body_box(step);
  ASSERT_TRUE(box) << box.error().message;
  const kcore::Box3 moved = kcore::model_body_box(*box, clauses[0]);
  const double seat = 1.595;
  const std::array<double, 6> want = {moved.min[0] + 12, moved.min[1] - 15, moved.min[2] + seat,
                                      moved.max[0] + 12, moved.max[1] - 15, moved.max[2] + seat};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(std::stod(m[i + 1]), want[i], 0.001) << i << "\n" << out;
}

// The page's rows, its lists of unpaired pins and pads, its size and escaping.
TEST(DevicePage, PairsPinsWithPadsInPinOrder) {
  auto pins = [](std::initializer_list<std::pair<const char*, const char*>> list) {
    json out = json::array();
    for (const auto& [n, name] : list) out.push_back({{"number", n}, {"name", name}});
    return out;
  };
  auto pads = [](std::initializer_list<const char*> list) {
    json out = json::array();
    for (const char* n : list) out.push_back({{"number", n}});
    return out;
  };
  struct Case {
    const char* why;
    json pins, pads;
    std::vector<std::string> order, noPad, noPin;
    int height;
  };
  const Case cases[] = {
      {"a missing pin and a spare pad", pins({{"1", "A"}, {"2", "B"}, {"3", "C"}}), pads({"1", "2", "2", "4", ""}),
       {"1", "2", "3"}, {"3"}, {"4"}, 206},
      {"a pin listed in two units counts once", pins({{"14", "VCC"}, {"7", "GND"}, {"14", "VCC"}}), pads({"7", "14"}),
       {"7", "14"}, {}, {}, 2 * 22 + 96},
      {"numbers in designator order", pins({{"10", ""}, {"2", ""}, {"1", ""}}), pads({"1", "2", "10"}),
       {"1", "2", "10"}, {}, {}, 3 * 22 + 96},
      {"ball names", pins({{"A10", ""}, {"B1", ""}, {"A2", ""}}), pads({"A2", "A10", "B1"}), {"A2", "A10", "B1"}, {}, {},
       3 * 22 + 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const kcore::DeviceRows rows = kcore::device_rows(c.pins, c.pads);
    std::vector<std::string> order;
    for (const kcore::DeviceRow& r : rows.rows) order.push_back(r.pin);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(rows.pinsWithoutPad, c.noPad);
    EXPECT_EQ(rows.padsWithoutPin, c.noPin);
    const std::string page = kcore::device_page("P<&>", "Lib:P", "Fp:\"Q\"", rows);
    EXPECT_NE(page.find("height=\"" + std::to_string(c.height) + "\""), std::string::npos) << page;
    EXPECT_NE(page.find(">P&lt;&amp;&gt;</text>"), std::string::npos);
    EXPECT_NE(page.find("Lib:P \u2192 Fp:&quot;Q&quot;"), std::string::npos);
    EXPECT_EQ(page.find("Pads with no pin") != std::string::npos, !c.noPin.empty());
    trelvo_test::TempDir tmp{"device-page-"};
    write_file(tmp.path / "p.svg", page);
    const auto lint = trelvo_test::run_argv({"xmllint", "--noout", (tmp.path / "p.svg").string()});
    EXPECT_EQ(lint.exit_code, 0) << lint.err;
  }
  const kcore::DeviceRows first = kcore::device_rows(cases[0].pins, cases[0].pads);
  const std::string page = kcore::device_page("X", "L:X", "F:X", first);
  EXPECT_NE(page.find("<text x=\"16\" y=\"177\" fill=\"#cf222e\">Pads with no pin: 4</text>"), std::string::npos) << page;
  EXPECT_NE(page.find("<text x=\"380\" y=\"144\" fill=\"#cf222e\">no pad</text>"), std::string::npos) << page;
}

TEST(LibraryViewNames, SafeNamesAndTheRenderZoom) {
  EXPECT_EQ(kcore::safe_file_name("SOIC-8 (3.9mm)"), "SOIC-8__3.9mm_");
  EXPECT_EQ(kcore::safe_file_name("a/b c+d.e"), "a_b_c+d.e");
  EXPECT_EQ(kcore::safe_file_name("Ω-Ω"), "Ω-Ω");
  EXPECT_EQ(kcore::safe_file_name("../x"), ".._x");
  struct Zoom {
    double span, rise, want;
  };
  for (const Zoom& z : {Zoom{5, 0.45, 0.9}, Zoom{9, 9, 0.5}, Zoom{4, 0, 0.9}, Zoom{1, 100, 0.3}, Zoom{10, 8.2, 0.55}})
    EXPECT_DOUBLE_EQ(kcore::library_3d_zoom(z.span, z.rise), z.want) << z.span << " " << z.rise;
}

}  // namespace library_views_test
