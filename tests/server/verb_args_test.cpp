// The argument readers of the verb layer: the shared getters and the
// readers of points, zones, board queries and the standard frame.
#include "kicad-trelvo/args.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/reasons.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/queries.h"
#include "kicad-core/board_model/zones.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/sch_sheets.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/families/routing/zone_args.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

using nlohmann::json;

namespace {

kcore::Pcb two_layer_board() {
  auto pcb = kcore::parse_pcb(
      "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (25 \"Edge.Cuts\" user))"
      " (net 0 \"\") (net 1 \"GND\") (net 2 \"VCC\"))",
      "test.kicad_pcb");
  EXPECT_TRUE(pcb);
  return *pcb;
}

const json kSquare = json::parse("[[0, 0], [10, 0], [10, 10], [0, 10]]");

// Exact comparison including the number's kind: -4.0 must not compare equal
// to an integer -4 in a test about "always a float".
void expect_same(const json& got, const json& want) {
  EXPECT_EQ(got, want) << got.dump() << " vs " << want.dump();
  EXPECT_EQ(got.dump(), want.dump());
}

}  // namespace

TEST(ErrorReply, HasExactlyFourKeysEvenWithEmptyHint) {
  const json r = trelvo::error_reply("missing_arg", "filePath is required.", "");
  EXPECT_EQ(r.size(), 4u);
  EXPECT_EQ(r["_hint"], "");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r.dump(), R"({"_hint":"","error":"filePath is required.","errorCode":"missing_arg","success":false})");
}

TEST(CoreErrorDetail, SecondValueOfAKeyWinsAndDetailHintOverridesDefault) {
  kcore::CoreError e = kcore::core_error("stale_board", "The board changed.");
  e = kcore::with_detail(std::move(e), "currentRevision", "a");
  e = kcore::with_detail(std::move(e), "currentRevision", "b");
  json r = trelvo::core_error_reply(e, "default hint");
  EXPECT_EQ(r["currentRevision"], "b");
  EXPECT_EQ(r["_hint"], "default hint");
  e = kcore::with_detail(std::move(e), "_hint", "specific");
  EXPECT_EQ(trelvo::core_error_reply(e, "default hint")["_hint"], "specific");
  const json plain = trelvo::core_error_reply(kcore::core_error("x", "y"), "h");
  EXPECT_EQ(plain.size(), 4u);
}

// A core error that names its reason gets the verb layer's advice, the
// verb's own hint wins over it, and the sheet pin refusal gains the verb to
// enlarge the sheet in both the plain and the bare reply.
TEST(CoreErrorReason, TheVerbLayerWordsTheAdvice) {
  trelvo_test::TempDir t("zelk-reason-words-");
  {
    std::ofstream(t.path / "board.kicad_sch") << "(kicad_pcb (version 20241229))";
  }
  const kcore::Result<std::optional<std::uint64_t>> board = kcore::check_sch_file(t.path / "board.kicad_sch");
  ASSERT_FALSE(board);
  EXPECT_EQ(trelvo::core_error_reply(board.error(), "default")["_hint"],
            "You passed what looks like a kicad_pcb file to a verb expecting kicad_sch. Use the matching verb instead "
            "(kicad_open_board for .kicad_pcb, kicad_open_schematic / kicad_lint_schematic for .kicad_sch).");
  EXPECT_EQ(trelvo::bare_error_reply(kcore::with_detail(board.error(), "_hint", "own"))["_hint"], "own");

  kcore::SheetRecord full;
  full.x = 10;
  full.y = 10;
  full.w = 20;
  full.h = 2.54;
  const kcore::Result<std::pair<double, double>> slot = kcore::place_sheet_pin(full, kcore::SheetSide::Left, std::nullopt);
  ASSERT_FALSE(slot);
  const std::string worded =
      "no free 2.54 mm slot left on the left edge; enlarge the sheet (kicad_sch_sheet action edit, size) or pick "
      "another side";
  EXPECT_EQ(trelvo::core_error_reply(slot.error(), "h")["error"], worded);
  EXPECT_EQ(trelvo::bare_error_reply(slot.error())["error"], worded);
  EXPECT_FALSE(trelvo::bare_error_reply(slot.error()).contains("_hint"));

  const kcore::CoreError platform = kcore::windows::not_supported_error("Window listing");
  const std::string hint = trelvo::core_error_reply(platform, "h")["_hint"];
  EXPECT_TRUE(hint.starts_with("The " + platform.detail_or_empty().value("platform", std::string("?")) + " port is owned"))
      << hint;
}

