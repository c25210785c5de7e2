// The live road against a fake editor: every failure kind mapped to its code,
// bounded timeouts, the commit outcome rule, the token rules and the argument
// checks, none of which the real editor shows on demand. The live verbs are
// asked as the server asks them, with their arguments.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/routing_state.h"
#include "kicad-core/ipc/selection.h"
#include "kicad-core/ipc/zone_remove.h"
#include "kicad-trelvo/args.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/replies.h"
#include "tests/support/live_rows.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/board_edit/live_road.h"
#include "tests/support/fake_kicad.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
using trelvo_test::FakeKicad;
using trelvo_test::FakeReply;
namespace ipc = kcore::ipc;
using Clock = std::chrono::steady_clock;

namespace {

// The server's main installs KiCad's live road; the in-process tests of this
// binary get it the same way, once, before any test runs.
class LiveRoadEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ipc::install_ipc_live_road(); }
};
[[maybe_unused]] ::testing::Environment* const kLiveRoad =
    ::testing::AddGlobalTestEnvironment(new LiveRoadEnvironment);

const std::string& kBoard = trelvo_test::kFakeBoardPath;
using trelvo_test::fake_board_text;

json args_for(const FakeKicad& fake, json extra = json::object()) {
  json a = {{"filePath", kBoard}, {"socketPath", fake.socket_address()}, {"ipcTimeoutMs", 1000}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

ipc::IpcFailure failure(ipc::FailureKind kind) { return ipc::ipc_failure(kind); }

kcore::LiveTarget fake_target(const json& args) { return trelvo::live_target_arg(args); }

std::optional<std::string> revision_of(const json& args) {
  const json* v = kcore::arg_ptr(args, "expectedRevision");
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// A live verb's reply, on the KiCad whose folders are given.
json fake_live(std::string_view verb, const json& args, const ipc::LiveKicadDirs& dirs = {}) {
  std::optional<json> reply = trelvo_test::live_row(verb, args, dirs);
  EXPECT_TRUE(reply.has_value()) << verb;
  return reply.value_or(json());
}

FakeReply silent() {
  FakeReply r;
  r.silent = true;
  return r;
}

FakeReply delayed(FakeReply r, int ms) {
  r.delay = std::chrono::milliseconds(ms);
  return r;
}

}  // namespace

TEST(IpcFailureMapping, EveryKindGetsItsCodeMessageAndDetails) {
  ipc::IpcFailure missing = failure(ipc::FailureKind::SocketMissing);
  missing.socket = "/tmp/kicad/api.sock";
  ipc::IpcFailure refused = failure(ipc::FailureKind::ConnectionRefused);
  refused.socket = "/tmp/kicad/api.sock";
  refused.detail = "Connection refused";
  ipc::IpcFailure t5 = failure(ipc::FailureKind::Timeout);
  t5.timeout = std::chrono::milliseconds(5000);
  ipc::IpcFailure t15 = failure(ipc::FailureKind::Timeout);
  t15.timeout = std::chrono::milliseconds(1500);
  ipc::IpcFailure unhandled = failure(ipc::FailureKind::Status);
  unhandled.status_code = "AS_UNHANDLED";
  unhandled.status_message = "no handler";
  ipc::IpcFailure busy = failure(ipc::FailureKind::Status);
  busy.status_code = "AS_BUSY";
  busy.status_message = "KiCad is busy";
  ipc::IpcFailure several = failure(ipc::FailureKind::SeveralBoards);
  several.list = {"/a.kicad_pcb", "/b.kicad_pcb"};
  ipc::IpcFailure payload = failure(ipc::FailureKind::PayloadType);
  payload.expected_type = "A";
  payload.detail = "B";

  struct Case {
    ipc::IpcFailure f;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {missing, "ipc_unavailable",
       "KiCad IPC socket not available at /tmp/kicad/api.sock; open the board in the PCB editor with the API server "
       "enabled"},
      {refused, "ipc_unavailable", "connection failed for /tmp/kicad/api.sock: Connection refused"},
      {failure(ipc::FailureKind::TransportGone), "ipc_unavailable", "transport task is unavailable"},
      {failure(ipc::FailureKind::ThreadGone), "ipc_unavailable", "blocking runtime is unavailable"},
      {t5, "ipc_timeout",
       "KiCad did not answer within 5000 ms; its UI thread may be blocked by a dialog or a long operation"},
      {t15, "ipc_timeout",
       "KiCad did not answer within 1500 ms; its UI thread may be blocked by a dialog or a long operation"},
      {unhandled, "no_pcb_frame",
       "The KiCad process that owns the API socket has no PCB editor frame (a project manager alone, or the board "
       "is open in a second, standalone pcbnew.exe that got no API server)"},
      {busy, "ipc_error", "API status error `AS_BUSY`: KiCad is busy"},
      {failure(ipc::FailureKind::NoBoard), "no_board_open", "No board is open in the PCB editor"},
      {several, "board_mismatch", "This IPC endpoint exposes more than one board"},
      {payload, "ipc_error", "unexpected payload type; expected `A`, got `B`"},
      {failure(ipc::FailureKind::LockBroken), "ipc_error", "mutex poisoned"},
      {ipc::ipc_failure(ipc::FailureKind::SendFailed, "Closed"), "ipc_unavailable", "transport send failed: Closed"},
      {ipc::ipc_failure(ipc::FailureKind::ReceiveFailed, "Closed"), "ipc_unavailable",
       "transport receive failed: Closed"},
      {ipc::ipc_failure(ipc::FailureKind::WorkerFailed, "x"), "ipc_unavailable", "runtime task join failed: x"},
      {ipc::ipc_failure(ipc::FailureKind::BadConfig, "x"), "ipc_error", "invalid configuration: x"},
      {ipc::ipc_failure(ipc::FailureKind::ItemStatus, "IRS_DOCUMENT_NOT_FOUND"), "ipc_error",
       "item request status error `IRS_DOCUMENT_NOT_FOUND`"},
      {ipc::ipc_failure(ipc::FailureKind::Malformed, "x"), "ipc_error", "invalid API response: x"},
      {ipc::ipc_failure(ipc::FailureKind::PayloadMissing, "T"), "ipc_error", "API response missing payload for `T`"},
      {ipc::ipc_failure(ipc::FailureKind::Encode, "x"), "ipc_error", "protobuf encode failed: x"},
      {ipc::ipc_failure(ipc::FailureKind::Decode, "x"), "ipc_error", "protobuf decode failed: x"},
      {[] {
         auto f = ipc::ipc_failure(ipc::FailureKind::SeveralProjects);
         f.list = {"/a", "/b"};
         return f;
       }(),
       "ipc_error", "multiple project paths found across open PCB docs: /a, /b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const kcore::CoreError e = ipc::ipc_core_error_from_client(c.f);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
  const json timeout = trelvo::ipc_error_reply(ipc::ipc_core_error_from_client(t5));
  EXPECT_EQ(timeout["ipcTimeoutMs"], 5000);
  EXPECT_EQ(timeout["stillRunning"], false);
  EXPECT_EQ(timeout["mutated"], false);
  EXPECT_EQ(timeout["_hint"].get<std::string>().rfind("Read kicad_routing_state with the exact filePath", 0), 0u);
  const json frame = trelvo::ipc_error_reply(ipc::ipc_core_error_from_client(unhandled));
  EXPECT_EQ(frame["apiStatus"], json({{"code", "AS_UNHANDLED"}, {"message", "no handler"}}));
  EXPECT_NE(frame["_hint"].get<std::string>().find("first KiCad process wins"), std::string::npos);
  const json boards = trelvo::ipc_error_reply(ipc::ipc_core_error_from_client(several));
  EXPECT_EQ(boards["openBoards"], json({"/a.kicad_pcb", "/b.kicad_pcb"}));
  EXPECT_EQ(trelvo::ipc_error_reply(ipc::ipc_core_error_from_client(missing))["socket"], "/tmp/kicad/api.sock");
  EXPECT_EQ(ipc::ipc_error_parts(t15).message, "request timed out after 1.5s");
  EXPECT_TRUE(ipc::ipc_error_parts(t15).timed_out);
  EXPECT_FALSE(ipc::ipc_error_parts(busy).timed_out);
}

TEST(IpcConnectionArgs, PathsSocketsAndTimeoutsAreCheckedBeforeDialling) {
  struct Case {
    json args;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {json::object(), "invalid_board_path", "filePath must be an absolute .kicad_pcb path"},
      {{{"filePath", "board.kicad_pcb"}}, "invalid_board_path", "filePath must be an absolute .kicad_pcb path"},
      {{{"filePath", "C:"}}, "invalid_board_path", "filePath must be an absolute .kicad_pcb path"},
      {{{"filePath", 7}}, "invalid_board_path", "filePath must be an absolute .kicad_pcb path"},
      {{{"filePath", "C:/work/board.kicad_sch"}}, "invalid_board_path", "filePath must name a .kicad_pcb"},
      {{{"filePath", "C:/work/Board.KICAD_PCB"}, {"socketPath", "IPC:///tmp/x.sock"}}, "invalid_socket",
       "socketPath must be a local ipc:// socket"},
      {{{"filePath", "/w/b.kicad_pcb"}, {"socketPath", "tcp://127.0.0.1:1"}}, "invalid_socket",
       "socketPath must be a local ipc:// socket"},
      {{{"filePath", "/w/b.kicad_pcb"}, {"socketPath", "ipc:///nonexistent/zelk/api.sock"}}, "ipc_unavailable",
       "KiCad IPC socket not available at /nonexistent/zelk/api.sock; open the board in the PCB editor with the "
       "API server enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = ipc::open_live_board(fake_target(c.args), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  struct T {
    json value;
    long long ms;
  };
  const T timeouts[] = {{0, 1000}, {1000, 1000}, {1001, 1001}, {999999, 60000}, {2500.5, 5000},
                        {-1, 5000}, {"3000", 5000}, {nullptr, 5000}};
  for (const T& t : timeouts)
    EXPECT_EQ(fake_target({{"ipcTimeoutMs", t.value}}).callTimeout.count(), t.ms) << t.value.dump();
  // Separators are one; on Linux a path that differs by case is another file.
  EXPECT_TRUE(ipc::same_board_path("c:\\Work\\Board.kicad_pcb", "c:/Work/Board.kicad_pcb"));
  EXPECT_FALSE(ipc::same_board_path("/w/Board.kicad_pcb", "/w/board.kicad_pcb"));
  EXPECT_FALSE(ipc::same_board_path("/w/Ĉirkvito.kicad_pcb", "/w/ĉirkvito.KICAD_PCB"));
  EXPECT_FALSE(kcore::same_board_path("/w/Board.kicad_pcb", "/w/board.kicad_pcb"));
  EXPECT_TRUE(kcore::same_board_path("/w/./Board.kicad_pcb", "/w/Board.kicad_pcb"));
}

TEST(IpcConnectionFake, TheApiSwitchTurnsAMissingSocketIntoApiServerOff) {
  const std::filesystem::path settings = trelvo_test::make_temp_dir();
  const json args = {{"filePath", kBoard}, {"socketPath", "ipc://" + (settings / "none.sock").string()}};
  struct Case {
    const char* common;  // nullptr: no kicad_common.json
    const char* code;
  };
  const Case cases[] = {{nullptr, "ipc_unavailable"},          {"not json", "ipc_unavailable"},
                        {R"({"x":1})", "ipc_unavailable"},      {R"({"api":{}})", "ipc_unavailable"},
                        {R"({"api":{"enable_server":true}})", "ipc_unavailable"},
                        {R"({"api":{"enable_server":false}})", "api_server_off"},
                        {R"({"api":{"enable_server":0}})", "api_server_off"},
                        {R"({"api":{"enable_server":""}})", "api_server_off"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.common ? c.common : "(none)");
    std::filesystem::remove(settings / "kicad_common.json");
    if (c.common) std::ofstream(settings / "kicad_common.json") << c.common;
    auto r = ipc::open_live_board(fake_target(args), {std::nullopt, settings});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    const json reply = trelvo::ipc_error_reply(r.error());
    if (std::string(c.code) == "api_server_off") {
      EXPECT_NE(r.error().message.find(". KiCad's IPC API server switch is off in kicad_common.json"),
                std::string::npos);
      EXPECT_EQ(reply["_hint"].get<std::string>().rfind("Save work and kicad_close", 0), 0u);
    } else {
      EXPECT_EQ(reply["_hint"].get<std::string>().rfind("Open the board in the PCB editor (KiCad 10.0.1+)", 0), 0u);
    }
    EXPECT_TRUE(reply.contains("socket"));
  }
  std::filesystem::remove_all(settings);
}

TEST(IpcConnectionFake, VersionGateAndOpenBoardMatching) {
  FakeKicad fake;
  struct V {
    std::uint32_t major, minor, patch;
    bool ok;
  };
  for (const V v : {V{10, 0, 0, false}, V{9, 0, 8, false}, V{10, 0, 1, true}, V{10, 1, 0, true}, V{11, 0, 0, true}}) {
    SCOPED_TRACE(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch));
    fake.serve_board(kBoard, "(kicad_pcb)", v.major, v.minor, v.patch);
    auto r = ipc::open_live_board(fake_target(args_for(fake)), {});
    ASSERT_EQ(bool(r), v.ok);
    if (!v.ok) {
      EXPECT_EQ(r.error().code, "unsupported_kicad");
      EXPECT_EQ(r.error().message, "Live routing requires KiCad 10.0.1 or newer");
      EXPECT_EQ(r.error().detail_or_empty()["kicadVersion"], std::to_string(v.major) + ".0." + std::to_string(v.patch));
    }
  }
  // No board, the wrong board, the same board twice.
  struct D {
    std::vector<std::string> open;
    const char* code;
  };
  for (const D& d : {D{{}, "no_board_open"}, D{{"/work/boards/other.kicad_pcb"}, "board_mismatch"},
                     D{{kBoard, kBoard}, "board_mismatch"}}) {
    fake.on("kiapi.common.commands.GetOpenDocuments",
            trelvo_test::fake_ok("kiapi.common.commands.GetOpenDocumentsResponse",
                                 trelvo_test::fake_open_documents_value(d.open)));
    auto r = ipc::open_live_board(fake_target(args_for(fake)), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, d.code);
    EXPECT_EQ(r.error().detail_or_empty()["openBoards"].size(), d.open.size());
    EXPECT_EQ(r.error().detail_or_empty()["kicadVersion"], "11.0.0");
  }
  // Discovery without filePath lists both boards.
  fake.on("kiapi.common.commands.GetOpenDocuments",
          trelvo_test::fake_ok("kiapi.common.commands.GetOpenDocumentsResponse",
                               trelvo_test::fake_open_documents_value({kBoard, "/work/boards/other.kicad_pcb"})));
  auto r = ipc::resolve_live_board(fake_target({{"socketPath", fake.socket_address()}}), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "board_mismatch");
  EXPECT_EQ(r.error().message, "More than one board is open: name one with filePath");
  EXPECT_EQ(r.error().detail_or_empty()["openBoards"].size(), 2u);
}

// An editor that is starting, or held by a dialog or its first-run wizard,
// answers "not ready" or not at all: KiCad's lock file beside the board then
// says whether an editor holds it. Without one the board is the file's
// ("editor_not_ready", a fallback code); with one the failure stands.
TEST(IpcConnectionFake, AnEditorThatCannotSayLeavesTheBoardToKicadsLockFile) {
  trelvo_test::TempDir dir("not-ready-");
  const std::string board = (dir.path / "closed.kicad_pcb").string();
  trelvo_test::write_file(board, "(kicad_pcb)");
  const std::filesystem::path lock = dir.path / "~closed.kicad_pcb.lck";
  struct Case {
    const char* why;
    const char* request;  // the request that does not answer
    FakeReply reply;
    bool locked;
    const char* code;
  };
  const Case kCases[] = {
      {"silence, no lock", "kiapi.common.commands.GetVersion", silent(), false, "editor_not_ready"},
      {"silence beside a lock", "kiapi.common.commands.GetVersion", silent(), true, "ipc_timeout"},
      {"busy, no lock", "kiapi.common.commands.GetVersion", trelvo_test::fake_status(7, "KiCad is busy"), false,
       "editor_not_ready"},
      {"busy beside a lock", "kiapi.common.commands.GetVersion", trelvo_test::fake_status(7, "KiCad is busy"), true,
       "ipc_error"},
      {"not ready for the documents, no lock", "kiapi.common.commands.GetOpenDocuments",
       trelvo_test::fake_status(4, "KiCad is not ready to reply"), false, "editor_not_ready"},
      {"not ready for the documents beside a lock", "kiapi.common.commands.GetOpenDocuments",
       trelvo_test::fake_status(4, "KiCad is not ready to reply"), true, "ipc_error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeKicad fake;
    fake.serve_board(kBoard, "(kicad_pcb)");
    fake.on(c.request, c.reply);
    std::error_code ec;
    std::filesystem::remove(lock, ec);
    if (c.locked) trelvo_test::write_file(lock, R"({"hostname":"elsewhere","username":"someone"})");
    const auto t0 = Clock::now();
    auto r = ipc::open_live_board(fake_target(args_for(fake, {{"filePath", board}})), {});
    const auto elapsed = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(kcore::is_live_fallback_code(r.error().code), !c.locked);
    EXPECT_EQ(r.error().detail_or_empty()["editorNotReady"], true);
    const json reply = trelvo::ipc_error_reply(r.error());
    EXPECT_NE(reply["_hint"].get<std::string>().find("kicad_prewarm"), std::string::npos) << reply.dump();
    EXPECT_EQ(reply["_hint"].get<std::string>().find("Enable IPC API"), std::string::npos) << reply.dump();
    if (c.reply.silent) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(950));
      EXPECT_LT(elapsed, std::chrono::seconds(15));
    }
    if (c.locked) {
      EXPECT_EQ(r.error().detail_or_empty()["lockFile"], lock.generic_string());
      if (c.reply.silent) {
        EXPECT_EQ(r.error().detail_or_empty()["ipcTimeoutMs"], 1000);
      }
      if (c.reply.status == 7) {
        EXPECT_EQ(r.error().message, "API status error `AS_BUSY`: KiCad is busy; KiCad's lock file " + lock.string() +
                                         " says an editor holds this board, so it is not taken from its file");
      }
    } else {
      const std::string want = "The PCB editor at " + fake.socket_address().substr(6) +
                               " cannot say which boards it holds (";
      EXPECT_EQ(r.error().message.rfind(want, 0), 0u) << r.error().message;
      EXPECT_NE(r.error().message.find("), and no KiCad lock file stands beside " + board + ", so no editor holds it"),
                std::string::npos)
          << r.error().message;
    }
  }
}

TEST(IpcTokenRules, TheTokenGoesOnlyToKicadsOwnSocket) {
  FakeKicad fake;
  fake.serve_board(kBoard, "(kicad_pcb)");
  trelvo_test::ScopedEnv env;
  env.set("KICAD_API_TOKEN", "secret-token");
  env.set("KICAD_API_SOCKET", fake.socket_address());
  // Named by the environment: KiCad's own socket, so the token goes along.
  ASSERT_TRUE(ipc::open_live_board(fake_target({{"filePath", kBoard}}), {}));
  // Named by the verb's arguments: never.
  ASSERT_TRUE(ipc::open_live_board(fake_target(args_for(fake)), {}));
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests.front().token, "secret-token");
  EXPECT_EQ(requests.back().token, "");
  EXPECT_EQ(requests.front().client_name.rfind("zelk-routing-", 0), 0u);
}

TEST(IpcTokenRules, ASocketOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the socket to another user";
  FakeKicad fake;
  fake.serve_board(kBoard, "(kicad_pcb)");
  const std::string path = fake.socket_address().substr(6);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto r = ipc::open_live_board(fake_target(args_for(fake)), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "ipc_unavailable");
  EXPECT_EQ(r.error().message, "connection failed for " + path + ": the socket belongs to another user");
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST(LiveRevisionGate, ExpectedRevisionForms) {
  FakeKicad fake;
  const std::string text = fake_board_text();
  fake.serve_board(kBoard, text);
  const std::string kicad_rev = kcore::sha256_hex(text);
  auto standard = ipc::translate_standard_revision(fake_target(args_for(fake)), kicad_rev, {});
  ASSERT_TRUE(standard);
  EXPECT_FALSE(standard->replaced);

  for (const json& bad : {json(""), json(7), json(nullptr)}) {
    auto r = kcore::require_expected_revision(revision_of({{"expectedRevision", bad}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "revision_required");
  }
  auto session = ipc::open_live_board(fake_target(args_for(fake)), {});
  ASSERT_TRUE(session);
  auto current = ipc::live_board_revision(*session);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, kicad_rev);
  EXPECT_TRUE(kcore::check_expected_revision(kicad_rev, *current));
  // 15 or 17 hex digits, or a "g", pass the translation untouched and then fail the 64-digit gate.
  for (const std::string& odd : {std::string(15, 'a'), std::string(17, 'a'), std::string(15, 'a') + "g"}) {
    auto t = ipc::translate_standard_revision(fake_target(args_for(fake)), odd, {});
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->replaced);
    auto gate = kcore::check_expected_revision(t->expected, *current);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().code, "stale_board");
    EXPECT_EQ(gate.error().detail_or_empty()["currentRevision"], kicad_rev);
  }
}

TEST(LiveRevisionGate, SettleWaitsForThreeEqualReads) {
  const ipc::SettleTiming fast{std::chrono::milliseconds(10), std::chrono::milliseconds(100),
                               std::chrono::milliseconds(400)};
  // Changes once, then reads the same.
  int n = 0;
  auto changing_once = [&]() -> std::optional<std::string> { return ++n < 2 ? "a" : "b"; };
  auto r = ipc::wait_for_revision_settle("a", changing_once, fast);
  EXPECT_TRUE(r.settled);
  EXPECT_EQ(r.revision, "b");
  EXPECT_EQ(n, 4);
  // Never changes: settled at the first read after the quiet time.
  const auto t0 = Clock::now();
  r = ipc::wait_for_revision_settle("a", [] { return std::optional<std::string>("a"); }, fast);
  EXPECT_TRUE(r.settled);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));
  // Keeps changing: not settled at the limit, with the last revision read.
  int k = 0;
  r = ipc::wait_for_revision_settle("a", [&] { return std::optional<std::string>(std::to_string(++k)); }, fast);
  EXPECT_FALSE(r.settled);
  EXPECT_EQ(r.revision, std::to_string(k));
  // No read ever succeeds.
  r = ipc::wait_for_revision_settle("a", [] { return std::optional<std::string>(); }, fast);
  EXPECT_FALSE(r.settled);
  EXPECT_FALSE(r.revision.has_value());
}

