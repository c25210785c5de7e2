// The snapshot's nets, pad memberships and missing connections checked
// against KiCad itself on its own demo boards.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/sexpr/token_tree.h"
#include "kicad-platform/process.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/test_paths.h"

namespace {

using trelvo_test::read_file;

namespace fs = std::filesystem;
using nlohmann::json;

using trelvo_test::kCli10;
using trelvo_test::kCli9;
using trelvo_test::kDemos10;
using trelvo_test::kDemos9;

json kicad_snapshot_of(const fs::path& board) {
  auto snap = kcore::read_board_snapshot(read_file(board), board.string(), false);
  if (const auto* msg = std::get_if<std::string>(&snap)) {
    ADD_FAILURE() << board << ": " << *msg;
    return json::object();
  }
  return std::get<json>(snap);
}

void require(const fs::path& p, const char* what) {
  ASSERT_TRUE(fs::exists(p)) << what << " is missing: " << p << " (run scripts/install-deps.sh)";
}

TEST(SnapshotAgainstKicad, NetsAndPadMembershipsMatchTheSchematicNetlist) {
  struct Case { fs::path cli, board, sch; };
  const Case cases[] = {
      {kCli9, kDemos9 / "pic_programmer/pic_programmer.kicad_pcb", kDemos9 / "pic_programmer/pic_programmer.kicad_sch"},
      {kCli9, kDemos9 / "complex_hierarchy/complex_hierarchy.kicad_pcb",
       kDemos9 / "complex_hierarchy/complex_hierarchy.kicad_sch"},
      {kCli10, kDemos10 / "ecc83/ecc83-pp.kicad_pcb", kDemos10 / "ecc83/ecc83-pp.kicad_sch"},
      {kCli10, kDemos10 / "interf_u/interf_u.kicad_pcb", kDemos10 / "interf_u/interf_u.kicad_sch"},
  };
  std::vector<std::future<std::map<std::string, std::string>>> netlists;
  for (const Case& c : cases) {
    require(c.cli, "kicad-cli");
    require(c.board, "KiCad demo board");
    netlists.push_back(std::async(std::launch::async, trelvo_test::kicad_netlist_nodes, c.cli, c.sch));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].board.string());
    const json snap = kicad_snapshot_of(cases[i].board);
    const std::map<std::string, std::string> nodes = netlists[i].get();
    ASSERT_FALSE(nodes.empty());
    // Every pad that carries a net carries the schematic's net for its pin,
    // and every pin of a schematic net of two or more pins is on the board.
    std::map<std::string, std::string> pads;
    std::size_t compared = 0;
    for (const json& p : snap["pads"]) {
      const std::string label = p["ref"].get<std::string>() + "." + p["name"].get<std::string>();
      const std::string net = p["net"];
      if (net.empty()) continue;
      pads[label] = net;
      const auto it = nodes.find(label);
      ASSERT_NE(it, nodes.end()) << label << " is not in the netlist";
      EXPECT_EQ(net, it->second) << label;
      ++compared;
    }
    EXPECT_GT(compared, 20u);
    std::map<std::string, int> pins_per_net;
    for (const auto& [label, net] : nodes) ++pins_per_net[net];
    for (const auto& [label, net] : nodes) {
      if (pins_per_net[net] > 1) {
        EXPECT_EQ(pads[label], net) << label << " missing on the board";
      }
    }
    // The nets list is exactly the set of names the copper carries, all of
    // them in the board's own net table.
    const std::string text = read_file(cases[i].board);
    for (const json& n : snap["nets"]) EXPECT_NE(text.find(n.get<std::string>()), std::string::npos) << n;
  }
}

std::size_t drc_unconnected(const fs::path& cli, const fs::path& board, const fs::path& report) {
  const kplat::ChildRun run =
      trelvo_test::run_kicad_cli(cli, {"pcb", "drc", "--format", "json", "-o", report.string(), board.string()});
  EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 5) << run.stderr_text << run.stdout_text;
  const json r = json::parse(read_file(report), nullptr, false);
  return r.is_object() && r.contains("unconnected_items") ? r["unconnected_items"].size() : 999999;
}

// Cut the first `count` segments of a net out of a board text.
std::string without_segments(std::string text, const std::string& net_clause, int count) {
  for (int removed = 0; removed < count;) {
    std::size_t at = 0;
    bool found = false;
    while ((at = text.find("(segment", at)) != std::string::npos) {
      std::size_t depth = 0, end = at;
      for (; end < text.size(); ++end) {
        if (text[end] == '(') ++depth;
        if (text[end] == ')' && --depth == 0) break;
      }
      if (text.substr(at, end - at).find(net_clause) != std::string::npos) {
        text.erase(at, end + 1 - at);
        found = true;
        break;
      }
      at = end;
    }
    if (!found) break;
    ++removed;
  }
  return text;
}

TEST(SnapshotAgainstKicad, UnconnectedCountsAgreeWithDrc) {
  // Simple boards: routed (0), one that KiCad ships unrouted, and a routed
  // one with tracks cut out. DRC counts one unconnected item per missing
  // link between two pieces of a net, as our pieces - 1 does.
  require(kCli9, "kicad-cli 9");
  require(kCli10, "kicad-cli 10 shim");
  const fs::path tmp = trelvo_test::make_temp_dir("zelk-snapdrc-");
  const fs::path cut = tmp / "ecc83-cut.kicad_pcb";
  {
    const std::string text = read_file(kDemos9 / "ecc83/ecc83-pp.kicad_pcb");
    const std::string edited = without_segments(text, "(net 2)", 3);
    ASSERT_NE(edited, text);
    std::ofstream(cut, std::ios::binary) << edited;
  }
  struct Case { fs::path cli, board; };
  const Case cases[] = {
      {kCli9, kDemos9 / "ecc83/ecc83-pp.kicad_pcb"},
      {kCli9, kDemos9 / "multichannel/multichannel_mixer-unrouted.kicad_pcb"},
      {kCli9, cut},
      {kCli10, kDemos10 / "pic_programmer/pic_programmer.kicad_pcb"},
  };
  std::vector<std::future<std::size_t>> drc;
  int k = 0;
  for (const Case& c : cases)
    drc.push_back(std::async(std::launch::async, drc_unconnected, c.cli, c.board,
                             tmp / ("r" + std::to_string(k++) + ".json")));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].board.string());
    const json snap = kicad_snapshot_of(cases[i].board);
    EXPECT_EQ(snap["unconnected"].get<std::size_t>(), drc[i].get());
  }
  EXPECT_GT(kicad_snapshot_of(cut)["unconnected"].get<std::size_t>(), 0u);
  fs::remove_all(tmp);
}

}  // namespace