TEST(Alternatives, ThreeEntriesInFixedOrder) {
  const json a = trelvo::kicad_alternatives();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["backend"], "service");
  EXPECT_EQ(a[1]["backend"], "container");
  EXPECT_EQ(a[2]["backend"], "target");
  EXPECT_EQ(a[2]["what"].get<std::string>().rfind("Run KiCad on another box (", 0), 0u);
}

TEST(ArgGetters, FollowTheSharedRules) {
  const json args = {{"blank", "   "},  {"padded", " a "}, {"t", "true"},  {"n", nullptr},
                     {"zero", 0},       {"f", false},     {"num", "2.5"},  {"bad", "abc"},
                     {"list", {"R1", 5, "C2"}}, {"rows", 3}, {"neg", -1}, {"nbsp", "\xC2\xA0x\xE3\x80\x80"}};
  EXPECT_FALSE(trelvo::string_arg(args, "blank"));
  EXPECT_EQ(*trelvo::string_arg(args, "padded"), " a ");
  EXPECT_EQ(*trelvo::nonempty_str_arg(args, "padded"), "a");
  EXPECT_EQ(*trelvo::nonempty_str_arg(args, "nbsp"), "x");
  EXPECT_EQ(*trelvo::opt_string_arg(args, "blank"), "   ");
  EXPECT_EQ(*trelvo::first_string_arg(args, {"missing", "blank", "padded"}), " a ");
  EXPECT_FALSE(trelvo::bool_arg(args, "t"));
  EXPECT_TRUE(trelvo::flag_arg_default_true(args, "n"));
  EXPECT_TRUE(trelvo::flag_arg_default_true(args, "zero"));
  EXPECT_FALSE(trelvo::flag_arg_default_true(args, "f"));
  EXPECT_TRUE(trelvo::bool_arg_or(args, "missing", true));
  EXPECT_FALSE(trelvo::arg_present(args, "n"));
  EXPECT_EQ(*trelvo::json_num_or_str(args, "num"), 2.5);
  EXPECT_FALSE(trelvo::json_num_or_str(args, "bad"));
  EXPECT_FALSE(trelvo::json_num_or_str(args, "n"));
  EXPECT_EQ(trelvo::string_list_arg(args, "list"), (std::vector<std::string>{"r1", "c2"}));
  EXPECT_EQ(trelvo::u64_arg_or(args, "rows", 1), 3u);
  EXPECT_EQ(trelvo::u64_arg_or(args, "neg", 1), 1u);
  EXPECT_FALSE(trelvo::string_arg(json::array(), "x"));
  EXPECT_EQ(trelvo::strip_common_args({{"filePath", "a"}, {"tool", "x"}}), json({{"tool", "x"}}));
}

TEST(LengthArgs, OptionalAndRequiredArguments) {
  const json args = {{"x", 1.25}, {"n", nullptr}, {"s", "3"}};
  EXPECT_EQ(**trelvo::opt_mm_arg(args, "x"), 1.25);
  EXPECT_FALSE(trelvo::opt_mm_arg(args, "n")->has_value());
  EXPECT_FALSE(trelvo::opt_mm_arg(args, "absent")->has_value());
  EXPECT_FALSE(trelvo::opt_mm_arg(args, "s"));
  EXPECT_EQ(*trelvo::mm_arg(args, "x"), 1.25);
  for (const char* key : {"n", "absent"}) {
    const auto r = trelvo::mm_arg(args, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "missing_arg");
    EXPECT_EQ(r.error().message, std::string(key) + " is required (mm)");
    EXPECT_EQ(r.error().detail_or_empty().value("mutated", true), false);
  }
}

