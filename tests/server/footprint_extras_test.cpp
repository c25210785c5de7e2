// A placed footprint's graphics, 3D models and primitives, and its update
// from its library: the routines through the verbs' own argument readers, and
// the verbs over HTTP against KiCad 9's pcbnew and kicad-cli 10.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/fp_extras.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/placement_boards.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kFpxBoard = R"((kicad_pcb
	(version 20241229)
	(generator "pcbnew")
	(generator_version "9.0")
	(general
		(thickness 1.6)
	)
	(layers
		(0 "F.Cu" signal)
		(2 "B.Cu" signal)
		(5 "F.SilkS" user "F.Silkscreen")
		(7 "B.SilkS" user "B.Silkscreen")
		(35 "F.Fab" user)
		(25 "Edge.Cuts" user)
	)
	(net 0 "")
	(net 1 "GND")
	(footprint "L:X"
		(layer "F.Cu")
		(uuid "f1")
		(at 100 50 90)
		(property "Reference" "R1" (at 0 -2 0) (layer "F.SilkS") (uuid "p1") (effects (font (size 1 1) (thickness 0.15))))
		(property "Value" "10k" (at 0 2 0) (layer "F.Fab") (hide yes) (uuid "p2") (effects (font (size 1.2 1.2))))
		(property "Datasheet" "" (layer "F.Fab") (uuid "p4"))
		(solder_mask_margin 0.05)
		(fp_line (start 0 0) (end 1 0) (stroke (width 0.12) (type solid)) (layer "F.SilkS") (uuid "g1"))
		(fp_circle (center 0 0) (end 1 0) (stroke (width 0.1) (type solid)) (fill none) (layer "F.Fab") (uuid "g2"))
		(fp_poly (pts (xy 0 0) (xy 1 0) (xy 1 1)) (width 0.1) (layer "F.Cu") (uuid "g3"))
		(fp_circle (center 0 0) (end 2 0) (layer "F.Fab") (uuid "g4"))
		(pad "1" smd rect (at -1 0) (size 1 1.2) (layers "F.Cu" "F.Paste" "F.Mask") (net 1 "GND") (uuid "pd1"))
		(pad "2" thru_hole oval (at 1 0 90) (size 1.5 2) (drill oval 1.2 0.8) (layers "*.Cu" "*.Mask") (solder_mask_margin 0.1) (uuid "pd2"))
		(model "${KICAD9_3DMODEL_DIR}/R.wrl"
			(offset (xyz 0 0 0))
			(scale (xyz 1 1 1))
			(rotate (xyz 0 0 90))
		)
	)
	(footprint "L:Y"
		(layer "B.Cu")
		(uuid "f2")
		(at 10 10)
		(property "Reference" "R2" (at 0 0 0) (layer "B.SilkS") (uuid "p3") (effects (font (size 1 1))))
	)
)
)";

using FpxOutcome = kcore::Result<kcore::BoardEditResult>;

FpxOutcome fpx_graphics_edit(const json& args) {
  kcore::Result<kcore::FootprintGraphicsRequest> request = trelvo::footprint_graphics_request(args);
  if (!request) return request.error();
  return kcore::footprint_extras_edit(kcore::edit_footprint_graphics(kFpxBoard, *request));
}
FpxOutcome fpx_models_edit(const json& args) {
  kcore::Result<kcore::FootprintModelsRequest> request = trelvo::footprint_models_request(args);
  if (!request) return request.error();
  return kcore::footprint_extras_edit(kcore::edit_footprint_models(kFpxBoard, *request));
}
json fpx_listing(const kcore::Result<kcore::FootprintExtrasOutcome>& outcome) {
  EXPECT_TRUE(outcome) << outcome.error().message;
  if (!outcome) return json();
  const auto* l = std::get_if<std::shared_ptr<const json>>(&*outcome);
  EXPECT_NE(l, nullptr);
  return l ? **l : json();
}

json fpx_oracle(const json& job, const fs::path& dir) {
  trelvo_test::write_file(dir / "fjob.json", job.dump());
  const trelvo_test::ArgvResult r = trelvo_test::run_argv(
      {"/usr/bin/python3", (trelvo_test::fixtures_dir() / "pcb/footprint_oracle.py").string(), (dir / "fjob.json").string(),
       (dir / "fout.json").string()},
      {}, 240);
  EXPECT_EQ(r.exit_code, 0) << "KiCad 9's pcbnew (python3 -c 'import pcbnew') is needed: " << r.err;
  const std::string text = trelvo_test::read_file(dir / "fout.json");
  return text.empty() ? json::object() : json::parse(text);
}