TEST(LiveCommitFake, OutcomeRuleForEveryFailingStep) {
  FakeKicad fake;
  fake.serve_board(kBoard, "(kicad_pcb)");
  auto session = ipc::open_live_board(fake_target(args_for(fake)), {});
  ASSERT_TRUE(session);
  const FakeReply ok_end = trelvo_test::fake_ok("kiapi.common.commands.EndCommitResponse");
  const FakeReply failed = trelvo_test::fake_status(3, "bad request");
  const auto edit_fails = [](bool timed_out) {
    return [timed_out](ipc::IpcSession&) -> std::optional<ipc::IpcErrorParts> {
      return ipc::IpcErrorParts{timed_out ? "request timed out after 1s" : "edit failed", timed_out};
    };
  };
  const auto edit_ok = [](ipc::IpcSession&) -> std::optional<ipc::IpcErrorParts> { return std::nullopt; };
  const std::string revision = *ipc::live_board_revision(*session);

  // A board that moved on since the caller read it: refused before BeginCommit.
  bool staged = false;
  auto r = ipc::commit_live(*session, std::string(64, '0'), "Zelk test", [&](ipc::IpcSession&) {
    staged = true;
    return std::optional<ipc::IpcErrorParts>();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.state, ipc::CommitState::Refused);
  EXPECT_EQ(r.error().code, "stale_board");
  EXPECT_EQ(r.error().detail_or_empty()["currentRevision"], revision);
  EXPECT_EQ(r.error().detail_or_empty()["mutated"], false);
  EXPECT_FALSE(staged);
  for (const auto& request : fake.requests()) EXPECT_NE(request.type_name, "kiapi.common.commands.BeginCommit");

  // An edit that timed out, dropped cleanly.
  fake.on("kiapi.common.commands.EndCommit", ok_end);
  r = ipc::commit_live(*session, revision, "Zelk test", edit_fails(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.state, ipc::CommitState::Refused);
  EXPECT_EQ(r.error().code, "mutation_rolled_back");
  EXPECT_EQ(r.error().detail_or_empty()["mutated"], false);
  EXPECT_EQ(r.error().detail_or_empty()["ipcTimeout"], true);

  // An edit that failed and a drop that failed too.
  fake.on("kiapi.common.commands.EndCommit", failed);
  r = ipc::commit_live(*session, revision, "Zelk test", edit_fails(false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.state, ipc::CommitState::Unknown);
  EXPECT_EQ(r.error().code, "mutation_outcome_unknown");
  json d = r.error().detail_or_empty();
  EXPECT_TRUE(d["mutated"].is_null());
  EXPECT_EQ(d["rollbackError"], "API status error `AS_BAD_REQUEST`: bad request");
  EXPECT_EQ(d["stillRunning"], false);
  EXPECT_FALSE(d.contains("ipcTimeout"));

  // EndCommit times out; the drop that follows works: never "rolled back".
  int end_calls = 0;
  fake.on("kiapi.common.commands.EndCommit", [&](const std::string&) {
    return ++end_calls == 1 ? silent() : trelvo_test::fake_ok("kiapi.common.commands.EndCommitResponse");
  });
  r = ipc::commit_live(*session, revision, "Zelk test", edit_ok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.state, ipc::CommitState::Unknown);
  EXPECT_EQ(r.error().code, "mutation_outcome_unknown");
  d = r.error().detail_or_empty();
  EXPECT_EQ(d["rollbackAttempted"], true);
  EXPECT_EQ(d["stillRunning"], true);
  EXPECT_TRUE(d["mutated"].is_null());
  EXPECT_EQ(d["ipcTimeout"], true);
  EXPECT_EQ(end_calls, 2);
}

TEST(LiveCommitFake, ATimedOutBeginCommitNeverLeavesACommitOpen) {
  FakeKicad fake;
  fake.serve_board(kBoard, "(kicad_pcb)");
  auto session = ipc::open_live_board(fake_target(args_for(fake)), {});
  ASSERT_TRUE(session);
  std::string begin_reply;
  kcore::pb::pb_write_bytes(begin_reply, 1, ipc::kiid_bytes("late-commit"));
  // KiCad opens the commit but answers after our timeout.
  fake.on("kiapi.common.commands.BeginCommit",
          delayed(trelvo_test::fake_ok("kiapi.common.commands.BeginCommitResponse", begin_reply), 1400));
  fake.on("kiapi.common.commands.EndCommit", trelvo_test::fake_ok("kiapi.common.commands.EndCommitResponse"));
  bool staged = false;
  const auto t0 = Clock::now();
  auto r = ipc::commit_live(*session, *ipc::live_board_revision(*session), "Zelk test",
                            [&](ipc::IpcSession&) -> std::optional<ipc::IpcErrorParts> {
    staged = true;
    return std::nullopt;
  });
  // Only that the wait ended at all: a loaded machine stretches any tighter bound.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "mutation_rolled_back");
  EXPECT_EQ(r.error().detail_or_empty()["mutated"], false);
  EXPECT_FALSE(r.error().detail_or_empty().contains("ipcTimeout"));
  EXPECT_FALSE(staged);
  // The late commit was dropped by its id.
  const auto requests = fake.requests();
  ASSERT_EQ(requests.back().type_name, "kiapi.common.commands.EndCommit");
  auto fields = std::get<0>(kcore::pb::pb_parse_fields(requests.back().value));
  EXPECT_EQ(ipc::kiid_text(fields[0].value), "late-commit");
  EXPECT_EQ(std::get<0>(kcore::pb::pb_varint_value(fields[1].value)), 2u);  // drop
}

TEST(LiveCommitFake, SaveOnlyForTheJsonValueTrueAndAFailedSaveIsReported) {
  FakeKicad fake;
  fake.serve_board(kBoard, "(kicad_pcb)");
  auto session = ipc::open_live_board(fake_target(args_for(fake)), {});
  ASSERT_TRUE(session);
  for (const json& not_true : {json("true"), json(1), json(false)})
    EXPECT_FALSE(ipc::save_after_commit(*session, trelvo::bool_arg({{"save", not_true}}, "save")));
  EXPECT_EQ(fake.count("kiapi.common.commands.SaveDocument"), 0u);
  auto saved = ipc::save_after_commit(*session, true);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->saved);
  fake.on("kiapi.common.commands.SaveDocument", trelvo_test::fake_status(3, "cannot write"));
  saved = ipc::save_after_commit(*session, true);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->saved);
  EXPECT_EQ(saved->error, "API status error `AS_BAD_REQUEST`: cannot write");
}

TEST(LiveZoneRemovalFake, ShortCountsAndUnknownIdsRemoveNothing) {
  FakeKicad fake;
  const std::string text = fake_board_text();
  fake.serve_board(kBoard, text);
  const std::string rev = kcore::sha256_hex(text);
  fake.on("kiapi.common.commands.GetItems",
          trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse",
                               trelvo_test::fake_items_value(
                                   {{"kiapi.board.types.Zone", trelvo_test::fake_zone_value("z1", "a", "GND", false)},
                                    {"kiapi.board.types.Zone", trelvo_test::fake_zone_value("z2", "", "", true)}})));
  fake.on("kiapi.common.commands.EndCommit", trelvo_test::fake_ok("kiapi.common.commands.EndCommitResponse"));

  // Stale revision first, before ids are looked at.
  json r = fake_live("kicad_remove_zone", args_for(fake, {{"expectedRevision", std::string(64, '0')}, {"itemIds", "x"}}));
  EXPECT_EQ(r["errorCode"], "stale_board");

  struct Bad {
    json extra;
    const char* message;
  };
  json many = json::array();
  for (int i = 0; i < 257; ++i) many.push_back("z" + std::to_string(i));
  for (const Bad& b : {Bad{{{"itemIds", json::array()}}, "Supply 1..256 zone itemIds returned by kicad_add_zone or kicad_zone_state"},
                       Bad{{{"itemIds", many}}, "Supply 1..256 zone itemIds returned by kicad_add_zone or kicad_zone_state"},
                       Bad{{{"itemIds", "z1"}, {"zoneIds", {"z1"}}}, "Supply 1..256 zone itemIds returned by kicad_add_zone or kicad_zone_state"},
                       Bad{{{"itemIds", {"z1", "track-1"}}}, "Some IDs are not zones on the live board; nothing removed"}}) {
    json a = args_for(fake, b.extra);
    a["expectedRevision"] = rev;
    r = fake_live("kicad_remove_zone", a);
    EXPECT_EQ(r["errorCode"], "invalid_item_ids");
    EXPECT_EQ(r["error"], b.message);
  }
  EXPECT_EQ(r["missing"], json({"track-1"}));
  EXPECT_EQ(fake.count("kiapi.common.commands.BeginCommit"), 0u);

  // KiCad deletes one of two: the commit is dropped and nothing is claimed.
  fake.on("kiapi.common.commands.DeleteItems",
          trelvo_test::fake_ok("kiapi.common.commands.DeleteItemsResponse", trelvo_test::fake_deleted_value({"z1"})));
  r = fake_live("kicad_remove_zone", args_for(fake, {{"expectedRevision", rev}, {"zoneIds", {"z1", "z2"}}}));
  EXPECT_EQ(r["errorCode"], "mutation_rolled_back");
  EXPECT_EQ(r["error"], "KiCad removed 1 of 2 zones");
  EXPECT_EQ(r["mutated"], false);

  // Both deleted: a keepout and a zone without a net in the records.
  fake.on("kiapi.common.commands.DeleteItems",
          trelvo_test::fake_ok("kiapi.common.commands.DeleteItemsResponse", trelvo_test::fake_deleted_value({"z1", "z2"})));
  const json ok = fake_live("kicad_remove_zone", args_for(fake, {{"expectedRevision", rev}, {"zoneIds", {"z1", "z2"}}}));
  ASSERT_EQ(ok["success"], true) << ok.dump();
  EXPECT_EQ(ok["removed"], json({"z1", "z2"}));
  EXPECT_EQ(ok["zones"][1], json({{"id", "z2"}, {"name", ""}, {"net", ""}, {"type", "keepout"}}));
  EXPECT_EQ(ok["kicadRevision"], rev);
  EXPECT_EQ(ok["undoSteps"], 1);
}

