// Replies recorded from a fixed run of verb calls on copies of demo boards.
// Any change to what an agent sees (keys, values, revisions, hints) or to the
// bytes an edit writes shows up here as a difference from the recording.
// After a change that is meant to alter replies, record again with
// TRELVO_RECORD_REPLIES=1 and review the fixture's diff.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_model/board_template.h"
#include "tests/support/files.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Fresh UUIDs come as a fixed sequence, so the files and revisions repeat.
struct SeededServer {
  static ServerOptions options() {
    return ServerOptions{}.with_env("ZELK_TEST_HOOKS", "1").with_env("ZELK_TEST_UUID_SEED", "20261214");
  }
  static constexpr bool kWarmUp = true;
};
using RecordedReplies = SharedServerTest<SeededServer>;

const fs::path kDemos = "/usr/share/kicad/demos";
const fs::path kRecordedFootprints = "/usr/share/kicad/footprints";

fs::path recording_path() { return fixtures_dir() / "replies" / "board_edits.json"; }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The reply without what differs from run to run: timings, the private
// folder the copies live in, and the server's own TMPDIR (where it looks for
// KiCad's socket).
json normalized(json reply, const fs::path& dir, const fs::path& server_tmp) {
  if (reply.is_object()) reply.erase("elapsedMs");
  std::string text = reply.dump();
  replace_all(text, dir.string(), "$DIR");
  replace_all(text, server_tmp.string(), "$TMPDIR");
  return json::parse(text);
}

std::string file_digest(const fs::path& path) {
  if (!fs::exists(path)) return "absent";
  return kcore::sha256_hex(read_file(path));
}

struct Call {
  const char* name;  // the recording's key
  const char* verb;
  json args;         // filePath is added; "$DIR" in texts becomes the copy's folder
  bool chain = true;  // pass the previous reply's revision as expectedRevision
};

json with_dir(json value, const fs::path& dir) {
  std::string text = value.dump();
  replace_all(text, "$DIR", dir.string());
  return json::parse(text);
}

// One board copy taken through a table of calls; each call's normalized reply
// and the digest of the board file afterwards.
json run_table(const fs::path& board, const std::vector<Call>& calls, const ServerProcess& server) {
  const std::uint16_t port = server.port();
  const fs::path dir = board.parent_path();
  json out = json::object();
  std::string revision;
  for (const Call& c : calls) {
    json args = with_dir(c.args, dir);
    if (!args.contains("filePath")) args["filePath"] = board.string();
    if (c.chain && !revision.empty() && !args.contains("expectedRevision")) args["expectedRevision"] = revision;
    const HttpResult r = post_command(port, {{"command", c.verb}, {"args", args}});
    EXPECT_EQ(r.status, 200) << c.name;
    const json reply = r.json();
    if (reply.is_object() && reply.contains("revision") && reply["revision"].is_string())
      revision = reply["revision"].get<std::string>();
    out[c.name] = {{"reply", normalized(reply, dir, server.tmp_dir())}, {"board", file_digest(board)}};
  }
  return out;
}

std::vector<Call> edit_calls(const std::string& edge_uuid) {
  const std::string r0603 = (kRecordedFootprints / "Resistor_SMD.pretty" / "R_0603_1608Metric.kicad_mod").string();
  return {
      {"01 edit dry run", "kicad_edit_footprint", {{"ref", "R1"}, {"value", "4k7"}, {"dryRun", true}}},
      {"02 edit", "kicad_edit_footprint", {{"ref", "R1"}, {"value", "4k7"}, {"fields", {{"LCSC", "C25804"}}}, {"locked", true}}},
      {"03 edit unknown ref", "kicad_edit_footprint", {{"ref", "Q99"}, {"value", "x"}}},
      {"04 stale revision", "kicad_edit_footprint", {{"ref", "R1"}, {"value", "1k"}, {"expectedRevision", "0000"}}, false},
      {"05 flip", "kicad_flip_footprint", {{"ref", "r2"}}},
      {"06 flip back", "kicad_flip_footprint", {{"ref", "R2"}}},
      {"07 swap", "kicad_swap_footprint",
       {{"ref", "R3"},
        {"libraryPath", (kRecordedFootprints / "Resistor_THT.pretty").string()},
        {"footprintName", "R_Axial_DIN0207_L6.3mm_D2.5mm_P10.16mm_Horizontal"}}},
      {"08 delete", "kicad_delete_footprint", {{"ref", "R4"}}},
      {"09 add dry run", "kicad_add_footprint", {{"footprintPath", r0603}, {"x", 120}, {"y", 90}, {"reference", "R"}, {"dryRun", true}}},
      {"09b add without reference", "kicad_add_footprint", {{"footprintPath", r0603}, {"x", 120}, {"y", 90}}},
      {"10 add row", "kicad_add_footprint",
       {{"footprintPath", r0603}, {"x", 120}, {"y", 90}, {"reference", "R"}, {"count", 2}, {"pitch", 3}}},
      {"11 hole", "kicad_add_mounting_hole", {{"x", 105}, {"y", 85}, {"drill", 3.0}}},
      {"12 hole on net", "kicad_add_mounting_hole", {{"x", 180}, {"y", 85}, {"drill", 3.2}, {"net", "GND"}, {"padDiameter", 6}}},
      {"13 hole standard frame", "kicad_add_mounting_hole", {{"x", 150}, {"y", -60}, {"drill", 2.5}, {"frame", "standard"}}},
      {"14 remove track", "kicad_remove_items",
       {{"frame", "kicad"}, {"tracks", {{{"start", {139.573, 99.695}}, {"end", {141.605, 99.695}}}}}}},
      {"15 delete graphic", "kicad_delete_graphics", {{"uuids", {edge_uuid}}}},
      {"16 outline", "kicad_board_outline", {{"width", 100}, {"height", 80}, {"replace", true}, {"radius", 3}}},
      {"17 layers dry run", "kicad_set_layer_count", {{"count", 4}, {"dryRun", true}}},
      {"18 layers", "kicad_set_layer_count", {{"count", 4}}},
      {"19 bad source", "kicad_flip_footprint", {{"ref", "R5"}, {"source", "somewhere"}}},
      {"20 missing board", "kicad_flip_footprint", {{"ref", "R5"}, {"filePath", "$DIR/none.kicad_pcb"}}},
      {"21 bad frame", "kicad_add_mounting_hole", {{"x", 1}, {"y", 1}, {"drill", 3}, {"frame", "upside"}}},
      {"22 read selection without editor", "kicad_get_selection", json::object()},
  };
}