TEST(PointArg, ObjectsAndArraysOfNumbers) {
  const json args = {{"at", {{"x", 1}, {"y", 2.5}}}, {"to", {3, 4, 5}}, {"bad", {1}}};
  EXPECT_EQ(*trelvo::point_arg(args, "move", "at"), std::pair(1.0, 2.5));
  EXPECT_EQ(*trelvo::point_arg(args, "move", "to"), std::pair(3.0, 4.0));
  auto bad = trelvo::point_arg(args, "move", "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "move: bad [x, y] is required");

}

TEST(StandardQueryArgs, NetDesignatorOrRefAndAWholeLimit) {
  kcore::BoardQueryArgs a = trelvo::standard_query_args({{"net", "GND"}, {"ref", "U1"}, {"limit", 3}});
  EXPECT_EQ(a.net, "GND");
  EXPECT_EQ(a.designator, "U1");
  EXPECT_EQ(a.limit, 3u);
  a = trelvo::standard_query_args({{"net", 5}, {"designator", "R2"}, {"ref", "U1"}, {"limit", -1}});
  EXPECT_FALSE(a.net);
  EXPECT_EQ(a.designator, "R2");
  EXPECT_FALSE(a.limit);
  a = trelvo::standard_query_args({{"designator", 7}, {"ref", ""}, {"limit", 2.0}});
  EXPECT_EQ(a.designator, "");
  EXPECT_FALSE(a.limit);
}

// A net asked for by a JSON value: a text by name, a whole number by code.
TEST(NetResolution, OlderFormByNameOrCode) {
  const std::string text = trelvo_test::read_file(trelvo_test::fixtures_dir() / "pcb/older_form.kicad_pcb");
  const kcore::Pcb pcb = *kcore::parse_pcb(text, "b.kicad_pcb");
  struct Case { json requested; bool absent; std::optional<std::int64_t> code; const char* name; json net; };
  const Case found[] = {
      {"GND", false, 1, "GND", 1},
      {2, false, 2, "VCC", 2},
      {2.0, false, 2, "VCC", 2},
      {nullptr, false, 0, "", 0},
      {json(), true, 0, "", 0},
      {"/SIG A", false, 3, "/SIG A", 3},
  };
  for (const Case& c : found) {
    SCOPED_TRACE(c.requested.dump());
    auto r = kcore::resolve_net_name(pcb, trelvo::net_ask(c.absent ? nullptr : &c.requested));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->net(), c.net);
    EXPECT_FALSE(r->by_name);
  }
  struct Miss { json requested; const char* error; };
  const Miss misses[] = {
      {2.5, "No exact net matching 2.5"},
      {"gnd", "No exact net matching 'gnd'"},
      {9, "No exact net matching 9"},
      {true, "No exact net matching True"},
      {json::array({1}), "No exact net matching [1]"},
      {1e300, "No exact net matching 1e+300"},
  };
  for (const Miss& m : misses) {
    auto r = kcore::resolve_net_name(pcb, trelvo::net_ask(&m.requested));
    ASSERT_FALSE(r.ok());
    json reply = r.error().detail_or_empty();
    EXPECT_EQ(r.error().code, "unknown_net");
    EXPECT_EQ(r.error().message, m.error);
    EXPECT_EQ(reply["nets"], json({"", "GND", "VCC", "/SIG A"}));
    EXPECT_EQ(kcore::board_reason(r.error()), kcore::BoardReason::net_not_exact);
  }
}

TEST(NetResolution, NetsByNameBoardAndLongNetLists) {
  const std::string text = trelvo_test::read_file(trelvo_test::fixtures_dir() / "pcb/by_name_form.kicad_pcb");
  const kcore::Pcb pcb = *kcore::parse_pcb(text, "b.kicad_pcb");
  const json zero = 0, three = 3, three_text = "3";
  auto r0 = kcore::resolve_net_name(pcb, trelvo::net_ask(&zero));
  ASSERT_TRUE(r0.ok());
  EXPECT_FALSE(r0->code);
  EXPECT_EQ(r0->name, "");
  EXPECT_EQ(r0->net(), "");
  EXPECT_TRUE(r0->by_name);
  auto r3 = kcore::resolve_net_name(pcb, trelvo::net_ask(&three));
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().code, "unknown_net");
  auto rt = kcore::resolve_net_name(pcb, trelvo::net_ask(&three_text));
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ(rt->net(), "3");

  std::string many = "(kicad_pcb (version 20241229)";
  for (int i = 0; i < 100; ++i) many += " (net " + std::to_string(i) + " \"N" + std::to_string(i) + "\")";
  const kcore::Pcb big = *kcore::parse_pcb(many + ")", "b.kicad_pcb");
  const json nope = "nope";
  const json reply = kcore::resolve_net_name(big, trelvo::net_ask(&nope)).error().detail_or_empty();
  ASSERT_EQ(reply["nets"].size(), 60u);
  EXPECT_EQ(reply["nets"][59], "N59");
}

