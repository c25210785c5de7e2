// The POSIX side of ngspice.h.
#if !defined(_WIN32)

#include "kicad-platform/ngspice.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kplat {

namespace fs = std::filesystem;

namespace {

// Debian's multiarch folder name for this build's machine.
#if defined(__x86_64__)
constexpr const char* kMultiarch = "x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr const char* kMultiarch = "aarch64-linux-gnu";
#elif defined(__i386__)
constexpr const char* kMultiarch = "i386-linux-gnu";
#else
constexpr const char* kMultiarch = "";
#endif

constexpr const char* kLibraryName = "libngspice.so.0";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

void push_unique(std::vector<fs::path>& list, const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  for (const fs::path& seen : list)
    if (seen == normal) return;
  list.push_back(normal);
}

template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot, std::string* error) {
  void* symbol = ::dlsym(handle, name);
  if (!symbol) {
    if (error) *error = std::string("ngspice has no ") + name;
    return false;
  }
  slot = reinterpret_cast<Fn>(symbol);
  return true;
}

}  // namespace

std::optional<NgspiceApi> load_ngspice(const std::string& path, std::string* error) {
  // An empty name would hand back the program itself, not a library.
  if (path.empty()) {
    if (error) *error = "cannot load : no library was named";
    return std::nullopt;
  }
  // Never closed: the simulator's state lives as long as the worker.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    if (error) *error = "cannot load " + path + ": " + (why ? why : "the loader gave no reason");
    return std::nullopt;
  }
  NgspiceApi api;
  if (!resolve(handle, "ngSpice_Init", api.init, error) || !resolve(handle, "ngSpice_Circ", api.circ, error) ||
      !resolve(handle, "ngSpice_Command", api.command, error) ||
      !resolve(handle, "ngSpice_CurPlot", api.cur_plot, error) ||
      !resolve(handle, "ngSpice_AllVecs", api.all_vecs, error) ||
      !resolve(handle, "ngGet_Vec_Info", api.get_vec_info, error))
    return std::nullopt;
  return api;
}

std::vector<fs::path> ngspice_library_candidates(const fs::path& kicad_cli) {
  if (std::optional<std::string> chosen = env_text("TRELVO_NGSPICE_LIB")) return {fs::path(*chosen)};
  std::vector<fs::path> out;
  // A KiCad installed under a prefix of its own keeps its library beside it.
  if (!kicad_cli.empty() && kicad_cli.has_parent_path()) {
    const fs::path prefix = kicad_cli.parent_path().parent_path();
    if (*kMultiarch) push_unique(out, prefix / "lib" / kMultiarch / kLibraryName);
    push_unique(out, prefix / "lib" / kLibraryName);
  }
  // Debian's libngspice0, which KiCad's package depends on.
  if (*kMultiarch) push_unique(out, fs::path("/usr/lib") / kMultiarch / kLibraryName);
  push_unique(out, fs::path("/usr/lib") / kLibraryName);
  return out;
}

std::vector<fs::path> ngspice_codemodel_folders(const fs::path& kicad_cli, const fs::path& library) {
  if (std::optional<std::string> chosen = env_text("TRELVO_NGSPICE_CM_DIR")) return {fs::path(*chosen)};
  std::vector<fs::path> out;
  if (!kicad_cli.empty() && kicad_cli.has_parent_path() && kicad_cli.parent_path().has_parent_path())
    push_unique(out, kicad_cli.parent_path().parent_path() / "lib" / "ngspice");
  // Debian's ngspice package puts them beside the library.
  if (!library.empty()) push_unique(out, library.parent_path() / "ngspice");
  return out;
}

std::optional<fs::path> own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

int reserve_stdout_for_reply() {
  std::fflush(stdout);
  const int keep = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (keep < 0) return -1;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(keep);
    return -1;
  }
  return keep;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> enter_simulation_folder(const fs::path& folder) {
  if (::chdir(folder.c_str()) != 0) {
    const int err = errno;
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
  }
  // ngspice reads ~/.spiceinit at start-up: home is the private folder too.
  ::setenv("HOME", folder.c_str(), 1);
  return std::nullopt;
}

bool memory_is_limited() {
  struct rlimit limit {};
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace kplat

#endif  // !_WIN32
