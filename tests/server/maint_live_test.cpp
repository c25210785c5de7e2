// The warm-up and the 3D viewer toggles against the real PCB editor of
// KiCad 10 (through the shim) and KiCad 9, each under Xvfb on a fresh HOME
// that only the server prepared: after kicad_prewarm the editor starts and
// its IPC API answers (no first-run dialog holds it), a toggle write is
// refused while it runs, and the value written before it started is still
// in 3d_viewer.json after its windows were closed and it wrote its own
// settings back.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/live_editor.h"
#include "tests/support/run_argv.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct MaintLivePeer {
  trelvo_test::KicadPeer peer;
  const char* version;  // its settings folder
};

json maint_live_call(const trelvo_test::ServerProcess& server, const std::string& verb, const json& args) {
  const trelvo_test::HttpResult r = trelvo_test::post_command(server.port(), {{"command", verb}, {"args", args}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

// PATH without the KiCad 10 shim, so that KiCad 9 is the primary install.
std::string path_without_shim() {
  const char* path = std::getenv("PATH");
  std::string out;
  std::string rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string part = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (part.find("kicad-trelvo") != std::string::npos) continue;
    out += (out.empty() ? "" : ":") + part;
  }
  return out;
}

// What tests/support/x11_windows.py says of the editor's windows ("count"
// or "close"): the number of them, or empty when it failed.
std::string maint_live_windows(const trelvo_test::LiveEditor& editor, const char* what) {
  const trelvo_test::ArgvResult run = trelvo_test::run_argv(
      {"python3", (trelvo_test::source_dir() / "tests/support/x11_windows.py").string(), what, "pcbnew"},
      {"DISPLAY=" + editor.display_name()}, 30);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return kcore::trim_ws(run.out);
}

// What the system shows of each listed process: its command line and the
// variables that choose KiCad's settings folder, so that a refusal caused by
// another program names it.
std::string describe_processes(const json& pids) {
  std::string out;
  for (const json& pid : pids) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid.get<long long>());
    std::string cmdline = trelvo_test::read_file(dir / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    std::string roots;
    const std::string environ_text = trelvo_test::read_file(dir / "environ");
    for (std::size_t at = 0; at < environ_text.size();) {
      std::size_t end = environ_text.find('\0', at);
      if (end == std::string::npos) end = environ_text.size();
      const std::string entry = environ_text.substr(at, end - at);
      for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "KICAD_CONFIG_HOME=", "APPDATA="})
        if (entry.starts_with(name)) roots += " " + entry;
      at = end + 1;
    }
    out += "\n  " + pid.dump() + ": " + cmdline + " |" + roots;
  }
  return out;
}