TEST(ZoneSpecs, AcceptedZonesAndTheirJson) {
  const kcore::Pcb pcb = two_layer_board();
  auto one = trelvo::parse_zone_specs(pcb, {{"net", "GND"}, {"layer", "F.Cu"}, {"polygon", kSquare}});
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(kcore::zone_specs_json(*one), json::parse(R"([{"net": "GND", "layers": ["F.Cu"], "points": 4,
      "name": "GND pour", "priority": 0, "clearance": 0.2, "minThickness": 0.25, "connection": "thermal",
      "outlineAreaMm2": 100.0}])"));
  EXPECT_EQ((*one)[0].thermalGapMm, 0.5);

  json closed = kSquare;
  closed.push_back({0, 0});
  const json zones = {
      {{"type", "keepout"}, {"layers", {"F.Cu"}}, {"polygon", kSquare}},
      {{"keepout", {{"tracks", true}}}, {"layers", "B.Cu"}, {"polygon", kSquare}, {"name", "no tracks"}},
      {{"type", "copperPour"}, {"net", "VCC"}, {"layers", {"F.Cu", "F.Cu", "B.Cu"}}, {"polygon", closed},
       {"connection", "full"}, {"priority", 255}, {"clearance", nullptr}, {"minThickness", 0.3}},
      {{"type", "anything"}, {"net", "VCC"}, {"layers", {"F.Cu", "B.Cu", "F.Cu"}},
       {"polygon", {{{"x", 0}, {"y", 0}}, {{"x", 5}, {"y", 0}}, {{"x", 0}, {"y", 5}}}}}};
  auto many = trelvo::parse_zone_specs(pcb, {{"zones", zones}});
  ASSERT_TRUE(many) << many.error().message;
  const json out = kcore::zone_specs_json(*many);
  EXPECT_EQ(out[0], json::parse(R"({"type": "keepout", "layers": ["F.Cu"], "points": 4, "name": "keepout",
      "keepout": {"copperPour": true, "tracks": false, "vias": false, "pads": false, "footprints": false},
      "outlineAreaMm2": 100.0})"));
  EXPECT_EQ(out[1]["keepout"]["tracks"], true);
  EXPECT_EQ(out[1]["keepout"]["copperPour"], false);
  EXPECT_EQ(out[1]["name"], "no tracks");
  EXPECT_EQ(out[2]["layers"], json({"F.Cu", "B.Cu"}));
  EXPECT_EQ(out[2]["points"], 4) << "the closing repeat is dropped";
  EXPECT_EQ(out[2]["connection"], "solid");
  EXPECT_EQ(out[2]["priority"], 255);
  EXPECT_EQ(out[2]["clearance"], 0.2);
  EXPECT_EQ(out[2]["minThickness"], 0.3);
  EXPECT_EQ(out[3]["layers"], json({"F.Cu", "B.Cu", "F.Cu"}));
  EXPECT_EQ(out[3]["outlineAreaMm2"], 12.5);

  const kcore::CoreError refused = kcore::zone_plan_refused("nope");
  EXPECT_EQ(refused.code, "zone_plan_refused");
  EXPECT_EQ(refused.detail_or_empty()["mutated"], false);
}