namespace {

std::vector<std::string> requested_ids(const std::string& value) {
  std::vector<std::string> ids;
  auto fields = kcore::pb::pb_parse_fields(value);
  for (const auto& f : std::get<0>(fields))
    if (f.number == 2 && f.wire_type == 2) ids.push_back(ipc::kiid_text(f.value));
  return ids;
}

std::string pad_value(const std::string& id, const std::string& net_name) {
  std::string p, net;
  kcore::pb::pb_write_bytes(p, 1, ipc::kiid_bytes(id));
  kcore::pb::pb_write_bytes(p, 3, "1");
  kcore::pb::pb_write_bytes(net, 2, net_name);
  kcore::pb::pb_write_bytes(p, 4, net);
  return p;
}

}  // namespace

TEST(LiveSelectionFake, ArgumentRulesAndTheReadBack) {
  FakeKicad fake;
  fake.serve_board(kBoard, fake_board_text());
  fake.on("kiapi.common.commands.ClearSelection", trelvo_test::fake_ok("google.protobuf.Empty"));
  fake.on("kiapi.common.commands.AddToSelection", trelvo_test::fake_ok("kiapi.common.commands.SelectionResponse"));
  fake.on("kiapi.common.commands.RemoveFromSelection", trelvo_test::fake_ok("kiapi.common.commands.SelectionResponse"));
  // KiCad selects only "a".
  fake.on("kiapi.common.commands.GetSelection",
          trelvo_test::fake_ok("kiapi.common.commands.SelectionResponse", [] {
            std::string v;
            kcore::pb::pb_write_bytes(v, 1, ipc::encode_any({ipc::any_type_url("kiapi.board.types.Pad"), pad_value("a", "GND")}));
            return v;
          }()));
  json many = json::array();
  for (int i = 0; i < 10001; ++i) many.push_back("id" + std::to_string(i));
  struct Bad {
    json extra;
    const char* code;
    const char* message;
  };
  for (const Bad& b : {Bad{{{"mode", "add"}}, "missing_arg", "Pass itemIds and/or refs"},
                       Bad{{{"itemIds", many}}, "invalid_args", "At most 10000 items"},
                       Bad{{{"itemIds", {"a"}}, {"mode", "swap"}}, "invalid_args",
                           "mode must be replace, add or remove, not 'swap'"},
                       // U1 is on the board but has no uuid the editor could address.
                       Bad{{{"refs", {"u1", "Q9", "R7"}}, {"itemIds", {"a"}}}, "unknown_footprint",
                           "No footprint with reference u1, Q9, R7"}}) {
    SCOPED_TRACE(b.message);
    const json r = fake_live("kicad_select_items", args_for(fake, b.extra));
    EXPECT_EQ(r["errorCode"], b.code);
    EXPECT_EQ(r["error"], b.message);
  }
  EXPECT_EQ(fake.count("kiapi.common.commands.ClearSelection"), 0u);
  EXPECT_EQ(fake.count("kiapi.common.commands.AddToSelection"), 0u);

  json r = fake_live("kicad_select_items", args_for(fake, {{"itemIds", {1, "a", "b"}}}));
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["requested"], 2);
  EXPECT_EQ(r["verified"], false);
  EXPECT_EQ(r["notApplied"], json({"b"}));
  EXPECT_EQ(r["nets"], json({"GND"}));
  EXPECT_EQ(requested_ids(fake.requests().back().type_name == "kiapi.common.commands.GetSelection"
                              ? fake.requests()[fake.requests().size() - 2].value
                              : std::string()),
            (std::vector<std::string>{"a", "b"}));

  // Removing an id that is not selected counts as applied.
  r = fake_live("kicad_select_items", args_for(fake, {{"ids", {"zz"}}, {"mode", "remove"}}));
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["verified"], true);
  EXPECT_EQ(r["mode"], "remove");
}

