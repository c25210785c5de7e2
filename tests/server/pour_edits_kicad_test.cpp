// Pour edits over HTTP against real KiCad: kicad-cli 10 refills and checks
// what we wrote, KiCad 9's pcbnew reads it back and pours the same edit with
// its own zone filler, and zone definitions survive kicad-cli's re-save.
#include <cmath>
#include <filesystem>
#include <future>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pours.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/placement_boards.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kPicZone = "00000000-0000-0000-0000-00005b22134f";  // GND on B.Cu

// The edit every road makes: bigger clearance and gap, thinner spokes, priority 1.
json pic_edit() {
  return {{"id", kPicZone}, {"clearanceMm", 0.55}, {"thermals", {{"gapMm", 0.55}, {"spokeMm", 0.6}}}, {"priority", 1}};
}

json run_oracle(const json& job, const fs::path& dir) {
  trelvo_test::write_file(dir / "job.json", job.dump());
  const trelvo_test::ArgvResult r =
      trelvo_test::run_argv({"/usr/bin/python3", (trelvo_test::fixtures_dir() / "pcb/pour_oracle.py").string(),
                             (dir / "job.json").string(), (dir / "oracle.json").string()},
                            {}, 240);
  EXPECT_EQ(r.exit_code, 0) << "KiCad 9's pcbnew (python3 -c 'import pcbnew') is needed: " << r.err;
  const std::string text = trelvo_test::read_file(dir / "oracle.json");
  return text.empty() ? json::object() : json::parse(text);
}

// kicad-cli 10's DRC after refilling with KiCad 10's own filler, by type.
std::map<std::string, int> refilled_drc(const fs::path& board) {
  return trelvo_test::drc_counts(trelvo_test::kicad_drc(board, /*refill_zones=*/true));
}

void expect_no_new_violations(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
  for (const auto& [type, n] : after) {
    const auto it = before.find(type);
    EXPECT_LE(n, it == before.end() ? 0 : it->second) << type;
  }
}

std::vector<json> definitions_of(const fs::path& board) {
  auto doc = kcore::parse_sexpr_file(trelvo_test::read_file(board));
  EXPECT_TRUE(doc) << board;
  if (!doc) return {};
  std::vector<json> out;
  for (json& e : kcore::zone_plan_entries(kcore::sexpr_children(doc->root)))
    out.push_back({{"id", e["id"]}, {"definition", e["definition"]}});
  return out;
}

}  // namespace

