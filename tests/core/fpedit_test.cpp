#include "kicad-core/board_model/fpedit.h"

#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using trelvo_test::read_file;

const fs::path kStock = "/usr/share/kicad/footprints";

json read_ok(std::string_view text) {
  auto record = kcore::read_footprint_file(text);
  EXPECT_TRUE(record) << (record ? "" : record.error().message);
  return record ? *record : json();
}

constexpr const char* kSmall = R"((footprint "Tiny" (version 20241229) (layer "F.Cu")
  (descr "a test part") (tags "t1 t2")
  (property "Reference" "REF**" (at 0 0)) (property "Value" "Tiny") (property "Lonely")
  (property "Value" "Tinier")
  (attr smd exclude_from_bom)
  (fp_line (start -1 -1) (end 1 -1) (layer "F.SilkS"))
  (fp_line (start -1 1) (end 1 1) (layer F.SilkS))
  (fp_rect (start -2 -1.5) (end 2.5 1.5) (layer "F.CrtYd"))
  (fp_text user "x" (at 0 0))
  (pad "1" smd roundrect (at 1.5 0 90) (size 1 1.2) (layers "F.Cu" "F.Paste" "F.Mask") (roundrect_rratio 0.25))
  (pad "2" thru_hole oval (at 2) (size 1.7 1.7) (drill oval 1 2) (layers "*.Cu" "*.Mask"))
  (model "${KICAD9_3DMODEL_DIR}/R.wrl" (offset (xyz 0 0 0)) (scale (xyz 1 1 1)) (hide yes))
  (model "b.step" (rotate (xyz 0 0 90)))
))";

}  // namespace

TEST(FootprintFile, RecordOfASmallFootprint) {
  const json r = read_ok(kSmall);
  EXPECT_EQ(r["name"], "Tiny");
  EXPECT_EQ(r["version"], "20241229");
  EXPECT_EQ(r["layer"], "F.Cu");
  EXPECT_EQ(r["description"], "a test part");
  EXPECT_EQ(r["tags"], "t1 t2");
  EXPECT_EQ(r["attributes"], json({"smd", "exclude_from_bom"}));
  EXPECT_EQ(r["properties"], json({{"Reference", "REF**"}, {"Value", "Tinier"}}));
  EXPECT_EQ(r["padCount"], 2);
  EXPECT_TRUE(r["padCount"].is_number_integer());
  EXPECT_EQ(r["graphics"], json({{"F.SilkS line", 2}, {"F.CrtYd rect", 1}, {" text", 1}}));
  EXPECT_EQ(r["layers"], json({"", "*.Cu", "*.Mask", "F.CrtYd", "F.Cu", "F.Mask", "F.Paste", "F.SilkS"}));
  EXPECT_EQ(r["courtyard"], json({{"min", {-2.0, -1.5}}, {"max", {2.5, 1.5}}, {"widthMm", 4.5},
                                  {"heightMm", 3.0}}));

  const json& p1 = r["pads"][0];
  EXPECT_EQ(p1, json({{"number", "1"}, {"type", "smd"}, {"shape", "roundrect"}, {"at", {1.5, 0.0}},
                      {"rotation", 90.0}, {"size", {1.0, 1.2}}, {"drill", nullptr},
                      {"layers", {"F.Cu", "F.Paste", "F.Mask"}}, {"roundrectRatio", 0.25}}));
  const json& p2 = r["pads"][1];
  EXPECT_EQ(p2["at"], nullptr);
  EXPECT_EQ(p2["rotation"], 0.0);
  EXPECT_EQ(p2["drill"], json({1.0, 2.0}));
  EXPECT_EQ(p2["roundrectRatio"], nullptr);
  EXPECT_EQ(json(p2["rotation"]).dump(), "0.0") << "a float stays a float";

  EXPECT_EQ(r["models"], json::parse(R"([
    {"path": "${KICAD9_3DMODEL_DIR}/R.wrl", "offset": [0.0, 0.0, 0.0], "scale": [1.0, 1.0, 1.0],
     "rotate": null, "hidden": true},
    {"path": "b.step", "offset": null, "scale": null, "rotate": [0.0, 0.0, 90.0], "hidden": false}])"));
}

