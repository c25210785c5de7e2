#include "tests/support/live_kicad.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace trelvo_test {

namespace fs = std::filesystem;

bool live_process_runs(std::uint32_t pid, const std::string& program) {
  if (program.empty()) return kplat::process_alive(pid) == kplat::Liveness::Alive;
  for (const kplat::ProcessInfo& p : kplat::find_processes({program}).processes)
    if (p.pid == static_cast<int>(pid)) return true;
  return false;
}

void use_live_kicad_home(ScopedEnv& env, const fs::path& home, const std::string& display) {
  fs::create_directories(home / ".config" / "kicad" / "9.0");
  fs::create_directories(home / "tmp");
  env.set("TMPDIR", (home / "tmp").string())
      .set("DISPLAY", display)
      .set("LC_ALL", "C.UTF-8")
      .unset("APPDATA")
      .unset("WAYLAND_DISPLAY");
}

void skip_kicad9_first_run(const fs::path& home) {
  const fs::path dir = home / ".config" / "kicad" / "9.0";
  fs::create_directories(dir);
  std::ofstream(dir / "kicad.json", std::ios::binary) << R"({"system":{"first_run_shown":true}})";
}

void add_live_window(kplat::desktop::StandinDesktop& desk, std::uint32_t pid, const std::string& title,
                     const std::string& program, bool close_ends_it) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && !live_process_runs(pid, program))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kplat::desktop::WindowSpec spec;
  spec.title = title;
  spec.className = "wxWindowNR";
  spec.pid = pid;
  const kplat::desktop::Hwnd frame = desk.add_window(spec);
  if (!close_ends_it) return;
  desk.on_close(frame, [pid, frame](kplat::desktop::StandinDesktop& d) {
    kplat::kill_detached_child(static_cast<int>(pid));
    d.destroy_window(frame);
  });
}

}  // namespace trelvo_test