class PourEditsOnKicad : public trelvo_test::SharedServerTest<> {
 protected:
  static void SetUpTestSuite() {
    SharedServerTest::SetUpTestSuite();
    dir_ = new trelvo_test::TempDir("zelk-pours-");
    const fs::path pic9 = trelvo_test::kDemos9 / "pic_programmer/pic_programmer.kicad_pcb";
    const fs::path pic10 = trelvo_test::kDemos10 / "pic_programmer/pic_programmer.kicad_pcb";
    refilled9_ = trelvo_test::copy_demo_board(pic9, dir_->path / "refilled9");
    plain9_ = trelvo_test::copy_demo_board(pic9, dir_->path / "plain9");
    base9_ = trelvo_test::copy_demo_board(pic9, dir_->path / "base9");
    refilled10_ = trelvo_test::copy_demo_board(pic10, dir_->path / "refilled10");
    base10_ = trelvo_test::copy_demo_board(pic10, dir_->path / "base10");

    // The oracle and the baselines run beside the edits.
    const json job = {{"copper", demos()},
                      {"settings", json::array()},
                      {"fills", {{{"board", pic9.string()},
                                  {"edits", {{{"id", kPicZone}, {"clearanceMm", 0.55}, {"gapMm", 0.55},
                                              {"spokeMm", 0.6}, {"priority", 1}}}}}}}};
    auto oracle = std::async(std::launch::async, [job] { return run_oracle(job, dir_->path); });
    auto drc9 = std::async(std::launch::async, [] { return refilled_drc(base9_); });
    auto drc10 = std::async(std::launch::async, [] { return refilled_drc(base10_); });

    refilled9_reply_ = new json(command({{"command", "kicad_edit_pours"},
                                         {"args", {{"filePath", refilled9_.string()}, {"source", "file"},
                                                   {"pours", {pic_edit()}}}}}));
    plain9_reply_ = new json(command({{"command", "kicad_edit_pours"},
                                      {"args", {{"filePath", plain9_.string()}, {"refill", false},
                                                {"pours", {pic_edit()}}}}}));
    refilled10_reply_ = new json(command({{"command", "kicad_edit_pours"},
                                          {"args", {{"filePath", refilled10_.string()}, {"source", "file"},
                                                    {"pours", {pic_edit()}}}}}));
    auto after9 = std::async(std::launch::async, [] { return refilled_drc(refilled9_); });
    auto after10 = std::async(std::launch::async, [] { return refilled_drc(refilled10_); });
    settings_ = new json(run_oracle({{"settings", {plain9_.string()}}}, dir_->path / "refilled9"));
    oracle_ = new json(oracle.get());
    drc_base9_ = drc9.get();
    drc_base10_ = drc10.get();
    drc_after9_ = after9.get();
    drc_after10_ = after10.get();
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete refilled9_reply_;
    delete plain9_reply_;
    delete refilled10_reply_;
    delete oracle_;
    delete settings_;
    SharedServerTest::TearDownTestSuite();
  }
  static json demos() {
    json out = json::array();
    for (const char* d : {"pic_programmer/pic_programmer.kicad_pcb", "ecc83/ecc83-pp.kicad_pcb",
                          "interf_u/interf_u.kicad_pcb", "stickhub/StickHub.kicad_pcb",
                          "custom_pads_test/custom_pads_test.kicad_pcb"})
      out.push_back((trelvo_test::kDemos9 / d).string());
    return out;
  }

  static inline trelvo_test::TempDir* dir_ = nullptr;
  static inline fs::path refilled9_, plain9_, base9_, refilled10_, base10_;
  static inline json *refilled9_reply_ = nullptr, *plain9_reply_ = nullptr, *refilled10_reply_ = nullptr;
  static inline json *oracle_ = nullptr, *settings_ = nullptr;
  static inline std::map<std::string, int> drc_base9_, drc_base10_, drc_after9_, drc_after10_;
};

