// The placement verbs when no editor serves the board: the file road's state,
// validation and dry-run moves on a copy of a KiCad 10 demo, the argument
// checks of a move, and a real move that stays live only.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-trelvo/families/checks_native/board_check_args.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/placement_boards.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PlacementFileRoad : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    kcore::ipc::install_ipc_live_road();
    dir_ = new trelvo_test::TempDir("zelk-placement-verbs-");
    board_ = trelvo_test::copy_demo_board(trelvo_test::kDemos10 / "ecc83/ecc83-pp.kicad_pcb", dir_->path);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The verb on the copy, with a socket no editor listens on.
  static json call(const std::string& verb, json args) {
    args["filePath"] = board_.string();
    args["socketPath"] = "ipc://" + (dir_->path / "no-editor.sock").string();
    return trelvo::run_row(verb, args).value();
  }
  static std::string text() { return trelvo_test::read_file(board_); }

  static trelvo_test::TempDir* dir_;
  static fs::path board_;
};
trelvo_test::TempDir* PlacementFileRoad::dir_ = nullptr;
fs::path PlacementFileRoad::board_;

TEST_F(PlacementFileRoad, StateAndValidationFromTheFile) {
  const std::string revision = kcore::sha256_hex(text());
  const json state = call("kicad_placement_state", {{"expectedRevision", revision}});
  ASSERT_EQ(state["success"], true) << state.dump(1);
  EXPECT_EQ(state["source"], "file");
  EXPECT_EQ(state["kicadRevision"], revision);
  EXPECT_EQ(state["revision"], *kcore::standard_revision_of_text(text()));
  EXPECT_EQ(state["stale"], false);
  EXPECT_EQ(state["footprintCount"], 15);
  EXPECT_TRUE(kcore::is_live_fallback_code(state["live"]["errorCode"].get<std::string>())) << state["live"].dump();
  EXPECT_FALSE(state.contains("boardOpenElsewhere"));
  for (const auto& [expected, stale] : {std::pair{json("0123"), json(true)}, {json(*kcore::standard_revision_of_text(text())), json(false)},
                                        {json(5), json()}}) {
    const json again = call("kicad_placement_state", {{"expectedRevision", expected}});
    EXPECT_EQ(again.contains("stale") ? again["stale"] : json(), stale) << expected;
  }
  const json valid = call("kicad_placement_validate", json::object());
  ASSERT_EQ(valid["success"], true) << valid.dump(1);
  EXPECT_EQ(valid["placed"], valid["courtyardOverlapCount"] == 0 && valid["outsideOutline"].empty());
  EXPECT_EQ(valid["drc"]["available"], true) << valid["drc"].dump();
  EXPECT_EQ(valid["drc"]["source"], "file-snapshot");
  EXPECT_FALSE(valid.contains("stale"));

  // KiCad's lock file beside the board: answered from the file with a warning.
  const fs::path lock = board_.parent_path() / ("~" + board_.filename().string() + ".lck");
  trelvo_test::write_file(lock, "{}");
  const json locked = call("kicad_placement_state", json::object());
  fs::remove(lock);
  EXPECT_EQ(locked["boardOpenElsewhere"], true);
  EXPECT_TRUE(locked.contains("_warning"));
  const json missing = trelvo::run_row("kicad_placement_state",
                                             {{"filePath", (dir_->path / "none.kicad_pcb").string()},
                                              {"socketPath", "ipc://" + (dir_->path / "x.sock").string()}}).value();
  EXPECT_EQ(missing["errorCode"], "board_not_found");
  EXPECT_TRUE(missing.contains("live"));
}

