#include "kicad-platform/process_names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <dirent.h>

namespace kplat {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data;
  char buf[4096];
  in.read(buf, sizeof buf);
  data.assign(buf, static_cast<std::size_t>(in.gcount()));
  return data;
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool process_is_kicad(const std::string& dir) {
  std::string comm = read_small_file(dir + "/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  if (is_kicad_image_name(comm)) return true;
  // comm is cut to 15 bytes and can be renamed; argv[0] is the program as started.
  const std::string cmdline = read_small_file(dir + "/cmdline");
  const std::string_view argv0(cmdline.c_str());
  return !argv0.empty() && is_kicad_image_name(base_name(argv0));
}

}  // namespace

bool is_kicad_image_name(std::string_view name) {
  std::string n = lower(name);
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exe") == 0) n.resize(n.size() - 4);
  return n == "kicad" || n == "pcbnew" || n == "eeschema" || n == "kicad-cli";
}

KicadProcesses running_kicad_pids() {
  KicadProcesses result;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    result.error = std::string("cannot list /proc: ") + std::strerror(errno);
    return result;
  }
  while (const dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (*name == '\0' || !std::all_of(name, name + std::strlen(name),
                                      [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string dir = std::string("/proc/") + name;
    if (!process_is_kicad(dir)) continue;  // also covers a process that just ended
    result.pids.push_back(static_cast<std::uint32_t>(std::strtoul(name, nullptr, 10)));
  }
  ::closedir(proc);
  std::sort(result.pids.begin(), result.pids.end());
  result.running = result.pids.empty() ? KicadRunning::no : KicadRunning::yes;
  return result;
}

}  // namespace kplat