TEST(LiveRoutingStateFake, GroupsFromConnectedItemsAndAChangeDuringTheWalk) {
  FakeKicad fake;
  const std::string text = fake_board_text();
  fake.serve_board(kBoard, text);
  // GND: p1 and p2 joined by a track; VCC: v1 alone.
  fake.on("kiapi.common.commands.GetItems",
          trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse",
                               trelvo_test::fake_items_value({{"kiapi.board.types.Pad", pad_value("p1", "GND")},
                                                              {"kiapi.board.types.Pad", pad_value("p2", "GND")},
                                                              {"kiapi.board.types.Pad", pad_value("v1", "VCC")}})));
  fake.on("kiapi.board.commands.GetConnectedItems", [](const std::string& value) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const std::string& id : requested_ids(value)) {
      if (id == "p1") {
        std::string t;
        kcore::pb::pb_write_bytes(t, 1, ipc::kiid_bytes("t1"));
        items.push_back({"kiapi.board.types.Track", t});
        items.push_back({"kiapi.board.types.Pad", pad_value("p2", "GND")});
      }
    }
    return trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse", trelvo_test::fake_items_value(items));
  });
  json r = fake_live("kicad_routing_state", args_for(fake));
  ASSERT_EQ(r["success"], true) << r.dump();
  json gnd, vcc;
  for (const json& n : r["nets"]) {
    if (n["name"] == "GND") gnd = n;
    if (n["name"] == "VCC") vcc = n;
  }
  EXPECT_EQ(gnd["padGroups"], json::array({json::array({"p1", "p2"})}));
  EXPECT_EQ(gnd["connected"], true);
  EXPECT_EQ(vcc["padCount"], 1);
  EXPECT_EQ(vcc["missingConnections"], 0);
  EXPECT_EQ(r["kicadRevision"], kcore::sha256_hex(text));
  EXPECT_FALSE(r.contains("backFootprintsWithFrontPads"));

  // The user edits while the walk runs.
  int reads = 0;
  fake.on("kiapi.common.commands.SaveDocumentToString", [&](const std::string&) {
    return trelvo_test::fake_ok("kiapi.common.commands.SavedDocumentResponse",
                                trelvo_test::fake_saved_document_value(++reads == 1 ? text : text + "\n"));
  });
  r = fake_live("kicad_routing_state", args_for(fake));
  EXPECT_EQ(r["errorCode"], "stale_board");
  EXPECT_EQ(r["error"], "Board changed during connectivity inspection; read again");
  EXPECT_EQ(r["currentRevision"], kcore::sha256_hex(text + "\n"));
}

