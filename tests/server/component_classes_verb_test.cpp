// kicad_component_classes over real HTTP on a copy of a KiCad demo: KiCad 10's
// DRC enforces the room rule we write for a class whose name needs quoting,
// and after the class is removed the board and rules load with nothing left
// of it.
#include <algorithm>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/component_classes.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using ComponentClassesVerb = SharedServerTest<>;

const fs::path kClassesDemo = "/usr/share/kicad/demos/ecc83";

// violation type -> count in kicad-cli 10's DRC of the board, and the
// footprints its assertion failures name.
std::pair<std::map<std::string, int>, std::vector<std::string>> classes_drc(const fs::path& board) {
  const fs::path report = board.parent_path() / "drc.json";
  const kplat::ChildRun run =
      run_kicad_cli(kCli10, {"pcb", "drc", "--format", "json", "--severity-all", "-o", report.string(), board.string()});
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  const json parsed = json::parse(read_file(report), nullptr, false);
  std::map<std::string, int> types;
  std::vector<std::string> asserted;
  if (!parsed.is_object()) {
    ADD_FAILURE() << "kicad-cli 10 wrote no DRC report";
    return {};
  }
  for (const json& v : parsed.value("violations", json::array())) {
    ++types[v.value("type", "")];
    if (v.value("type", "") == "assertion_failure")
      for (const json& item : v.value("items", json::array())) asserted.push_back(item.value("description", ""));
  }
  std::sort(asserted.begin(), asserted.end());
  return {types, asserted};
}

// The class goes into the footprint after its (layer ...), as KiCad writes it.
void add_class(std::string& board, const std::string& ref, const std::string& quoted_name) {
  const std::size_t fp = board.rfind("(footprint", board.find("(property \"Reference\" \"" + ref + "\""));
  const std::size_t layer_end = board.find(')', board.find("(layer", fp)) + 1;
  board.insert(layer_end, "\n\t\t(component_classes\n\t\t\t(class " + quoted_name + ")\n\t\t)");
}

TEST_F(ComponentClassesVerb, KicadEnforcesTheRoomAndRemovalLeavesNothingOfIt) {
  ASSERT_TRUE(fs::exists(kClassesDemo / "ecc83-pp.kicad_pcb")) << "KiCad's demos are missing (install kicad-demos)";
  TempDir tmp("classes-");
  const fs::path board = tmp.path / "amp.kicad_pcb", rules = tmp.path / "amp.kicad_dru";
  fs::copy_file(kClassesDemo / "ecc83-pp.kicad_pcb", board);
  fs::copy_file(kClassesDemo / "ecc83-pp.kicad_pro", tmp.path / "amp.kicad_pro");
  // A name that needs quoting in the rules file: blanks and punctuation.
  const std::string name = "Ch 1/A+B";
  std::string text = read_file(board);
  add_class(text, "R1", "\"Ch 1/A+B\"");
  add_class(text, "R2", "\"Ch 1/A+B\"");
  const std::size_t close = text.rfind(')');
  text.insert(close,
              "\t(zone\n\t\t(net 0)\n\t\t(net_name \"\")\n\t\t(layers \"F.Cu\" \"B.Cu\")\n"
              "\t\t(uuid \"5e0b7a49-6b0c-4cf5-9d4b-8e54d1f0a001\")\n\t\t(name \"Zelk room Ch 1/A+B\")\n"
              "\t\t(hatch edge 0.5)\n\t\t(connect_pads\n\t\t\t(clearance 0)\n\t\t)\n\t\t(min_thickness 0.25)\n"
              "\t\t(keepout\n\t\t\t(tracks allowed)\n\t\t\t(vias allowed)\n\t\t\t(pads allowed)\n"
              "\t\t\t(copperpour allowed)\n\t\t\t(footprints allowed)\n\t\t)\n"
              "\t\t(placement\n\t\t\t(enabled no)\n\t\t\t(sheetname \"\")\n\t\t)\n"
              "\t\t(fill\n\t\t\t(thermal_gap 0.5)\n\t\t\t(thermal_bridge_width 0.5)\n\t\t\t(island_removal_mode 0)\n\t\t)\n"
              "\t\t(polygon\n\t\t\t(pts\n\t\t\t\t(xy 0 0) (xy 10 0) (xy 10 10) (xy 0 10)\n\t\t\t)\n\t\t)\n\t)\n");
  write_file(board, text);
  auto rule = kcore::room_rule_text(name);
  ASSERT_TRUE(rule);
  const std::string other_rule = "(rule \"Keep\"\n\t(constraint clearance (min 0.1mm)))\n";
  write_file(rules, "(version 1)\n" + *rule + "\n" + other_rule);

  // The room is far from R1 and R2: KiCad names both, so it read the class, the room and the rule alike.
  const auto [before, asserted] = classes_drc(board);
  EXPECT_EQ(asserted, (std::vector<std::string>{"Footprint R1", "Footprint R2"}));

  json reply = command({{"command", "kicad_component_classes"}, {"args", {{"filePath", board.string()}, {"frame", "kicad"}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["classes"], json::parse(R"([{"name":"Ch 1/A+B","members":["R1","R2"]}])"));
  EXPECT_EQ(reply["rooms"], json::parse(R"([{"class":"Ch 1/A+B","rect":[0,0,10,10]}])"));

  // KiCad's expressions have no escape, so a backslash (Ch\n1 would read as Chn1) is refused too.
  for (const char* refused : {"it's", "a\tb", "ends\\", "Ch\\n1"}) {
    SCOPED_TRACE(refused);
    reply = command({{"command", "kicad_component_classes"},
                     {"args", {{"filePath", board.string()}, {"name", refused}, {"remove", true}}}});
    EXPECT_EQ(reply["errorCode"], "bad_args") << reply.dump(1);
  }
  EXPECT_EQ(read_file(board), text);

  reply = command({{"command", "kicad_component_classes"},
                   {"args", {{"filePath", board.string()}, {"name", name}, {"remove", true}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["removed"], true);
  EXPECT_EQ(reply["ruleRemoved"], true);
  EXPECT_EQ(reply["classes"], json::array());
  EXPECT_EQ(reply["rooms"], json::array());
  EXPECT_TRUE(fs::exists(board.string() + ".zelk-bak"));
  EXPECT_EQ(read_file(rules), "(version 1)\n" + other_rule);
  EXPECT_EQ(read_file(board), read_file(kClassesDemo / "ecc83-pp.kicad_pcb"));  // every byte as KiCad wrote it

  const auto [after, none] = classes_drc(board);
  EXPECT_TRUE(none.empty());
  std::map<std::string, int> expected = before;
  expected.erase("assertion_failure");
  EXPECT_EQ(after, expected);
}

}  // namespace
}  // namespace trelvo_test