std::string first_edge_uuid(const std::string& text) {
  const std::size_t line_at = text.find("(gr_line");
  if (line_at == std::string::npos) return "";
  const std::size_t uuid_at = text.find("(uuid ", line_at) + 6;
  const std::size_t open = text.find('"', uuid_at) + 1;
  return text.substr(open, text.find('"', open) - open);
}

TEST_F(RecordedReplies, BoardEditsAnswerAsRecorded) {
  json got = json::object();
  for (const char* demo : {"ecc83/ecc83-pp.kicad_pcb", "pic_programmer/pic_programmer.kicad_pcb"}) {
    const fs::path source = kDemos / demo;
    ASSERT_TRUE(fs::exists(source)) << source << " is missing (kicad-demos from bookworm-backports)";
    TempDir tmp("recorded-");
    const fs::path board = tmp.path / source.filename();
    fs::copy_file(source, board);
    got[demo] = run_table(board, edit_calls(first_edge_uuid(read_file(board))), *server_);
  }
  {
    TempDir tmp("recorded-");
    const fs::path board = tmp.path / "template.kicad_pcb";
    auto text = kcore::blank_board_template(std::nullopt, 2);
    ASSERT_TRUE(text) << text.error().message;
    write_file(board, *text);
    const std::vector<Call> calls = {
        {"01 outline", "kicad_board_outline", {{"width", 50}, {"height", 40}}},
        {"02 add", "kicad_add_footprint",
         {{"footprintPath", (kRecordedFootprints / "Capacitor_SMD.pretty" / "C_0805_2012Metric.kicad_mod").string()},
          {"x", 20}, {"y", 20}, {"reference", "C"}}},
        {"03 flip", "kicad_flip_footprint", {{"ref", "C1"}}},
        {"04 layers", "kicad_set_layer_count", {{"count", 6}}},
    };
    got["template"] = run_table(board, calls, *server_);
  }
  if (const char* record = std::getenv("TRELVO_RECORD_REPLIES"); record && std::string(record) == "1") {
    fs::create_directories(recording_path().parent_path());
    write_file(recording_path(), got.dump(1) + "\n");
    GTEST_SKIP() << "recorded " << recording_path();
  }
  const json want = json::parse(read_file(recording_path()), nullptr, false);
  ASSERT_TRUE(want.is_object()) << "no recording at " << recording_path()
                                << "; record one with TRELVO_RECORD_REPLIES=1";
  for (const auto& [board, calls] : want.items()) {
    for (const auto& [name, recorded] : calls.items()) {
      SCOPED_TRACE(board + " / " + name);
      ASSERT_TRUE(got.contains(board) && got[board].contains(name));
      EXPECT_EQ(got[board][name]["board"], recorded["board"]) << "the board's bytes differ after this call";
      EXPECT_EQ(got[board][name]["reply"], recorded["reply"])
          << "now:      " << got[board][name]["reply"].dump() << "\nrecorded: " << recorded["reply"].dump();
    }
  }
  EXPECT_EQ(got.size(), want.size());
}

// A reply that names KiCad's socket names it in the server's own TMPDIR,
// never the machine's: a recording holding /tmp/kicad/api.sock would match
// only where no KiCad of the user's listens there, and the server would ask
// that KiCad.
TEST_F(RecordedReplies, RecordingHoldsNoMachineTemporaryFolder) {
  const std::string text = read_file(recording_path());
  ASSERT_FALSE(text.empty()) << "no recording at " << recording_path();
  EXPECT_EQ(text.find("/tmp/"), std::string::npos) << "the recording holds the machine's temporary folder";
  const char* machine = std::getenv("TMPDIR");
  if (machine && *machine && std::string(machine) != "/") {
    EXPECT_EQ(text.find(machine), std::string::npos) << "the recording holds TMPDIR " << machine;
  }
  std::size_t sockets = 0;
  for (std::size_t at = text.find("api.sock"); at != std::string::npos; at = text.find("api.sock", at + 1)) {
    ++sockets;
    const std::string_view before(text.data() + (at >= 14 ? at - 14 : 0), at >= 14 ? 14 : at);
    EXPECT_EQ(before, "$TMPDIR/kicad/") << "a socket path outside the server's own TMPDIR at offset " << at;
  }
  EXPECT_GT(sockets, 0u) << "the recording no longer names the socket the server asked";
  std::error_code ec;
  EXPECT_NE(fs::weakly_canonical(server_->tmp_dir(), ec), fs::weakly_canonical(fs::temp_directory_path(), ec))
      << "the test server shares the machine's TMPDIR, so it would meet the user's KiCad";
}

}  // namespace
}  // namespace trelvo_test
