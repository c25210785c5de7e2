// Files the server reads, damaged or odd in the ways KiCad's own files can
// be, over real HTTP on copies of KiCad's demos: JSON nested past the bound
// in every kind of JSON file it reads (the server stays up), boards cut
// short (refused on every board road, as kicad-cli 10 refuses them), KiCad's
// string escapes (read as pcbnew 9 reads them, and copied so it reads them
// back alike) and boards holding bytes that are no UTF-8.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/archive.h"
#include "kicad-core/base/zip_write.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace file_read_faults {

using nlohmann::json;
namespace fs = std::filesystem;

class FileReadFaults : public SharedServerTest<> {
 protected:
  // The KiCad settings folder the server hands its KiCad, learnt from a
  // repository removal that writes nothing.
  static fs::path kicad_settings_dir() {
    const json r = call("kicad_pcm_remove_repository", {{"url", "https://127.0.0.1:9/none.json"}});
    return fs::path(r.value("file", "")).parent_path();
  }
};

// A hundred thousand arrays inside one another: past any reader's bound.
std::string deep_value() { return std::string(100000, '[') + std::string(100000, ']'); }

// The JSON text with a deep member added at its top.
std::string with_deep_member(const std::string& object_text) {
  const std::size_t open = object_text.find('{');
  return object_text.substr(0, open + 1) + "\"deep\": " + deep_value() + "," + object_text.substr(open + 1);
}

bool server_answers(std::uint16_t port) { return get(port, "/status").status == 200; }

fs::path copy_demo_project(const fs::path& dir, const std::string& demo) {
  copy_project(kDemos9 / demo, dir / demo);
  return dir / demo;
}