// KiCad 9 names layers in full where the file keeps the short names.
std::string fpx_file_layer(const std::string& pcbnew_name) {
  static const std::map<std::string, std::string> kShort = {
      {"F.Silkscreen", "F.SilkS"}, {"B.Silkscreen", "B.SilkS"}, {"F.Courtyard", "F.CrtYd"},
      {"B.Courtyard", "B.CrtYd"}, {"F.Adhesive", "F.Adhes"}, {"B.Adhesive", "B.Adhes"}, {"User.Drawings", "Dwgs.User"}};
  const auto it = kShort.find(pcbnew_name);
  return it == kShort.end() ? pcbnew_name : it->second;
}

}  // namespace

TEST(FootprintGraphics, ListingAndEditsOfOneGraphic) {
  const json list = fpx_listing(kcore::edit_footprint_graphics(kFpxBoard, *trelvo::footprint_graphics_request({{"ref", "r1"}})));
  ASSERT_EQ(list["graphics"].size(), 4u);
  EXPECT_EQ(list["ref"], "R1");
  EXPECT_EQ(list["graphics"][0], json::parse(R"({"uuid":"g1","kind":"line","layer":"F.SilkS","start":[0.0,0.0],"end":[1.0,0.0],"width":0.12})"));
  EXPECT_EQ(list["graphics"][2]["points"], json::parse("[[0.0,0.0],[1.0,0.0],[1.0,1.0]]"));
  EXPECT_EQ(list["graphics"][2]["width"], 0.1);
  EXPECT_EQ(list["graphics"][1]["fill"], "none");

  struct Case {
    json args;
    const char* text;  // what the new footprint holds
    bool copper;
    const char* why;
  };
  const Case kCases[] = {
      {{{"uuid", "g1"}, {"change", {{"start", {0.5, -0.25}}}}}, "(start 0.5 -0.25)", false, "a point"},
      {{{"uuid", "g1"}, {"change", {{"layer", "F.Cu"}}}}, "(layer \"F.Cu\") (uuid \"g1\")", true,
       "silk moved onto copper is a copper change"},
      {{{"uuid", "g3"}, {"width", 0}}, "(width 0) (layer \"F.Cu\")", true, "the change may be the arguments; 0 is a width"},
      {{{"uuid", "g3"}, {"points", {{0, 0}, {2, 0}, {2, 2}}}}, "(pts (xy 0 0) (xy 2 0) (xy 2 2))", true, "vertices"},
      {{{"uuid", "g2"}, {"fill", "solid"}}, "(fill yes)", false, "solid fill"},
      {{{"uuid", "g4"}, {"fill", true}, {"width", 0.2}},
       "(layer \"F.Fab\") (uuid \"g4\") (stroke (width 0.2) (type solid)) (fill yes))", false,
       "stroke and fill made when missing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    json args = c.args;
    args["ref"] = "R1";
    FpxOutcome out = fpx_graphics_edit(args);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_NE(out->text.find(c.text), std::string::npos) << out->text.substr(out->text.find("(footprint"), 900);
    EXPECT_EQ(out->copperChanged, c.copper);
    EXPECT_EQ(out->undoLabel, "Zelk edit R1 graphic");
    EXPECT_EQ(out->record_or_empty()["before"], list["graphics"][c.args["uuid"] == "g1" ? 0 : c.args["uuid"] == "g2" ? 1 : c.args["uuid"] == "g3" ? 2 : 3]);
    EXPECT_EQ(out->deletedIds, std::vector<std::string>{"f1"});
  }
  FpxOutcome gone = fpx_graphics_edit({{"ref", "R1"}, {"uuid", "g2"}, {"change", {{"delete", true}, {"width", 100}}}});
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(gone->text.find("(uuid \"g2\")"), std::string::npos);
  EXPECT_TRUE(gone->record_or_empty()["after"].is_null());

  struct Bad {
    json args;
    const char* code;
    const char* message;
  };
  const Bad kBad[] = {
      {{{"uuid", "nope"}, {"width", 1}}, "invalid_args", "no footprint graphic with uuid nope"},
      {{{"uuid", "g2"}, {"start", {1, 1}}}, "invalid_args", "this fp_circle has no start point"},
      {{{"uuid", "g1"}, {"points", {{0, 0}, {1, 1}}}}, "invalid_args", "only a polygon or bezier takes points"},
      {{{"uuid", "g3"}, {"points", "x"}}, "invalid_args", "points is a list of [x, y]"},
      {{{"uuid", "g3"}, {"points", {{0, 0}}}}, "invalid_args", "points needs at least 2 vertices"},
      {{{"uuid", "g3"}, {"points", {{0, 0}, {1, "a"}}}}, "invalid_args", "y must be a number"},
      {{{"uuid", "g1"}, {"start", {1}}}, "invalid_args", "a point is [x, y] in mm"},
      {{{"uuid", "g1"}, {"width", 100}}, "invalid_args", "width is mm, 0 to 100"},
      {{{"uuid", "g1"}, {"layer", 3}}, "invalid_args", "layer is a layer name"},
      {{{"uuid", "g1"}, {"fill", "maybe"}}, "invalid_args", "fill is true or false"},
      {{{"uuid", "g1"}, {"change", json::object()}}, "invalid_args",
       "nothing to change: pass layer, width, points, start/mid/end/center, fill or delete:true"},
      {{{"uuid", 5}}, "missing_arg", "nothing to change"},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.args.dump());
    json args = b.args;
    args["ref"] = "R1";
    FpxOutcome out = fpx_graphics_edit(args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, b.code);
    EXPECT_EQ(out.error().message, b.message);
    EXPECT_EQ((*out.error().detail)["mutated"], false);
  }
}