TEST(IpcConnectionFake, DiscoveryFindsTheOnlyBoardAndOpenPathsUseTheDefaultSocket) {
  FakeKicad fake;
  const std::string text = fake_board_text();
  fake.serve_board(kBoard, text);
  auto resolved = ipc::resolve_live_board(fake_target({{"socketPath", fake.socket_address()}}), {});
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->text, text);
  EXPECT_EQ(resolved->board_path, kBoard);
  EXPECT_EQ(resolved->kicad_version, "10.0.6");
  EXPECT_EQ(fake.requests().front().client_name, "zelk-model-" + std::to_string(::getpid()));

  trelvo_test::ScopedEnv env;
  env.set("KICAD_API_SOCKET", fake.socket_address().substr(6));  // a bare path works too
  auto paths = ipc::live_open_paths(std::chrono::milliseconds(1500));
  ASSERT_EQ(paths.index(), 0u) << std::get<1>(paths);
  EXPECT_EQ(std::get<0>(paths), std::vector<std::string>{kBoard});
  EXPECT_EQ(fake.requests().back().client_name, "zelk-openpaths-" + std::to_string(::getpid()));
  env.set("KICAD_API_SOCKET", "/nonexistent/zelk/api.sock");
  paths = ipc::live_open_paths(std::chrono::milliseconds(1500));
  ASSERT_EQ(paths.index(), 1u);
  EXPECT_EQ(std::get<1>(paths),
            "KiCad IPC socket not available at `/nonexistent/zelk/api.sock`. Open KiCad and open a project/board first.");
}