TEST_F(FileReadFaults, EveryJsonFileNestedPastTheBoundIsRefusedAndTheServerStaysUp) {
  ASSERT_TRUE(fs::exists(kDemos9 / "pic_programmer")) << "KiCad's demos are missing (install kicad-demos)";
  const fs::path settings = kicad_settings_dir();
  ASSERT_FALSE(settings.empty());
  fs::create_directories(settings);
  const std::string refusal = "nest deeper than 256 levels";
  struct Row {
    const char* kind;
    // Writes the file in the row's folder (or the server's homes); the call.
    std::function<json(const fs::path& dir)> setup;
    const char* code;  // the refusal, or empty: the reader reads the file as none
    std::vector<fs::path> planted;  // taken away again after the row
  };
  const auto project_with_deep = [](const fs::path& dir) {
    const fs::path p = copy_demo_project(dir, "pic_programmer");
    write_file(p / "pic_programmer.kicad_pro", with_deep_member(read_file(p / "pic_programmer.kicad_pro")));
    return p;
  };
  Row rows[] = {
      {".kicad_pro, read for a net class edit",
       [&](const fs::path& dir) {
         const fs::path p = project_with_deep(dir);
         return json{{"command", "kicad_netclasses"},
                     {"args",
                      {{"filePath", (p / "pic_programmer.kicad_pcb").string()},
                       {"set", {{"name", "D"}, {"clearance", 0.3}}},
                       {"dryRun", true}}}};
       },
       "project_unparsable", {}},
      {".kicad_pro, read for the project's facts",
       [&](const fs::path& dir) {
         return json{{"command", "kicad_project_info"},
                     {"args", {{"filePath", (project_with_deep(dir) / "pic_programmer.kicad_pro").string()}}}};
       },
       "bad_project", {}},
      {".kicad_pro, read for the rules of a whole-board read",
       [&](const fs::path& dir) {
         return json{{"command", "kicad_read_board"},
                     {"args", {{"filePath", (project_with_deep(dir) / "pic_programmer.kicad_pcb").string()},
                               {"sections", "rules"}}}};
       },
       "", {}},
      {".kicad_prl, carried over by a project rename",
       [&](const fs::path& dir) {
         const fs::path p = copy_demo_project(dir, "pic_programmer");
         write_file(p / "pic_programmer.kicad_prl", "{\"meta\": {\"filename\": \"pic_programmer.kicad_prl\"}, \"deep\": " +
                                                        deep_value() + "}");
         return json{{"command", "kicad_project_rename"},
                     {"args", {{"projectPath", (p / "pic_programmer.kicad_pro").string()},
                               {"newName", "renamed"},
                               {"dryRun", true}}}};
       },
       "", {}},
      {"kicad_common.json, read for the IPC API switch",
       [&](const fs::path&) {
         write_file(settings / "kicad_common.json", "{\"api\": {\"enable_server\": true}, \"deep\": " + deep_value() + "}");
         return json{{"command", "kicad_ipc_api"}, {"args", json::object()}};
       },
       "settings_unreadable", {settings / "kicad_common.json"}},
      {"kicad.json, read for the add-on repositories",
       [&](const fs::path&) {
         write_file(settings / "kicad.json", "{\"pcm\": " + deep_value() + "}");
         return json{{"command", "kicad_pcm_remove_repository"}, {"args", {{"url", "https://127.0.0.1:9/r.json"}}}};
       },
       "settings_unreadable", {settings / "kicad.json"}},
      {"installed_packages.json, read for the add-on list",
       [&](const fs::path&) {
         write_file(settings / "installed_packages.json", "{\"packages\": " + deep_value() + "}");
         return json{{"command", "kicad_pcm_list"}, {"args", {{"checkUpdates", false}}}};
       },
       "", {settings / "installed_packages.json"}},
      {"a repository's page",
       [&](const fs::path& dir) {
         write_file(dir / "repository.json", "{\"name\": \"R\", \"packages\": " + deep_value() + "}");
         return json{{"command", "kicad_pcm_add_repository"},
                     {"args", {{"url", "file://" + (dir / "repository.json").string()}}}};
       },
       "repository_unreachable", {}},
      {"a package's metadata.json",
       [&](const fs::path& dir) {
         const kcore::ZipMember members[] = {{"metadata.json", "{\"identifier\": " + deep_value() + "}"}};
         const kcore::Result<kcore::Bytes> zip = kcore::zip_stored(members);
         EXPECT_TRUE(zip);
         write_file(dir / "p.zip", std::string(zip->begin(), zip->end()));
         return json{{"command", "kicad_pcm_install"}, {"args", {{"zipPath", (dir / "p.zip").string()}}}};
       },
       "not_a_pcm_package", {}},
      {"3d_viewer.json, read for the model switches",
       [&](const fs::path&) {
         write_file(settings / "3d_viewer.json", "{\"render\": " + deep_value() + "}");
         return json{{"command", "kicad_3d_viewer_settings"}, {"args", json::object()}};
       },
       "", {settings / "3d_viewer.json"}},
      {"KiCad's other settings files, read whole",
       [&](const fs::path&) {
         write_file(settings / "pcbnew.json", "{\"window\": " + deep_value() + "}");
         return json{{"command", "kicad_preferences"}, {"args", json::object()}};
       },
       "", {settings / "pcbnew.json"}},
      {"the server's own settings file",
       [&](const fs::path&) {
         fs::create_directories(server_->home() / ".zelk");
         write_file(server_->home() / ".zelk" / "kicad-trelvo-settings.json", "{\"x\": " + deep_value() + "}");
         return json{{"command", "kicad_get_settings"}, {"args", json::object()}};
       },
       "", {server_->home() / ".zelk" / "kicad-trelvo-settings.json"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    TempDir tmp("json-depth-");
    const HttpResult r = post_command(port(), row.setup(tmp.path));
    ASSERT_EQ(r.status, 200) << "the server answers: " << r.body.substr(0, 300);
    const json reply = r.json();
    if (*row.code != '\0') {
      EXPECT_EQ(reply.value("errorCode", ""), row.code) << reply.dump().substr(0, 600);
      EXPECT_NE(reply.value("error", "").find(refusal), std::string::npos) << "the reader's words: " << reply["error"];
    }
    EXPECT_TRUE(server_answers(port())) << "the server stays up";
    for (const fs::path& p : row.planted) fs::remove(p);
  }
}

// Two boards KiCad refuses: the head alone, and a demo cut off inside one of
// its footprints. Every road answers board_unparsable before it judges
// anything of the board, and writes nothing.
TEST_F(FileReadFaults, BoardsCutShortAreUnparsableOnEveryRoad) {
  ASSERT_TRUE(fs::exists(kKicad10)) << "kicad-cli 10 shim missing at " << kKicad10 << " (scripts/install-deps.sh)";
  const std::string demo = read_file(kDemos9 / "pic_programmer" / "pic_programmer.kicad_pcb");
  const std::size_t second_footprint = demo.find("(footprint", demo.find("(footprint") + 10);
  const struct Shape {
    const char* name;
    std::string text;
  } shapes[] = {{"the head alone", "(kicad_pcb"}, {"cut off inside a footprint", demo.substr(0, second_footprint + 2000)}};
  struct Road {
    const char* verb;
    std::function<json(const std::string& board, const fs::path& dir)> args;
  };
  const auto plain = [](const std::string& board, const fs::path&) { return json{{"filePath", board}}; };
  const Road roads[] = {
      {"kicad_read_board", plain},
      {"kicad_board_summary", plain},
      {"kicad_list_nets", plain},
      {"kicad_component_data", plain},
      {"kicad_board_pads", plain},
      {"kicad_route",
       [](const std::string& board, const fs::path&) {
         return json{{"filePath", board}, {"net", "GND"}, {"from", "U1.1"}, {"to", "U1.2"}};
       }},
      {"kicad_bodies", plain},
      {"kicad_height_check", plain},
      {"kicad_placement_validate", plain},
      {"kicad_score_placement", plain},
      {"kicad_check_clearance", plain},
      {"kicad_component_classes", plain},
      {"kicad_silkscreen_prep", [](const std::string& board, const fs::path&) {
         return json{{"filePath", board}, {"dryRun", true}};
       }},
      {"kicad_model_check", plain},
      {"kicad_validate_for_fab", plain},
      {"kicad_estimate_cost", plain},
      {"kicad_board_report", plain},
      {"kicad_jlcpcb_order",
       [](const std::string& board, const fs::path& dir) {
         return json{{"filePath", board}, {"outputDir", (dir / "order").string()}};
       }},
      {"kicad_export_fab_package",
       [](const std::string& board, const fs::path& dir) {
         return json{{"filePath", board}, {"outputDir", (dir / "fab").string()}};
       }},
      {"kicad_panelize", [](const std::string& board, const fs::path&) { return json{{"pcbPath", board}}; }},
      {"kicad_edit_footprint",
       [](const std::string& board, const fs::path&) { return json{{"filePath", board}, {"ref", "U1"}, {"value", "x"}}; }},
      {"kicad_board_outline", plain},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TempDir tmp("cut-board-");
    const fs::path board = tmp.path / "cut.kicad_pcb";
    write_file(board, shape.text);
    // On a copy: kicad-cli writes the project's local settings beside a board it cannot load.
    TempDir out("cut-board-kicad-");
    write_file(out.path / "cut.kicad_pcb", shape.text);
    const ArgvResult kicad = run_argv(
        {kKicad10, "pcb", "export", "pos", "-o", (out.path / "k.pos").string(), (out.path / "cut.kicad_pcb").string()});
    EXPECT_NE(kicad.exit_code, 0) << "kicad-cli 10 refuses the board too";
    for (const Road& road : roads) {
      SCOPED_TRACE(road.verb);
      const json reply = call(road.verb, road.args(board.string(), tmp.path));
      EXPECT_EQ(reply.value("errorCode", ""), "board_unparsable") << reply.dump().substr(0, 500);
      EXPECT_EQ(read_file(board), shape.text) << "nothing is written over it";
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"cut.kicad_pcb"})) << "no output, panel or backup beside it";
  }
}