TEST(ZoneSpecs, FirstBadZoneFailsTheCall) {
  const kcore::Pcb pcb = two_layer_board();
  const json good = {{"net", "GND"}, {"layers", {"F.Cu"}}, {"polygon", kSquare}};
  auto with = [&](json patch) {
    json z = good;
    for (auto& [k, v] : patch.items()) {
      if (v.is_null() && k != "clearance" && k != "priority") z.erase(k);
      else z[k] = v;
    }
    return json{{"zones", {good, z}}};
  };
  struct Case {
    json args;
    const char* code;
    const char* message;
  };
  const Case kCases[] = {
      {{{"zones", "x"}}, "invalid_argument", "zones must be a list of zone objects"},
      {{{"zones", json::array()}}, "invalid_argument", "zones is empty"},
      {with({{"keepout", json::object()}}), "invalid_argument",
       "zone 2: a keepout needs at least one of copperPour, tracks, vias, pads, footprints"},
      {with({{"net", "GNDD"}}), "unknown_net", "zone 2: net not found on this board"},
      {with({{"net", ""}}), "invalid_argument", "zone 2: a copper zone needs a net"},
      {with({{"layers", nullptr}}), "invalid_argument",
       "zone 2: layers is required (copper layer names such as \"F.Cu\")"},
      {with({{"layers", "In1.Cu"}}), "unknown_layer", "zone 2: In1.Cu is not a copper layer of this board"},
      {with({{"polygon", "square"}}), "invalid_argument", "zone 2: polygon needs at least three points"},
      {with({{"polygon", {{0, 0}, {1, 0}, {0, 0}}}}), "invalid_argument", "zone 2: polygon needs at least three points"},
      {with({{"polygon", {{0, 0}, {1, 0, 3}, {0, 1}}}}), "invalid_argument", "zone 2: every polygon point is [x, y] in mm"},
      {with({{"polygon", {{0, 0}, {{"x", 1}}, {0, 1}}}}), "invalid_argument", "zone 2: every polygon point is [x, y] in mm"},
      {with({{"polygon", {{0, 0}, {1, "2"}, {0, 1}}}}), "invalid_argument", "zone 2: every polygon point is [x, y] in mm"},
      {with({{"polygon", {{0, 0}, {0.1, 0}, {0, 0.1}}}}), "invalid_argument", "zone 2: polygon has no area"},
      {with({{"connection", "none"}}), "invalid_argument", "zone 2: connection none is not \"thermal\" or \"solid\""},
      {with({{"priority", 256}}), "invalid_argument", "zone 2: priority is an integer 0..255"},
      {with({{"priority", -1}}), "invalid_argument", "zone 2: priority is an integer 0..255"},
      {with({{"priority", 1.5}}), "invalid_argument", "zone 2: priority is an integer 0..255"},
      {with({{"clearance", 0}}), "invalid_geometry", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.dump());
    auto got = trelvo::parse_zone_specs(pcb, c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    if (c.message) EXPECT_EQ(got.error().message, c.message);
    else EXPECT_NE(got.error().message.find("clearance"), std::string::npos) << got.error().message;
  }
  auto unknown = trelvo::parse_zone_specs(pcb, with({{"net", "GNDD"}}));
  EXPECT_EQ(unknown.error().detail_or_empty()["availableNets"], json({"GND", "VCC"}));
  auto layer = trelvo::parse_zone_specs(pcb, with({{"layers", "In1.Cu"}}));
  EXPECT_EQ(layer.error().detail_or_empty()["copperLayers"], json({"F.Cu", "B.Cu"}));
}

TEST(StandardArgsToKicadFrame, ConvertsEveryPointTheLiveEditsTake) {
  struct Case { const char* in; const char* out; const char* why; };
  static constexpr Case kCases[] = {
      {R"({"frame": "standard", "at": {"x": 1, "y": 2}, "points": [[0, 1], [2, 3]]})",
       R"({"at": {"x": 1, "y": -2.0}, "points": [[0, -1.0], [2, -3.0]]})",
       "at and points"},
      {R"({"frame": "yup", "ref": "U1", "x": 10, "y": 5})",
       R"({"ref": "U1", "x": 10, "y": -5.0})", "the arguments' own y"},
      {R"({"start": [0, 1], "end": {"x": 4, "y": -2}, "polygon": [[0, 0], [1, 1]]})",
       R"({"start": [0, -1.0], "end": {"x": 4, "y": 2.0},
           "polygon": [[0, -0.0], [1, -1.0]]})",
       "start, end and polygon"},
      {R"({"paths": [[[0, 1], [1, 2]], [[3, 4]], "bad"]})",
       R"({"paths": [[[0, -1.0], [1, -2.0]], [[3, -4.0]], "bad"]})",
       "each path of paths"},
      {R"({"refs": [{"ref": "R1", "x": 1, "y": 2}, "C3"],
           "zones": [{"polygon": [[0, 1]], "points": [[2, 3]]}],
           "create": [{"y": 1, "points": [[4, 5]]}],
           "update": [[7, 8]]})",
       R"({"refs": [{"ref": "R1", "x": 1, "y": -2.0}, "C3"],
           "zones": [{"polygon": [[0, -1.0]], "points": [[2, -3.0]]}],
           "create": [{"y": -1.0, "points": [[4, -5.0]]}],
           "update": [[7, -8.0]]})",
       "elements of refs, zones, create and update"},
      {R"({"at": "here", "points": 3, "refs": {"y": 1}})",
       R"({"at": "here", "points": 3, "refs": {"y": 1}})",
       "members of the wrong kind stay as they are"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const json in = json::parse(c.in);
    const json out = trelvo::standard_args_to_kicad_frame(in);
    EXPECT_EQ(out, json::parse(c.out)) << out.dump();
    EXPECT_EQ(in, json::parse(c.in)) << "the caller's copy must not change";
  }
}

TEST(StandardArgsToKicadFrame, NonObjectArgumentsGetNoFrameKeys) {
  expect_same(trelvo::standard_args_to_kicad_frame(json()), json());
  expect_same(trelvo::standard_args_to_kicad_frame(json::parse("[1, 2]")), json::parse("[1, -2.0]"));
}

TEST(StandardArgsToKicadFrame, ConvertingTwiceGivesBackTheStartingValues) {
  const json in = json::parse(R"({"at": {"x": 1, "y": 2.5}, "points": [[0, -1], [2, 3]],
                                  "refs": [{"y": 7}], "y": -4})");
  json twice = trelvo::standard_args_to_kicad_frame(trelvo::standard_args_to_kicad_frame(in));
  EXPECT_EQ(twice, in);
  EXPECT_TRUE(twice["points"][0][1].is_number_float());
}
