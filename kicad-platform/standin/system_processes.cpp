// The machine's own processes for the stand-in desktop: off Windows a KiCad
// runs under its bare program names, found by the platform's process lookup.
#include "kicad-platform/standin/standin_desktop.h"

#ifndef _WIN32

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "kicad-platform/process.h"

namespace kplat::desktop {

namespace {

constexpr std::uint64_t kFiletimeAtUnixEpoch = 116444736000000000ULL;

// KiCad's executables without ".exe", as they run here.
constexpr const char* kKicadPrograms[] = {"kicad",    "eeschema",         "pcbnew",         "kicad-cli",
                                          "pl_editor", "bitmap2component", "pcb_calculator", "gerbview"};

std::string bare_program_name(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

std::optional<std::string> read_proc_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Seconds since 1970 at which the kernel booted ("btime" of /proc/stat).
std::optional<std::uint64_t> boot_time() {
  const std::optional<std::string> stat = read_proc_text("/proc/stat");
  if (!stat) return std::nullopt;
  const std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(stat->c_str() + at + 7, nullptr, 10);
}

}  // namespace

std::vector<ProcessInfo> StandinDesktop::system_processes(const std::vector<std::string>& names) {
  std::vector<std::string> wanted;
  for (const std::string& n : names) wanted.push_back(bare_program_name(n));
  if (names.empty()) wanted.assign(std::begin(kKicadPrograms), std::end(kKicadPrograms));
  std::vector<ProcessInfo> out;
  for (const kplat::ProcessInfo& p : find_processes(wanted).processes) {
    if (p.pid <= 0) continue;
    ProcessInfo info;
    info.pid = static_cast<std::uint32_t>(p.pid);
    info.exe = p.name;
    info.path = system_image_path(info.pid);
    if (std::optional<std::uint64_t> created = system_creation_time(info.pid)) {
      info.started = true;
      info.startUnix = (*created - kFiletimeAtUnixEpoch) / 10'000'000ULL;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::string StandinDesktop::system_image_path(std::uint32_t pid) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : exe.string();
}

std::optional<std::uint64_t> StandinDesktop::system_creation_time(std::uint32_t pid) {
  const std::optional<std::string> stat = read_proc_text("/proc/" + std::to_string(pid) + "/stat");
  const std::optional<std::uint64_t> booted = boot_time();
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!stat || !booted || ticks_per_second <= 0) return std::nullopt;
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i != 22) continue;
    const std::uint64_t ticks = std::strtoull(field.c_str(), nullptr, 10);
    const std::uint64_t tps = static_cast<std::uint64_t>(ticks_per_second);
    return kFiletimeAtUnixEpoch + *booted * 10'000'000ULL + ticks / tps * 10'000'000ULL +
           ticks % tps * 10'000'000ULL / tps;
  }
  return std::nullopt;
}

bool StandinDesktop::kill_system_process(std::uint32_t pid) {
  return kill_detached_child(static_cast<int>(pid));
}

Outcome<std::uint32_t> StandinDesktop::start_system_process(const DetachedStart& start) {
  DetachedSpec spec;
  spec.program = start.exe;
  spec.args = start.args;
  for (const auto& [name, value] : start.env) spec.env.emplace_back(name, value);
  if (start.log) spec.log = *start.log;
  std::string error;
  const std::optional<int> pid = spawn_detached(spec, &error);
  if (!pid) return fail(error);
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace kplat::desktop

#else  // a stand-in on Windows sees no process of its own

namespace kplat::desktop {
std::vector<ProcessInfo> StandinDesktop::system_processes(const std::vector<std::string>&) { return {}; }
std::string StandinDesktop::system_image_path(std::uint32_t) { return ""; }
std::optional<std::uint64_t> StandinDesktop::system_creation_time(std::uint32_t) { return std::nullopt; }
bool StandinDesktop::kill_system_process(std::uint32_t) { return false; }
Outcome<std::uint32_t> StandinDesktop::start_system_process(const DetachedStart&) {
  return fail("start_detached: not implemented on the stand-in of windows");
}
}  // namespace kplat::desktop

#endif
