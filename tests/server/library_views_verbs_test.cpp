// Library pictures, generated bodies and 3D model checks over real HTTP:
// kicad-cli 10 plots Debian's KiCad libraries, rsvg-convert and ImageMagick's
// compare judge the pictures, OpenCascade judges the generated STEP, KiCad's
// pcbnew reads the pads, and kicad-cli 10's STEP export names the models it
// cannot find.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/png_image.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/occt_draw.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace library_views_verbs_test {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::read_file;
using trelvo_test::write_file;

const fs::path kSymbols = "/usr/share/kicad/symbols";
const fs::path kFootprints = "/usr/share/kicad/footprints";
constexpr const char* kSecret = "zelk-secret-token-4711";

// A footprint whose clauses raise every model warning the checks know.
std::string fixture_footprint(const fs::path& models) {
  const std::string m = models.string();
  auto clause = [](const std::string& path, const std::string& extra = "") {
    return "  (model \"" + path + "\"" + extra + " (offset (xyz 0 0 0)) (scale (xyz 1 1 1)) (rotate (xyz 0 0 0)))\n";
  };
  return "(footprint \"Faults\" (version 20241229) (generator \"test\") (layer \"F.Cu\") (attr smd)\n"
         "  (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\"))\n" +
         clause(m + "/part.wrl") + clause(m + "/fake.step") + clause("$(FIXTURE_MODELS)/good.step") +
         clause("${HOME}/x.step") + clause("${SECRET_TOKEN}/x.step") + clause(m + "/good.step", " hide") +
         "  (model \"" + m + "/good.step\" (scale (xyz 0 0 0)))\n)\n";
}

// A private KiCad home: a global footprint table naming two stock libraries
// and a fixture library, a path variable in kicad_common.json, and 3D viewer
// settings that hide through-hole bodies.
struct LibraryViewsHome {
  static const fs::path& root() {
    static const fs::path dir = trelvo_test::make_temp_dir("library-views-home-");
    return dir;
  }
  static trelvo_test::ServerOptions options() {
    const fs::path models = root() / "models";
    fs::create_directories(models);
    fs::create_directories(root() / "Fixture.pretty");
    write_file(models / "part.step", "ISO-10303-21;\nDATA;\n#1=MANIFOLD_SOLID_BREP('',#2);\nENDSEC;\nEND-ISO-10303-21;\n");
    write_file(models / "good.step", read_file(models / "part.step"));
    write_file(models / "fake.step", "solid made of nothing\n");
    write_file(root() / "Fixture.pretty" / "Faults.kicad_mod", fixture_footprint(models));
    const fs::path config = root() / "config" / "kicad" / "10.0";
    fs::create_directories(config);
    std::string table = "(fp_lib_table\n  (version 7)\n";
    for (const auto& [name, uri] : {std::pair<std::string, fs::path>{"Package_TO_SOT_SMD", kFootprints / "Package_TO_SOT_SMD.pretty"},
                                    {"Fixture", root() / "Fixture.pretty"}})
      table += "  (lib (name \"" + name + "\")(type \"KiCad\")(uri \"" + uri.string() + "\")(options \"\")(descr \"\"))\n";
    write_file(config / "fp-lib-table", table + ")\n");
    write_file(config / "kicad_common.json",
               json{{"environment", {{"vars", {{"FIXTURE_MODELS", models.string()}}}}}}.dump());
    write_file(config / "3d_viewer.json", json{{"render", {{"show_footprints_normal", false}}}}.dump());
    return trelvo_test::ServerOptions{}
        .with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        .with_env("XDG_CONFIG_HOME", (root() / "config").string())
        .with_env("XDG_DATA_HOME", (root() / "data").string())
        .with_env("SECRET_TOKEN", kSecret)
        .with_env("ProgramFiles", "/nonexistent-zelk");
  }
  static constexpr bool kWarmUp = true;
};

