// Eight calls at once on one file over real HTTP: every call that answers
// success has its edit in the file afterwards, and of eight renames,
// creations or removals of one item exactly one lands while the rest are
// refused. The files are then loaded by kicad-cli 10.
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace concurrent_edits {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kCalls = 8;
const fs::path kResistor = "/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod";

class ConcurrentEdits : public SharedServerTest<> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kKicad10)) << "kicad-cli 10 shim missing at " << kKicad10 << " (scripts/install-deps.sh)";
    ASSERT_TRUE(fs::exists(kResistor)) << "KiCad's footprint library is missing (kicad-footprints)";
  }
};

// The eight replies of eight calls started together.
std::vector<json> call_at_once(std::uint16_t port, const std::function<json(int)>& body) {
  std::vector<json> replies(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&, i] { replies[i] = post_command(port, body(i)).json(); });
  for (std::thread& t : threads) t.join();
  return replies;
}

json symbol_pins() { return json::array({{{"number", "1"}, {"name", "A"}}, {{"number", "2"}, {"name", "B"}}}); }

// Names of the top-level symbols of a library.
std::set<std::string> library_symbols(const std::string& text) {
  std::set<std::string> out;
  static const std::regex top(R"re(\n\t\(symbol "([^"]+)")re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), top); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

std::set<std::string> files_with_extension(const fs::path& dir, const std::string& ext) {
  std::set<std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    if (e.path().extension() == ext) out.insert(e.path().stem().string());
  return out;
}

void expect_kicad10_loads(const std::vector<std::string>& what, const fs::path& library, const fs::path& out) {
  std::vector<std::string> argv{kKicad10};
  argv.insert(argv.end(), what.begin(), what.end());
  argv.insert(argv.end(), {"-o", out.string(), library.string()});
  const ArgvResult r = run_argv(argv);
  EXPECT_EQ(r.exit_code, 0) << library << "\n" << r.out << r.err;
}

TEST_F(ConcurrentEdits, EverySuccessIsInTheFileAndOneRenameLands) {
  const TempDir tmp("zelk-concurrent-");
  // kicad.json's path, learnt from a call that writes nothing.
  const fs::path kicad_json =
      fs::path(call("kicad_pcm_remove_repository", {{"url", "https://127.0.0.1:9/none.json"}}).value("file", ""));
  ASSERT_FALSE(kicad_json.empty());

  struct Row {
    const char* name;
    std::function<void(const fs::path& dir)> setup;
    std::function<json(const fs::path& dir, int i)> args;
    const char* verb;
    // Empty: every call succeeds. Else one rename wins, the rest answer this.
    const char* loser_code;
    std::function<void(const fs::path& dir, const std::set<int>& winners)> judge;
  };
  const auto sym_lib = [](const fs::path& dir) { return dir / "Lib.kicad_sym"; };
  const auto fp_lib = [](const fs::path& dir) { return dir / "Lib.pretty"; };
  const auto make_symbol_library = [&](const fs::path& dir) {
    const json made = call("kicad_create_symbol",
                           {{"libraryPath", sym_lib(dir).string()}, {"name", "A"}, {"pins", symbol_pins()}});
    ASSERT_EQ(made["success"], true) << made.dump();
  };
  const auto make_footprint_library = [&](const fs::path& dir) {
    fs::create_directories(fp_lib(dir));
    fs::copy_file(kResistor, fp_lib(dir) / "A.kicad_mod");
  };
  const auto name_of = [](const char* stem, int i) { return std::string(stem) + std::to_string(i); };

  const Row rows[] = {
      {"symbols created in one library", make_symbol_library,
       [&](const fs::path& dir, int i) {
         return json{{"libraryPath", sym_lib(dir).string()}, {"name", name_of("S", i)}, {"pins", symbol_pins()}};
       },
       "kicad_create_symbol", "",
       [&](const fs::path& dir, const std::set<int>&) {
         const std::set<std::string> names = library_symbols(read_file(sym_lib(dir)));
         for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(names.count(name_of("S", i))) << name_of("S", i) << " lost";
         EXPECT_TRUE(names.count("A"));
         expect_kicad10_loads({"sym", "export", "svg"}, sym_lib(dir), dir / "svg");
       }},
      {"pads added to one footprint", make_footprint_library,
       [&](const fs::path& dir, int i) {
         return json{{"filePath", (fp_lib(dir) / "A.kicad_mod").string()},
                     {"addPads", json::array({{{"number", name_of("P", i)},
                                               {"type", "smd"},
                                               {"size", {0.5, 0.5}},
                                               {"at", {2.0 + i, 2.0}}}})}};
       },
       "kicad_fp_edit", "",
       [&](const fs::path& dir, const std::set<int>&) {
         const std::string text = read_file(fp_lib(dir) / "A.kicad_mod");
         for (int i = 0; i < kCalls; ++i)
           EXPECT_NE(text.find("(pad \"" + name_of("P", i) + "\""), std::string::npos) << name_of("P", i) << " lost";
         expect_kicad10_loads({"fp", "export", "svg"}, fp_lib(dir), dir / "svg");
       }},
      {"rules added to a file that does not exist yet", [](const fs::path&) {},
       [&](const fs::path& dir, int i) {
         return json{{"rulesPath", (dir / "b.kicad_dru").string()},
                     {"add", {{"text", "(rule " + name_of("r", i) + " (constraint clearance (min 0.2mm)))"}}}};
       },
       "kicad_custom_rules", "",
       [&](const fs::path& dir, const std::set<int>&) {
         const json listed = call("kicad_custom_rules", {{"rulesPath", (dir / "b.kicad_dru").string()}});
         std::set<std::string> names;
         for (const json& r : listed["rules"]) names.insert(r.value("name", ""));
         for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(names.count(name_of("r", i))) << name_of("r", i) << " lost";
         EXPECT_EQ(listed["problems"], json::array()) << listed.dump();
       }},
      {"fields set on one symbol", make_symbol_library,
       [&](const fs::path& dir, int i) {
         return json{{"libraryPath", sym_lib(dir).string()},
                     {"symbolName", "A"},
                     {"params", {{name_of("F", i), name_of("v", i)}}}};
       },
       "kicad_set_params", "",
       [&](const fs::path& dir, const std::set<int>&) {
         const std::string text = read_file(sym_lib(dir));
         for (int i = 0; i < kCalls; ++i)
           EXPECT_NE(text.find("(property \"" + name_of("F", i) + "\" \"" + name_of("v", i) + "\""), std::string::npos)
               << name_of("F", i) << " lost";
         expect_kicad10_loads({"sym", "export", "svg"}, sym_lib(dir), dir / "svg");
       }},
      {"repositories registered in kicad.json", [](const fs::path&) {},
       [&](const fs::path&, int i) {
         return json{{"url", "https://127.0.0.1:9/" + name_of("repo", i) + ".json"}, {"name", name_of("Repo", i)}};
       },
       "kicad_pcm_add_repository", "",
       [&](const fs::path&, const std::set<int>&) {
         const json doc = json::parse(read_file(kicad_json), nullptr, false);
         ASSERT_TRUE(doc.is_object()) << read_file(kicad_json);
         std::set<std::string> urls;
         for (const json& r : doc["pcm"]["repositories"]) urls.insert(r.value("url", ""));
         for (int i = 0; i < kCalls; ++i) {
           const std::string url = "https://127.0.0.1:9/" + name_of("repo", i) + ".json";
           EXPECT_TRUE(urls.count(url)) << url << " lost";
         }
       }},
      {"one symbol renamed eight ways", make_symbol_library,
       [&](const fs::path& dir, int i) {
         return json{{"libraryPath", sym_lib(dir).string()}, {"from", "A"}, {"to", name_of("R", i)}};
       },
       "kicad_rename_symbol", "symbol_not_found",
       [&](const fs::path& dir, const std::set<int>& winners) {
         ASSERT_EQ(winners.size(), 1u);
         EXPECT_EQ(library_symbols(read_file(sym_lib(dir))), std::set<std::string>{name_of("R", *winners.begin())});
         expect_kicad10_loads({"sym", "export", "svg"}, sym_lib(dir), dir / "svg");
       }},
      {"one footprint renamed eight ways", make_footprint_library,
       [&](const fs::path& dir, int i) {
         return json{{"libraryPath", fp_lib(dir).string()}, {"from", "A"}, {"to", name_of("Q", i)}};
       },
       "kicad_rename_footprint", "footprint_not_found",
       [&](const fs::path& dir, const std::set<int>& winners) {
         ASSERT_EQ(winners.size(), 1u);
         const std::string winner = name_of("Q", *winners.begin());
         EXPECT_EQ(files_with_extension(fp_lib(dir), ".kicad_mod"), std::set<std::string>{winner});
         EXPECT_NE(read_file(fp_lib(dir) / (winner + ".kicad_mod")).find("(footprint \"" + winner + "\""),
                   std::string::npos);
         expect_kicad10_loads({"fp", "export", "svg"}, fp_lib(dir), dir / "svg");
       }},
      {"one footprint created eight times", [](const fs::path&) {},
       [&](const fs::path& dir, int i) {
         return json{{"libraryPath", fp_lib(dir).string()},
                     {"name", "N"},
                     {"pads", json::array({{{"number", "1"}, {"size", {1.0, 1.0}}, {"at", {1.0 * i, 0.0}}}})}};
       },
       "kicad_fp_create", "footprint_exists",
       [&](const fs::path& dir, const std::set<int>& winners) {
         ASSERT_EQ(winners.size(), 1u);
         EXPECT_EQ(files_with_extension(fp_lib(dir), ".kicad_mod"), std::set<std::string>{"N"});
         EXPECT_FALSE(fs::exists(fp_lib(dir) / "N.kicad_mod.zelk-bak")) << "no call replaced another's file";
         expect_kicad10_loads({"fp", "export", "svg"}, fp_lib(dir), dir / "svg");
       }},
      {"one sheet created eight times", [](const fs::path&) {},
       [&](const fs::path& dir, int i) {
         return json{{"filePath", (dir / "s.kicad_sch").string()}, {"title", name_of("T", i)}};
       },
       "kicad_sch_create", "file_exists",
       [&](const fs::path& dir, const std::set<int>& winners) {
         ASSERT_EQ(winners.size(), 1u);
         const std::string text = read_file(dir / "s.kicad_sch");
         EXPECT_NE(text.find("(title \"" + name_of("T", *winners.begin()) + "\")"), std::string::npos) << text;
         const ArgvResult r = run_argv({kKicad10, "sch", "export", "netlist", "-o", (dir / "s.net").string(),
                                        (dir / "s.kicad_sch").string()});
         EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
       }},
      {"one footprint removed eight times", make_footprint_library,
       [&](const fs::path& dir, int) { return json{{"libraryPath", fp_lib(dir).string()}, {"name", "A"}}; },
       "kicad_remove_footprint", "footprint_not_found",
       [&](const fs::path& dir, const std::set<int>& winners) {
         ASSERT_EQ(winners.size(), 1u);
         EXPECT_EQ(files_with_extension(fp_lib(dir), ".kicad_mod"), std::set<std::string>{});
         EXPECT_EQ(read_file(fp_lib(dir) / "A.kicad_mod.zelk-bak"), read_file(kResistor)) << "the backup holds the footprint";
       }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = tmp.path / row.verb;
    fs::create_directories(dir);
    row.setup(dir);  // a setup that fails shows in its row's judgement
    const std::vector<json> replies = call_at_once(port(), [&](int i) {
      return json{{"command", row.verb}, {"args", row.args(dir, i)}};
    });
    std::set<int> winners;
    for (int i = 0; i < kCalls; ++i) {
      if (replies[i]["success"] == true) {
        winners.insert(i);
        continue;
      }
      EXPECT_NE(std::string(row.loser_code), "") << "call " << i << " refused: " << replies[i].dump();
      EXPECT_EQ(replies[i]["errorCode"], row.loser_code) << replies[i].dump();
    }
    if (std::string(row.loser_code).empty()) {
      EXPECT_EQ(winners.size(), static_cast<std::size_t>(kCalls));
    }
    row.judge(dir, winners);
  }
}

}  // namespace concurrent_edits
}  // namespace trelvo_test
