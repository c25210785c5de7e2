// Files the server reads, damaged or odd in the ways KiCad's own files can
// be, over real HTTP on copies of KiCad's demos: JSON nested past the bound
// in every kind of JSON file it reads (the server stays up).
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/archive.h"
#include "kicad-core/base/zip_write.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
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

}  // namespace file_read_faults
}  // namespace trelvo_test
