#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/writers/gencad.h"

namespace {

using nlohmann::json;
using edachecks::engine::run;
namespace fs = std::filesystem;

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

json gencad(const json& board, const json& args = json::object()) {
  return run("export_gencad", {{"board", board}, {"args", args}});
}

json pad(const char* ref, const char* name, double x, double y, double sx, double sy, double drill = 0,
         double rot = 0, const char* net = "") {
  return {{"ref", ref}, {"name", name}, {"x", x},        {"y", y},     {"sizeX", sx}, {"sizeY", sy},
          {"drill", drill}, {"rotation", rot}, {"net", net}, {"layer", drill > 0 ? "*.Cu" : "F.Cu"}};
}

TEST(GencadWriter, EmptyBoardHasEverySectionAndZeroCounts) {
  const json r = gencad(json::object());
  ASSERT_EQ(r["success"], true);
  EXPECT_EQ(r["text"], "$HEADER\nGENCAD 1.4\nUSER \"Zelk EDA engine 0.24.0\"\nDRAWING \"board\"\nREVISION \"1\"\n"
                       "UNITS INCH\nORIGIN 0 0\nINTERTRACK 0\n$ENDHEADER\n$BOARD\n$ENDBOARD\n$PADS\n$ENDPADS\n"
                       "$PADSTACKS\n$ENDPADSTACKS\n$SHAPES\n$ENDSHAPES\n$COMPONENTS\n$ENDCOMPONENTS\n$DEVICES\n"
                       "$ENDDEVICES\n$SIGNALS\n$ENDSIGNALS\n$TRACKS\n$ENDTRACKS\n$ROUTES\n$ENDROUTES\n");
  for (const char* k : {"components", "shapes", "pads", "signals", "routes", "vias", "copperWithoutNet"})
    EXPECT_EQ(r["counts"][k], 0) << k;
  EXPECT_EQ(r["units"], "in");
  EXPECT_EQ(gencad(json::object(), json::array())["text"], r["text"]);
  EXPECT_NE(gencad(json::object(), {{"title", "a\"b"}})["text"].get<std::string>().find("DRAWING \"a'b\""), std::string::npos);
}

TEST(GencadWriter, ShapesPadstacksAndRounding) {
  json board;
  board["components"] = {{{"ref", "R1"}, {"pattern", "R0603"}, {"x", 10}, {"y", 10}},
                         {{"ref", "R2"}, {"pattern", "R0603"}, {"x", 20}, {"y", 10}},
                         {{"ref", "R3"}, {"pattern", "R0603"}, {"x", 30}, {"y", 10}},
                         {{"ref", "R4"}, {"pattern", "R0603"}, {"x", 40}, {"y", 10}},
                         {{"ref", "U1"}, {"pattern", ""}, {"x", 0}, {"y", 0}, {"side", "bottom"}},
                         {{"ref", "J1"}, {"pattern", "CONN"}, {"x", 50}, {"y", 0}}};
  board["pads"] = {pad("R1", "1", 9.2, 10, 1, 2, 0, 90, "N1"),  pad("R1", "2", 10.8, 10, 1, 2, 0, 90, "N2"),
                   pad("R2", "1", 19.2, 10, 1, 2, 0, 90, "N1"), pad("R2", "2", 20.8, 10, 1, 2, 0, 90, "N2"),
                   pad("R3", "1", 29.21, 10, 1, 2, 0, 90),      pad("R3", "2", 30.8, 10, 1, 2, 0, 90),
                   pad("R4", "1", 39.21, 10, 1, 2, 0, 90),      pad("R4", "2", 40.8, 10, 1, 2, 0, 90),
                   pad("U1", "1", 1, 0, 1, 1, 0, 45),           pad("J1", "1", 50, 0, 1.7, 1.7, 1.0),
                   pad("J1", "1", 52.54, 0, 1.7, 1.7, 1.0),     pad("J1", "1", 55.08, 0, 1.7, 1.7, 1.0)};
  board["pads"][9]["shape"] = "circle";
  board["tracks"] = {{{"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 25.4}, {"y", 0}}}, {"width", 0.25}, {"layer", "F.Cu"}, {"net", "N1"}},
                     {{"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 1}, {"y", 0}}}, {"width", 0.2504}, {"layer", "In2.Cu"}, {"net", "N1"}},
                     {{"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 1}, {"y", 0}}}, {"width", 0.2505}, {"layer", "In1.Cu"}},
                     {{"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 1}, {"y", 0}}}, {"width", 0.3}, {"layer", "F.SilkS"}}};
  board["vias"] = {{{"position", {{"x", 1}, {"y", 2}}}, {"size", 0.6}, {"drill", 0}, {"net", "N2"}}};
  const json r = gencad(board, {{"uniquePins", true}});
  const std::string t = r["text"];
  // R1 and R2 share a shape; R3 (a pad 0.01 mm off) gets _2, which R4 reuses.
  EXPECT_TRUE(has_line(t, "SHAPE \"R0603\" 0 0"));
  EXPECT_TRUE(has_line(t, "SHAPE \"R0603_2\" 0 0"));
  EXPECT_EQ(r["counts"]["shapes"], 4);
  EXPECT_EQ(r["counts"]["components"], 6);
  // Turned 90 degrees the 1 x 2 pad is a 2 x 1 padstack at rotation 0; 45 degrees stays.
  EXPECT_TRUE(has_line(t, "PAD P0 RECTANGULAR 0"));
  EXPECT_TRUE(has_line(t, "RECTANGLE -0.039370 -0.019685 0.078740 0.039370"));
  EXPECT_TRUE(has_line(t, "PIN \"1\" PS0 -0.031496 0.000000 TOP 0 0"));
  // Bottom side: a pad 1 mm to the right reads -1 mm; 45 degrees mirrors to 315.
  EXPECT_TRUE(has_line(t, "SHAPE \"SHAPE_U1\" MIRRORX FLIP"));
  EXPECT_TRUE(has_line(t, "PIN \"1\" PS1 -0.039370 0.000000 TOP 315 0")) << t;
  // Unique pin names in the shape, the pad's own name on the nodes.
  EXPECT_TRUE(has_line(t, "PIN \"1_2\" PS3 0.100000 0.000000 TOP 0 0")) << t;
  EXPECT_TRUE(has_line(t, "PIN \"1_3\" PS3 0.200000 0.000000 TOP 0 0")) << t;
  // Through-hole padstack on every copper layer, in rank order.
  EXPECT_NE(t.find("PADSTACK PS3 0.039370\nPAD P3 TOP 0 0\nPAD P3 INNER1 0 0\nPAD P3 INNER2 0 0\nPAD P3 BOTTOM 0 0\n"),
            std::string::npos) << t;
  EXPECT_TRUE(has_line(t, "PAD P2 ROUND 0.039370"));
  EXPECT_TRUE(has_line(t, "CIRCLE 0 0 0.033465"));
  // Widths 0.25 and 0.2504 share T0; 0.2505 rounds to 0.251 (T1).
  EXPECT_NE(t.find("$TRACKS\nTRACK T0 0.009843\nTRACK T1 0.009882\n$ENDTRACKS"), std::string::npos) << t;
  EXPECT_TRUE(has_line(t, "LINE 0.000000 0.000000 1.000000 0.000000"));
  EXPECT_EQ(r["counts"]["copperWithoutNet"], 1);
  EXPECT_TRUE(has_line(t, "PADSTACK PS4 0"));
  EXPECT_TRUE(has_line(t, "VIA PS4 0.039370 0.078740 ALL 0.000000 VIA0"));
  EXPECT_TRUE(has_line(t, "NODE \"R2\" \"1\""));
  EXPECT_EQ(r["counts"]["routes"], 2);
}

TEST(GencadWriter, ArcDirection) {
  const json start_at_a1 = {{"kind", "arc"}, {"start", {1, 0}}, {"end", {0, 1}}, {"center", {0, 0}}, {"angle1", 0}, {"angle2", 90}};
  EXPECT_NEAR(edachecks::gencad::arc_bulge(start_at_a1), std::tan(M_PI / 8), 1e-12);
  json start_at_a2 = start_at_a1;
  start_at_a2["start"] = {0, 1};
  start_at_a2["end"] = {1, 0};
  EXPECT_LT(edachecks::gencad::arc_bulge(start_at_a2), 0);
  const std::string t = gencad({{"outlineEdges", {start_at_a2}}})["text"];
  EXPECT_TRUE(has_line(t, "ARC 0.039370 0.000000 0.000000 0.039370 0.000000 0.000000")) << t;
}

json rect_outline() {
  json edges = json::array();
  const double p[4][2] = {{0, 0}, {50, 0}, {50, 30}, {0, 30}};
  for (int i = 0; i < 4; ++i)
    edges.push_back({{"kind", "line"}, {"start", {p[i][0], p[i][1]}}, {"end", {p[(i + 1) % 4][0], p[(i + 1) % 4][1]}}});
  return edges;
}

json dxf(const json& board, const json& args, const json& extra = json::object()) {
  json input = {{"board", board}, {"args", args}};
  input.update(extra);
  return run("export_dxf", input);
}

TEST(DxfWriter, WorkedExamples) {
  json board = {{"tracks", {{{"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 25.4}, {"y", 0}}}, {"width", 0.254}, {"layer", "F.Cu"}}}}};
  json r = dxf(board, {{"layers", {"F.Cu"}}, {"units", "in"}});
  ASSERT_EQ(r["success"], true);
  ASSERT_EQ(r["files"].size(), 1u);
  EXPECT_EQ(r["files"][0]["name"], "F_Cu.dxf");
  std::string t = r["files"][0]["text"];
  EXPECT_NE(t.find("9\n$INSUNITS\n70\n1\n"), std::string::npos);
  EXPECT_NE(t.find("0\nPOLYLINE\n8\nF_Cu\n66\n1\n70\n0\n40\n0.010000\n41\n0.010000\n0\nVERTEX\n8\nF_Cu\n10\n0.000000\n20\n0.000000\n"
                   "0\nVERTEX\n8\nF_Cu\n10\n1.000000\n20\n0.000000\n0\nSEQEND\n"),
            std::string::npos) << t;
  EXPECT_EQ(r["units"], "in");

  board = {{"outlineEdges", rect_outline()}};
  r = dxf(board, {{"layers", {"Edge.Cuts"}}, {"contours", true}});
  EXPECT_EQ(r["files"][0]["entities"], 1);
  EXPECT_EQ(r["files"][0]["text"].get<std::string>().find("\n42\n"), std::string::npos);
  EXPECT_EQ(dxf(board, {{"layers", {"Edge.Cuts"}}})["files"][0]["entities"], 4);

  board = {{"outlineEdges", {{{"kind", "arc"}, {"center", {0, 0}}, {"radius", 5}, {"start", {5, 0}}, {"angle1", 0}, {"angle2", 90}}}}};
  t = dxf(board, {{"layers", {"Edge.Cuts"}}, {"units", "in"}})["files"][0]["text"];
  EXPECT_NE(t.find("50\n0.000000\n51\n90.000000\n"), std::string::npos) << t;

  board = {{"arcs", {{{"center", {{"x", 0}, {"y", 0}}}, {"radius", 1}, {"startAngle", 90}, {"endAngle", 0}, {"width", 0.2}, {"layer", "F.Cu"}}}}};
  t = dxf(board, {{"layers", {"F.Cu"}}})["files"][0]["text"];
  EXPECT_NE(t.find("\n42\n2.414214\n"), std::string::npos) << t;

  board = {{"pads", {{{"shape", "round"}, {"sizeX", 1.5}, {"sizeY", 1.5}, {"layer", "F.Cu"}},
                     {{"shape", "circle"}, {"sizeX", 2}, {"sizeY", 1}, {"layer", "*.Cu"}}}}};
  t = dxf(board, {{"layers", {"F.Cu"}}})["files"][0]["text"];
  EXPECT_NE(t.find("0\nCIRCLE\n8\nF_Cu\n10\n0.000000\n20\n0.000000\n40\n0.750000\n"), std::string::npos);
  EXPECT_NE(t.find("10\n0.500000\n20\n-0.500000\n42\n1.000000\n"), std::string::npos) << t;
}

TEST(DxfWriter, LayerResolutionAndFailures) {
  json board = {{"tracks", {{{"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 1}, {"y", 0}}}, {"layer", "User.9"}, {"layerId", 59}},
                            {{"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 1}, {"y", 0}}}, {"layer", "Mechanical3"}}}}};
  json r = dxf(board, {{"layers", {"F.SilkS", "Eco1.User", "Mechanical3", "Mechanical3"}}});
  EXPECT_EQ(r["success"], false);
  EXPECT_FALSE(r.contains("errorCode"));
  EXPECT_EQ(r["unknownLayers"], json::array({"Eco1.User"}));
  ASSERT_EQ(r["files"].size(), 3u);
  EXPECT_EQ(r["files"][1]["entities"], 2);
  EXPECT_EQ(r["files"][1], r["files"][2]);
  for (const json& args : {json::object(), json{{"layers", json::array()}}, json{{"layers", {1, 2}}}}) {
    r = dxf(board, args);
    EXPECT_EQ(r["errorCode"], "bad_args");
    EXPECT_EQ(r["error"], "args.layers is required: [\"Edge.Cuts\", \"F.Cu\", ...]");
  }
  board = {{"polygons", {{{"layer", "F.Cu"}, {"points", {{0, 0}, {1, 0}, {1, 1}}}}}}};
  r = dxf(board, {{"layers", {"F.Cu", "B.Cu"}}}, {{"pours", {{"zones", {{{"layer", "B.Cu"}, {"fills", json::array()}}}}}}});
  EXPECT_EQ(r["poursAsDrawn"], json::array({"F.Cu"}));
  EXPECT_EQ(r["files"][0]["entities"], 1);
}

// The DXF that ezdxf, an independent reader, loads and audits without errors.
TEST(DxfWriter, EzdxfReadsAndAuditsEveryDrawing) {
  // Debian's own interpreter carries python3-ezdxf; a python3 earlier on PATH may not.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : trelvo_test::find_program("python3");
  ASSERT_FALSE(python.empty()) << "python3 with python3-ezdxf is needed";
  json board = {{"outlineEdges", rect_outline()}};
  board["outlineEdges"][1] = {{"kind", "arc"}, {"center", {50, 15}}, {"radius", 15}, {"start", {50, 0}}, {"end", {50, 30}}, {"angle1", -90}, {"angle2", 90}};
  board["tracks"] = {{{"start", {{"x", 1}, {"y", 1}}}, {"end", {{"x", 10}, {"y", 1}}}, {"width", 0.25}, {"layer", "F.Cu"}}};
  board["arcs"] = {{{"center", {{"x", 5}, {"y", 5}}}, {"radius", 2}, {"startAngle", 0}, {"endAngle", 180}, {"width", 0.2}, {"layer", "F.Cu"}}};
  board["pads"] = {pad("R1", "1", 5, 5, 1, 1), pad("R1", "2", 7, 5, 2, 1)};
  board["pads"][1]["shape"] = "round";
  board["vias"] = {{{"position", {{"x", 3}, {"y", 3}}}, {"size", 0.6}, {"drill", 0.3}, {"layers", {"F.Cu", "B.Cu"}}}};
  const fs::path dir = trelvo_test::make_temp_dir("zelk-dxf-");
  std::vector<std::string> files;
  for (const json& args : {json{{"layers", {"Edge.Cuts", "F.Cu"}}}, json{{"layers", {"Edge.Cuts"}}, {"contours", true}, {"units", "in"}}}) {
    const json r = dxf(board, args);
    for (const json& f : r["files"]) {
      const fs::path p = dir / (std::to_string(files.size()) + f["name"].get<std::string>());
      std::ofstream(p) << f["text"].get<std::string>();
      files.push_back(p.string());
    }
  }
  std::string script =
      "import sys, ezdxf\n"
      "for name in sys.argv[1:]:\n"
      "    doc = ezdxf.readfile(name)\n"
      "    auditor = doc.audit()\n"
      "    n = len(list(doc.modelspace()))\n"
      "    print(name, 'errors', len(auditor.errors), 'entities', n)\n"
      "    for e in auditor.errors: print('  ', e.message)\n";
  std::vector<std::string> argv = {python, "-c", script};
  argv.insert(argv.end(), files.begin(), files.end());
  const auto res = trelvo_test::run_argv(argv);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out.find("errors 0") == std::string::npos, false);
  std::istringstream in(res.out);
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" errors ") == std::string::npos) continue;
    ++checked;
    EXPECT_NE(line.find(" errors 0 "), std::string::npos) << res.out;
  }
  EXPECT_EQ(checked, 3);
  EXPECT_NE(res.out.find("entities 4"), std::string::npos) << res.out;   // outline: 3 lines + 1 arc
  EXPECT_NE(res.out.find("entities 1"), std::string::npos) << res.out;   // closed contour
  fs::remove_all(dir);
}

}  // namespace