// A call made before this test starts any KiCad. Only a KiCad keeping its
// settings under this server's folder, or one whose environment cannot be
// read, turns it aside (a toggle write is refused; the prewarm skips the
// settings and makes only the missing library tables). None of this test's
// own runs yet, so that is another suite's program: waited out for up to a
// minute, and the last reply then names what was running. `blocking` gives
// the pids a reply was turned aside by, or null when it was not.
json waited_out_call(const trelvo_test::ServerProcess& server, const std::string& verb, const json& args,
                     const std::function<const json*(const json&)>& blocking) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    json reply = maint_live_call(server, verb, args);
    const json* pids = blocking(reply);
    if (!pids || std::chrono::steady_clock::now() > end) {
      if (pids) reply["processes"] = describe_processes(*pids);
      return reply;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// The pids a reply (or one of its steps) names, or an empty list.
const json& named_pids(const json& object) {
  static const json kNone = json::array();
  const auto it = object.find("kicadPids");
  return it == object.end() ? kNone : *it;
}

json first_toggle_write(const trelvo_test::ServerProcess& server) {
  return waited_out_call(server, "kicad_3d_viewer_settings", {{"smd", false}}, [](const json& reply) {
    return reply.value("errorCode", "") == "kicad_running" ? &named_pids(reply) : nullptr;
  });
}

json first_prewarm(const trelvo_test::ServerProcess& server) {
  return waited_out_call(server, "kicad_prewarm", json::object(), [](const json& reply) -> const json* {
    const auto steps = reply.find("steps");
    if (steps == reply.end()) return nullptr;
    for (const json& step : *steps)
      if (step.value("step", "") == "config" && step.contains("skipped")) return &named_pids(step);
    return nullptr;
  });
}

TEST(MaintLive, PrewarmedKicadStartsWithItsApiAndKeepsTheViewerToggles) {
  const MaintLivePeer kPeers[] = {{trelvo_test::KicadPeer::Kicad10, "10.0"}, {trelvo_test::KicadPeer::Kicad9, "9.0"}};
  for (const MaintLivePeer& p : kPeers) {
    SCOPED_TRACE(p.version);
    trelvo_test::TempDir programs("maint-live-programs-");
    trelvo_test::ServerOptions options;
    options.without_env("XDG_CONFIG_HOME").without_env("XDG_DATA_HOME").without_env("APPDATA");
    options.with_env("ProgramFiles", programs.path.string());
    if (p.peer == trelvo_test::KicadPeer::Kicad9) options.with_env("PATH", path_without_shim());
    trelvo_test::ServerProcess server(options);
    const fs::path config = server.home() / ".config" / "kicad" / p.version;

    const json warm = first_prewarm(server);
    ASSERT_EQ(warm["success"], true) << warm.dump(2);
    for (const json& step : warm["steps"])
      ASSERT_FALSE(step["step"] == "config" && step.contains("skipped")) << warm.dump(2);
    // kicad-cli makes kicad.json itself; the tables are the seeding's. The
    // editor holds its start (and its API) on a dialog when it finds no
    // global footprint table.
    for (const char* file : {"kicad.json", "fp-lib-table", "sym-lib-table"})
      ASSERT_TRUE(fs::exists(config / file)) << file << " is missing after " << warm.dump(2);
    const json off = first_toggle_write(server);
    ASSERT_EQ(off["mutated"], true) << off.dump(2);
    ASSERT_EQ(off["viewer"]["settingsFile"], (config / "3d_viewer.json").generic_string());

    // Throws with the editor's output when its API never lists the board.
    trelvo_test::LiveEditorOptions editor_options;
    editor_options.peer = p.peer;
    editor_options.home = server.home();
    // A first start on a fresh home took over 90 s on a loaded machine.
    editor_options.ready_timeout = std::chrono::seconds(240);
    // Seen rarely in whole-suite runs: a first start that never opened its
    // socket. A second start gets the rest of the time.
    editor_options.restart_after = std::chrono::seconds(120);
    trelvo_test::LiveEditor editor(editor_options);

    const json refused = maint_live_call(server, "kicad_3d_viewer_settings", {{"smd", true}});
    EXPECT_EQ(refused["errorCode"], "kicad_running") << refused.dump(2);
    EXPECT_FALSE(refused["kicadPids"].empty());
    const json read = maint_live_call(server, "kicad_3d_viewer_settings", json::object());
    EXPECT_EQ(read["viewer"]["flags"]["smd"], false) << read.dump(2);

    // KiCad writes 3d_viewer.json back on its way out once its 3D viewer has
    // been open (KiCad 10 leaves the file alone otherwise). The viewer is
    // opened over the API (its reply may only come after the window is up),
    // then every editor window is asked to close, as a user's close button
    // does: KiCad 10 ignores the API's quit action under Xvfb.
    auto client = kcore::ipc::IpcClient::connect(
        {"zelk-test-3d", editor.socket_address(), std::chrono::milliseconds(5000)});
    ASSERT_TRUE(kcore::ipc::ipc_ok(client));
    (void)kcore::ipc::run_action(*std::get<0>(client), "common.Control.show3DViewer");
    bool viewer = false;
    for (int i = 0; i < 100 && !viewer; ++i) {
      viewer = maint_live_windows(editor, "count") == "2";
      if (!viewer) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(viewer) << "the 3D viewer never opened: " << editor.output();
    EXPECT_EQ(maint_live_windows(editor, "close"), "2");
    const bool quit = editor.wait_exit(std::chrono::seconds(30));
    EXPECT_TRUE(quit) << "the editor did not end when its windows were closed";
    if (!quit) editor.stop();
    const json after = json::parse(trelvo_test::read_file(config / "3d_viewer.json"), nullptr, false);
    ASSERT_TRUE(after.is_object()) << trelvo_test::read_file(config / "3d_viewer.json");
    // KiCad rewrote the file (its own keys are there), and the value survived that.
    EXPECT_TRUE(after.contains("meta")) << after.dump(2);
    EXPECT_EQ(after["render"]["show_footprints_insert"], false) << after["render"].dump(2);
  }
}

}  // namespace
