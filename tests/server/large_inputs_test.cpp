// Local files far larger than any design (sparse, so they cost no disk) are
// refused by size before they are read: the reply names the file and the
// limit, and the server's peak memory stays small.
#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/peak_memory.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Capped well above what any row may take, so a fault shows as a failed
// row and not as a machine out of memory.
struct LargeInputServer {
  static trelvo_test::ServerOptions options() { return trelvo_test::ServerOptions().with_data_limit(3ull << 30); }
  static constexpr bool kWarmUp = true;
};
using LargeInputs = trelvo_test::SharedServerTest<LargeInputServer>;

TEST_F(LargeInputs, HugeLocalFilesAreRefusedBySizeUnread) {
  trelvo_test::TempDir tmp("large-inputs-");
  const fs::path project = tmp.path / "p";
  trelvo_test::copy_project(trelvo_test::kDemos9 / "pic_programmer", project);
  const fs::path board = project / "pic_programmer.kicad_pcb";
  auto sparse = [&](const char* name, std::uint64_t bytes) {
    const fs::path file = tmp.path / name;
    trelvo_test::write_file(file, "(");
    fs::resize_file(file, bytes);
    return file;
  };
  constexpr std::uint64_t kHuge = 3ull << 29;  // 1.5 GiB
  struct Case {
    const char* what;
    std::string verb;
    json args;
    std::string file;
    const char* limit;
  };
  const std::string rules = sparse("r.kicad_dru", kHuge).string();
  const std::string library = sparse("l.kicad_sym", kHuge).string();
  const std::string netlist = sparse("n.net", kHuge).string();
  const std::string huge_board = sparse("huge.kicad_pcb", 1900ull << 20).string();
  // Under the limit, but no board: its head says so before it is read whole.
  const std::string headless = sparse("headless.kicad_pcb", 280ull << 20).string();
  const Case cases[] = {
      {"a 1.9 GB board", "kicad_board_summary", {{"filePath", huge_board}}, huge_board,
       "over the 300 MiB limit for a board"},
      {"a 1.9 GB board's pads", "kicad_board_pads", {{"filePath", huge_board}}, huge_board,
       "over the 300 MiB limit for a board"},
      {"a large file that is no board", "kicad_board_pads", {{"filePath", headless}}, "", "(kicad_pcb"},
      {"rules", "kicad_custom_rules", {{"rulesPath", rules}}, rules, "over the 32 MiB limit for a rules file"},
      {"symbol library", "kicad_sym_info", {{"libraryPath", library}, {"name", "R"}}, library,
       "over the 1024 MiB limit for a symbol library"},
      {"netlist", "kicad_update_pcb", {{"filePath", board.string()}, {"netlistPath", netlist}}, netlist, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trelvo_test::reset_peak_resident(server_->pid());
    const json reply = call(c.verb, c.args);
    EXPECT_EQ(reply["success"], false) << reply.dump().substr(0, 600);
    const std::string error = reply.value("error", "");
    EXPECT_NE(error.find(c.file), std::string::npos) << error;
    EXPECT_NE(error.find(c.limit), std::string::npos) << error;
    EXPECT_LT(trelvo_test::peak_resident_bytes(server_->pid()), 300ull << 20) << "peak resident memory of the server";
  }
}

// A threshold wider than a board's parts are apart puts nearly every pad
// pair under it: the reply lists maxPairs of them, and the server holds no
// more than those in memory while it counts the rest.
TEST_F(LargeInputs, WideClearanceThresholdKeepsOnlyTheListedPairs) {
  trelvo_test::TempDir tmp("large-clearance-");
  const fs::path board = tmp.path / "vme-wren.kicad_pcb";
  fs::copy_file(trelvo_test::kDemos9 / "vme-wren" / "vme-wren.kicad_pcb", board);
  const json narrow_args = {{"filePath", board.string()}, {"source", "file"}, {"mode", "pads"}, {"threshold", 1}};
  trelvo_test::reset_peak_resident(server_->pid());
  const json narrow = call("kicad_check_clearance", narrow_args);
  ASSERT_EQ(narrow["success"], true) << narrow.dump().substr(0, 600);
  ASSERT_FALSE(narrow["pairs"].empty());
  const std::uint64_t narrow_peak = trelvo_test::peak_resident_bytes(server_->pid());

  json wide_args = narrow_args;
  wide_args["threshold"] = 40;
  trelvo_test::reset_peak_resident(server_->pid());
  const json wide = call("kicad_check_clearance", wide_args);
  ASSERT_EQ(wide["success"], true) << wide.dump().substr(0, 600);
  EXPECT_GT(wide["violationCount"].get<std::uint64_t>(), 100000u);
  EXPECT_EQ(wide["pairs"].size(), 200u);
  EXPECT_EQ(wide["truncated"], true);
  EXPECT_EQ(wide["pairsChecked"], narrow["pairsChecked"]);
  // The listed pairs are the closest: the narrow reply's pairs lead the wide one's.
  for (std::size_t k = 0; k < narrow["pairs"].size() && k < 200; ++k)
    EXPECT_EQ(wide["pairs"][k], narrow["pairs"][k]) << k;
  // Holding every pair took gigabytes; a second request may take fresh
  // allocator arenas of about a board's size.
  EXPECT_LT(trelvo_test::peak_resident_bytes(server_->pid()), narrow_peak + (256ull << 20))
      << "peak resident memory of the server, " << wide["violationCount"] << " pairs under the threshold";
}

}  // namespace
