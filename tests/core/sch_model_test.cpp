// The review model, the net model of one sheet, the connectivity check and
// the item listings, on small sheets written here.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/schematic/listings.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_check.h"
#include "kicad-core/schematic/sch_model.h"
#include "kicad-core/schematic/sheet_file.h"

namespace {

using nlohmann::json;

const char* kModelLib = R"((lib_symbols
  (symbol "D:R" (symbol "R_0_1" (rectangle (start -1 -2.5) (end 1 2.5)))
    (symbol "R_1_1" (pin passive line (at 0 3.81 270) (length 1.27) (name "~") (number "1"))
                    (pin passive line (at 0 -3.81 90) (length 1.27) (name "~") (number "2"))))
  (symbol "P:VCC" (power) (symbol "VCC_1_1" (pin power_in line (at 0 0 90) (length 0) hide (name "VCC") (number "1"))))
  (symbol "P:FLAG" (symbol "FLAG_1_1" (pin power_out line (at 0 0 90) (length 0) (name "pwr") (number "1"))))
  (symbol "D:U" (symbol "U_1_1" (pin input line (at -5 0 0) (length 2) (name "IN") (number "1"))
                                (pin power_in line (at 0 5 270) (length 2) (hide yes) (name "VCC") (number "8")))
               (symbol "U_2_1" (pin input line (at 5 0 180) (length 2) (name "IN2") (number "2")))
               (symbol "U_0_2" (pin input line (at 0 -5 90) (length 2) (name "DM") (number "9")))))
)";

// A symbol at (x, y) with the reference, placed with angle 0.
std::string sym(const char* lib, const char* ref, double x, double y, const char* extra = "") {
  return std::string("(symbol (lib_id \"") + lib + "\") (at " + std::to_string(x) + " " + std::to_string(y) +
         " 0) (uuid \"" + ref + "-u\") " + extra + " (property \"Reference\" \"" + ref +
         "\" (at 0 0 0)) (property \"Value\" \"" + (std::string(lib) == "P:VCC" ? "VCC" : "v") + "\" (at 0 0 0)))\n";
}

kcore::SexprNode sheet(const std::string& items) {
  auto s = kcore::parse_schematic("(kicad_sch (uuid \"root\")\n" + std::string(kModelLib) + items + ")");
  EXPECT_TRUE(s) << s.error().message;
  return s->doc.root;
}

struct Built {
  kcore::SexprNode root;
  kcore::SchReviewModel review;
  kcore::NetModel nets;
};

Built build(const std::string& items) {
  Built b{sheet(items), {}, {}};
  b.review = kcore::read_review_model(b.root);
  b.nets = kcore::build_net_model(b.review);
  return b;
}

std::size_t pin_net(const Built& b, const std::string& ref, const std::string& number) {
  for (std::size_t i = 0; i < b.review.pins.size(); ++i)
    if (b.review.pins[i].reference == ref && b.review.pins[i].number == number)
      return b.nets.net_of.at({kcore::MemberKind::Pin, i});
  ADD_FAILURE() << "no pin " << ref << "." << number;
  return SIZE_MAX;
}

std::string pin_net_name(const Built& b, const std::string& ref, const std::string& number) {
  return kcore::net_display_name(b.nets, b.review, pin_net(b, ref, number));
}

std::string wire(double x1, double y1, double x2, double y2, const char* uuid = "w") {
  return "(wire (pts (xy " + std::to_string(x1) + " " + std::to_string(y1) + ") (xy " + std::to_string(x2) + " " +
         std::to_string(y2) + ")) (uuid \"" + uuid + "\"))\n";
}