TEST(FootprintFile, CourtyardShapesAndMissingCourtyard) {
  struct Case {
    const char* items;
    json courtyard;
  };
  const Case kCases[] = {
      {"(fp_circle (center 0 0) (end 1 0) (layer \"F.CrtYd\"))",
       {{"min", {-1.0, -1.0}}, {"max", {1.0, 1.0}}, {"widthMm", 2.0}, {"heightMm", 2.0}}},
      {"(fp_arc (start 0 0) (mid 1 1) (end 2 0) (layer \"B.CrtYd\"))",
       {{"min", {0.0, 0.0}}, {"max", {2.0, 1.0}}, {"widthMm", 2.0}, {"heightMm", 1.0}}},
      {"(fp_poly (pts (xy 0 0) (xy 0.1 0.3) (xy nan 9)) (layer \"F.CrtYd\"))",
       {{"min", {0.0, 0.0}}, {"max", {0.1, 9.0}}, {"widthMm", 0.1}, {"heightMm", 9.0}}},
      {"(fp_line (start 0 0) (end 1 1) (layer \"F.SilkS\"))", nullptr},
      {"", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.items);
    const json r = read_ok(std::string("(footprint \"X\" ") + c.items + ")");
    EXPECT_EQ(r["courtyard"], c.courtyard);
  }
}