TEST(FootprintModels, OperationsInOrder) {
  const json list = fpx_listing(kcore::edit_footprint_models(kFpxBoard, *trelvo::footprint_models_request({{"ref", "R1"}})));
  EXPECT_EQ(list["models"], json::parse(R"([{"index":0,"path":"${KICAD9_3DMODEL_DIR}/R.wrl","offset":[0.0,0.0,0.0],
      "scale":[1.0,1.0,1.0],"rotate":[0.0,0.0,90.0],"visible":true,"opacity":null}])"));
  struct Case {
    json args;
    json after;  // path, offset, visible of each model after
    const char* why;
  };
  const Case kCases[] = {
      {{{"ref", "R2"}, {"ops", {{{"action", "add"}, {"path", "a.step"}}, {{"action", "add"}, {"path", "b.step"}, {"visible", false}},
                                {{"action", "remove"}, {"index", 0}}}}},
       {{"b.step", {0, 0, 0}, false}}, "two adds and a remove"},
      {{{"ref", "R1"}, {"ops", {{{"action", "replace"}, {"index", 0}, {"offset", {0, 0, 0.2}}}}}},
       {{"${KICAD9_3DMODEL_DIR}/R.wrl", {0, 0, 0.2}, true}}, "replace keeps what it does not name"},
      {{{"ref", "R1"}, {"action", "replace"}, {"index", 0}, {"path", "n.wrl"}, {"visible", false}},
       {{"n.wrl", {0, 0, 0}, false}}, "one operation in the arguments; index with path sets the path"},
      {{{"ref", "R1"}, {"ops", {{{"action", "replace"}, {"path", "${KICAD9_3DMODEL_DIR}/R.wrl"}, {"offset", {1, 2, 3}}},
                                {{"action", "replace"}, {"offset", nullptr}}}}},
       {{"${KICAD9_3DMODEL_DIR}/R.wrl", {0, 0, 0}, true}}, "path chooses and stays; null resets"},
      {{{"ref", "R1"}, {"ops", json::array()}}, {{"${KICAD9_3DMODEL_DIR}/R.wrl", {0, 0, 0}, true}}, "no operation"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FpxOutcome out = fpx_models_edit(c.args);
    ASSERT_TRUE(out) << out.error().message;
    const json& after = out->record_or_empty()["after"];
    ASSERT_EQ(after.size(), c.after.size()) << after.dump();
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i]["path"], c.after[i][0]);
      EXPECT_EQ(after[i]["offset"], c.after[i][1]);
      EXPECT_EQ(after[i]["visible"], c.after[i][2]);
    }
    EXPECT_FALSE(out->copperChanged);
    EXPECT_EQ(out->undoLabel, "Zelk 3D models " + std::string(c.args["ref"]));
    if (c.args.contains("ops") && c.args["ops"].empty()) { EXPECT_EQ(out->text, kFpxBoard); }
  }
  struct Bad {
    json args;
    const char* message;
  };
  const Bad kBad[] = {
      {{{"ops", {{{"action", "remove"}, {"index", 5}}}}}, "model index 5 out of range (1 models)"},
      {{{"ops", {{{"action", "add"}, {"path", "x"}}, {{"action", "remove"}}}}}, "name the model with index or path"},
      {{{"ops", {{{"action", "remove"}, {"path", "none.wrl"}}}}}, "no model with path none.wrl"},
      {{{"ops", {{{"action", "move"}}}}}, "action must be add, replace or remove, not 'move'"},
      {{{"ops", {{{"action", "add"}, {"path", ""}}}}}, "add needs path"},
      {{{"ops", {{{"action", "add"}, {"path", "a"}, {"offset", {1, 2}}}}}}, "offset must be [x, y, z]"},
      {{{"ops", {{{"action", "add"}, {"path", "a"}, {"scale", {1, "2", 3}}}}}}, "scale must be three finite numbers"},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.args.dump());
    json args = b.args;
    args["ref"] = "R1";
    FpxOutcome out = fpx_models_edit(args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "invalid_args");
    EXPECT_EQ(out.error().message, b.message);
  }
  FpxOutcome nothing = fpx_models_edit({{"ref", "R1"}, {"ops", "x"}});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, "missing_arg");
}

