#include "kicad-core/demo/demo_files.h"

#include <chrono>
#include <system_error>

#include "kicad-core/base/util.h"
#include "kicad-core/server_state/state_files.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/folders.h"

namespace kcore::demo {
namespace {

constexpr std::string_view kEmDashSpaced = " \xE2\x80\x94 ";

}  // namespace

std::filesystem::path demo_project_dir() {
  std::filesystem::path documents;
  if (const auto docs = kplat::documents_dir()) documents = *docs;
  else if (const auto profile = env_value("USERPROFILE"); profile && !profile->empty())
    documents = std::filesystem::path(*profile) / "Documents";
  else if (const auto home = env_value("HOME"); home && !home->empty())
    documents = std::filesystem::path(*home) / "Documents";
  else {
    std::error_code ec;
    documents = std::filesystem::temp_directory_path(ec);
  }
  const std::filesystem::path dir = documents / "zelk-kicad-demo";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // later writes report their own failures
  return dir;
}

std::vector<std::string> demo_window_titles(std::string_view stem) {
  std::string name = trim_ws(stem);
  if (name.empty()) name = "tarn-m7";
  const std::string dash(kEmDashSpaced);
  return {name + dash + "Schematic Editor", name + dash + "PCB Editor",
          "Zelk:STM32G431C_6-8-B_Tx" + dash + "Symbol Editor", "Zelk:LQFP-48_STM32G431" + dash + "Footprint Editor"};
}

std::vector<kplat::desktop::Hwnd> demo_viewer_windows() {
  windows::invalidate_window_cache();
  std::vector<kplat::desktop::Hwnd> viewers;
  for (const kplat::desktop::WindowInfo& w : windows::window_list_or_empty())
    if (ascii_lower(w.title).find("3d viewer") != std::string::npos) viewers.push_back(w.hwnd);
  return viewers;
}

std::optional<std::uint64_t> earliest_kicad_start() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const char* n : {"kicad", "eeschema", "pcbnew", "kicad-cli", "pl_editor", "bitmap2component", "pcb_calculator",
                          "gerbview"}) {
      names.push_back(std::string(n) + ".exe");
      names.emplace_back(n);
    }
    return names;
  }();
  std::optional<std::uint64_t> earliest;
  for (const kplat::desktop::ProcessInfo& p : kplat::desktop::list_kicad_processes(kNames))
    if (p.started && (!earliest || p.startUnix < *earliest)) earliest = p.startUnix;
  return earliest;
}

std::optional<std::int64_t> file_mtime_unix(const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto system = std::chrono::file_clock::to_sys(written);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
  if (seconds < 0) return std::nullopt;
  return seconds;
}

bool joined_path_exists(const std::filesystem::path& base, std::string_view name) {
  std::error_code ec;
  return std::filesystem::exists(base / std::string(name), ec);
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace kcore::demo