TEST(FootprintFile, RootErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {"(kicad_symbol_lib (version 1))", "not a footprint (top-level list is Some(\"kicad_symbol_lib\"))"},
      {"((x))", "not a footprint (top-level list is None)"},
      {"()", "not a footprint (top-level list is None)"},
  };
  for (const Case& c : kCases) {
    auto r = kcore::read_footprint_file(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_FALSE(kcore::read_footprint_file("(footprint \"x\""));
  const json legacy = read_ok("(module R_0805 (layer F.Cu) (pad 1 smd rect (at -1 0) (size 1 1) (layers F.Cu)))");
  EXPECT_EQ(legacy["name"], "R_0805");
  EXPECT_EQ(legacy["padCount"], 1);
}

// KiCad 10 rewrites a footprint with uuids, new properties and flags; what the
// record says about the footprint must not change.
TEST(FootprintFile, KiCad9AndKiCad10FormsReadAlike) {
  const fs::path r0603 = kStock / "Resistor_SMD.pretty" / "R_0603_1608Metric.kicad_mod";
  const fs::path header = kStock / "Connector_PinHeader_2.54mm.pretty" / "PinHeader_1x02_P2.54mm_Vertical.kicad_mod";
  ASSERT_TRUE(fs::is_regular_file(r0603) && fs::is_regular_file(header))
      << "the Debian kicad-footprints package is missing";
  const std::string cli = "/var/cache/kicad-trelvo/bin/kicad-cli";
  ASSERT_TRUE(fs::is_regular_file(cli)) << "the KiCad 10 kicad-cli shim is missing: " << cli;

  const fs::path dir = trelvo_test::make_temp_dir("zelk-fp10-");
  fs::create_directories(dir / "in.pretty");
  fs::copy_file(r0603, dir / "in.pretty" / r0603.filename());
  fs::copy_file(header, dir / "in.pretty" / header.filename());
  auto run = trelvo_test::run_argv({cli, "fp", "upgrade", "--force", "-o", (dir / "out.pretty").string(),
                                    (dir / "in.pretty").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;

  for (const fs::path& source : {r0603, header}) {
    SCOPED_TRACE(source.filename().string());
    json nine = read_ok(read_file(source));
    const std::string upgraded = read_file(dir / "out.pretty" / source.filename());
    ASSERT_NE(upgraded.find("(version 2026"), std::string::npos) << "kicad-cli did not write KiCad 10";
    json ten = read_ok(upgraded);
    EXPECT_EQ(ten["version"].get<std::string>().substr(0, 4), "2026");
    for (json* r : {&nine, &ten}) {
      r->erase("version");
      (*r)["properties"].erase("Datasheet");
      (*r)["properties"].erase("Description");
    }
    EXPECT_EQ(nine, ten);
  }
  const json r = read_ok(read_file(r0603));
  EXPECT_EQ(r["padCount"], 2);
  EXPECT_EQ(r["attributes"], json({"smd"}));
  EXPECT_NEAR(r["courtyard"]["widthMm"].get<double>(), 2.96, 1e-9);
  EXPECT_EQ(r["pads"][0]["shape"], "roundrect");
  fs::remove_all(dir);
}

TEST(FootprintEdits, UpsertReplacesOrInsertsWhereItBelongs) {
  struct Case {
    const char* footprint;
    const char* keyword;
    std::vector<std::string> after;
    const char* want;
  };
  const Case kCases[] = {
      {"(footprint \"A\"\n\t(layer \"F.Cu\")\n\t(descr \"x\")\n\t(property \"Reference\" \"R\")\n)", "tags",
       {"descr"}, "(footprint \"A\"\n\t(layer \"F.Cu\")\n\t(descr \"x\")\n\t(tags \"new\")\n\t(property \"Reference\" \"R\")\n)"},
      {"(footprint \"A\"\n\t(layer \"F.Cu\")\n\t(pad \"1\" smd rect)\n)", "tags", {"descr"},
       "(footprint \"A\"\n\t(layer \"F.Cu\")\n\t(tags \"new\")\n\t(pad \"1\" smd rect)\n)"},
      {"(footprint \"A\"\n\t(layer \"F.Cu\")\n)", "tags", {"descr"},
       "(footprint \"A\"\n\t(layer \"F.Cu\")\n\t(tags \"new\")\n)"},
      {"(footprint \"A\" (tags \"old\") (tags \"second\"))", "tags", {},
       "(footprint \"A\" (tags \"new\") (tags \"second\"))"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.footprint);
    auto doc = kcore::parse_sexpr_file(c.footprint);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(kcore::upsert_footprint_item(doc->root, c.keyword, "(tags \"new\")", c.after));
    EXPECT_EQ(kcore::sexpr_to_text(*doc), c.want);
  }
  auto doc = kcore::parse_sexpr_file("(footprint \"A\")");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(kcore::upsert_footprint_item(doc->root, "tags", "(tags", {}));
}

TEST(FootprintEdits, XyzAndPointArguments) {
  struct Case {
    const char* value;  // JSON, or nullptr for absent
    double fallback;
    std::array<double, 3> want;
    const char* error;
  };
  const Case kCases[] = {
      {R"({"x": 1})", 0, {1, 0, 0}, nullptr},
      {R"({"x": 1, "y": "2", "z": 3})", 5, {1, 5, 3}, nullptr},
      {"null", 1, {1, 1, 1}, nullptr},
      {nullptr, 1, {1, 1, 1}, nullptr},
      {"[1, 2, 3.5]", 0, {1, 2, 3.5}, nullptr},
      {"[1, 2]", 0, {}, "offset, scale and rotate take [x, y, z] or {x, y, z}"},
      {"\"1 2 3\"", 0, {}, "offset, scale and rotate take [x, y, z] or {x, y, z}"},
      {"[1, \"a\", 3]", 0, {}, "xyz values must be numbers"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    const json v = c.value ? json::parse(c.value) : json();
    auto got = kcore::parse_xyz(c.value ? &v : nullptr, c.fallback);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(kcore::xyz_sexpr({0.1, -0.0, 1e-7}), "(xyz 0.1 0 0)");
}

TEST(FootprintPads, SpecsReadCheckAndWriteAsThePadItem) {
  struct Case {
    const char* spec;
    const char* want;  // the pad item without its uuid, or the refusal
    bool ok;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case kCases[] = {
      {R"({"number":7,"size":[1,0.5],"at":[1,2]})", "(pad \"7\" smd roundrect (at 1 2) (size 1 0.5) (layers \"F.Cu\" \"F.Mask\" \"F.Paste\") (roundrect_rratio 0.25)", true},
      {R"({"number":"1","type":"thru_hole","size":1.6,"drill":[0.6,1.2],"rotation":90})", "(pad \"1\" thru_hole circle (at 0 0 90) (size 1.6 1.6) (drill oval 0.6 1.2) (layers \"*.Cu\" \"*.Mask\") (remove_unused_layers no)", true},
      {R"({"number":"2","shape":"rect","size":1,"roundrectRatio":0.3,"position":[1,2]})", "(pad \"2\" smd rect (at 1 2) (size 1 1) (layers \"F.Cu\" \"F.Mask\" \"F.Paste\")", true},
      {R"({"size":1,"roundrectRatio":0.7})", "(pad \"\" smd roundrect (at 0 0) (size 1 1) (layers \"F.Cu\" \"F.Mask\" \"F.Paste\") (roundrect_rratio 0.5)", true},
      {R"({"number":true,"size":1})", "pad number must be a string or a number", false},
      {R"({"number":"3","type":"thru_hole","size":1.5,"drill":1.5})", "pad 3: the drill (1.5) must be smaller than the pad (1.5 x 1.5)", false},
      {R"({"number":"3","type":"np_thru_hole","size":1.5,"drill":1.5})", "(pad \"3\" np_thru_hole circle (at 0 0) (size 1.5 1.5) (drill 1.5) (layers \"*.Cu\" \"*.Mask\")", true},
      {R"({"number":"4","type":"thru_hole","size":1})", "pad 4: a thru_hole pad needs a drill", false},
      {R"({"number":"5","type":"via","size":1})", "pad 5: type must be one of [\"smd\", \"thru_hole\", \"np_thru_hole\", \"connect\"]", false},
      {R"({"number":"6","size":[0,1]})", "pad 6: size must be positive", false},
      {R"({"number":"6"})", "pad 6: size [w, h] (mm) is required", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.spec);
    auto pad = kcore::parse_pad_spec(json::parse(c.spec), kcore::FootprintSide::Front);
    if (!c.ok) {
      ASSERT_FALSE(pad);
      EXPECT_EQ(pad.error().message, c.want);
      continue;
    }
    ASSERT_TRUE(pad) << pad.error().message;
    auto node = kcore::parse_sexpr_snippet(kcore::pad_sexpr(*pad));
    ASSERT_TRUE(node);
    EXPECT_EQ(kcore::sexpr_compact_text(*node).substr(0, std::string(c.want).size()), c.want);
  }
  // NaN and infinity never reach a file: KiCad refuses the whole file over one.
  for (const json& bad : {json{{"number", "1"}, {"size", {nan, 1}}}, json{{"number", "1"}, {"size", 1}, {"at", {0, nan}}},
                          json{{"number", "1"}, {"size", 1}, {"rotation", std::numeric_limits<double>::infinity()}}}) {
    auto pad = kcore::parse_pad_spec(bad, kcore::FootprintSide::Front);
    EXPECT_FALSE(pad) << bad.dump();
  }
  // The back side's surface layers.
  auto back = kcore::parse_pad_spec(json{{"size", 1}}, kcore::FootprintSide::Back);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->layers, (std::vector<std::string>{"B.Cu", "B.Mask", "B.Paste"}));
  // Models and names.
  auto model = kcore::parse_model_spec(json::parse(R"({"path":"a.step","offset":{"x":1}})"));
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, "(model \"a.step\" (offset (xyz 1 0 0)) (scale (xyz 1 1 1)) (rotate (xyz 0 0 0)))");
  EXPECT_FALSE(kcore::parse_model_spec(json::parse(R"({"path":"  "})")));
  for (const char* bad : {"../x", "a/b", "a\\b", "C:x", "q\"", "", "  ", "x\ty", ".."})
    EXPECT_TRUE(kcore::footprint_name_problem(bad)) << bad;
  for (const char* good : {"SOIC-8_3.9x4.9mm_P1.27mm", "R 0603", "a.b", "Ω"}) EXPECT_FALSE(kcore::footprint_name_problem(good)) << good;
  kcore::FootprintCreateSpec spec;
  spec.name = "N";
  const json pads = json::array({json{{"number", "1"}, {"size", {nan, 1}}}});
  spec.pads = &pads;
  EXPECT_FALSE(kcore::build_footprint_text(spec));
}

TEST(FootprintEdits, OperationsKeepWhatTheyDoNotTouch) {
  const std::string text =
      "(footprint \"T\"\n\t(version 20241229)\n\t(layer \"F.Cu\")\n\t(property \"Description\" \"old\")\n"
      "\t(attr smd)\n\t(fp_line (start 0 0) (end 1 0) (layer \"F.SilkS\") (uuid \"l1\"))\n"
      "\t(fp_text user \"x\" (at 0 0) (layer \"F.SilkS\") (uuid \"t1\"))\n"
      "\t(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net 1 \"GND\") (pinfunction \"G\") (uuid \"p1\"))\n"
      "\t(pad \"5\" smd rect (at 1 0) (size 1 1) (layers \"F.Cu\") (uuid \"p5\"))\n"
      "\t(pad \"5\" smd rect (at 2 0) (size 1 1) (layers \"F.Cu\") (uuid \"p6\"))\n"
      "\t(pad \"\" smd rect (at 3 0) (size 1 1) (layers \"F.Paste\") (uuid \"p7\"))\n"
      "\t(model \"a.step\")\n\t(model \"b.step\")\n)\n";
  auto run = [&](const char* ops_json) {
    const json ops = json::parse(ops_json);
    auto at = [&](const char* k) { return ops.contains(k) ? &ops.at(k) : nullptr; };
    return kcore::edit_footprint_text(text, {.pads = at("pads"), .add_pads = at("addPads"), .renumber = at("renumber"),
                                             .graphics = at("graphics"), .metadata = at("metadata"), .models = at("models")});
  };
  // A rebuilt pad keeps its net, pin function and uuid; nothing else moves.
  auto sized = run(R"({"pads":[{"number":"1","set":{"size":[1.0,0.8]}}]})");
  ASSERT_TRUE(sized) << sized.error().message;
  EXPECT_EQ(sized->changes, std::vector<std::string>{"edited pad 1"});
  const std::size_t a = sized->text.find("\t(pad \"1\""), b = sized->text.find("\n\t(pad \"5\"");
  EXPECT_EQ(sized->text.substr(0, a), text.substr(0, text.find("\t(pad \"1\"")));
  EXPECT_EQ(sized->text.substr(b), text.substr(text.find("\n\t(pad \"5\"")));
  const std::string pad = sized->text.substr(a, b - a);
  for (const char* piece : {"(size 1 0.8)", "(net 1 \"GND\")", "(pinfunction \"G\")", "(uuid \"p1\")", "(at 0 0)"})
    EXPECT_NE(pad.find(piece), std::string::npos) << piece << "\n" << pad;
  // Both pads 5 go; a number no pad has refuses everything.
  auto deleted = run(R"({"pads":[{"number":5,"delete":true}]})");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->changes, std::vector<std::string>{"deleted pad 5 (2 pad(s))"});
  auto missing = run(R"({"pads":[{"number":"1","set":{"size":1}},{"number":"9","delete":true}]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no pad numbered 9");
  EXPECT_EQ(run(R"({"pads":[{"number":"1","set":{"type":"thru_hole"}}]})").error().message, "pad 1: a thru_hole pad needs a drill");
  // Sequential numbering leaves unnumbered pads alone.
  auto seq = run(R"({"renumber":{"sequential":true,"start":0}})");
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->changes, std::vector<std::string>{"renumbered 3 pad(s)"});
  EXPECT_NE(seq->text.find("(pad \"2\" smd rect (at 2 0)"), std::string::npos);
  EXPECT_NE(seq->text.find("(pad \"\" smd rect (at 3 0)"), std::string::npos);
  EXPECT_FALSE(run(R"({"renumber":{}})"));
  // Graphics: replace keeps texts; metadata sets descr and the Description field; models replace.
  auto mixed = run(R"({"graphics":{"layer":"F.SilkS","mode":"replace","shapes":[{"type":"circle","center":[2,3],"radius":1}]},
                       "metadata":{"description":"new","attributes":["smd","dnp"]},"models":[]})");
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_EQ(mixed->changes, (std::vector<std::string>{"removed 1 graphic(s) on F.SilkS", "added 1 shape(s) on F.SilkS", "description",
                                                      "attributes [smd dnp]", "removed existing 3D models", "added 0 3D model(s)"}));
  for (const char* piece : {"(center 2 3)", "(end 3 3)", "(width 0.12)", "(fp_text user \"x\"", "(property \"Description\" \"new\")",
                            "\n\t(attr smd dnp)", "(descr \"new\")"})
    EXPECT_NE(mixed->text.find(piece), std::string::npos) << piece << "\n" << mixed->text;
  EXPECT_EQ(mixed->text.find("(model"), std::string::npos);
  EXPECT_EQ(mixed->text.find("(uuid \"l1\")"), std::string::npos);
  EXPECT_EQ(run(R"({"metadata":{"attributes":["virtual"]}})").error().message,
            "unknown attribute virtual; known: [\"smd\", \"through_hole\", \"board_only\", \"exclude_from_pos_files\", "
            "\"exclude_from_bom\", \"allow_missing_courtyard\", \"dnp\", \"allow_soldermask_bridges\"]");
  EXPECT_EQ(run(R"({"graphics":{"layer":"F.Fab","shapes":[{"type":"poly","points":[[0,0],[1,1],"x"]}]}})").error().message,
            "poly: points needs at least three [x, y]");
  EXPECT_EQ(run("{}").error().message, "nothing to do: pass pads, addPads, renumber, graphics, metadata or models");
  EXPECT_EQ(kcore::edit_footprint_text("(module \"X\")", {}).error().message,
            "not a KiCad 6+ footprint (the top-level list must be footprint)");
}

TEST(FootprintPlating, DrilledPadsBecomeThroughHolesOnEveryCopperLayer) {
  const std::string text =
      "(footprint \"FP\"\n"
      "\t(pad \"1\" smd rect (at 0 0) (size 1 1) (drill 0.3) (layers \"F.Cu\" \"F.Paste\" \"F.Mask\") (uuid \"a\"))\n"
      "\t(pad \"2\" thru_hole circle (at 1 0) (size 1 1) (drill 0.5) (layers \"F.Cu\" \"B.Cu\") (uuid \"b\"))\n"
      "\t(pad \"3\" thru_hole circle (at 2 0) (size 1 1) (drill 0.5) (layers \"B.Cu\") (uuid \"c\"))\n"
      "\t(pad \"MH1\" np_thru_hole circle (at 3 0) (size 2 2) (drill 2) (layers \"*.Cu\") (uuid \"d\"))\n"
      "\t(pad \"\" np_thru_hole circle (at 4 0) (size 2 2) (drill 2) (layers \"*.Cu\") (uuid \"e\"))\n"
      "\t(pad \"4\" smd rect (at 5 0) (size 1 1) (layers \"F.Cu\") (uuid \"f\"))\n)\n";
  auto plated = kcore::plate_drilled_pads(text, false);
  ASSERT_TRUE(plated);
  EXPECT_EQ(plated->holes, 5u);
  ASSERT_EQ(plated->plated.size(), 2u);
  EXPECT_EQ(plated->plated[0].was, "smd");
  EXPECT_EQ(plated->plated[0].layers, (std::vector<std::string>{"F.Cu", "F.Paste", "F.Mask"}));
  EXPECT_EQ(plated->unplated, std::vector<std::string>{"MH1"});
  std::string want = text;
  want.replace(want.find("smd rect (at 0 0) (size 1 1) (drill 0.3) (layers \"F.Cu\" \"F.Paste\" \"F.Mask\")"),
               std::string("smd rect (at 0 0) (size 1 1) (drill 0.3) (layers \"F.Cu\" \"F.Paste\" \"F.Mask\")").size(),
               "thru_hole rect (at 0 0) (size 1 1) (drill 0.3) (layers \"*.Cu\" \"*.Mask\")");
  want.replace(want.find("(layers \"B.Cu\")"), 15, "(layers \"*.Cu\" \"*.Mask\")");
  EXPECT_EQ(plated->text, want);
  auto with_npth = kcore::plate_drilled_pads(text, true);
  ASSERT_TRUE(with_npth);
  EXPECT_EQ(with_npth->plated.size(), 3u);
  auto again = kcore::plate_drilled_pads(with_npth->text, true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->plated.empty());
}