TEST(SchReviewModel, SheetsReadIntoFlatLists) {
  const auto b = build(wire(0, 0, 10, 0) +
                       "(wire (pts (xy 0 0) (xy 5 0) (xy 5 5)) (uuid \"three\"))\n"
                       "(label \"A{slash}B\" (at 1 2 90) (effects (font (size 2 2))))\n"
                       "(text \"A{slash}B\" (at 0 0 0))\n"
                       "(text \"0123456789\" (at 10 10 0))\n" +
                       sym("D:R", "R1", 100, 50, "(property \"Hidden\" \"x\" (at 0 0 0) (effects hide))") +
                       sym("Gone:X", "Q1", 0, 0) + sym("P:VCC", "#PWR01", 20, 20) + sym("P:FLAG", "#FLG01", 30, 30) +
                       sym("D:U", "U1", 60, 60, "(unit 2)") + sym("D:U", "U2", 80, 60, "(convert 2)"));
  const auto& r = b.review;
  ASSERT_EQ(r.wires.size(), 3u);
  EXPECT_EQ(r.wires[1].uuid, "three");
  EXPECT_EQ(r.wires[2].uuid, "three");
  ASSERT_EQ(r.labels.size(), 1u);
  EXPECT_EQ(r.labels[0].text, "A/B");
  EXPECT_EQ(r.labels[0].size, 2);
  EXPECT_EQ(r.unresolved_symbols, std::vector<std::string>{"Q1"});
  std::map<std::string, const kcore::ReviewSymbol*> by_ref;
  for (const auto& s : r.symbols) by_ref[s.reference] = &s;
  EXPECT_FALSE(by_ref.at("Q1")->has_body);
  EXPECT_TRUE(by_ref.at("R1")->has_body);
  EXPECT_DOUBLE_EQ(by_ref.at("R1")->body_min_y, 46.19);
  EXPECT_DOUBLE_EQ(by_ref.at("R1")->body_min_x, 99);
  EXPECT_TRUE(by_ref.at("#PWR01")->power);
  EXPECT_TRUE(by_ref.at("#FLG01")->power);
  std::vector<std::string> pins;
  for (const auto& p : r.pins) {
    pins.push_back(p.reference + "." + p.number);
    if (p.reference == "#PWR01") {
      EXPECT_EQ(p.power_net, std::string("VCC"));
      EXPECT_TRUE(p.hidden);
    }
    if (p.reference == "#FLG01") {
      EXPECT_FALSE(p.power_net);
    }
  }
  EXPECT_EQ(pins, (std::vector<std::string>{"R1.1", "R1.2", "#PWR01.1", "#FLG01.1", "U1.2", "U2.9"}));  // U2 is drawn in body style 2
  // Free texts keep escapes; visible fields with a value become texts; hidden ones do not.
  std::vector<std::string> texts;
  for (const auto& t : r.texts) texts.push_back(t.kind + ":" + t.text);
  EXPECT_EQ(texts[0], "text:A{slash}B");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "field:x"), 0);
  const auto ten = r.texts[1].box;
  EXPECT_DOUBLE_EQ(ten.max_x - ten.min_x, 11.43);
  EXPECT_DOUBLE_EQ(ten.min_y, 10 - 1.27);
  EXPECT_TRUE(kcore::is_hidden(*kcore::parse_sexpr_snippet("(pin (hide))")));
  EXPECT_FALSE(kcore::is_hidden(*kcore::parse_sexpr_snippet("(pin (hide no) hide)")));
  EXPECT_TRUE(kcore::is_hidden(*kcore::parse_sexpr_snippet("(property (effects hide))")));
}

TEST(SchReviewModel, InstancePathPicksTheReference) {
  const auto root = sheet(
      "(symbol (lib_id \"D:R\") (at 0 0 0) (uuid \"s\") (property \"Reference\" \"R?\") (instances (project \"p\" "
      "(path \"/a/b\" (reference \"R7\")) (path \"/a/c\" (reference \"R8\")))))");
  EXPECT_EQ(kcore::read_review_model(root, std::string("/a/c")).symbols[0].reference, "R8");
  EXPECT_EQ(kcore::read_review_model(root, std::string("/zz")).symbols[0].reference, "R?");
  EXPECT_EQ(kcore::read_review_model(root).pins[0].reference, "R?");
}

