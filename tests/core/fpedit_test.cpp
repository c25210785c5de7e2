#include "kicad-core/board_model/fpedit.h"

#include <fstream>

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