TEST_F(PourEditsOnKicad, EditsRefillsAndReadsBackLikeKicad) {
  {
    SCOPED_TRACE("pour_state matches pcbnew on the demos");
    for (const auto& [path, rows] : (*oracle_)["copper"].items()) {
      SCOPED_TRACE(path);
      auto state = kcore::pour_state(trelvo_test::read_file(path), true, false);
      ASSERT_TRUE(state) << state.error().message;
      std::map<std::pair<std::string, std::string>, json> ours;
      for (const json& z : (*state)["zones"]) ours[{z.value("id", ""), z["layer"]}] = z;
      EXPECT_EQ(ours.size(), rows.size());
      for (const json& row : rows) {
        const auto it = ours.find({row["id"], row["layer"]});
        ASSERT_NE(it, ours.end()) << row.dump();
        EXPECT_EQ(it->second["net"], row["net"]);
        EXPECT_EQ(it->second["islands"], row["islands"]) << row.dump();
        EXPECT_NEAR(it->second["filledMm2"].get<double>(), row["areaMm2"].get<double>(), 1e-4) << row.dump();
      }
    }
  }

  {
    SCOPED_TRACE("refilled by kicad-cli like pcbnew fills the same edit");
    for (const json* reply : {refilled9_reply_, refilled10_reply_}) {
      SCOPED_TRACE(reply->value("refillError", std::string("no refillError")) + " / " + reply->value("_hint", std::string()));
      EXPECT_EQ((*reply)["success"], true);
      EXPECT_EQ((*reply)["mutated"], true);
      EXPECT_EQ((*reply)["refilled"], true);
      EXPECT_EQ((*reply)["count"], 1);
      EXPECT_EQ((*reply)["edited"][0]["after"]["clearanceMm"], 0.55);
      EXPECT_EQ((*reply)["edited"][0]["after"]["priority"], 1);
      ASSERT_TRUE(reply->contains("pourState"));
      EXPECT_EQ((*reply)["revision"].get<std::string>().size(), 64u);
      EXPECT_NE((*reply)["_hint"].get<std::string>().find("refilled by kicad-cli"), std::string::npos);
    }
    const json& ours = (*refilled9_reply_)["pourState"]["filledAreaByLayerMm2"];
    const json& theirs = (*oracle_)["fills"][0];
    ASSERT_TRUE(theirs.contains("B.Cu")) << theirs.dump();
    const double want = theirs["B.Cu"].get<double>();
    EXPECT_NEAR(ours["B.Cu"].get<double>(), want, want * 0.01);
    // The new settings pour less copper than the demo's own.
    EXPECT_LT(ours["B.Cu"].get<double>(),
              (*oracle_)["copper"][demos()[0].get<std::string>()][0]["areaMm2"].get<double>());
  }

  {
    SCOPED_TRACE("pcbnew reads back the settings; other bytes stay");
    const json& reply = *plain9_reply_;
    EXPECT_EQ(reply["refilled"], false);
    EXPECT_FALSE(reply.contains("pourState"));
    EXPECT_NE(reply["_hint"].get<std::string>().find("refill:false"), std::string::npos);
    const json& rows = (*settings_)["settings"][plain9_.string()];
    ASSERT_EQ(rows.size(), 1u) << settings_->dump();
    EXPECT_EQ(rows[0]["id"], kPicZone);
    EXPECT_NEAR(rows[0]["clearanceMm"].get<double>(), 0.55, 1e-9);
    EXPECT_NEAR(rows[0]["gapMm"].get<double>(), 0.55, 1e-9);
    EXPECT_NEAR(rows[0]["spokeMm"].get<double>(), 0.6, 1e-9);
    EXPECT_NEAR(rows[0]["minWidthMm"].get<double>(), 0.3, 1e-9);
    EXPECT_EQ(rows[0]["priority"], 1);
    EXPECT_EQ(rows[0]["connection"], "thermal");
    EXPECT_EQ(rows[0]["net"], "GND");

    // Outside the zone's span every byte is the demo's.
    const std::string before = trelvo_test::read_file(base9_);
    const std::string after = trelvo_test::read_file(plain9_);
    const std::size_t start = before.find("\t(zone\n");
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(after.substr(0, start), before.substr(0, start));
    const std::size_t tail = before.size() - before.find("\n\t)\n", before.find("(uuid \"" + std::string(kPicZone)));
    EXPECT_EQ(after.substr(after.size() - tail), before.substr(before.size() - tail));
    EXPECT_EQ(trelvo_test::read_file(plain9_.string() + ".zelk-bak"), before);
  }

  {
    SCOPED_TRACE("kicad-cli DRC adds no violation");
    expect_no_new_violations(drc_base9_, drc_after9_);
    expect_no_new_violations(drc_base10_, drc_after10_);
  }
}

class PourEditsOverHttp : public trelvo_test::SharedServerTest<> {};

TEST_F(PourEditsOverHttp, BadInputLeavesTheFileAndBackupAlone) {
  trelvo_test::TempDir dir("zelk-pours-bad-");
  const fs::path board = trelvo_test::copy_demo_board(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", dir.path / "bad");
  const std::string text = trelvo_test::read_file(board);
  struct Case {
    json pour;
    const char* code;
  };
  const Case kCases[] = {{{{"id", "no-such-zone"}, {"priority", 1}}, "pour_not_found"},
                         {{{"pourIndex", 99}, {"priority", 1}}, "pour_not_found"},
                         {{{"pourIndex", 0}, {"net", "NO_SUCH_NET"}}, "unknown_net"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pour.dump());
    const json reply =
        command({{"command", "kicad_edit_pours"}, {"args", {{"filePath", board.string()}, {"pours", {c.pour}}}}});
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code);
    EXPECT_EQ(reply["mutated"], false);
    EXPECT_EQ(reply["source"], "file");
    EXPECT_EQ(trelvo_test::read_file(board), text);
    EXPECT_FALSE(fs::exists(board.string() + ".zelk-bak"));
  }
  // A dry run and an edit that changes nothing are never refilled.
  const json dry = command({{"command", "kicad_edit_pours"},
                            {"args", {{"filePath", board.string()}, {"dryRun", true}, {"pours", {{{"pourIndex", 0}, {"priority", 3}}}}}}});
  EXPECT_EQ(dry["success"], true) << dry.dump();
  EXPECT_EQ(dry["mutated"], false);
  EXPECT_FALSE(dry.contains("refilled"));
  EXPECT_EQ(trelvo_test::read_file(board), text);
}