TEST(LiveRoutingStateFake, AWalkStopsPastOneHundredThousandItems) {
  FakeKicad fake;
  fake.serve_board(kBoard, fake_board_text());
  fake.on("kiapi.common.commands.GetItems",
          trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse",
                               trelvo_test::fake_items_value({{"kiapi.board.types.Pad", pad_value("p1", "GND")}})));
  auto connected_reply = [](int n) {
    std::vector<std::pair<std::string, std::string>> items;
    items.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      std::string t;
      kcore::pb::pb_write_bytes(t, 1, ipc::kiid_bytes("t" + std::to_string(i)));
      items.push_back({"kiapi.board.types.Track", t});
    }
    return trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse", trelvo_test::fake_items_value(items));
  };
  struct Case {
    int neighbours;
    bool ok;
  };
  for (const Case c : {Case{99'999, true}, Case{100'000, false}}) {
    SCOPED_TRACE(c.neighbours);
    const trelvo_test::FakeReply first = connected_reply(c.neighbours);
    const trelvo_test::FakeReply none = connected_reply(0);
    int calls = 0;
    fake.on("kiapi.board.commands.GetConnectedItems", [&](const std::string&) { return ++calls == 1 ? first : none; });
    json args = args_for(fake);
    args["ipcTimeoutMs"] = 20000;
    const json r = fake_live("kicad_routing_state", args);
    ASSERT_EQ(r["success"], c.ok) << r.dump().substr(0, 300);
    if (!c.ok) {
      EXPECT_EQ(r["errorCode"], "board_too_large");
      EXPECT_EQ(r["error"], "Connectivity walk exceeds 100000 items");
    }
  }
}

namespace {

// A CreateItems or UpdateItems reply: each item's status and, when ok, the item.
std::string item_results_value(const std::vector<std::pair<std::uint64_t, std::string>>& items) {
  std::string out;
  kcore::pb::pb_write_varint_field(out, 2, 1);
  for (const auto& [code, any_value] : items) {
    std::string status, entry;
    kcore::pb::pb_write_varint_field(status, 1, code);
    kcore::pb::pb_write_bytes(entry, 1, status);
    if (!any_value.empty())
      kcore::pb::pb_write_bytes(entry, 2,
                                ipc::encode_any({ipc::any_type_url("kiapi.board.types.Zone"), any_value}));
    kcore::pb::pb_write_bytes(out, 3, entry);
  }
  return out;
}

}  // namespace

// Zone creation and pour edits against the fake editor: a short count rolls
// back, a keepout needs no net of KiCad's, the undo label names the nets.
TEST(LiveZonesFake, ShortCountsRollBackAndKeepoutsTakeNoNetLookup) {
  FakeKicad fake;
  const std::string text = fake_board_text();
  fake.serve_board(kBoard, text);
  const std::string rev = kcore::sha256_hex(text);
  fake.on("kiapi.board.commands.GetNets",
          trelvo_test::fake_ok("kiapi.board.commands.NetsResponse", trelvo_test::fake_nets_value({{1, "GND"}})));
  const json square = {{0, 0}, {5, 0}, {5, 5}, {0, 5}};
  const json pour = {{"net", "GND"}, {"layer", "F.Cu"}, {"polygon", square}};
  const json keepout = {{"type", "keepout"}, {"layers", "F.Cu"}, {"polygon", square}};

  // Without a revision nothing is read further.
  json r = fake_live("kicad_add_zone", args_for(fake, {{"zones", {pour}}}));
  EXPECT_EQ(r["errorCode"], "stale_board");

  // Two zones sent, one created: the commit is dropped.
  fake.on("kiapi.common.commands.CreateItems",
          trelvo_test::fake_ok("kiapi.common.commands.CreateItemsResponse",
                               item_results_value({{1, trelvo_test::fake_zone_value("z9", "", "GND", false)}})));
  r = fake_live("kicad_add_zone",
                args_for(fake, {{"expectedRevision", rev}, {"validate", false}, {"zones", {pour, keepout}}}));
  EXPECT_EQ(r["errorCode"], "mutation_rolled_back") << r.dump();
  EXPECT_EQ(r["error"], "KiCad did not create every requested zone");
  EXPECT_EQ(r["mutated"], false);

  // A keepout alone: KiCad lists no net named "", and none is needed.
  fake.on("kiapi.common.commands.CreateItems",
          trelvo_test::fake_ok("kiapi.common.commands.CreateItemsResponse",
                               item_results_value({{1, trelvo_test::fake_zone_value("z9", "keepout", "", true)}})));
  std::string label;
  fake.on("kiapi.common.commands.EndCommit", [&](const std::string& value) {
    auto fields = kcore::pb::pb_parse_fields(value);
    for (const kcore::pb::PbField& f : std::get<0>(fields))
      if (f.number == 3) label = std::string(f.value);
    return trelvo_test::fake_ok("kiapi.common.commands.EndCommitResponse");
  });
  r = fake_live("kicad_add_zone", args_for(fake, {{"expectedRevision", rev}, {"validate", false}, {"refill", false},
                                                  {"zones", {keepout}}}));
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["itemIds"], json({"z9"}));
  EXPECT_EQ(r["drc"], nullptr);
  EXPECT_EQ(r["refilled"], false);
  EXPECT_EQ(r["revisionSettled"], true);
  EXPECT_EQ(label, "Zelk zone ");
  EXPECT_EQ(fake.count("kiapi.board.commands.RefillZones"), 0u);

  // A pour edit that KiCad applies to one zone of two is dropped.
  FakeKicad editor;
  std::string zones;
  for (const char* id : {"z1", "z2"})
    zones += std::string("(zone (net \"GND\") (layer \"F.Cu\") (uuid \"") + id +
             "\") (name \"a\") (connect_pads (clearance 0.2)) (min_thickness 0.25) (fill yes (thermal_gap 0.5) "
             "(thermal_bridge_width 0.5)) (polygon (pts (xy 0 0) (xy 5 0) (xy 5 5))))";
  const std::string with_zones = kcore::append_board_items(text, {zones});
  editor.serve_board(kBoard, with_zones);
  editor.on("kiapi.board.commands.GetNets",
            trelvo_test::fake_ok("kiapi.board.commands.NetsResponse", trelvo_test::fake_nets_value({{1, "GND"}})));
  editor.on("kiapi.common.commands.GetItems",
            trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse",
                                 trelvo_test::fake_items_value(
                                     {{"kiapi.board.types.Zone", trelvo_test::fake_zone_value("z1", "a", "GND", false)},
                                      {"kiapi.board.types.Zone", trelvo_test::fake_zone_value("z2", "a", "GND", false)}})));
  editor.on("kiapi.common.commands.UpdateItems",
            trelvo_test::fake_ok("kiapi.common.commands.UpdateItemsResponse", item_results_value({{1, ""}, {3, ""}})));
  json edit = args_for(editor, {{"source", "live"}, {"pours", {{{"net", "GND"}, {"clearanceMm", 0.3}}}}});
  std::optional<json> edited = trelvo::run_row("kicad_edit_pours", edit);
  ASSERT_TRUE(edited);
  EXPECT_EQ((*edited)["errorCode"], "mutation_rolled_back") << edited->dump();
  EXPECT_EQ((*edited)["error"], "KiCad updated 1 of 2 zones; rollback requested");
  EXPECT_EQ((*edited)["mutated"], false);
  // A revision of neither kind is refused with both revisions named.
  edit["expectedRevision"] = std::string(64, 'b');
  edited = trelvo::run_row("kicad_edit_pours", edit);
  EXPECT_EQ((*edited)["errorCode"], "stale_board");
  EXPECT_EQ((*edited)["currentRevision"], kcore::sha256_hex(with_zones));
  EXPECT_EQ((*edited)["standardRevision"], *kcore::standard_revision_of_text(with_zones));
  // Settings already as asked: nothing to change, no commit.
  edit.erase("expectedRevision");
  edit["pours"][0]["clearanceMm"] = 0.2;
  const std::size_t begun = editor.count("kiapi.common.commands.BeginCommit");
  edited = trelvo::run_row("kicad_edit_pours", edit);
  EXPECT_EQ((*edited)["success"], true) << edited->dump();
  EXPECT_EQ((*edited)["undoSteps"], 0);
  EXPECT_EQ((*edited)["_hint"], "Nothing to change: the pours already have these settings.");
  EXPECT_EQ(editor.count("kiapi.common.commands.BeginCommit"), begun);

  // Committed, then the board cannot be read back: still a committed edit.
  editor.on("kiapi.common.commands.UpdateItems",
            trelvo_test::fake_ok("kiapi.common.commands.UpdateItemsResponse", item_results_value({{1, ""}, {1, ""}})));
  int reads = 0;
  editor.on("kiapi.common.commands.SaveDocumentToString", [&](const std::string&) {
    return ++reads <= 2 ? trelvo_test::fake_ok("kiapi.common.commands.SavedDocumentResponse",
                                               trelvo_test::fake_saved_document_value(with_zones))
                        : trelvo_test::fake_status(3, "the board is busy");
  });
  edit["pours"][0]["clearanceMm"] = 0.3;
  edit["refill"] = false;
  edited = trelvo::run_row("kicad_edit_pours", edit);
  ASSERT_EQ((*edited)["success"], true) << edited->dump();
  EXPECT_EQ((*edited)["mutated"], true);
  EXPECT_EQ((*edited)["undoSteps"], 1);
  EXPECT_EQ((*edited)["verified"], false);
  EXPECT_TRUE((*edited)["postCommitError"].is_string());
}

