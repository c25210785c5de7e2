// The read-only board checks on the real PCB editor (KiCad 10 under Xvfb,
// the ecc83 demo): read live and read from the file they answer the same,
// each names the board that answered, and a live read that fails falls back
// to the file with the longer note.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/snapshot.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/files.h"
#include "tests/support/live_editor_suite.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ChecksNativeLive : public trelvo_test::LiveEditorSuite<ChecksNativeLive> {};

json native_live_verb(const std::string& name, const json& args) {
  std::optional<json> reply = trelvo::run_row(name, args);
  if (!reply) throw std::runtime_error("no family serves " + name);
  return *reply;
}

// The reply without what says where the board came from.
json native_answer(json reply) {
  for (const char* key : {"source", "file", "kicadVersion", "live", "_hint", "schematic"}) reply.erase(key);
  return reply;
}

TEST_F(ChecksNativeLive, EveryCheckAnswersTheSameLiveAndFromTheFile) {
  const json base = base_args();
  const std::string path = base["filePath"];
  // A routed net with two pads, for the route plan.
  const json snap = std::get<json>(kcore::read_board_snapshot(trelvo_test::read_file(path), path, true));
  std::map<std::string, std::vector<std::string>> pads;
  for (const json& p : snap["pads"])
    if (!p["net"].get<std::string>().empty())
      pads[p["net"]].push_back(p["ref"].get<std::string>() + "." + p["name"].get<std::string>());
  std::string net;
  for (const auto& [n, list] : pads)
    if (list.size() == 2) {
      net = n;
      break;
    }
  ASSERT_FALSE(net.empty());
  const std::string first_ref = snap["components"][0]["ref"];
  struct Case {
    const char* verb;
    json args;
    bool note;
  };
  const Case cases[] = {
      {"kicad_net_lengths", json::object(), true},
      {"kicad_check_orientation", {{"minImprovementMm", 0.1}}, true},
      {"kicad_find_space", {{"sizeMm", {2, 1}}, {"near", first_ref}}, true},
      {"kicad_placement_check", json::object(), true},
      {"kicad_plan_route", {{"net", net}, {"from", pads[net][0]}, {"to", pads[net][1]}}, true},
      {"kicad_review_board", {{"includeSchematic", false}}, false},
      {"kicad_height_check", json::object(), false},
      {"kicad_pin_pad_check", json::object(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    json live_args = base, file_args = base;
    for (const auto& [k, v] : c.args.items()) live_args[k] = file_args[k] = v;
    live_args["source"] = "live";
    file_args["source"] = "file";
    const json live = native_live_verb(c.verb, live_args);
    const json file = native_live_verb(c.verb, file_args);
    ASSERT_EQ(live["success"], true) << live.dump().substr(0, 500);
    ASSERT_EQ(file["success"], true) << file.dump().substr(0, 500);
    EXPECT_EQ(live["source"], "live-editor");
    EXPECT_EQ(file["source"], "file");
    EXPECT_FALSE(live.contains("live"));
    EXPECT_TRUE(live["kicadVersion"].is_string()) << live.dump().substr(0, 300);
    if (c.note) {
      EXPECT_EQ(file["_hint"].get<std::string>().rfind("Read from the file: ", 0), 0u) << file["_hint"];
      EXPECT_NE(live["_hint"].get<std::string>().rfind("Read from the file", 0), 0u) << live["_hint"];
    }
    json live_answer = native_answer(live), file_answer = native_answer(file);
    if (std::string(c.verb) == "kicad_plan_route") {
      // The plan names the board that answered; the rest is the same plan.
      EXPECT_EQ(live_answer["routeNet"]["expectedRevision"], live["revision"]);
      live_answer["routeNet"].erase("filePath");
      file_answer["routeNet"].erase("filePath");
    }
    EXPECT_EQ(live_answer, file_answer) << "live: " << live_answer.dump().substr(0, 600)
                                        << "\nfile: " << file_answer.dump().substr(0, 600);
  }
}

TEST_F(ChecksNativeLive, AFailedLiveReadFallsBackToTheFileWithTheLongerNote) {
  json args = base_args();
  args["socketPath"] = "ipc:///tmp/zelk-no-editor-here.sock";
  args["source"] = "auto";
  const json r = native_live_verb("kicad_net_lengths", args);
  ASSERT_EQ(r["success"], true) << r.dump().substr(0, 400);
  EXPECT_EQ(r["source"], "file");
  ASSERT_TRUE(r["live"].is_object()) << r.dump().substr(0, 400);
  EXPECT_TRUE(r["live"]["errorCode"].is_string());
  EXPECT_EQ(r["_hint"].get<std::string>().rfind(
                "Read from the file (no PCB editor serves this board with the IPC API on; see live): unsaved edits are "
                "not in it. ",
                0),
            0u)
      << r["_hint"];
  // source "live" does not fall back: the live failure is the answer.
  args["source"] = "live";
  const json refused = native_live_verb("kicad_net_lengths", args);
  EXPECT_EQ(refused["success"], false) << refused.dump().substr(0, 400);
  EXPECT_FALSE(refused.contains("revision"));
}

}  // namespace