// Replaces every occurrence of `from` in the text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A value and a net name holding a line break and a carriage return, written
// as pcbnew writes them (backslash n, backslash r): every board read answers
// them as pcbnew 9 reads them, and the value copied to another part is
// written so that pcbnew 9 reads the same value there.
TEST_F(FileReadFaults, KicadsStringEscapesReadAsPcbnewReadsThem) {
  ASSERT_TRUE(fs::exists(kDemos9 / "ecc83" / "ecc83-pp.kicad_pcb")) << "KiCad's demos are missing (install kicad-demos)";
  TempDir tmp("escapes-");
  const fs::path board = tmp.path / "e.kicad_pcb";
  std::string text = read_file(kDemos9 / "ecc83" / "ecc83-pp.kicad_pcb");
  const std::string old_value = "(property \"Value\" \"1.5K\"";
  const std::size_t value_at = text.find(old_value, text.find("(property \"Reference\" \"R1\""));
  ASSERT_NE(value_at, std::string::npos);
  text.replace(value_at, old_value.size(), "(property \"Value\" \"a\\nb\"");
  write_file(board, replaced(text, "\"Net-(P2-P1)\"", "\"P2\\rP1\""));
  const std::string value = "a\nb", net = "P2\rP1";

  // What pcbnew 9 reads: the value and the net with their control characters.
  const ArgvResult pcbnew = run_pcbnew_script(KicadPeer::Kicad9, source_dir() / "tests/support/routing_pcbnew.py",
                                              {board.string()});
  ASSERT_EQ(pcbnew.exit_code, 0) << pcbnew.err;
  std::size_t pcbnew_pads_on_net = 0;
  const json pcbnew_read = json::parse(pcbnew.out);
  for (const json& pad : pcbnew_read[board.string()]["pads"]) pcbnew_pads_on_net += pad[5] == net;
  ASSERT_GT(pcbnew_pads_on_net, 0u) << "pcbnew 9 reads the carriage return in the net name";

  struct Read {
    const char* verb;
    json args;
    std::string shown;  // the decoded text the reply must hold
  };
  const std::string b = board.string();
  const Read reads[] = {
      {"kicad_read_board", {{"filePath", b}}, value},
      {"kicad_read_board", {{"filePath", b}}, net},
      {"kicad_placement_state", {{"filePath", b}}, value},
      {"kicad_board_pads", {{"filePath", b}}, net},
      {"kicad_list_nets", {{"filePath", b}}, net},
      {"kicad_net_connections", {{"filePath", b}, {"net", net}}, net},
      {"kicad_component_data", {{"filePath", b}, {"designator", "R1"}}, value},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(std::string(read.verb) + " " + json(read.shown).dump());
    const json reply = call(read.verb, read.args);
    ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 500);
    const std::string written = reply.dump();
    EXPECT_NE(written.find(json(read.shown).dump()), std::string::npos) << "the text as pcbnew reads it";
    for (const std::string& literal : {std::string("a\\nb"), std::string("P2\\rP1")})
      EXPECT_EQ(written.find(json(literal).dump()), std::string::npos) << "never a backslash and a letter";
  }
  const json pads = call("kicad_board_pads", {{"filePath", b}, {"net", net}});
  EXPECT_EQ(pads.value("padCount", 0u), pcbnew_pads_on_net) << pads.dump().substr(0, 500);

  // The value read is copied to R2; pcbnew 9 reads the same value on both.
  const json r1 = call("kicad_component_data", {{"filePath", b}, {"designator", "R1"}});
  const std::string dumped = r1.dump();
  ASSERT_NE(dumped.find(json(value).dump()), std::string::npos) << dumped.substr(0, 500);
  const json copied = call("kicad_edit_footprint", {{"filePath", b}, {"ref", "R2"}, {"value", value}});
  ASSERT_EQ(copied["success"], true) << copied.dump().substr(0, 500);
  const ArgvResult read_back =
      run_pcbnew_script(KicadPeer::Kicad9, source_dir() / "tests/support/older_boards_pcbnew.py", {b});
  ASSERT_EQ(read_back.exit_code, 0) << read_back.err;
  std::map<std::string, std::string> values;
  const json read_back_json = json::parse(read_back.out);
  for (const json& fp : read_back_json[b]["footprints"]) values[fp["ref"]] = fp["value"];
  EXPECT_EQ(values["R1"], value);
  EXPECT_EQ(values["R2"], value) << "written escaped, never as a backslash and n";
}

