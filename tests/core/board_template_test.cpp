#include "kicad-core/board_model/board_template.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/snapshot.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using trelvo_test::read_file;

using trelvo_test::kCli10;
const fs::path kStockProject = "/usr/share/kicad/template/kicad.kicad_pro";

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string board(int layers, const std::optional<std::string>& title = std::nullopt) {
  auto text = kcore::blank_board_template(title, layers);
  EXPECT_TRUE(text) << (text ? "" : text.error().message);
  return text ? *text : std::string();
}

std::vector<std::string> copper_of(const std::string& text) {
  auto parsed = kcore::parse_board_text(text);
  if (std::holds_alternative<std::string>(parsed)) {
    ADD_FAILURE() << std::get<std::string>(parsed);
    return {};
  }
  return std::get<kcore::ParsedBoard>(parsed).model.copper_layers;
}

}  // namespace

TEST(BlankBoardTemplate, CopperLayersAndErrors) {
  struct Case {
    int layers;
    std::vector<std::string> copper;  // empty: the error
  };
  const Case kCases[] = {
      {2, {"F.Cu", "B.Cu"}},
      {4, {"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}},
      {3, {}}, {0, {}}, {1, {}}, {34, {}}, {-2, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.layers);
    auto text = kcore::blank_board_template(std::nullopt, c.layers);
    if (c.copper.empty()) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message,
                "layers must be an even number from 2 to 32 (got " + std::to_string(c.layers) + ")");
      continue;
    }
    ASSERT_TRUE(text);
    EXPECT_EQ(copper_of(*text), c.copper);
  }
  const std::string four = board(4);
  EXPECT_NE(four.find("\t\t(0 \"F.Cu\" signal)\n\t\t(4 \"In1.Cu\" signal)\n\t\t(6 \"In2.Cu\" signal)\n\t\t(2 \"B.Cu\" signal)\n"),
            std::string::npos);
  const std::string many = board(32);
  EXPECT_NE(many.find("\t\t(62 \"In30.Cu\" signal)\n\t\t(2 \"B.Cu\" signal)\n"), std::string::npos);
  EXPECT_EQ(copper_of(many).size(), 32u);
  EXPECT_EQ(four.substr(0, 11), "(kicad_pcb\n");
  const std::string tail = "\t(embedded_fonts no)\n)\n";
  EXPECT_EQ(four.substr(four.size() - tail.size()), tail);
  EXPECT_EQ(four.find('\r'), std::string::npos);
  EXPECT_NE(board(2, "A \"q\"\tb").find("\t(paper \"A4\")\n\t(title_block\n\t\t(title \"A \\\"q\\\"\\tb\")\n\t)\n"),
            std::string::npos);
}

// KiCad 10 loads each template and saves it back byte for byte: every layer,
// setting and line of layout is exactly what it would write itself.
TEST(BlankBoardTemplate, KiCad10SavesTheTemplateUnchanged) {
  ASSERT_TRUE(fs::is_regular_file(kCli10)) << "the KiCad 10 kicad-cli shim is missing: " << kCli10;
  const fs::path dir = trelvo_test::make_temp_dir("zelk-template-");
  struct Case {
    int layers;
    std::optional<std::string> title;
  };
  const Case kCases[] = {{2, std::nullopt}, {4, "Four \"layer\" board"}, {32, std::nullopt}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.layers);
    const std::string text = board(c.layers, c.title);
    const fs::path file = dir / ("b" + std::to_string(c.layers) + ".kicad_pcb");
    write_text(file, text);
    auto run = trelvo_test::run_argv({kCli10, "pcb", "upgrade", "--force", file.string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(read_file(file), text);
  }
  fs::remove_all(dir);
}

// The project file we write is the one KiCad uses: a text variable set in it
// reaches the title block of the plotted sheet.
TEST(BlankBoardTemplate, KiCad10PlotsTheTemplateWithOurProjectFile) {
  ASSERT_TRUE(fs::is_regular_file(kCli10)) << "the KiCad 10 kicad-cli shim is missing: " << kCli10;
  ASSERT_TRUE(fs::is_regular_file(kStockProject)) << "KiCad's project template is missing";
  const fs::path dir = trelvo_test::make_temp_dir("zelk-template-svg-");
  auto project = kcore::read_project_json(kStockProject);
  ASSERT_TRUE(project) << project.error().message;
  (*project)["text_variables"]["ZELK_MARK"] = "marked-by-project";
  (*project)["meta"]["filename"] = "six.kicad_pro";
  const std::string project_text = kcore::project_json_text(*project);
  write_text(dir / "six.kicad_pro", project_text);
  write_text(dir / "six.kicad_pcb", board(6, "${ZELK_MARK}"));

  auto run = trelvo_test::run_argv({kCli10, "pcb", "export", "svg", "--mode-multi", "-l",
                                    "F.Cu,In4.Cu,B.Cu", "-o", (dir / "svg").string() + "/",
                                    (dir / "six.kicad_pcb").string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const char* layer : {"F_Cu", "In4_Cu", "B_Cu"})
    EXPECT_TRUE(fs::is_regular_file(dir / "svg" / (std::string("six-") + layer + ".svg"))) << layer;
  EXPECT_NE(read_file(dir / "svg" / "six-F_Cu.svg").find("<desc>Title: marked-by-project</desc>"),
            std::string::npos);
  auto again = kcore::read_project_json(dir / "six.kicad_pro");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["text_variables"]["ZELK_MARK"], "marked-by-project");
  fs::remove_all(dir);
}

TEST(ProjectFile, WriteAndReadErrors) {
  const json value = {{"b", 1}, {"a", {{"z", 1.0}, {"y", json::array()}}}};
  EXPECT_EQ(kcore::project_json_text(value),
            "{\n  \"a\": {\n    \"y\": [],\n    \"z\": 1.0\n  },\n  \"b\": 1\n}\n");
  EXPECT_EQ(kcore::project_json_text(json{{"t", std::string("a\xff")}}), "{\n  \"t\": \"a\xef\xbf\xbd\"\n}\n");

  const fs::path dir = trelvo_test::make_temp_dir("zelk-project-");
  struct Case {
    const char* text;  // nullptr: no file
    const char* code;
    std::string message_start;
  };
  const Case kCases[] = {
      {nullptr, "project_unreadable", "cannot read " + (dir / "p.kicad_pro").string() + ": "},
      {"{", "project_unparsable", (dir / "p.kicad_pro").string() + " is not valid JSON: "},
  };
  for (const Case& c : kCases) {
    fs::remove(dir / "p.kicad_pro");
    if (c.text) write_text(dir / "p.kicad_pro", c.text);
    auto got = kcore::read_project_json(dir / "p.kicad_pro");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message.substr(0, c.message_start.size()), c.message_start);
  }
  auto folder = kcore::read_project_json(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, "project_unreadable");
  fs::remove_all(dir);
}