TEST(ZoneDefinitionsOnKicad, SurviveKicadCliResave) {
  trelvo_test::TempDir dir_holder("zelk-zone-defs-");
  trelvo_test::TempDir* dir_ = &dir_holder;
  std::vector<std::future<void>> runs;
  std::vector<std::pair<fs::path, std::vector<json>>> boards;
  for (const char* d : {"pic_programmer/pic_programmer.kicad_pcb", "stickhub/StickHub.kicad_pcb",
                        "ecc83/ecc83-pp.kicad_pcb", "interf_u/interf_u.kicad_pcb"}) {
    const fs::path copy = trelvo_test::copy_demo_board(trelvo_test::kDemos10 / d, dir_->path / "resave");
    boards.emplace_back(copy, definitions_of(copy));
  }
  for (const auto& [copy, before] : boards)
    runs.push_back(std::async(std::launch::async, [copy] {
      const kplat::ChildRun run = trelvo_test::run_kicad_cli(trelvo_test::kCli10, {"pcb", "upgrade", "--force", copy.string()});
      EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    }));
  for (auto& r : runs) r.get();
  std::size_t zones = 0;
  for (const auto& [copy, before] : boards) {
    SCOPED_TRACE(copy.string());
    EXPECT_EQ(definitions_of(copy), before);
    zones += before.size();
  }
  EXPECT_GE(zones, 8u);
}

// A refill that kicad-cli cannot do is reported, not failed: KiCad 9's
// kicad-cli alone on PATH lacks --refill-zones; no kicad-cli at all gives the hint.
TEST(PourEditsRefillFaults, ReportedWithTheWriteKept) {
  trelvo_test::TempDir dir("zelk-pours-refill-");
  struct Case {
    const char* path;
    const char* why;
  };
  const Case kCases[] = {{"/usr/bin:/bin", "kicad-cli 9 first"}, {"/nonexistent", "no kicad-cli"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // ProgramFiles hides the install prefixes that detection also scans.
    trelvo_test::ServerProcess server(
        trelvo_test::ServerOptions{}.with_env("PATH", c.path).with_env("ProgramFiles", dir.path.string()));
    const fs::path board = trelvo_test::copy_demo_board(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb",
                                                        dir.path / (std::string(c.path) == "/nonexistent" ? "a" : "b"));
    const std::string before = trelvo_test::read_file(board);
    const json reply = trelvo_test::post_command(server.port(), {{"command", "kicad_edit_pours"},
                                                                 {"args", {{"filePath", board.string()},
                                                                           {"pours", {{{"pourIndex", 0}, {"priority", 2}}}}}}})
                           .json();
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["mutated"], true);
    EXPECT_EQ(reply["refilled"], false);
    EXPECT_EQ(trelvo_test::read_file(board.string() + ".zelk-bak"), before);
    EXPECT_NE(trelvo_test::read_file(board).find("(priority 2)"), std::string::npos);
    if (std::string(c.path) == "/nonexistent") {
      EXPECT_FALSE(reply.contains("refillError"));
      EXPECT_NE(reply["_hint"].get<std::string>().find("kicad-cli was not found"), std::string::npos);
    } else {
      EXPECT_EQ(reply["refillError"].get<std::string>().rfind("kicad-cli could not refill: ", 0), 0u) << reply.dump();
      EXPECT_NE(reply["_hint"].get<std::string>().find("zelk-bak"), std::string::npos);
    }
  }
}
