// Component classes and rooms in board text, and the room's rule.
#include "kicad-core/board_edit/component_classes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string classes_footprint(const std::string& ref, const std::string& classes) {
  std::string fp = "\t(footprint \"R\"\n\t\t(layer \"F.Cu\")\n";
  if (!classes.empty()) fp += "\t\t(component_classes\n" + classes + "\t\t)\n";
  return fp + "\t\t(property \"Reference\" \"" + ref + "\")\n\t)\n";
}

std::string classes_room(const std::string& name, const std::string& pts) {
  return "\t(zone\n\t\t(name \"" + name + "\")\n\t\t(polygon\n\t\t\t(pts " + pts + ")\n\t\t)\n\t)\n";
}

const std::string kChannelA = "\t\t\t(class \"Channel A\")\n";
const std::string kPower = "\t\t\t(class \"Power\")\n";

std::string classes_board() {
  return "(kicad_pcb\n" + classes_footprint("R10", kChannelA) + classes_footprint("R2", kChannelA + kPower) +
         classes_footprint("C1", kChannelA) + classes_footprint("U1", "") +
         classes_room("Zelk room Channel A", "(xy 0 10) (xy 20 10) (xy 20 30) (xy 0 30)") +
         classes_room("Channel A", "(xy 0 0) (xy 1 1)") + classes_room("Zelk room Channel", "(xy 5 5)") + ")\n";
}

TEST(ComponentClasses, ListingInBothFrames) {
  const json kicad = *kcore::component_classes(classes_board(), false);
  EXPECT_EQ(kicad["classes"], json::parse(R"([{"name":"Channel A","members":["C1","R2","R10"]},
                                              {"name":"Power","members":["R2"]}])"));
  EXPECT_EQ(kicad["rooms"], json::parse(R"([{"class":"Channel A","rect":[0,10,20,30]},{"class":"Channel","rect":[5,5,5,5]}])"));
  EXPECT_EQ((*kcore::component_classes(classes_board(), true))["rooms"][0]["rect"], json::parse("[0,-30,20,-10]"));
  // A board cut short lists nothing: it is refused as every board read refuses it.
  const kcore::Result<json> cut = kcore::component_classes("(kicad_pcb (footprint", false);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "board_unparsable");
}

TEST(ComponentClasses, RemovalTakesOnlyThatClass) {
  const std::string board = classes_board();
  auto removed = kcore::remove_component_class(board, "Channel A");
  ASSERT_TRUE(removed);
  // R10 and C1 lose the whole list, R2 keeps Power; every other byte stays.
  EXPECT_EQ(*removed, "(kicad_pcb\n" + classes_footprint("R10", "") + classes_footprint("R2", kPower) +
                          classes_footprint("C1", "") + classes_footprint("U1", "") +
                          classes_room("Zelk room Channel A", "(xy 0 10) (xy 20 10) (xy 20 30) (xy 0 30)") +
                          classes_room("Channel A", "(xy 0 0) (xy 1 1)") + classes_room("Zelk room Channel", "(xy 5 5)") + ")\n");
  EXPECT_EQ(*kcore::remove_component_class(board, "Nothing"), board);
  auto rooms = kcore::remove_room_zones(board, "Channel A");
  ASSERT_TRUE(rooms);
  EXPECT_EQ((*kcore::component_classes(*rooms, false))["rooms"], json::parse(R"([{"class":"Channel","rect":[5,5,5,5]}])"));
  EXPECT_NE(rooms->find("(name \"Channel A\")"), std::string::npos);  // no prefix: not a room
  EXPECT_EQ(kcore::remove_room_zones("(kicad_pcb", "A").error().code, "board_unparsable");
}

TEST(ComponentClasses, RoomRulesQuoteTheNameOrRefuseIt) {
  auto rule = kcore::room_rule_text("Channel A");
  ASSERT_TRUE(rule);
  EXPECT_EQ(*rule,
            "(rule \"Zelk room Channel A\"\n"
            "\t(condition \"A.Type == 'Footprint' && A.hasComponentClass('Channel A')\")\n"
            "\t(constraint assertion \"A.enclosedByArea('Zelk room Channel A')\"))");
  // KiCad's rule expressions have no escape: a quote, a backslash or a control
  // character in a class name is refused before any rule is written.
  for (const char* name : {"it's", "say \"hi\"", "two\nlines", "tab\there", "del\x7f", "trailing\\", "Ch\\n1"}) {
    SCOPED_TRACE(name);
    auto text = kcore::room_rule_text(name);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, "invalid_value");
    EXPECT_EQ(text.error().message.rfind("the class name ", 0), 0u) << text.error().message;
  }
  // Removing a rule keeps the rest of the file as written.
  const std::string rules = "(version 1)\n" + *rule + "\n(rule \"Other\"\n\t(constraint clearance (min 0.2mm)))\n";
  auto pruned = kcore::remove_custom_rule(rules, "Zelk room Channel A");
  ASSERT_TRUE(pruned && *pruned);
  EXPECT_EQ(**pruned, "(version 1)\n(rule \"Other\"\n\t(constraint clearance (min 0.2mm)))\n");
  EXPECT_FALSE(*kcore::remove_custom_rule(rules, "Zelk room Channel"));
  EXPECT_FALSE(kcore::remove_custom_rule("(rule \"x\"", "x"));
}

}  // namespace