// A small copy of a Debian symbol library holding only the named symbols and
// the parents they extend: kicad-cli reads it in a fraction of the time.
fs::path small_library(const fs::path& from, std::vector<std::string> names, const fs::path& to) {
  const auto blocks = kcore::validate_symbol_library_text(read_file(from));
  EXPECT_TRUE(blocks) << from;
  std::string text = "(kicad_symbol_lib (version 20241209) (generator \"test\")\n";
  std::set<std::string> taken;
  while (!names.empty()) {
    const std::string name = names.back();
    names.pop_back();
    if (!blocks || !taken.insert(name).second) continue;
    for (const kcore::SymbolBlock& b : *blocks) {
      if (b.name != name) continue;
      text += b.text + "\n";
      std::smatch parent;
      if (std::regex_search(b.text, parent, std::regex(R"re(\(extends "([^"]+)"\))re"))) names.push_back(parent[1]);
    }
  }
  write_file(to, text + ")\n");
  return to;
}

class LibraryViewsVerbs : public trelvo_test::SharedServerTest<LibraryViewsHome> {
 protected:
  void SetUp() override {
    if (!fs::exists(trelvo_test::kCli10)) FAIL() << "missing KiCad 10 peer " << trelvo_test::kCli10;
    for (const char* tool : {"rsvg-convert", "compare", "xmllint"})
      if (trelvo_test::find_program(tool).empty()) FAIL() << "missing " << tool << " (run scripts/install-deps.sh)";
  }
  // Pixels differing beyond a 20% fuzz between our PNG and rsvg-convert's
  // drawing of kicad-cli 10's own SVG at the same width, over all pixels.
  static double drift(const std::string& png, const fs::path& svg, const fs::path& scratch) {
    const auto size = kcore::png_size(png);
    EXPECT_TRUE(size) << png;
    if (!size) return 1;
    const fs::path theirs = scratch / (svg.stem().string() + "-rsvg.png");
    const auto r = trelvo_test::run_argv({"rsvg-convert", "-w", std::to_string(size->first), "-b", "white", "-o",
                                          theirs.string(), svg.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto cmp = trelvo_test::run_argv({"compare", "-metric", "AE", "-fuzz", "20%", png, theirs.string(), "null:"});
    EXPECT_TRUE(cmp.exit_code == 0 || cmp.exit_code == 1) << cmp.err;
    return std::stod(cmp.err) / (static_cast<double>(size->first) * size->second);
  }
  static std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  trelvo_test::TempDir t_{"library-views-"};
};

// Device:R, one unit of an op-amp and R_0603_1608Metric come out as kicad-cli
// 10 plots them; widths 64 and 4096 hold; the caller's own file stays.
TEST_F(LibraryViewsVerbs, PicturesMatchKicadsOwnSvgsAtTheAskedWidth) {
  const fs::path out = t_.path / "views";
  fs::create_directories(out);
  write_file(out / "notes.txt", "mine");

  const fs::path device = small_library(kSymbols / "Device.kicad_sym", {"R"}, t_.path / "Device.kicad_sym");
  const fs::path opamps = small_library(kSymbols / "Amplifier_Operational.kicad_sym", {"LM358"}, t_.path / "Amp.kicad_sym");
  const json symbol = call("kicad_library_views", {{"libraryPath", device.string()},
                                                   {"parts", "R;;"}, {"views", {"Symbol"}}, {"outputDir", out.string()}});
  ASSERT_TRUE(symbol["success"]) << symbol.dump();
  ASSERT_EQ(symbol["captured"].size(), 1u);
  const json& r = symbol["captured"][0];
  EXPECT_EQ(r["view"], "symbol");
  EXPECT_EQ(r["pins"], 2);
  EXPECT_EQ(r["units"], 1);
  EXPECT_EQ(r["path"], (out / "R-symbol.png").string());
  EXPECT_EQ(symbol["output"], "1 of 1 view(s) captured in " + out.string());

  const json fp = call("kicad_library_views", {{"library", (kFootprints / "Resistor_SMD.pretty/").string()},
                                               {"parts", {"R_0603_1608Metric"}}, {"views", {"footprint"}},
                                               {"outputDir", out.string()}, {"width", 4096}});
  ASSERT_TRUE(fp["success"]) << fp.dump();
  EXPECT_EQ(fp["captured"][0]["footprint"], "Resistor_SMD:R_0603_1608Metric");
  EXPECT_EQ(fp["captured"][0]["pads"], 2);
  const std::string fp_png = fp["captured"][0]["path"];
  EXPECT_EQ(kcore::png_size(fp_png)->first, 4096u);

  const json unit = call("kicad_symbol_mode", {{"libraryPath", opamps.string()},
                                               {"symbol", "LM358"}, {"unit", 2}, {"width", 64}, {"outputDir", out.string()}});
  ASSERT_TRUE(unit["success"]) << unit.dump();
  EXPECT_EQ(unit["units"], 3);
  EXPECT_EQ(unit["modes"], json::array({0}));
  EXPECT_EQ(unit["output"], "LM358 unit 2, standard body");
  EXPECT_EQ(kcore::png_size(unit["png"].get<std::string>())->first, 64u);

  // kicad-cli 10's own SVGs of the same parts, drawn by rsvg-convert.
  const fs::path svg = t_.path / "svg";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sym", "export", "svg", "--symbol", "R", "-o", (svg / "r").string(), device.string()},
        {"sym", "export", "svg", "--symbol", "LM358", "-o", (svg / "lm").string(), opamps.string()},
        {"fp", "export", "svg", "--fp", "R_0603_1608Metric", "--sp", "--layers", "F.Cu,B.Cu,F.SilkS,F.Fab,F.CrtYd", "-o",
         (svg / "fp").string(), (kFootprints / "Resistor_SMD.pretty").string()}}) {
    std::vector<std::string> argv = {trelvo_test::kCli10.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "-o") fs::create_directories(argv[i + 1]);
    const auto run = trelvo_test::run_argv(argv);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  EXPECT_LT(drift(r["path"], svg / "r" / "R_unit1.svg", t_.path), 0.005);
  EXPECT_LT(drift(fp_png, svg / "fp" / "R_0603_1608Metric.svg", t_.path), 0.005);
  EXPECT_LT(drift(unit["png"], svg / "lm" / "LM358_unit2.svg", t_.path), 0.02) << "a 64 px picture drifts more at edges";

  EXPECT_EQ(read_file(out / "notes.txt"), "mine");
  EXPECT_EQ(files_in(out), (std::vector<std::string>{"LM358-unit2-mode0.png", "R-symbol.png", "R_0603_1608Metric-footprint.png",
                                                     "notes.txt"}))
      << "only finished pictures reach the folder";
}

// The pin-to-pad page of a regulator: KiCad's pcbnew reads the same pads from
// the footprint the symbol names, found through the global table.
TEST_F(LibraryViewsVerbs, DeviceViewPairsTheSymbolsPinsWithPcbnewsPads) {
  const fs::path out = t_.path / "device";
  const json reply = call("kicad_library_views", {{"libraryPath", (kSymbols / "Regulator_Linear.kicad_sym").string()},
                                                  {"parts", {"AMS1117-3.3"}}, {"views", {"device"}},
                                                  {"outputDir", out.string()}});
  ASSERT_TRUE(reply["success"]) << reply.dump();
  const json& device = reply["captured"][0];
  ASSERT_TRUE(device["ok"]) << device.dump();
  EXPECT_EQ(device["footprint"], "Package_TO_SOT_SMD:SOT-223-3_TabPin2");
  const std::string svg = device["path"];
  const auto lint = trelvo_test::run_argv({"xmllint", "--noout", svg});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;

  const json info = call("kicad_sym_info", {{"libraryPath", (kSymbols / "Regulator_Linear.kicad_sym").string()},
                                            {"name", "AMS1117-3.3"}});
  ASSERT_TRUE(info["success"]) << info.dump();
  const fs::path script = trelvo_test::source_dir() / "tests/support/footprints_pcbnew.py";
  const std::string key = (kFootprints / "Package_TO_SOT_SMD.pretty").string() + "::SOT-223-3_TabPin2";
  const auto py = trelvo_test::run_pcbnew_script(trelvo_test::KicadPeer::Kicad9, script, {key});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  const json read = json::parse(py.out);
  ASSERT_TRUE(read.contains(key)) << py.out;
  std::set<std::string> pads;
  for (const json& pad : read[key]["pads"]) pads.insert(pad["number"].get<std::string>());
  ASSERT_FALSE(pads.empty()) << py.out;

  // Rows of the page: pin, name, and the pad or "no pad".
  std::vector<std::vector<std::string>> rows, want;
  const std::string page = read_file(svg);
  const std::regex row(R"re(<text x="16" y="(\d+)">([^<]*)</text><text x="96" y="\1">([^<]*)</text><text x="380" y="\1" fill="[^"]+">([^<]*)</text>)re");
  for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it)
    rows.push_back({(*it)[2], (*it)[3], (*it)[4]});
  std::set<std::string> seen;
  for (const json& pin : info["pins"]) {
    const std::string n = pin["number"];
    if (!seen.insert(n).second) continue;
    want.push_back({n, pin["name"].get<std::string>(), pads.contains(n) ? n : "no pad"});
  }
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return std::stoi(a[0]) < std::stoi(b[0]); });
  EXPECT_EQ(rows, want);
  EXPECT_EQ(device["matches"], true);
  EXPECT_EQ(device["padsWithoutPin"], json::array());
}

// A generated SOIC body: OpenCascade finds one valid closed solid of the
// asked size; attached to a copy of KiCad's footprint it plots and renders.
TEST_F(LibraryViewsVerbs, GeneratedBodyIsAClosedSolidThatPlotsAndRenders) {
  const fs::path lib = t_.path / "Mine.pretty";
  fs::create_directories(lib);
  fs::copy(kFootprints / "Package_SO.pretty" / "SOIC-8_3.9x4.9mm_P1.27mm.kicad_mod", lib);
  const json dims = {{"A", 1.75}, {"D", 4.9}, {"E", 6.0}, {"E1", 3.9}, {"b", 0.42}, {"e", 1.27}, {"L", 0.84}, {"pins", 8}};
  const json made = call("kicad_generate_body", {{"family", "soic"}, {"dimensionsMm", dims}, {"name", "SOIC-8 (3.9mm)"},
                                                 {"libraryPath", lib.string() + "/"},
                                                 {"footprintName", "SOIC-8_3.9x4.9mm_P1.27mm"}});
  ASSERT_TRUE(made["success"]) << made.dump();
  const fs::path step = t_.path / "Mine.3dshapes" / "SOIC-8__3.9mm_.step";
  EXPECT_EQ(made["stepPath"], step.string());
  EXPECT_FALSE(made.contains("text"));
  EXPECT_EQ(made["bytes"], fs::file_size(step));
  EXPECT_TRUE(made["attached"]["success"]) << made["attached"].dump();
  EXPECT_NE(read_file(lib / "SOIC-8_3.9x4.9mm_P1.27mm.kicad_mod").find("(model \"" + step.string() + "\""), std::string::npos);

  const trelvo_test::OcctDraw draw;
  // Valid, and every solid closed: a positive volume.
  const std::string occ = draw.run("testreadstep " + step.string() + " b\nputs \"CHECK [checkshape b]\"\n"
                                   "foreach s [explode b so] { puts \"VOLUME [lindex [vprops $s] 2]\" }\n"
                                   "puts \"BOX [bounding -optimal b]\"\n");
  EXPECT_NE(occ.find("CHECK This shape seems to be valid"), std::string::npos) << occ;
  std::size_t solids = 0;
  const std::regex volume(R"(VOLUME (\S+))");
  for (std::sregex_iterator it(occ.begin(), occ.end(), volume), end; it != end; ++it, ++solids)
    EXPECT_GT(std::stod((*it)[1]), 0.0) << occ;
  EXPECT_EQ(solids, 9u) << "the body and eight leads";
  std::smatch box;
  ASSERT_TRUE(std::regex_search(occ, box, std::regex(R"(BOX (\S+) (\S+) (\S+) (\S+) (\S+) (\S+))"))) << occ;
  const json& want = made["bboxMm"];
  EXPECT_NEAR(std::stod(box[4]) - std::stod(box[1]), want["x"].get<double>(), 0.001);
  EXPECT_NEAR(std::stod(box[5]) - std::stod(box[2]), want["y"].get<double>(), 0.001);
  EXPECT_NEAR(std::stod(box[6]) - std::stod(box[3]), want["z"].get<double>(), 0.001);
  EXPECT_NEAR(want["z"].get<double>(), 1.75, 0.001);

  // The footprint with its body plots (kicad-cli 10 fp export svg) and renders (pcb render).
  const json views = call("kicad_library_views", {{"libraryPath", lib.string()}, {"parts", {"SOIC-8_3.9x4.9mm_P1.27mm"}},
                                                  {"views", {"footprint", "3d"}}, {"width", 15}});
  ASSERT_TRUE(views["success"]) << views.dump();
  EXPECT_EQ(views["outputDir"], (t_.path / "Mine-views").string());
  for (const json& e : views["captured"]) EXPECT_TRUE(e["ok"]) << e.dump();
  const json& body = views["captured"][1];
  EXPECT_EQ(body["models"], 1);
  EXPECT_EQ(body["bodyHeightMm"], 1.75);
  const auto size = kcore::png_size(body["path"].get<std::string>());
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_pair(64u, 48u)) << "width 15 is raised to 64, height 3/4 of it";

  // An existing body is not replaced; a footprint the library lacks is refused after the write.
  const std::string before = read_file(step);
  const json again = call("kicad_generate_body", {{"family", "soic"}, {"dimensionsMm", dims}, {"name", "SOIC-8 (3.9mm)"},
                                                  {"libraryPath", lib.string()}, {"overwrite", "true"}});
  EXPECT_EQ(again["errorCode"], "file_exists") << again.dump();
  EXPECT_EQ(read_file(step), before);
  const json stray = call("kicad_generate_body", {{"family", "chip"}, {"libraryPath", lib.string()}, {"footprintName", "Nope"},
                                                  {"outputPath", (t_.path / "chip.step").string()}});
  EXPECT_EQ(stray["errorCode"], "attach_failed") << stray.dump();
  EXPECT_EQ(stray["attached"]["success"], false);
  EXPECT_TRUE(fs::exists(t_.path / "chip.step"));
  const json unknown = call("kicad_generate_body", {{"family", "teapot"}, {"outputDir", t_.path.string()}});
  EXPECT_EQ(unknown["errorCode"], "unknown_family");
  EXPECT_NE(unknown["_hint"].get<std::string>().find("JEDEC letters"), std::string::npos);
  const json nowhere = call("kicad_generate_body", {{"family", "chip"}});
  EXPECT_EQ(nowhere["errorCode"], "missing_arg");
  EXPECT_EQ(nowhere["error"], "where to write the body: outputPath, outputDir or libraryPath");
}

// On KiCad 10's ecc83 demo the footprints reported without a usable model are
// those kicad-cli 10's STEP export could not add; the viewer toggle that hides
// through-hole bodies is named.
TEST_F(LibraryViewsVerbs, BoardModelCheckAgreesWithKicadsStepExport) {
  trelvo_test::copy_project(trelvo_test::kDemos10 / "ecc83", t_.path / "ecc83");
  const fs::path board = t_.path / "ecc83" / "ecc83-pp.kicad_pcb";
  const json reply = call("kicad_model_check", {{"boardPath", board.string()}, {"limit", 3}});
  ASSERT_TRUE(reply["success"]) << reply.dump();
  std::set<std::string> ours;
  for (const json& b : reply["modelBindings"])
    for (const json& m : b["models"])
      for (const json& w : m["warnings"])
        if (w["code"] == "unresolved_variable" || w["code"] == "file_missing" || w["code"] == "not_found_relative")
          ours.insert(b["reference"].get<std::string>());
  EXPECT_EQ(reply["counts"]["unresolvedModel"], ours.size());
  EXPECT_EQ(reply["footprintsWithWarnings"].size(), 3u) << "the summaries stop at limit";
  EXPECT_EQ(reply["counts"]["warnings"], 10) << "the counts cover every footprint";

  const auto run = trelvo_test::run_argv({trelvo_test::kCli10.string(), "pcb", "export", "step", "-f", "-o",
                                          (t_.path / "x.step").string(), board.string()});
  std::set<std::string> kicad;
  const std::string all = run.out + run.err;
  const std::regex line(R"(Could not add 3D model for (\S+)\.)");
  for (std::sregex_iterator it(all.begin(), all.end(), line), end; it != end; ++it) kicad.insert((*it)[1]);
  // KiCad also refuses the VRML model it found (U1's); that one is not missing.
  kicad.erase("U1");
  EXPECT_FALSE(kicad.empty()) << all;
  EXPECT_EQ(ours, kicad);

  EXPECT_EQ(reply["footprintsWithModelByViewerClass"]["throughHole"], 11);
  EXPECT_EQ(reply["viewer"]["flags"]["throughHole"], false);
  const std::string hint = reply["_viewerHint"];
  EXPECT_NE(hint.find("through-hole models are hidden and the board has 11 such footprint(s)"), std::string::npos) << hint;
  EXPECT_NE(hint.find("kicad_3d_viewer_settings shows and sets these toggles"), std::string::npos) << hint;
  EXPECT_EQ(reply["nextCheck"], "kicad_show_3d_board and read the frame: bodies on every populated footprint are the proof.");
}

// Each clause of the fixture footprint raises its own warning; no value of the
// server's environment reaches the reply.
TEST_F(LibraryViewsVerbs, LibraryModelCheckNamesEachFaultAndNoSecret) {
  const trelvo_test::HttpResult r = trelvo_test::post_command(
      port(), {{"command", "kicad_model_check"}, {"args", {{"library", "fixture"}, {"footprintName", "Faults"}}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find(kSecret), std::string::npos) << "the environment never reaches a reply";
  const json reply = r.json();
  ASSERT_TRUE(reply["success"]) << reply.dump();
  EXPECT_EQ(reply["ok"], false);
  const fs::path models = LibraryViewsHome::root() / "models";
  struct Want {
    const char* code;
    std::string resolved;  // empty: none
  };
  const std::vector<Want> wants = {
      {"file_missing", ""},
      {"not_step_or_vrml", (models / "fake.step").string()},
      {"", (models / "good.step").string()},
      {"unresolved_variable", ""},
      {"unresolved_variable", ""},
      {"hidden", (models / "good.step").string()},
      {"implausible_scale", (models / "good.step").string()},
  };
  const json& got = reply["models"];
  ASSERT_EQ(got.size(), wants.size()) << reply.dump();
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(got[i]["reference"].get<std::string>());
    std::vector<std::string> codes;
    for (const json& w : got[i]["warnings"]) codes.push_back(w["code"]);
    EXPECT_EQ(codes, wants[i].code[0] ? std::vector<std::string>{wants[i].code} : std::vector<std::string>{});
    EXPECT_EQ(got[i]["resolved"], wants[i].resolved.empty() ? json(nullptr) : json(wants[i].resolved));
  }
  EXPECT_EQ(got[0]["sibling"], (models / "part.step").string()) << "the STEP beside a missing .wrl is named";
  EXPECT_EQ(got[2]["format"], "step");
  EXPECT_EQ(got[2]["terminated"], true);
  EXPECT_EQ(got[3]["warnings"][0]["vars"], json::array({"HOME"}));
  EXPECT_EQ(got[4]["warnings"][0]["vars"], json::array({"SECRET_TOKEN"}));
  EXPECT_EQ(got[6]["warnings"][0]["hint"], "scale [0, 0, 0]: a zero or >100 factor makes the body invisible or huge.");
  EXPECT_EQ(reply["footprint"], "fixture:Faults");
  EXPECT_EQ(reply["note"], "1 of 7 model reference(s) resolve to a readable STEP/VRML with geometry");
  EXPECT_EQ(reply["nextCheck"], "kicad_show_3d_chip {\"library\":\"fixture\",\"footprintName\":\"Faults\"} and read the "
                                "frame it returns: a body over the pads is the only proof KiCad drew the model.");

  const json missing = call("kicad_model_check", {{"library", "Fixture"}, {"footprintName", "Nope"}});
  EXPECT_EQ(missing["errorCode"], "footprint_not_found");
  const json no_lib = call("kicad_model_check", {{"library", "NoSuch"}, {"footprintName", "Nope"}});
  EXPECT_EQ(no_lib["error"], "No library named 'NoSuch' in the fp-lib-table or user footprints dir");
  const json no_board = call("kicad_model_check", {{"boardPath", (t_.path / "none.kicad_pcb").string()}});
  EXPECT_EQ(no_board["errorCode"], "board_not_found");
}

// 74LS00's De Morgan gate is another picture than its standard gate; the
// body styles and units a symbol lacks are refused by name.
TEST_F(LibraryViewsVerbs, SymbolModeDrawsDeMorganBodiesAndRefusesWhatIsNotThere) {
  const std::string lib = small_library(kSymbols / "74xx.kicad_sym", {"74LS00"}, t_.path / "74xx.kicad_sym").string();
  const fs::path out = t_.path / "modes";
  const json normal = call("kicad_symbol_mode", {{"libraryPath", lib}, {"symbol", "74LS00"}, {"unit", 2}, {"outputDir", out.string()}});
  ASSERT_TRUE(normal["success"]) << normal.dump();
  const json demorgan = call("kicad_symbol_mode", {{"filePath", lib}, {"name", "74LS00"}, {"unit", 2}, {"mode", 1},
                                                   {"outputDir", out.string()}});
  ASSERT_TRUE(demorgan["success"]) << demorgan.dump();
  EXPECT_EQ(demorgan["modes"], json::array({0, 1}));
  EXPECT_EQ(demorgan["units"], 5);
  EXPECT_EQ(demorgan["output"], "74LS00 unit 2, De Morgan body");
  EXPECT_EQ(demorgan["png"], (out / "74LS00-unit2-mode1.png").string());
  const auto cmp = trelvo_test::run_argv({"compare", "-metric", "AE", normal["png"], demorgan["png"], "null:"});
  EXPECT_GT(std::stod(cmp.err), 100) << "the two bodies differ";

  const json no_unit = call("kicad_symbol_mode", {{"libraryPath", lib}, {"symbol", "74LS00"}, {"unit", 9}});
  EXPECT_EQ(no_unit["errorCode"], "no_such_unit");
  EXPECT_EQ(no_unit["error"], "74LS00 has no unit 9 (it has 5)");
  const json mode2 = call("kicad_symbol_mode", {{"libraryPath", lib}, {"symbol", "74LS00"}, {"mode", 2}});
  EXPECT_EQ(mode2["errorCode"], "no_such_mode");
  const json unknown = call("kicad_symbol_mode", {{"libraryPath", lib}, {"symbol", "NoSuchPart"}});
  EXPECT_EQ(unknown["errorCode"], "symbol_not_found");
  EXPECT_EQ(files_in(out), (std::vector<std::string>{"74LS00-unit2-mode0.png", "74LS00-unit2-mode1.png"}));
}

// Refusals that come before anything is drawn, and a part the library lacks:
// an entry with its reason, and nothing written.
TEST_F(LibraryViewsVerbs, BadInputIsRefusedAndWritesNothing) {
  const fs::path out = t_.path / "bad";
  const std::string pretty = (kFootprints / "Resistor_SMD.pretty").string();
  struct Case {
    json args;
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {{{"parts", {"X"}}}, "missing_arg", "libraryPath is required"},
      {{{"libraryPath", pretty}, {"parts", "; ;"}}, "missing_arg", "parts is required"},
      {{{"libraryPath", pretty}, {"parts", {"X"}}, {"views", {"footprint", "Top"}}}, "bad_args", "unknown view top"},
      {{{"libraryPath", (t_.path / "None.pretty").string()}, {"parts", {"X"}}}, "file_not_found", nullptr},
  };
  for (const Case& c : cases) {
    json args = c.args;
    args["outputDir"] = out.string();
    const json reply = call("kicad_library_views", args);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
    if (c.error) {
      EXPECT_EQ(reply["error"], c.error);
    }
  }
  EXPECT_FALSE(fs::exists(out)) << "refused before the folder is made";

  const json unknown = call("kicad_library_views", {{"libraryPath", pretty}, {"parts", {"R_9999"}},
                                                    {"views", {"footprint", "device"}}, {"outputDir", out.string()}});
  EXPECT_EQ(unknown["success"], false);
  EXPECT_FALSE(unknown.contains("errorCode"));
  EXPECT_EQ(unknown["captured"][0]["error"], "R_9999.kicad_mod is not in " + pretty);
  EXPECT_EQ(unknown["captured"][1]["error"],
            "no symbol: a footprint library has no symbols: pass symbolLibraryPath (a .kicad_sym with a symbol of the same name)");
  EXPECT_EQ(unknown["output"], "0 of 2 view(s) captured in " + out.string());
  // A body whose file does not resolve is named as written; nothing is rendered.
  const json body = call("kicad_library_views", {{"libraryPath", pretty}, {"parts", {"R_0603_1608Metric"}},
                                                 {"views", {"3d"}}, {"outputDir", out.string()}});
  EXPECT_EQ(body["captured"][0]["error"],
            "the model file does not resolve: ${KICAD9_3DMODEL_DIR}/Resistor_SMD.3dshapes/R_0603_1608Metric.step");
  EXPECT_TRUE(files_in(out).empty());
}

}  // namespace library_views_verbs_test
