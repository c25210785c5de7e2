// The Windows side of ngspice.h: KiCad's ngspice.dll beside its kicad-cli.
#if defined(_WIN32)

#include "kicad-platform/win/win_text.h"

#include "kicad-platform/ngspice.h"

#include <cstdio>
#include <cstdlib>
#include <io.h>

namespace kplat {

namespace fs = std::filesystem;

namespace {

std::string hresult_text(DWORD code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(HRESULT_FROM_WIN32(code)));
  return buf;
}

template <class Fn>
bool resolve(HMODULE module, const char* name, Fn& slot, std::string* error) {
  FARPROC symbol = ::GetProcAddress(module, name);
  if (!symbol) {
    if (error) *error = std::string("ngspice has no ") + name;
    return false;
  }
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(symbol));
  return true;
}

std::optional<std::wstring> env_wide(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  if (!value || !*value) return std::nullopt;
  return std::wstring(value);
}

}  // namespace

std::optional<NgspiceApi> load_ngspice(const std::string& path, std::string* error) {
  // The library's own folder is searched for the libraries it needs.
  HMODULE module = path.empty() ? nullptr
                                : ::LoadLibraryExW(win::wide_of_utf8(path).c_str(), nullptr,
                                                   LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    const DWORD code = path.empty() ? ERROR_MOD_NOT_FOUND : ::GetLastError();
    if (error) *error = "cannot load " + path + ": " + win::error_text(code) + " (" + hresult_text(code) + ")";
    return std::nullopt;
  }
  NgspiceApi api;
  if (!resolve(module, "ngSpice_Init", api.init, error) || !resolve(module, "ngSpice_Circ", api.circ, error) ||
      !resolve(module, "ngSpice_Command", api.command, error) ||
      !resolve(module, "ngSpice_CurPlot", api.cur_plot, error) ||
      !resolve(module, "ngSpice_AllVecs", api.all_vecs, error) ||
      !resolve(module, "ngGet_Vec_Info", api.get_vec_info, error))
    return std::nullopt;
  return api;
}

std::vector<fs::path> ngspice_library_candidates(const fs::path& kicad_cli) {
  if (std::optional<std::wstring> chosen = env_wide(L"TRELVO_NGSPICE_LIB")) return {fs::path(*chosen)};
  if (kicad_cli.empty()) return {};
  return {kicad_cli.parent_path() / "ngspice.dll"};
}

std::vector<fs::path> ngspice_codemodel_folders(const fs::path& kicad_cli, const fs::path& library) {
  (void)library;
  if (std::optional<std::wstring> chosen = env_wide(L"TRELVO_NGSPICE_CM_DIR")) return {fs::path(*chosen)};
  if (kicad_cli.empty() || !kicad_cli.parent_path().has_parent_path()) return {};
  return {kicad_cli.parent_path().parent_path() / "lib" / "ngspice"};
}

std::optional<fs::path> own_executable() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  return fs::path(buf);
}

int reserve_stdout_for_reply() {
  std::fflush(stdout);
  const int keep = ::_dup(1);
  if (keep < 0) return -1;
  if (::_dup2(2, 1) != 0) {
    ::_close(keep);
    return -1;
  }
  return keep;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const unsigned chunk = text.size() > 1u << 30 ? 1u << 30 : static_cast<unsigned>(text.size());
    const int n = ::_write(fd, text.data(), chunk);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> enter_simulation_folder(const fs::path& folder) {
  if (!::SetCurrentDirectoryW(folder.c_str())) {
    const DWORD code = ::GetLastError();
    return win::error_text(code) + " (os error " + std::to_string(code) + ")";
  }
  // ngspice looks for .spiceinit in the home folder at start-up.
  ::_wputenv_s(L"HOME", folder.c_str());
  ::_wputenv_s(L"USERPROFILE", folder.c_str());
  return std::nullopt;
}

bool memory_is_limited() { return false; }

}  // namespace kplat

#endif  // _WIN32