// An unlocked GND pour "old" (uuid z1) the zone plan tests own.
constexpr const char* kFakeOwnedZoneZ1 =
    "(zone (net \"GND\") (layer \"F.Cu\") (uuid \"z1\") (name \"old\") (connect_pads (clearance 0.2)) "
    "(min_thickness 0.25) (fill yes (thermal_gap 0.5) (thermal_bridge_width 0.5)) "
    "(polygon (pts (xy 0 0) (xy 5 0) (xy 5 5))))";

// A zone plan whose removed zone KiCad still lists after the commit is a
// committed edit that did not verify: success false, mutated true.
TEST(LiveZonesFake, APlanWhoseRemovalDoesNotTakeIsCommittedButNotASuccess) {
  FakeKicad fake;
  const std::string text = kcore::append_board_items(fake_board_text(), {kFakeOwnedZoneZ1});
  fake.serve_board(kBoard, text);
  fake.on("kiapi.board.commands.GetNets",
          trelvo_test::fake_ok("kiapi.board.commands.NetsResponse", trelvo_test::fake_nets_value({{1, "GND"}})));
  fake.on("kiapi.common.commands.DeleteItems",
          trelvo_test::fake_ok("kiapi.common.commands.DeleteItemsResponse", trelvo_test::fake_deleted_value({"z1"})));
  fake.on("kiapi.common.commands.GetItems",
          trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse",
                               trelvo_test::fake_items_value(
                                   {{"kiapi.board.types.Zone", trelvo_test::fake_zone_value("z1", "old", "GND", false)}})));
  ipc::LiveKicadDirs dirs;
  dirs.kicad_cli = std::filesystem::path(trelvo_test::kKicad10);
  const json args = args_for(fake, {{"expectedRevision", kcore::sha256_hex(text)}, {"ownedItemIds", {"z1"}},
                                    {"zones", json::array()}});
  json r = fake_live("kicad_apply_zone_plan", args, dirs);
  EXPECT_EQ(r["success"], false) << r.dump();
  EXPECT_EQ(r["committed"], true);
  EXPECT_EQ(r["mutated"], true);
  EXPECT_EQ(r["deletionVerified"], false);
  EXPECT_EQ(r["postCommitDeletionError"]["remainingIds"], json({"z1"}));
  EXPECT_EQ(r["removedIds"], json({"z1"}));
  EXPECT_EQ(r["ownedItemIds"], json::array());
  EXPECT_EQ(fake.count("kiapi.common.commands.CreateItems"), 0u);
  EXPECT_EQ(fake.count("kiapi.board.commands.RefillZones"), 0u);
  EXPECT_EQ(fake.count("kiapi.board.commands.GetNets"), 1u);
}

// A real edit asks KiCad for its nets before the commit even when it only
// removes zones: a board whose nets cannot be read is left as it was.
TEST(LiveZonesFake, ARemovalOnlyPlanStopsWhenTheNetsCannotBeRead) {
  FakeKicad fake;
  const std::string text = kcore::append_board_items(fake_board_text(), {kFakeOwnedZoneZ1});
  fake.serve_board(kBoard, text);
  ipc::LiveKicadDirs dirs;
  dirs.kicad_cli = std::filesystem::path(trelvo_test::kKicad10);
  const json args = args_for(fake, {{"expectedRevision", kcore::sha256_hex(text)}, {"ownedItemIds", {"z1"}},
                                    {"zones", json::array()}});
  const json r = fake_live("kicad_apply_zone_plan", args, dirs);
  EXPECT_EQ(r["success"], false) << r.dump();
  // The fake serves no GetNets: KiCad's unhandled answer names the call.
  EXPECT_NE(r["apiStatus"].value("message", "").find("GetNets"), std::string::npos) << r.dump();
  EXPECT_EQ(fake.count("kiapi.board.commands.GetNets"), 1u);
  EXPECT_EQ(fake.count("kiapi.common.commands.BeginCommit"), 0u);
  EXPECT_EQ(fake.count("kiapi.common.commands.DeleteItems"), 0u);
}

