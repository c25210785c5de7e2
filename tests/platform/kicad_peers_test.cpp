// The real KiCad peers that the other suites lean on: if these fail, the
// install script did not set the machine up, and every KiCad test after them
// would fail for that reason alone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kicad-platform/files.h"
#include "kicad-platform/process.h"

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

kplat::ChildRun run(const std::filesystem::path& program, std::vector<std::string> args) {
  kplat::ChildSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.time_limit = std::chrono::seconds(60);
  return kplat::run_child(spec);
}

}  // namespace

TEST(KicadPeers, KicadCliFirstOnPathIsKicad10FromTheChroot) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  auto cli = kplat::find_on_path("kicad-cli", path);
  ASSERT_TRUE(cli) << "no kicad-cli on PATH; run scripts/install-deps.sh";
  const kplat::ChildRun r = run(*cli, {"version"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(trimmed(r.stdout_text), "10.0.6")
      << *cli << " is not the KiCad 10 shim (the host's KiCad 9 would answer 9.0.8)";
}

TEST(KicadPeers, NativeKicad9AndItsDemosAreInstalled) {
  const kplat::ChildRun r = run("/usr/bin/kicad-cli", {"version"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(trimmed(r.stdout_text), "9.0.8");
  EXPECT_TRUE(std::filesystem::exists("/usr/share/kicad/demos/pic_programmer/pic_programmer.kicad_pcb"));
  EXPECT_TRUE(std::filesystem::exists(
      "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos/pic_programmer/pic_programmer.kicad_pcb"));
}

TEST(KicadPeers, ShimRunsKicad10OnFilesOutsideTmp) {
  // A DRC report names the KiCad that wrote it: this proves the shim binds the
  // caller's folders and really runs 10.0.6 on them (binding / would silently
  // run the host's 9.0.8).
  // A folder of its own (runs in parallel must not share one), with a space
  // in its name, outside /tmp.
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home && *home ? std::filesystem::path(home) : std::filesystem::path("/root");
  std::filesystem::create_directories(base / ".cache");
  std::string why;
  const std::filesystem::path dir = kplat::make_private_dir(base / ".cache", "zelk-peer test ", &why);
  ASSERT_FALSE(dir.empty()) << why;
  std::filesystem::copy_file("/usr/share/kicad/demos/pic_programmer/pic_programmer.kicad_pcb",
                             dir / "board one.kicad_pcb");
  const kplat::ChildRun r =
      run("/var/cache/kicad-trelvo/bin/kicad-cli",
          {"pcb", "drc", "--format", "json", "-o", (dir / "out" / "report.json").string(),
           (dir / "board one.kicad_pcb").string()});
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  std::ifstream in(dir / "out" / "report.json");
  std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(report.find("\"kicad_version\": \"10.0.6\""), std::string::npos) << report.substr(0, 400);
  std::filesystem::remove_all(dir);
}