TEST(SchNetModel, JoinsFollowKicad) {
  // R1 pins at (100, 46.19) and (100, 53.81); R2 at (120, ...); R3 at (140, ...).
  struct Case { const char* why; std::string items; std::string a, b; bool joined; };
  const std::string rs = sym("D:R", "R1", 100, 50) + sym("D:R", "R2", 120, 50) + sym("D:R", "R3", 140, 50);
  const Case cases[] = {
      {"wire end to end", rs + wire(100, 46.19, 110, 46.19) + wire(110, 46.19, 120, 46.19), "R1.1", "R2.1", true},
      {"T without junction stays apart", rs + wire(100, 46.19, 100, 30) + wire(90, 30, 130, 30) +
           wire(120, 46.19, 120, 40), "R1.1", "R2.1", false},
      {"T with junction", rs + wire(100, 46.19, 100, 30) + wire(90, 30, 130, 30) + wire(120, 30, 120, 46.19) +
           "(junction (at 100 30)) (junction (at 120 30))\n", "R1.1", "R2.1", true},
      {"pin on the middle of a wire", rs + wire(90, 46.19, 110, 46.19) + wire(110, 46.19, 120, 46.19), "R1.1", "R2.1",
       false},
      {"pin on the middle of a wire with a junction", rs + wire(90, 46.19, 110, 46.19) + wire(110, 46.19, 120, 46.19) +
           "(junction (at 100 46.19))\n", "R1.1", "R2.1", true},
      {"label on the middle of a wire", rs + wire(90, 46.19, 100, 46.19) + wire(110, 30, 130, 30) +
           "(label \"N\" (at 100 46.19 0)) (label \"N\" (at 120 30 0))\n" + wire(120, 30, 120, 46.19), "R1.1", "R2.1",
       true},
      {"pins meeting without a wire", sym("D:R", "R1", 100, 50) + sym("D:R", "R4", 100, 57.62), "R1.2", "R4.1", true},
      {"points 0.0009 apart meet a wire", rs + wire(100.0009, 46.1909, 120, 46.19), "R1.1", "R2.1", true},
      {"two local labels", rs + "(label \"X\" (at 100 46.19 0)) (label \"X\" (at 120 46.19 0))\n", "R1.1", "R2.1", true},
      {"local and hierarchical label", rs + "(label \"X\" (at 100 46.19 0)) (hierarchical_label \"X\" (at 120 46.19 "
                                            "0))\n", "R1.1", "R2.1", true},
      {"local and global label", rs + "(label \"X\" (at 100 46.19 0)) (global_label \"X\" (at 120 46.19 0))\n", "R1.1",
       "R2.1", true},
      {"power symbol and local label", rs + sym("P:VCC", "#PWR01", 100, 46.19) + "(label \"VCC\" (at 120 46.19 0))\n",
       "R1.1", "R2.1", true},
      {"power symbol and global label", rs + sym("P:VCC", "#PWR01", 100, 46.19) +
           "(global_label \"VCC\" (at 120 46.19 0))\n", "R1.1", "R2.1", true},
      {"hidden power pin joins its name", rs + sym("P:VCC", "#PWR01", 100, 46.19) + sym("D:U", "U1", 0, 0),
       "R1.1", "U1.8", true},
      {"sheet pins of one name on two sheets", rs + "(sheet (at 0 0) (uuid \"s1\") (pin \"P\" input (at 100 46.19 0)))"
                                                    "(sheet (at 0 0) (uuid \"s2\") (pin \"P\" input (at 120 46.19 "
                                                    "0)))\n", "R1.1", "R2.1", false},
      {"no-connect on a pin", rs + "(no_connect (at 100 46.19))\n", "R1.1", "R1.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto b = build(c.items);
    EXPECT_EQ(pin_net(b, c.a.substr(0, 2), c.a.substr(3)) == pin_net(b, c.b.substr(0, 2), c.b.substr(3)), c.joined);
  }
}

TEST(SchNetModel, NetsAreNamedByTheirLabelsOrFirstPin) {
  const std::string rs = sym("D:R", "R1", 100, 50) + sym("D:R", "C3", 120, 50);
  struct Case { std::string items; std::string name; };
  const Case cases[] = {
      {rs + "(global_label \"VCC\" (at 100 46.19 0)) (label \"EN\" (at 100 46.19 0))\n", "VCC"},
      {rs + "(global_label \"B\" (at 100 46.19 0)) (global_label \"A\" (at 100 46.19 0))\n", "A"},
      {rs + sym("P:VCC", "#PWR01", 100, 46.19) + "(label \"+3V3\" (at 100 46.19 0))\n", "VCC"},
      {rs + wire(100, 46.19, 120, 46.19), "Net-(C3-Pad1)"},
      {rs, "unconnected-(R1-Pad1)"},  // a pin alone, as KiCad's netlist names it
  };
  for (const Case& c : cases) EXPECT_EQ(pin_net_name(build(c.items), "R1", "1"), c.name);
  const auto lone = build(wire(0, 0, 5, 0) + "(junction (at 50 50))\n");
  EXPECT_EQ(kcore::net_display_name(lone.nets, lone.review, 0), "unconnected");
  EXPECT_EQ(lone.nets.nets.size(), 2u);
  const auto pwr = build(sym("P:VCC", "#PWR01", 0, 0));
  EXPECT_EQ(kcore::net_display_name(pwr.nets, pwr.review, 0), "VCC");
  EXPECT_EQ(kcore::first_power_net_name(pwr.nets.nets[0].members, pwr.review), std::string("VCC"));
  // Roots are the smallest member: nets open in member order.
  kcore::DisjointSet ds(5);
  ds.join(4, 2);
  ds.join(3, 4);
  EXPECT_EQ(ds.find(3), 2u);
}

TEST(SchCheck, DanglingEndsTargetsAndPointReports) {
  const std::string rs = sym("D:R", "R1", 100, 50) + sym("D:R", "R2", 120, 50);
  const auto b = build(rs + wire(100, 46.19, 110, 46.19, "w1") + wire(110, 46.19, 110, 60, "w2") +
                       wire(130, 0, 140, 0, "w3") + wire(105, 40, 105, 50, "w4") + wire(104, 45, 106, 45, "w5") +
                       "(bus (pts (xy 140 0) (xy 140 10)))\n(label \"L\" (at 110 60 0))\n");
  std::vector<std::string> dangling;
  for (const auto& d : kcore::find_dangling_wire_ends(b.review))
    dangling.push_back(b.review.wires[d.segment].uuid + "@" + std::to_string(static_cast<int>(d.x)));
  // w3 ends on a bus at 140; w4 and w5 cross without touching ends.
  EXPECT_EQ(dangling, (std::vector<std::string>{"w3@130", "w4@105", "w4@105", "w5@104", "w5@106"}));

  // R1.1, R1.2 and the end of w1 are all 3.81 away: the first pin wins.
  auto t = kcore::nearest_connection_target(b.review, 100, 50, 5, "");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->description, "pin R1.1");
  auto self = kcore::nearest_connection_target(b.review, 100, 46.19, 4.2, "");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->description, "wire end w5");  // not R1.1 itself, which sits at the point
  EXPECT_FALSE(kcore::nearest_connection_target(b.review, 500, 500, 5, ""));
  EXPECT_TRUE(kcore::point_is_connected(b.review, 110, 50, true));
  EXPECT_FALSE(kcore::point_is_connected(b.review, 110, 50, false));

  const json crossing = kcore::check_connectivity(b.review, b.nets, 105, 45, 0.01);
  EXPECT_EQ(crossing["netCount"], 2);
  EXPECT_TRUE(crossing["crossingWithoutJunction"].get<bool>());
  const json at_pin = kcore::check_connectivity(b.review, b.nets, 100, 46.19, 0.01);
  EXPECT_FALSE(at_pin["crossingWithoutJunction"].get<bool>());
  ASSERT_EQ(at_pin["nets"].size(), 1u);
  EXPECT_EQ(at_pin["nets"][0]["net"], "L");
  EXPECT_EQ(at_pin["nets"][0]["wires"], json::array({"w1", "w2"}));
  EXPECT_EQ(at_pin["nets"][0]["pins"][0]["pin"], "R1.1");
}