TEST(FootprintPrimitives, BoardMilsOfLinesPadsAndTexts) {
  auto prims = kcore::footprint_primitives(kFpxBoard, "r1");
  ASSERT_TRUE(prims) << prims.error().message;
  const json& p = *prims;
  EXPECT_EQ(p["designator"], "R1");
  EXPECT_EQ(p["pattern"], "L:X");
  EXPECT_EQ(p["at"], json::array({3937.01, 1968.5}));
  EXPECT_EQ(p["rotation"], 90.0);
  EXPECT_EQ(p["otherPrimitives"], (json{{"circle", 2}, {"poly", 1}, {"model", 1}}));
  ASSERT_EQ(p["count"], 5);  // two texts, a line, two pads
  const json& value = p["primitives"][1];
  EXPECT_EQ(value["kind"], "text");
  EXPECT_EQ(value["hidden"], true);
  EXPECT_EQ(value["heightMil"], 47.24);
  EXPECT_EQ(p["primitives"][0]["at"], json::array({3858.27, 1968.5}));
  const json& line = p["primitives"][2];
  EXPECT_EQ(line["start"], json::array({3937.01, 1968.5}));
  EXPECT_EQ(line["end"], json::array({3937.01, 1929.13}));
  EXPECT_EQ(line["widthMil"], 4.72);
  const json& pad1 = p["primitives"][3];
  const json& pad2 = p["primitives"][4];
  EXPECT_EQ(pad1["net"], "GND");
  EXPECT_EQ(pad1["solderMaskExpansionUm"], 50);
  EXPECT_TRUE(pad1["holeMil"].is_null());
  EXPECT_TRUE(pad1["pasteMaskExpansionUm"].is_null());
  EXPECT_EQ(pad2["holeMil"], 47.24);
  EXPECT_EQ(pad2["solderMaskExpansionUm"], 100);
  EXPECT_TRUE(pad2["net"].is_null());
  EXPECT_EQ(pad2["layerId"], "*.Cu");
  EXPECT_EQ(pad2["rotation"], 90.0);
  auto missing = kcore::footprint_primitives(kFpxBoard, "U9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "part_not_found");
  EXPECT_EQ(missing.error().message, "the board has no part U9");
}

// The verbs over HTTP on a demo copy, checked by KiCad 9's pcbnew.
class FootprintExtrasOnKicad : public trelvo_test::SharedServerTest<> {
 protected:
  static void SetUpTestSuite() {
    SharedServerTest::SetUpTestSuite();
    dir_ = new trelvo_test::TempDir("zelk-fp-extras-");
    demo_ = trelvo_test::kDemos9 / "pic_programmer/pic_programmer.kicad_pcb";
    board_ = trelvo_test::copy_demo_board(demo_, dir_->path / "edited");
  }
  static void TearDownTestSuite() {
    delete dir_;
    SharedServerTest::TearDownTestSuite();
  }
  static inline trelvo_test::TempDir* dir_ = nullptr;
  static inline fs::path demo_, board_;
};

TEST_F(FootprintExtrasOnKicad, ListingsPrimitivesAndEditsAgreeWithPcbnew) {
  const json graphics = command({{"command", "kicad_footprint_graphics"}, {"args", {{"filePath", board_.string()}, {"ref", "U4"}}}});
  ASSERT_EQ(graphics["success"], true) << graphics.dump();
  EXPECT_EQ(graphics["source"], "file");
  EXPECT_EQ(graphics["revision"].get<std::string>().size(), 16u);
  const json models = command({{"command", "kicad_footprint_models"}, {"args", {{"filePath", board_.string()}, {"ref", "U4"}}}});
  const json prims = command({{"command", "kicad_footprint_primitives"}, {"args", {{"filePath", board_.string()}, {"designator", "U4"}}}});
  ASSERT_EQ(prims["success"], true) << prims.dump();

  // Edits: a silk line moved, widened and put on the fab layer; a model moved up and one added.
  const std::string line = graphics["graphics"][0]["uuid"];
  const json g = command({{"command", "kicad_footprint_graphics"},
                          {"args", {{"filePath", board_.string()}, {"ref", "U4"}, {"uuid", line},
                                    {"change", {{"start", {1.5, -1.25}}, {"width", 0.2}, {"layer", "F.Fab"}}}}}});
  ASSERT_EQ(g["success"], true) << g.dump();
  EXPECT_EQ(g["mutated"], true);
  const json m = command({{"command", "kicad_footprint_models"},
                          {"args", {{"filePath", board_.string()}, {"ref", "U4"},
                                    {"ops", {{{"action", "replace"}, {"index", 0}, {"offset", {0, 0, 0.2}}},
                                             {{"action", "add"}, {"path", "${KICAD9_3DMODEL_DIR}/x.step"},
                                              {"scale", {1, 2, 3}}, {"rotate", {0, 0, 45}}, {"visible", false}}}}}}});
  ASSERT_EQ(m["success"], true) << m.dump();
  const json bad = command({{"command", "kicad_footprint_models"},
                            {"args", {{"filePath", board_.string()}, {"ref", "U4"}, {"ops", {{{"action", "remove"}, {"index", 7}}}}}}});
  EXPECT_EQ(bad["errorCode"], "invalid_args");
  EXPECT_EQ(bad["error"], "model index 7 out of range (2 models)");
  const std::string written = trelvo_test::read_file(board_);
  const json bad_uuid = command({{"command", "kicad_footprint_graphics"},
                                 {"args", {{"filePath", board_.string()}, {"ref", "U4"}, {"uuid", "no-such"}, {"width", 1}}}});
  EXPECT_EQ(bad_uuid["error"], "no footprint graphic with uuid no-such");
  EXPECT_EQ(trelvo_test::read_file(board_), written);

  const json out = fpx_oracle({{"boards", {{demo_.string(), {"U4"}}, {board_.string(), {"U4"}}}}}, dir_->path);
  const json& before = out["boards"][demo_.string()]["U4"];
  const json& after = out["boards"][board_.string()]["U4"];
  ASSERT_TRUE(before.is_object() && after.is_object()) << out.dump().substr(0, 300);

  // Listing: every shape of pcbnew with its layer, and its ends placed by the footprint's pose.
  const double ox = before["at"][0].get<double>() / 1e6, oy = before["at"][1].get<double>() / 1e6;
  ASSERT_EQ(before["rotation"], 0.0);
  std::map<std::string, json> ours;
  for (const json& r : graphics["graphics"])
    if (r["kind"] != "text") ours[r["uuid"]] = r;  // texts are not pcbnew shapes
  ASSERT_EQ(ours.size(), before["shapes"].size());
  for (const json& s : before["shapes"]) {
    const json& r = ours[s["uuid"]];
    EXPECT_EQ(r["layer"], fpx_file_layer(s["layer"]));
    for (const char* key : {"start", "end"})
      if (r.contains(key) && s["shape"] != "Circle") {
        EXPECT_NEAR(r[key][0].get<double>() + ox, s[key][0].get<double>() / 1e6, 1e-6) << s.dump();
        EXPECT_NEAR(r[key][1].get<double>() + oy, s[key][1].get<double>() / 1e6, 1e-6) << s.dump();
      }
    EXPECT_NEAR(r["width"].get<double>(), s["width"].get<double>() / 1e6, 1e-9);
  }
  // Models as pcbnew reads them, before and after.
  ASSERT_EQ(models["models"].size(), before["models"].size());
  EXPECT_EQ(models["models"][0]["path"], before["models"][0]["path"]);
  ASSERT_EQ(after["models"].size(), 2u);
  EXPECT_EQ(after["models"][0]["offset"], json::array({0.0, 0.0, 0.2}));
  EXPECT_EQ(after["models"][1], json::parse(R"({"path":"${KICAD9_3DMODEL_DIR}/x.step","offset":[0.0,0.0,0.0],
      "scale":[1.0,2.0,3.0],"rotate":[0.0,0.0,45.0],"visible":false})"));
  EXPECT_EQ(m["after"][1]["scale"], after["models"][1]["scale"]);
  // The edited line as pcbnew reads it back.
  for (const json& s : after["shapes"])
    if (s["uuid"] == line) {
      EXPECT_EQ(s["layer"], "F.Fab");
      EXPECT_EQ(s["width"], 200000);
      EXPECT_NEAR(s["start"][0].get<double>() / 1e6, ox + 1.5, 1e-9);
      EXPECT_NEAR(s["start"][1].get<double>() / 1e6, oy - 1.25, 1e-9);
    }
  // Primitives: pads and lines within 0.01 mil of pcbnew.
  const auto mil = [](double nm) { return nm / 25400.0; };
  std::size_t pads = 0;
  for (const json& p : prims["data"]["primitives"]) {
    if (p["kind"] != "pad") continue;
    const json& theirs = before["pads"][pads++];
    EXPECT_NEAR(p["at"][0].get<double>(), mil(theirs["at"][0].get<double>()), 0.01);
    EXPECT_NEAR(p["at"][1].get<double>(), mil(theirs["at"][1].get<double>()), 0.01);
    EXPECT_NEAR(p["sizeMil"][0].get<double>(), mil(theirs["size"][0].get<double>()), 0.01);
    EXPECT_NEAR(p["holeMil"].get<double>(), mil(theirs["drill"][0].get<double>()), 0.01);
  }
  EXPECT_EQ(pads, before["pads"].size());
  std::size_t lines = 0;
  for (const json& p : prims["data"]["primitives"])
    if (p["kind"] == "track") {
      const json* s = nullptr;
      for (const json& shape : before["shapes"])
        if (shape["shape"] == "Line" && std::abs(mil(shape["start"][0].get<double>()) - p["start"][0].get<double>()) < 0.01 &&
            std::abs(mil(shape["start"][1].get<double>()) - p["start"][1].get<double>()) < 0.01)
          s = &shape;
      EXPECT_NE(s, nullptr) << p.dump();
      ++lines;
    }
  EXPECT_GT(lines, 0u);
}

namespace {

// Copies a stock footprint into a private library folder, changed by `change`.
void private_footprint(const fs::path& pretty, const std::string& library, const std::string& name,
                       const std::function<void(std::string&)>& change) {
  std::string text = trelvo_test::read_file(trelvo_test::kFootprintLibs / (library + ".pretty") / (name + ".kicad_mod"));
  ASSERT_FALSE(text.empty()) << library << ":" << name;
  change(text);
  fs::create_directories(pretty);
  trelvo_test::write_file(pretty / (name + ".kicad_mod"), text);
}

void replace_first(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

std::string footprint_text_of(const std::string& board, const std::string& ref) {
  const std::size_t at = board.find("\"Reference\" \"" + ref + "\"");
  if (at == std::string::npos) return {};
  return trelvo_test::list_text_at(board, board.rfind("(footprint", at));
}

}  // namespace

TEST(FootprintUpdateFromLibrary, PlanAndApplyAgainstPcbnewAndKicadCli) {
  trelvo_test::TempDir dir("zelk-fp-update-");
  const fs::path board = dir.path / "upd" / "upd.kicad_pcb";
  fs::create_directories(board.parent_path());
  const auto net = [](const char* a, const char* b) {
    return [a, b](const std::string& pad) { return pad == "1" ? std::string(a) : pad == "2" ? std::string(b) : std::string(); };
  };
  trelvo_test::write_scratch_board(board, 2, 60, 40,
                                   {{"Resistor_SMD", "R_0603_1608Metric", "R1", 10, 10, net("VCC", "A")},
                                    {"Resistor_THT", "R_Axial_DIN0207_L6.3mm_D2.5mm_P10.16mm_Horizontal", "R2", 20, 20, net("A", "GND")},
                                    {"Package_SO", "SOIC-8_3.9x4.9mm_P1.27mm", "U1", 40, 12, net("GND", "VCC")},
                                    {"Capacitor_SMD", "C_0603_1608Metric", "C1", 10, 30, net("VCC", "GND")},
                                    {"Diode_SMD", "D_SOD-123", "D1", 45, 30, net("A", "GND")}},
                                   json::object(), 0.2);
  // The private library: one pad added, one drill changed, one silk line moved, one part as it was.
  const fs::path lib = dir.path / "lib";
  private_footprint(lib / "Resistor_SMD.pretty", "Resistor_SMD", "R_0603_1608Metric", [](std::string& t) {
    replace_first(t, "\t(embedded_fonts no)",
                  "\t(pad \"3\" smd rect (at 0 1.6) (size 0.6 0.6) (layers \"F.Cu\" \"F.Mask\" \"F.Paste\"))\n\t(embedded_fonts no)");
  });
  private_footprint(lib / "Resistor_THT.pretty", "Resistor_THT", "R_Axial_DIN0207_L6.3mm_D2.5mm_P10.16mm_Horizontal",
                    [](std::string& t) { replace_first(t, "(drill 0.8)", "(drill 1)"); });
  private_footprint(lib / "Package_SO.pretty", "Package_SO", "SOIC-8_3.9x4.9mm_P1.27mm",
                    [](std::string& t) { replace_first(t, "(start -2.06 -2.56)", "(start -1.96 -2.56)"); });
  private_footprint(lib / "Capacitor_SMD.pretty", "Capacitor_SMD", "C_0603_1608Metric", [](std::string&) {});
  std::string table = "(fp_lib_table\n\t(version 7)\n";
  for (const char* l : {"Resistor_SMD", "Resistor_THT", "Package_SO", "Capacitor_SMD"})
    table += "\t(lib (name \"" + std::string(l) + "\") (type \"KiCad\") (uri \"" + (lib / (std::string(l) + ".pretty")).string() +
             "\") (options \"\") (descr \"\"))\n";
  trelvo_test::write_file(board.parent_path() / "fp-lib-table", table + ")\n");
  const std::string before = trelvo_test::read_file(board);
  const std::map<std::string, int> drc_before = trelvo_test::drc_counts(trelvo_test::kicad_drc(board));

  trelvo_test::ServerProcess server;
  const auto call = [&](const json& args) {
    return trelvo_test::post_command(server.port(), {{"command", "kicad_update_footprints_from_library"}, {"args", args}}).json();
  };
  const json plan = call({{"filePath", board.string()}});
  ASSERT_EQ(plan["success"], true) << plan.dump();
  EXPECT_EQ(plan["plan"], true);
  EXPECT_EQ(plan["checked"], 5);
  EXPECT_EQ(plan["differs"], 3);
  EXPECT_EQ(plan["unresolved"], 1);
  std::map<std::string, json> by_ref;
  for (const json& f : plan["footprints"]) by_ref[f["ref"]] = f;
  EXPECT_EQ(by_ref["R1"]["diff"]["changes"], json({"pads added: 3"}));
  EXPECT_EQ(by_ref["R2"]["diff"]["changes"], json({"1 pad(s) changed shape, size, position, drill or layers"}));
  EXPECT_EQ(by_ref["R2"]["diff"]["padsChanged"][0]["changes"], json({"drill"}));
  EXPECT_EQ(by_ref["U1"]["diff"]["changes"], json({"graphics (silk, fab, courtyard) differ"}));
  EXPECT_EQ(by_ref["C1"]["status"], "up_to_date");
  EXPECT_EQ(by_ref["D1"]["status"], "library_not_found");
  EXPECT_EQ(by_ref["D1"]["library"], "Diode_SMD");
  EXPECT_NE(by_ref["D1"]["why"].get<std::string>().find("Diode_SMD"), std::string::npos);
  EXPECT_EQ(trelvo_test::read_file(board), before);

  const json applied = call({{"filePath", board.string()}, {"apply", true}});
  ASSERT_EQ(applied["success"], true) << applied.dump();
  EXPECT_EQ(applied["mutated"], true);
  EXPECT_EQ(applied["verified"], true);
  const std::string after = trelvo_test::read_file(board);
  for (const char* ref : {"C1", "D1"}) EXPECT_EQ(footprint_text_of(after, ref), footprint_text_of(before, ref)) << ref;
  for (const char* ref : {"R1", "R2", "U1"}) EXPECT_NE(footprint_text_of(after, ref), footprint_text_of(before, ref)) << ref;
  // A second plan finds them up to date.
  const json again = call({{"filePath", board.string()}});
  EXPECT_EQ(again["differs"], 0) << again.dump().substr(0, 600);
  // Refused arguments, each with the first refusal the call meets: a stale
  // revision before the refs, the refs before the parts they name.
  json many = json::array();
  for (int i = 0; i < 257; ++i) many.push_back("R" + std::to_string(i + 1));
  struct Refused {
    const char* name;
    json args;
    const char* code;
    const char* error;
  };
  const Refused refused[] = {
      {"no ref in the list", {{"refs", json::array({"", 7})}}, "missing_ref", "Pass ref (\"U1\") or refs ([\"U1\",\"C3\"])"},
      {"too many refs", {{"refs", many}}, "invalid_refs", "At most 256 refs per call"},
      {"a part not on the board", {{"refs", {"R1", "Q9"}}}, "unknown_footprint", "No footprint with reference Q9"},
      {"a stale revision before empty refs", {{"refs", json::array()}, {"apply", true}, {"expectedRevision", "abc"}},
       "stale_board", "expectedRevision must match the board file"},
      {"empty refs applied", {{"refs", json::array()}, {"apply", true}}, "missing_ref",
       "Pass ref (\"U1\") or refs ([\"U1\",\"C3\"])"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    args["filePath"] = board.string();
    const json r = call(args);
    EXPECT_EQ(r["errorCode"], c.code) << r.dump().substr(0, 400);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["mutated"], false);
  }
  EXPECT_EQ(trelvo_test::read_file(board), after);

  // Pads as pcbnew 9 places the private footprints at the same pose, to 1 nm.
  auto parsed = kcore::parse_board_text(after);
  ASSERT_TRUE(std::holds_alternative<kcore::ParsedBoard>(parsed));
  const kcore::BoardModel& model = std::get<kcore::ParsedBoard>(parsed).model;
  const json out = fpx_oracle({{"library", {{{"folder", (lib / "Resistor_SMD.pretty").string()}, {"name", "R_0603_1608Metric"},
                                             {"x", 10000000}, {"y", 10000000}, {"rotation", 0}, {"ref", "R1"}},
                                            {{"folder", (lib / "Resistor_THT.pretty").string()},
                                             {"name", "R_Axial_DIN0207_L6.3mm_D2.5mm_P10.16mm_Horizontal"},
                                             {"x", 20000000}, {"y", 20000000}, {"rotation", 0}, {"ref", "R2"}},
                                            {{"folder", (lib / "Package_SO.pretty").string()}, {"name", "SOIC-8_3.9x4.9mm_P1.27mm"},
                                             {"x", 40000000}, {"y", 12000000}, {"rotation", 0}, {"ref", "U1"}}}}},
                              dir.path);
  ASSERT_EQ(out["library"].size(), 3u);
  std::map<std::string, std::string> nets;
  for (std::size_t i = 0; i < 3; ++i) {
    const json& theirs = out["library"][i];
    const std::string ref = std::array<const char*, 3>{"R1", "R2", "U1"}[i];
    std::size_t matched = 0;
    for (const json& p : theirs["pads"])
      for (const kcore::BoardPad& pad : model.pads)
        if (pad.ref == ref && pad.name == p["number"]) {
          ++matched;
          EXPECT_NEAR(pad.x, p["at"][0].get<double>() / 1e6, 1e-6) << ref << "." << pad.name;
          EXPECT_NEAR(-pad.y, p["at"][1].get<double>() / 1e6, 1e-6) << ref << "." << pad.name;
          EXPECT_NEAR(pad.size_x, p["size"][0].get<double>() / 1e6, 1e-6);
          EXPECT_NEAR(pad.size_y, p["size"][1].get<double>() / 1e6, 1e-6);
          EXPECT_NEAR(pad.drill, p["drill"][0].get<double>() / 1e6, 1e-6);
          nets[ref + "." + pad.name] = pad.net;
        }
    EXPECT_EQ(matched, theirs["pads"].size()) << ref;
  }
  EXPECT_EQ(nets["R1.1"], "VCC");
  EXPECT_EQ(nets["R1.2"], "A");
  EXPECT_EQ(nets["R1.3"], "");
  EXPECT_EQ(nets["R2.2"], "GND");
  EXPECT_EQ(nets["U1.1"], "GND");
  EXPECT_NE(footprint_text_of(after, "R1").find("\"Reference\" \"R1\""), std::string::npos);

  // kicad-cli 10 loads the updated board and its DRC adds nothing the update does not explain.
  const std::map<std::string, int> drc_after = trelvo_test::drc_counts(trelvo_test::kicad_drc(board));
  for (const auto& [type, n] : drc_after) {
    const int was = drc_before.count(type) ? drc_before.at(type) : 0;
    EXPECT_LE(n, was) << type;
  }
}