TEST_F(PlacementFileRoad, MoveArgumentsAndDryRuns) {
  json too_many = json::array(), full = json::array();
  for (int i = 0; i < 257; ++i) too_many.push_back({{"ref", "R1"}, {"x", 150}, {"y", 110}});
  for (int i = 0; i < 256; ++i) full.push_back({{"ref", "R1"}, {"x", 150}, {"y", 110}});
  struct Case {
    const char* what;
    json args;
    const char* code;
    json detail;  // keys that must hold
  } cases[] = {
      {"rot suggests rotation", {{"ref", "R1"}, {"x", 1}, {"y", 1}, {"rot", 90}, {"dryRun", true}}, "unknown_argument",
       {{"suggestedKey", "rotation"}, {"argument", "rot"}, {"mutated", false}}},
      {"xpos suggests x", {{"ref", "R1"}, {"xpos", 1}, {"dryRun", true}}, "unknown_argument", {{"suggestedKey", "x"}}},
      {"reason is unknown inside refs", {{"refs", {{{"ref", "R1"}, {"x", 1}, {"y", 1}, {"reason", "r"}}}}, {"dryRun", true}},
       "unknown_argument", {{"argument", "reason"}}},
      {"257 moves", {{"refs", too_many}, {"dryRun", true}}, "invalid_refs",
       {{"error", "refs must list 1..256 moves, each {ref, x, y, rotation?, side?}"}}},
      {"256 moves pass the count", {{"refs", full}, {"dryRun", true}}, "invalid_refs", {{"error", "'R1' appears twice in refs"}}},
      {"empty refs", {{"refs", json::array()}, {"dryRun", true}}, "invalid_refs", json::object()},
      {"refs null", {{"refs", nullptr}, {"dryRun", true}}, "invalid_refs", json::object()},
      {"no ref", {{"x", 1}, {"y", 1}, {"dryRun", true}}, "missing_ref", json::object()},
      {"the side as a number", {{"ref", "R1"}, {"x", 150}, {"y", 110}, {"side", 1}, {"dryRun", true}}, "invalid_side",
       {{"error", "side must be F.Cu or B.Cu"}}},
      {"a flip", {{"ref", "R1"}, {"x", 150}, {"y", 110}, {"side", " Bottom "}, {"dryRun", true}},
       "side_change_not_supported",
       {{"mutated", false},
        {"source", "file"},
        {"error", "Footprint R1 is on F.Cu; moving it to B.Cu is a flip, which kicad_move_footprint does not do yet; "
                  "nothing was moved"}}},
      {"rotation past the board range", {{"ref", "R1"}, {"x", 150}, {"y", 110}, {"rotation", 2500}, {"dryRun", true}},
       "invalid_geometry", {{"error", "rotation is outside the supported board range"}}},
      // Each move's reference is resolved before its geometry is read, move by move.
      {"an unknown ref without x", {{"ref", "ZZ9"}, {"dryRun", true}}, "unknown_footprint",
       {{"error", "No footprint with reference 'ZZ9'"}}},
      {"the first move's unknown ref before the second's geometry",
       {{"refs", {{{"ref", "ZZ9"}, {"x", 150}, {"y", 110}}, {{"ref", "R1"}, {"y", 110}}}}, {"dryRun", true}},
       "unknown_footprint", {{"error", "No footprint with reference 'ZZ9'"}}},
      {"the first move's geometry before the second's blank ref",
       {{"refs", {{{"ref", "R1"}, {"x", "far"}, {"y", 110}}, {{"ref", " "}}}}, {"dryRun", true}}, "invalid_geometry",
       {{"error", "x must be a finite number"}}},
      {"a duplicate before its geometry",
       {{"refs", {{{"ref", "R1"}, {"x", 150}, {"y", 110}}, {{"ref", "r1"}, {"side", "sideways"}}}}, {"dryRun", true}},
       "invalid_refs", {{"error", "'R1' appears twice in refs"}}},
      {"geometry before the side", {{"ref", "R1"}, {"y", 110}, {"side", "sideways"}, {"dryRun", true}},
       "invalid_geometry", {{"error", "x must be a finite number"}}},
      {"a stale file revision", {{"ref", "R1"}, {"x", 150}, {"y", 110}, {"expectedRevision", "abc"}, {"dryRun", true}},
       "stale_board", {{"mutated", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json r = call("kicad_move_footprint", c.args);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorCode"], c.code) << r.dump(1).substr(0, 600);
    for (const auto& [k, v] : c.detail.items()) EXPECT_EQ(r[k], v) << k;
  }
  // KiCad's lock file beside the board: every dry-run answer read from the file warns of it, the plan's
  // refusals too; the stale revision, checked before the file's moves are read, does not.
  const fs::path lock = board_.parent_path() / ("~" + board_.filename().string() + ".lck");
  trelvo_test::write_file(lock, "{}");
  struct Locked {
    const char* what;
    json args;
    const char* code;  // empty: a success
    bool warned;
  } locked[] = {
      {"a dry run that passes", {{"ref", "R1"}, {"x", 136.271}, {"y", 108.5}, {"dryRun", true}}, "", true},
      {"an unknown footprint", {{"ref", "ZZ9"}, {"x", 150}, {"y", 110}, {"dryRun", true}}, "unknown_footprint", true},
      {"a flip", {{"ref", "R1"}, {"x", 150}, {"y", 110}, {"side", "B.Cu"}, {"dryRun", true}},
       "side_change_not_supported", true},
      {"a stale revision", {{"ref", "R1"}, {"x", 150}, {"y", 110}, {"expectedRevision", "abc"}, {"dryRun", true}},
       "stale_board", false},
  };
  for (const Locked& c : locked) {
    SCOPED_TRACE(c.what);
    const json r = call("kicad_move_footprint", c.args);
    EXPECT_EQ(r["success"], !*c.code) << r.dump(1).substr(0, 600);
    if (*c.code) {
      EXPECT_EQ(r["errorCode"], c.code);
    }
    EXPECT_EQ(r.contains("boardOpenElsewhere") ? r["boardOpenElsewhere"] : json(false), c.warned);
    EXPECT_EQ(r.contains("_warning"), c.warned);
  }
  fs::remove(lock);

  // Accepted at the top level: envelope keys and anything starting with "_".
  const std::string revision = kcore::sha256_hex(text());
  const json ok = call("kicad_move_footprint", {{"ref", "r1"}, {"x", 136.271}, {"y", 108.5}, {"rotation", 270},
                                                {"_note", "n"}, {"reason", "r"}, {"dryRun", true},
                                                {"expectedRevision", *kcore::standard_revision_of_text(text())}});
  ASSERT_EQ(ok["success"], true) << ok.dump(1);
  EXPECT_EQ(ok["dryRun"], true);
  EXPECT_EQ(ok["mutated"], false);
  EXPECT_EQ(ok["undoSteps"], 0);
  EXPECT_EQ(ok["kicadRevision"], revision);
  EXPECT_EQ(ok["revision"], *kcore::standard_revision_of_text(text()));
  EXPECT_EQ(ok["movedRefs"], json({"R1"}));
  EXPECT_EQ(ok["moves"][0]["after"]["rotation"], -90);
  EXPECT_EQ(ok["undoLabel"], "Zelk: place R1");
  EXPECT_TRUE(ok.contains("live"));
  EXPECT_EQ(text(), trelvo_test::read_file(board_));

  // A real move never falls back to the file. The handler itself reads a dryRun that is no JSON boolean as
  // the safe choice (the request road refuses it before it gets here): a dry run that writes nothing.
  json real = call("kicad_move_footprint", {{"ref", "R1"}, {"x", 136.271}, {"y", 108.5}});
  EXPECT_EQ(real["success"], false);
  EXPECT_TRUE(kcore::is_live_fallback_code(real.value("errorCode", ""))) << real.dump(1);
  EXPECT_NE(real.value("_hint", "").find("A real move is live only"), std::string::npos) << real.dump(1);
  EXPECT_FALSE(real.contains("live"));
  json stringy = call("kicad_move_footprint", {{"ref", "R1"}, {"x", 136.271}, {"y", 108.5}, {"dryRun", "true"}});
  EXPECT_EQ(stringy["dryRun"], true) << stringy.dump(1);
  EXPECT_EQ(stringy["mutated"], false);
  EXPECT_EQ(kcore::sha256_hex(text()), revision);
}

TEST(BoardCheckArgs, RequestsFromArguments) {
  struct Count {
    json value;
    std::optional<std::size_t> count;  // none: refused
  } counts[] = {{3, 3u}, {0, 0u}, {2.0, 5u}, {-1, 5u}, {"3", 5u}, {2.5, std::nullopt}};
  for (const Count& c : counts) {
    SCOPED_TRACE(c.value.dump());
    auto r = trelvo::find_space_request({{"count", c.value}}, false);
    if (!c.count) {
      ASSERT_TRUE(std::holds_alternative<json>(r));
      EXPECT_EQ(std::get<json>(r)["errorCode"], "bad_args");
      EXPECT_EQ(std::get<json>(r).size(), 3u);  // success, errorCode, error only
    } else {
      ASSERT_TRUE(std::holds_alternative<kcore::FindSpaceRequest>(r));
      EXPECT_EQ(std::get<kcore::FindSpaceRequest>(r).count, *c.count);
    }
  }
  const auto fs_req = std::get<kcore::FindSpaceRequest>(trelvo::find_space_request(
      {{"check", "true"}, {"sizeMm", {2, "x"}}, {"at", {{"x", 4}}}, {"radiusMm", "9"}, {"copper", 0}, {"part", 7}}, true));
  EXPECT_FALSE(fs_req.check);
  EXPECT_EQ(fs_req.size, (std::pair{2.0, 0.0}));
  EXPECT_EQ(fs_req.at->x, 4);
  EXPECT_EQ(fs_req.at->y, 0);
  EXPECT_EQ(fs_req.radiusMm, 10);
  EXPECT_TRUE(fs_req.copper);  // only false switches copper off
  EXPECT_FALSE(fs_req.part);
  EXPECT_TRUE(fs_req.standardFrame);

  const kcore::NetLengthsRequest nl = trelvo::net_lengths_request(
      {{"nets", {"A", 1}}, {"pairs", json::array()}, {"groups", {{{"nets", {"A", "B"}}, {"toleranceMm", "1"}}}}});
  EXPECT_EQ(*nl.nets, (std::vector<std::string>{"A"}));
  EXPECT_TRUE(nl.pairs && nl.pairs->empty());  // an empty list reports no pairs
  EXPECT_FALSE(nl.groups[0].toleranceMm);
  EXPECT_FALSE(trelvo::net_lengths_request({{"pairs", "x"}}).pairs);
}

}  // namespace