TEST(SchCheck, SmallHelpers) {
  EXPECT_FALSE(kcore::box_intersection_inset({0, 0, 10, 10}, {10, 0, 20, 10}, 0));
  auto box = kcore::box_intersection_inset({0, 0, 10, 10}, {5, 5, 20, 20}, 1);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->min_x, 6);
  EXPECT_EQ(box->max_x, 9);
  kcore::ReviewPin p;
  p.reference = "U1";
  p.number = "3";
  for (const char* name : {"", "~", "3"}) {
    p.name = name;
    EXPECT_EQ(kcore::pin_label_text(p), "U1.3");
  }
  p.name = "SDA";
  EXPECT_EQ(kcore::pin_label_text(p), "U1.3 SDA");
}

TEST(SchListings, ItemsReadAsRepliesShowThem) {
  const auto root = sheet(
      "(bus_entry (at 10 20) (uuid \"b1\")) (bus_entry (at 10 20) (size 2.54 -2.54)) (bus_entry (at 10))\n"
      "(label \"A\" (at 1 2 90)) (global_label \"G\" (shape input) (at 3 4 0) (uuid \"g\"))\n"
      "(symbol (lib_id \"power:GND\") (at 5 5 0) (property \"Reference\" \"#PWR1\") (property \"Value\" \"GND\"))\n"
      "(symbol (lib_id \"P:VCC\") (at 6 6 0) (property \"Reference\" \"#PWR2\") (property \"Value\" \"VCC\"))\n"
      "(symbol (lib_id \"My:VCC\") (at 7 7 0) (property \"Reference\" \"X1\"))\n"
      "(text \"T\" (at 1 1 45)) (text_box \"TB\" (at 1 1 0))\n"
      "(sheet (at 1 2) (size 10 x) (property \"Sheet name\" \"S\") (property \"Sheet file\" \"s.kicad_sch\") "
      "(property \"Sheetname\" \"S2\") (pin \"P\" input (uuid \"p\"))) (sheet (at 1 2))\n");
  EXPECT_EQ(kcore::bus_entries_json(root).dump(),
            R"([{"from":[10.0,20.0],"size":[2.54,2.54],"to":[12.54,22.54],"uuid":"b1"},)"
            R"({"from":[10.0,20.0],"size":[2.54,-2.54],"to":[12.54,17.46],"uuid":null}])");
  EXPECT_EQ(kcore::labels_json(root)[0]["shape"], nullptr);
  EXPECT_EQ(kcore::labels_json(root)[0]["uuid"], "");
  EXPECT_EQ(kcore::labels_json(root)[1]["shape"], "input");
  const json power = kcore::power_symbols_json(root);
  ASSERT_EQ(power.size(), 2u);
  EXPECT_EQ(power[0]["net"], "GND");
  EXPECT_EQ(power[1]["libId"], "P:VCC");
  const json texts = kcore::texts_json(root);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["rotation"], 45.0);
  const json sheets = kcore::sheets_json(root);
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0]["name"], "S2");
  EXPECT_EQ(sheets[0]["file"], "s.kicad_sch");
  EXPECT_EQ(sheets[0]["size"], json::array({10.0, nullptr}));
  EXPECT_EQ(sheets[0]["pins"][0]["at"], nullptr);
  EXPECT_EQ(sheets[1]["size"], nullptr);
  EXPECT_TRUE(kcore::kind_selected(std::nullopt, "wire"));
  EXPECT_FALSE(kcore::kind_selected(std::vector<std::string>{"bus"}, "wire"));
  const auto review = kcore::read_review_model(sheet(sym("D:R", "R1", 0, 0) + sym("P:VCC", "#PWR01", 0, 0) +
                                                     sym("Gone:X", "Q1", 0, 0)));
  const json boxes = kcore::symbol_boxes_json(review);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["ref"], "R1");
}

}  // namespace
