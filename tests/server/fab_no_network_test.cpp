// The pre-flight, the estimate, the order and the report need no network:
// run again inside a network namespace of their own (unshare -rn, only a
// loopback interface), they answer exactly as they do outside it.
#include <algorithm>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kInnerWorkDir = "TRELVO_NO_NETWORK_WORK";

// KiCad 9 runs natively; the KiCad 10 shim needs mounts a namespace of our
// own may not make, so both runs use kicad-cli 9 on a KiCad 9 demo board.
json offline_replies(const fs::path& work) {
  trelvo_test::ServerProcess server(trelvo_test::ServerOptions{}.with_env("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"));
  trelvo_test::post_command(server.port(), {{"command", "describe"}});
  const std::string board = (work / "ecc83-pp.kicad_pcb").string();
  const std::pair<const char*, json> calls[] = {
      {"kicad_validate_for_fab", {{"filePath", board}, {"fab", "jlcpcb"}}},
      {"kicad_estimate_cost", {{"filePath", board}}},
      {"kicad_jlcpcb_order", {{"filePath", board}}},
      {"kicad_board_report", {{"filePath", board}, {"picture", false}}},
  };
  json replies = json::object();
  for (const auto& [verb, args] : calls) {
    json r = trelvo_test::post_command(server.port(), {{"command", verb}, {"args", args}}).json();
    // Times differ from run to run; nothing else may.
    for (const char* key : {"elapsedMs", "elapsedSec"}) r.erase(key);
    if (r.contains("drc")) r["drc"].erase("cliElapsedMs");
    replies[verb] = r;
  }
  // Each run has a folder of its own: its name is the one difference allowed.
  std::string text = replies.dump();
  const std::string folder = work.generic_string();
  for (std::size_t at = 0; (at = text.find(folder, at)) != std::string::npos;) text.replace(at, folder.size(), "<work>");
  return json::parse(text);
}

TEST(FabNoNetwork, VerbsAnswerTheSameInANamespaceWithoutANetwork) {
  if (const char* inner = std::getenv(kInnerWorkDir)) {
    // The inner run: bring up loopback (the only interface) for the server's
    // own HTTP, then write the replies for the outer run to compare.
    const trelvo_test::ArgvResult up = trelvo_test::run_argv({"/usr/sbin/ip", "link", "set", "lo", "up"});
    ASSERT_EQ(up.exit_code, 0) << up.err;
    const trelvo_test::ArgvResult links = trelvo_test::run_argv({"/usr/sbin/ip", "-o", "link"});
    ASSERT_EQ(std::count(links.out.begin(), links.out.end(), '\n'), 1) << "more than loopback: " << links.out;
    trelvo_test::write_file(fs::path(inner) / "inner.json", offline_replies(inner).dump(1));
    return;
  }
  if (!fs::exists(trelvo_test::kCli9) || !fs::exists(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb"))
    FAIL() << "KiCad 9 and its demos are needed: run scripts/install-deps.sh";
  // A container without user namespaces cannot run the inner half at all.
  const trelvo_test::ArgvResult probe = trelvo_test::run_argv({"/usr/bin/unshare", "-rn", "/bin/true"});
  if (probe.exit_code != 0) GTEST_SKIP() << "no network namespace here (unshare -rn: " << probe.err << ")";
  // The same board in two folders, so both runs go at once.
  trelvo_test::TempDir out("zelk-nonet-"), in("zelk-nonet-");
  for (const fs::path& dir : {out.path, in.path})
    fs::copy_file(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", dir / "ecc83-pp.kicad_pcb");
  std::future<trelvo_test::ArgvResult> inner = std::async(std::launch::async, [&] {
    return trelvo_test::run_argv({"/usr/bin/unshare", "-rn", fs::read_symlink("/proc/self/exe").string(),
                                  "--gtest_filter=FabNoNetwork.VerbsAnswerTheSameInANamespaceWithoutANetwork"},
                                 {std::string(kInnerWorkDir) + "=" + in.path.string()}, 300);
  });
  const json outside = offline_replies(out.path);
  const trelvo_test::ArgvResult ran = inner.get();
  ASSERT_EQ(outside["kicad_validate_for_fab"]["drc"]["ran"], true) << outside.dump(1);
  ASSERT_EQ(ran.exit_code, 0) << ran.out.substr(0, 3000) << ran.err.substr(0, 2000);
  const json inside = json::parse(trelvo_test::read_file(in.path / "inner.json"));
  for (const auto& [verb, reply] : outside.items()) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(reply["success"], true) << reply.dump(1).substr(0, 2000);
    EXPECT_EQ(inside[verb], reply) << "inside:\n" << inside[verb].dump(1).substr(0, 3000);
  }
}

}  // namespace