// A board holding bytes that are no UTF-8 in two net names, which pcbnew 9
// loads: the file is there, so it is never "board_not_found" on any road.
TEST_F(FileReadFaults, ABoardThatIsNoUtf8IsUnreadableNotMissing) {
  ASSERT_TRUE(fs::exists(kDemos9 / "ecc83" / "ecc83-pp.kicad_pcb")) << "KiCad's demos are missing (install kicad-demos)";
  TempDir tmp("not-utf8-");
  const fs::path board = tmp.path / "b.kicad_pcb";
  std::string text = read_file(kDemos9 / "ecc83" / "ecc83-pp.kicad_pcb");
  text = replaced(replaced(text, "\"Net-(P2-P1)\"", "\"N\xff" "1\""), "\"Net-(P3-P1)\"", "\"N\xfe" "2\"");
  write_file(board, text);
  const ArgvResult pcbnew = run_pcbnew_script(KicadPeer::Kicad9, source_dir() / "tests/support/older_boards_pcbnew.py",
                                              {board.string()});
  ASSERT_EQ(pcbnew.exit_code, 0) << "pcbnew 9 loads the board: " << pcbnew.err;
  const std::string b = board.string();
  struct Road {
    const char* verb;
    json args;
  };
  const Road roads[] = {
      {"kicad_list_nets", {{"filePath", b}}},
      {"kicad_read_board", {{"filePath", b}}},
      {"kicad_component_data", {{"filePath", b}}},
      {"kicad_board_pads", {{"filePath", b}}},
      {"kicad_panelize", {{"pcbPath", b}, {"dryRun", true}}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.verb);
    const json reply = call(road.verb, road.args);
    EXPECT_EQ(reply.value("errorCode", ""), "board_unreadable") << reply.dump().substr(0, 500);
  }
  const json missing = call("kicad_list_nets", {{"filePath", (tmp.path / "none.kicad_pcb").string()}});
  EXPECT_EQ(missing.value("errorCode", ""), "board_not_found") << "a board that is not there is still missing";
}

}  // namespace file_read_faults
}  // namespace trelvo_test