// A zone plan's arguments are refused after the board is read and its
// revision checked, the owned list before the zones; the revision and a
// refill asked for are refused first; nothing reaches KiCad's commit.
TEST(LiveZonesFake, APlanRefusesItsFirstBadArgumentAfterTheRevision) {
  FakeKicad fake;
  // z2 says it is not locked, but it is a teardrop; z3's first locked says yes.
  const std::string text = kcore::append_board_items(
      fake_board_text(),
      {kFakeOwnedZoneZ1,
       "(zone (net \"GND\") (layer \"F.Cu\") (uuid \"z2\") (name \"tear\") (locked no) (teardrop (type padvia)) "
       "(polygon (pts (xy 0 0) (xy 1 0) (xy 1 1))))",
       "(zone (net \"GND\") (layer \"F.Cu\") (uuid \"z3\") (name \"held\") (locked) (locked no) "
       "(polygon (pts (xy 0 0) (xy 1 0) (xy 1 1))))"});
  fake.serve_board(kBoard, text);
  ipc::LiveKicadDirs dirs;
  dirs.kicad_cli = std::filesystem::path(trelvo_test::kKicad10);
  const std::string rev = kcore::sha256_hex(text);
  const json holed = json::array({{{"name", "a"}, {"holes", json::array()}}});
  struct Refused {
    const char* name;
    json args;
    const char* code;
    const char* message;  // a part of the refusal's text
  } rows[] = {
      {"no owned list", {{"expectedRevision", rev}, {"zones", json::array()}}, "zone_plan_refused",
       "ownedItemIds must be an explicit array"},
      {"an empty owned id", {{"expectedRevision", rev}, {"ownedItemIds", {""}}, {"zones", json::array()}},
       "zone_plan_refused", "at most 256 nonempty strings"},
      {"an owned id twice", {{"expectedRevision", rev}, {"ownedItemIds", {"z1", "z1"}}, {"zones", json::array()}},
       "zone_plan_refused", "duplicate ownedItemIds"},
      {"no zones", {{"expectedRevision", rev}, {"ownedItemIds", json::array()}}, "zone_plan_refused",
       "zones must be an explicit array"},
      {"a zone with holes", {{"expectedRevision", rev}, {"ownedItemIds", json::array()}, {"zones", holed}},
       "zone_plan_refused", "desired holes/arcs are not supported"},
      {"a bad owned list before zones with holes", {{"expectedRevision", rev}, {"ownedItemIds", "z1"}, {"zones", holed}},
       "zone_plan_refused", "ownedItemIds must be an explicit array"},
      {"zones with holes before an owned id the board lacks",
       {{"expectedRevision", rev}, {"ownedItemIds", {"gone"}}, {"zones", holed}}, "zone_plan_refused",
       "desired holes/arcs are not supported"},
      {"an owned id the board lacks", {{"expectedRevision", rev}, {"ownedItemIds", {"gone"}}, {"zones", json::array()}},
       "zone_plan_refused", "owned ID gone is not a live zone"},
      {"an owned teardrop after locked no", {{"expectedRevision", rev}, {"ownedItemIds", {"z2"}}, {"zones", json::array()}},
       "zone_plan_refused", "owned zone z2 is locked or a teardrop"},
      {"an owned zone whose first locked has no value", {{"expectedRevision", rev}, {"ownedItemIds", {"z3"}},
       {"zones", json::array()}}, "zone_plan_refused", "owned zone z3 is locked or a teardrop"},
      {"a stale revision before a bad owned list", {{"expectedRevision", std::string(64, '0')}, {"zones", holed}},
       "stale_board", ""},
      {"a refill before a bad owned list", {{"expectedRevision", rev}, {"refill", true}, {"zones", holed}},
       "separate_refill_required", "Apply with refill:false"},
      {"no revision before a bad owned list", {{"zones", holed}}, "revision_required", "and pass its expectedRevision"},
  };
  for (const Refused& row : rows) {
    SCOPED_TRACE(row.name);
    const json r = fake_live("kicad_apply_zone_plan", args_for(fake, row.args), dirs);
    EXPECT_EQ(r["success"], false) << r.dump();
    EXPECT_EQ(r["errorCode"], row.code) << r.dump();
    EXPECT_NE(r.value("error", "").find(row.message), std::string::npos) << r.dump();
  }
  EXPECT_EQ(fake.count("kiapi.common.commands.CreateItems"), 0u);
  EXPECT_EQ(fake.count("kiapi.common.commands.DeleteItems"), 0u);
}

// A silk text batch whose created text KiCad does not list after the commit
// is a committed batch that did not verify: success false, as for graphics.
TEST(LiveSilkTextFake, ACreatedTextKiCadDoesNotListIsNoSuccess) {
  FakeKicad fake;
  const std::string text = fake_board_text();
  fake.serve_board(kBoard, text);
  std::vector<std::string> created;  // what KiCad was asked to create, as it would list it
  fake.on("kiapi.common.commands.CreateItems", [&](const std::string& v) {
    created = trelvo_test::fake_request_items(v);
    return trelvo_test::fake_created_echo(v);
  });
  ipc::LiveKicadDirs dirs;
  dirs.kicad_cli = std::filesystem::path(trelvo_test::kKicad10);
  const json row = {{"text", "REV A"}, {"x", 10}, {"y", 10}, {"layer", "F.SilkS"}, {"height", 1}, {"stroke", 0.15}};
  const json args = args_for(fake, {{"expectedRevision", kcore::sha256_hex(text)}, {"create", {row}},
                                    {"allowOffBoard", true}, {"ipcTimeoutMs", 60000}});
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed);
    fake.on("kiapi.common.commands.GetItems", [&](const std::string&) {
      return trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse",
                                  trelvo_test::fake_listed_value(listed ? created : std::vector<std::string>{}));
    });
    const json r = fake_live("kicad_silk_text_batch", args, dirs);
    ASSERT_EQ(r["committed"], true) << r.dump(1);
    ASSERT_EQ(r["createdIds"].size(), 1u);
    EXPECT_EQ(r["mutated"], true);
    EXPECT_EQ(r["success"], listed);
    EXPECT_EQ(r["verified"], listed);
    if (listed) {
      EXPECT_FALSE(r.contains("postCommitDeletionError")) << r.dump(1);
    } else {
      EXPECT_EQ(r["postCommitDeletionError"]["missingLiveIds"], r["createdIds"]) << r.dump(1);
      EXPECT_EQ(r["postCommitDeletionError"]["remainingIds"], json::array());
    }
  }
}

// A live move of a footprint the editor no longer serves by its id changes
// nothing and says what to read before moving again.
TEST(LiveMoveFake, AFootprintGoneFromTheEditorIsRefusedBeforeAnyCommit) {
  FakeKicad fake;
  std::string text = fake_board_text();
  const std::size_t at = text.find("(at 50 50 180)");
  ASSERT_NE(at, std::string::npos);
  text.insert(at, "(uuid \"f1000000-0000-4000-8000-000000000001\") ");
  fake.serve_board(kBoard, text);
  fake.on("kiapi.common.commands.GetItemsById",
          trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse", trelvo_test::fake_items_value({})));
  const json r = fake_live("kicad_move_footprint",
                           args_for(fake, {{"expectedRevision", kcore::sha256_hex(text)}, {"ref", "U1"}, {"x", 60},
                                           {"y", 60}, {"allowOutside", true}}));
  EXPECT_EQ(r["errorCode"], "footprint_not_found") << r.dump(1);
  EXPECT_EQ(r["error"], "The live board has no footprint with id f1000000-0000-4000-8000-000000000001 (U1); read "
                        "kicad_placement_state again");
  EXPECT_EQ(r["mutated"], false);
  EXPECT_EQ(fake.count("kiapi.common.commands.BeginCommit"), 0u);
}

// A removal KiCad commits but whose copper it still lists afterwards is not a
// success: the copper stays on the board and removedIds names none of it.
TEST(LiveRemoveRouteFake, CopperKiCadStillListsAfterTheCommitIsNoSuccess) {
  FakeKicad fake;
  const std::string id = "f2000000-0000-4000-8000-000000000001";
  std::string text = fake_board_text();
  const std::size_t at = text.find("(net \"VCC\")\n\t)");
  ASSERT_NE(at, std::string::npos);
  text.insert(at, "(uuid \"" + id + "\") ");
  fake.serve_board(kBoard, text);
  std::string track;
  kcore::pb::pb_write_bytes(track, 1, ipc::kiid_bytes(id));
  fake.on("kiapi.common.commands.GetItems",
          trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse",
                               trelvo_test::fake_items_value({{"kiapi.board.types.Track", track}})));
  fake.on("kiapi.common.commands.DeleteItems",
          trelvo_test::fake_ok("kiapi.common.commands.DeleteItemsResponse", trelvo_test::fake_deleted_value({id})));
  const json r = fake_live("kicad_remove_route",
                           args_for(fake, {{"expectedRevision", kcore::sha256_hex(text)}, {"itemIds", {id}}}));
  EXPECT_EQ(r["success"], false) << r.dump(1);
  EXPECT_EQ(r["mutated"], true);
  EXPECT_EQ(r["verified"], false);
  EXPECT_EQ(r["removedIds"], json::array());
  EXPECT_EQ(r["postCommitError"], "Some requested copper remains after commit; inspect the live board");
  EXPECT_NE(r["_hint"].get<std::string>().find("kicad_routing_state"), std::string::npos);
  EXPECT_EQ(fake.count("kiapi.common.commands.EndCommit"), 1u);
}
