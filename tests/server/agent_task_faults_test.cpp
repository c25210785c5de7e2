// Faults an agent met while doing ordinary design tasks through the server,
// one table of reproductions, each row failing without its fix, over real
// HTTP on copies of KiCad's demo projects, judged by kicad-cli 10's netlist
// and ERC of the project's root sheet.
#include <algorithm>
#include <functional>
#include <map>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace trelvo_test {
namespace agent_task_faults {

using nlohmann::json;
namespace fs = std::filesystem;

void require_peers() {
  ASSERT_TRUE(fs::exists(kKicad10)) << "kicad-cli 10 shim missing at " << kKicad10 << " (scripts/install-deps.sh)";
  ASSERT_TRUE(fs::exists(kDemos10 / "complex_hierarchy")) << "KiCad 10's demos are missing (scripts/install-deps.sh)";
}

// The references of kicad-cli 10's netlist of a root sheet, sorted.
std::vector<std::string> kicad10_references(const fs::path& root) {
  const fs::path out = root.parent_path() / "agent-refs.net.xml";
  const ArgvResult r =
      run_argv({kKicad10, "sch", "export", "netlist", "--format", "kicadxml", "-o", out.string(), root.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string xml = read_file(out);
  fs::remove(out);
  std::vector<std::string> refs;
  static const std::regex kRef("<comp ref=\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), kRef); it != std::sregex_iterator(); ++it)
    refs.push_back((*it)[1].str());
  std::sort(refs.begin(), refs.end());
  return refs;
}

bool has(const std::vector<std::string>& refs, const std::string& ref) {
  return std::find(refs.begin(), refs.end(), ref) != refs.end();
}

// The error count of kicad-cli 10's ERC of a sheet, as its JSON report gives it.
int kicad10_erc_errors(const fs::path& sheet) {
  const fs::path out = sheet.parent_path() / "agent-erc.json";
  const ArgvResult r = run_argv({kKicad10, "sch", "erc", "--format", "json", "-o", out.string(), sheet.string()});
  const json report = json::parse(read_file(out), nullptr, false);
  fs::remove(out);
  EXPECT_TRUE(report.is_object()) << r.err;
  int errors = 0;
  if (report.is_object())
    for (const json& s : report.value("sheets", json::array()))
      for (const json& v : s.value("violations", json::array()))
        errors += v.value("severity", "") == "error" && !v.value("excluded", false);
  return errors;
}

fs::path copy_complex_hierarchy(const fs::path& dir) {
  trelvo_test::copy_project(kDemos10 / "complex_hierarchy", dir / "p");
  return dir / "p";
}

// A digest of every file's bytes, and its time, under a folder: equal maps,
// nothing written.
std::map<std::string, std::string> files_and_times(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      out[e.path().lexically_relative(dir).generic_string()] =
          std::to_string(std::hash<std::string>{}(read_file(e.path()))) + "@" +
          std::to_string(e.last_write_time().time_since_epoch().count());
  return out;
}

using AgentTaskFaults = SharedServerTest<>;

struct Fault {
  const char* name;
  // Prepares the row's folder; the command to send.
  std::function<json(const fs::path& dir)> setup;
  std::function<void(const fs::path& dir, json reply)> check;
};

TEST_F(AgentTaskFaults, EachFaultIsMended) {
  require_peers();
  std::map<std::string, std::string> before;
  int root_errors = -1;
  auto set_property = [](const fs::path& sheet, const char* reference, const char* name, const char* value) {
    return json{{"command", "kicad_sch_set_property"},
                {"args", {{"filePath", sheet.string()}, {"reference", reference}, {"name", name}, {"value", value}}}};
  };
  const Fault rows[] = {
      {"renaming a reference on a sheet used twice renames only the use it names",
       [&](const fs::path& dir) {
         const fs::path p = copy_complex_hierarchy(dir);
         const std::vector<std::string> refs = kicad10_references(p / "complex_hierarchy.kicad_sch");
         EXPECT_TRUE(has(refs, "R206") && has(refs, "R306")) << "the demo's two uses";
         return set_property(p / "ampli_ht.kicad_sch", "R206", "Reference", "R299");
       },
       [&](const fs::path& dir, json reply) {
         ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
         const std::vector<std::string> refs = kicad10_references(dir / "p" / "complex_hierarchy.kicad_sch");
         EXPECT_TRUE(has(refs, "R299")) << "the named use is renamed";
         EXPECT_TRUE(has(refs, "R306")) << "the other use keeps its reference";
         EXPECT_FALSE(has(refs, "R206"));
         EXPECT_EQ(std::adjacent_find(refs.begin(), refs.end()), refs.end()) << "no reference twice";
         EXPECT_EQ(reply.value("instancePaths", json::array()).size(), 1u) << reply.dump(1);
         const json others = reply.value("otherInstances", json::array());
         ASSERT_EQ(others.size(), 1u) << reply.dump(1);
         EXPECT_EQ(others[0].value("reference", ""), "R306");
       }},
      {"the other use is renamed by its own reference",
       [&](const fs::path& dir) {
         return set_property(copy_complex_hierarchy(dir) / "ampli_ht.kicad_sch", "R306", "Reference", "R399");
       },
       [&](const fs::path& dir, json reply) {
         ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
         const std::vector<std::string> refs = kicad10_references(dir / "p" / "complex_hierarchy.kicad_sch");
         EXPECT_TRUE(has(refs, "R206") && has(refs, "R399") && !has(refs, "R306"));
       }},
      {"a rename onto the other use's reference is refused and writes nothing",
       [&](const fs::path& dir) {
         const fs::path p = copy_complex_hierarchy(dir);
         before = files_and_times(p);
         return set_property(p / "ampli_ht.kicad_sch", "R206", "Reference", "R306");
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["errorCode"], "edit_failed") << reply.dump().substr(0, 800);
         EXPECT_EQ(files_and_times(dir / "p"), before);
       }},
      {"a reference that names nothing in the project's instances is refused",
       [&](const fs::path& dir) {
         const fs::path p = copy_complex_hierarchy(dir);
         before = files_and_times(p);
         return set_property(p / "ampli_ht.kicad_sch", "R999", "Reference", "R998");
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["errorCode"], "edit_failed") << reply.dump().substr(0, 800);
         // Carried by no use of the sheet at all: said as on any sheet.
         EXPECT_EQ(reply["error"], "no symbol with reference R999 on this sheet") << reply["error"];
         EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
         EXPECT_EQ(files_and_times(dir / "p"), before);
       }},
      {"the ERC of an edit on a sub-sheet is the project's, from its root sheet",
       [&](const fs::path& dir) {
         const fs::path p = copy_complex_hierarchy(dir);
         root_errors = kicad10_erc_errors(p / "complex_hierarchy.kicad_sch");
         return set_property(p / "ampli_ht.kicad_sch", "R206", "Value", "1k");
       },
       [&](const fs::path& dir, json reply) {
         ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
         json& erc = reply["erc"];
         ASSERT_EQ(erc["ran"], true) << erc.dump(1);
         EXPECT_EQ(erc["scope"], "project");
         EXPECT_EQ(erc["checked"], (dir / "p" / "complex_hierarchy.kicad_sch").generic_string());
         EXPECT_EQ(erc["before"]["errors"], root_errors) << "kicad-cli 10's ERC of the root sheet";
         EXPECT_EQ(erc["after"]["errors"], kicad10_erc_errors(dir / "p" / "complex_hierarchy.kicad_sch"));
         EXPECT_NE(reply.value("output", "").find("project ERC"), std::string::npos) << reply["output"];
       }},
      {"a field set on a sheet used twice names the other use, which KiCad shows changed too",
       [&](const fs::path& dir) {
         return set_property(copy_complex_hierarchy(dir) / "ampli_ht.kicad_sch", "C201", "Value", "47n");
       },
       [&](const fs::path& dir, json reply) {
         ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
         EXPECT_EQ(reply["sharedWith"], json({"C301"})) << reply.dump(1);
         EXPECT_NE(reply.value("output", "").find("also C301"), std::string::npos) << reply["output"];
         const std::map<std::string, std::string> values = kicad_netlist_values(kKicad10, dir / "p" / "complex_hierarchy.kicad_sch");
         EXPECT_EQ(values.at("C201"), "47n");
         EXPECT_EQ(values.at("C301"), "47n") << "KiCad gives every use the one Value";
       }},
      {"a lone sheet with no project is checked alone and the reply says so",
       [&](const fs::path& dir) {
         fs::copy_file(kDemos10 / "complex_hierarchy" / "ampli_ht.kicad_sch", dir / "ampli_ht.kicad_sch");
         return set_property(dir / "ampli_ht.kicad_sch", "R206", "Value", "1k");
       },
       [&](const fs::path& dir, json reply) {
         ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
         EXPECT_EQ(reply["erc"]["scope"], "sheet");
         EXPECT_NE(reply["erc"].value("note", "").find("alone"), std::string::npos) << reply["erc"].dump(1);
         EXPECT_NE(reply.value("output", "").find("alone"), std::string::npos) << reply["output"];
         EXPECT_EQ(reply["erc"]["after"]["errors"], kicad10_erc_errors(dir / "ampli_ht.kicad_sch"));
       }},
      {"an annotation with nothing to do writes nothing, keeps the .bak and says so",
       [&](const fs::path& dir) {
         const fs::path p = copy_complex_hierarchy(dir);
         write_file(p / "ampli_ht.kicad_sch.bak", "the user's own backup");
         before = files_and_times(p);
         return json{{"command", "kicad_sch_annotate"}, {"args", {{"filePath", (p / "ampli_ht.kicad_sch").string()}}}};
       },
       [&](const fs::path& dir, json reply) {
         ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
         EXPECT_EQ(reply["written"], false);
         EXPECT_EQ(reply["unchanged"], true);
         EXPECT_EQ(reply.value("output", "").find("Written"), std::string::npos) << reply["output"];
         EXPECT_NE(reply.value("output", "").find("not written"), std::string::npos) << reply["output"];
         EXPECT_EQ(reply.value("_hint", "").find("Written to disk"), std::string::npos) << reply["_hint"];
         EXPECT_EQ(files_and_times(dir / "p"), before) << "bytes and times of the sheet and its .bak";
       }},
      {"kicad_eval on a board its Python cannot load names both versions",
       [&](const fs::path& dir) {
         const json made = command({{"command", "kicad_project_create"},
                                    {"args", {{"parentDir", dir.string()}, {"name", "fresh"}}}});
         EXPECT_EQ(made["success"], true) << made.dump().substr(0, 600);
         return json{{"command", "kicad_eval"},
                     {"args", {{"code", "result = len(board.GetFootprints())"},
                               {"filePath", (dir / "fresh" / "fresh.kicad_pcb").string()}}}};
       },
       [&](const fs::path&, json reply) {
         EXPECT_EQ(reply["success"], false) << reply.dump().substr(0, 800);
         EXPECT_EQ(reply["errorCode"], "board_not_loaded") << reply.dump().substr(0, 800);
         EXPECT_TRUE(reply.value("kicadVersion", "").starts_with("9.")) << reply.dump(1);
         ASSERT_TRUE(reply["boardFileVersion"].is_number()) << reply.dump(1);
         EXPECT_GT(reply["boardFileVersion"].get<std::int64_t>(), 20241229);
         const std::string error = reply.value("error", "");
         EXPECT_NE(error.find("KiCad 9."), std::string::npos) << error;
         EXPECT_NE(error.find(std::to_string(reply["boardFileVersion"].get<std::int64_t>())), std::string::npos) << error;
         EXPECT_EQ(reply.value("_hint", "").find("no filePath"), std::string::npos) << reply["_hint"];
         // The way on is a board reader, not a library lister.
         EXPECT_NE(reply.value("_hint", "").find("kicad_read_board"), std::string::npos) << reply["_hint"];
         EXPECT_EQ(reply.value("_hint", "").find("kicad_list_footprints"), std::string::npos) << reply["_hint"];
         EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
       }},
      {"kicad_eval on a board its Python loads runs the snippet against it",
       [&](const fs::path& dir) {
         fs::copy_file(kDemos9 / "pic_programmer" / "pic_programmer.kicad_pcb", dir / "pic.kicad_pcb");
         return json{{"command", "kicad_eval"},
                     {"args", {{"code", "result = len(board.GetFootprints())"},
                               {"filePath", (dir / "pic.kicad_pcb").string()}}}};
       },
       [&](const fs::path&, json reply) {
         ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
         EXPECT_GT(reply["result"].get<int>(), 10);
       }},
  };
  for (const Fault& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp("agent-fault-");
    before.clear();
    const json request = row.setup(tmp.path);
    row.check(tmp.path, command(request));
  }
}

}  // namespace agent_task_faults
}  // namespace trelvo_test
