// Windows: the process token, the shell's admin test and the UAC policy
// values; KiCad's installer started with no window and killed past its time
// limit. Compiled only under _WIN32.
#include "kicad-platform/installer_host.h"

#include "kicad-platform/win/win_text.h"

#include <shlobj.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kicad-platform/win/hidden_child.h"

namespace kplat {

namespace {

std::optional<std::uint32_t> token_value(HANDLE token, TOKEN_INFORMATION_CLASS cls, std::string* error) {
  DWORD value = 0;
  DWORD got = 0;
  if (!::GetTokenInformation(token, cls, &value, sizeof value, &got)) {
    *error = "GetTokenInformation failed: " + win::error_text(::GetLastError());
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> policy_dword(HKEY key, const wchar_t* name, std::string* error) {
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  const LSTATUS rc = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (rc != ERROR_SUCCESS || type != REG_DWORD) {
    *error = rc != ERROR_SUCCESS ? win::error_text(static_cast<DWORD>(rc)) : std::string("not a DWORD");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

class NsisRunner final : public InstallerRunner {
 public:
  InstallerRun run(const std::filesystem::path& installer, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) override {
    InstallerRun run;
    const win::HiddenChildRun child = win::run_hidden_child(
        installer.wstring(), std::vector<win::HiddenChildArg>(args.begin(), args.end()), limit, "", "the installer");
    run.started = child.started;
    run.exit_code = child.exit_code;
    run.timed_out = child.timed_out;
    run.error = child.error;
    return run;
  }
};

}  // namespace

ElevationFacts elevation_facts() {
  ElevationFacts facts;
  facts.platform = "win32";
  if (const char* user = std::getenv("USERNAME")) facts.user = user;
  facts.isUserAnAdmin = ::IsUserAnAdmin() != FALSE;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    facts.tokenError = "OpenProcessToken failed: " + win::error_text(::GetLastError());
  } else {
    std::string error;
    const std::optional<std::uint32_t> type = token_value(token, TokenElevationType, &error);
    const std::optional<std::uint32_t> elevated = type ? token_value(token, TokenElevation, &error) : std::nullopt;
    ::CloseHandle(token);
    if (type && elevated) {
      facts.tokenElevationType = type;
      facts.tokenElevated = elevated;
    } else {
      facts.tokenError = error;
    }
  }
  HKEY key = nullptr;
  const LSTATUS opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                                         L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", 0,
                                         KEY_READ, &key);
  if (opened == ERROR_SUCCESS) {
    facts.policyKeyOpened = true;
    std::string error;
    facts.enableLua = policy_dword(key, L"EnableLUA", &error);
    if (!facts.enableLua) facts.enableLuaError = error;
    facts.consentPromptBehaviorAdmin = policy_dword(key, L"ConsentPromptBehaviorAdmin", &error);
    ::RegCloseKey(key);
  } else {
    facts.enableLuaError = win::error_text(static_cast<DWORD>(opened));
  }
  return facts;
}

std::unique_ptr<InstallerRunner> system_installer_runner() { return std::make_unique<NsisRunner>(); }

}  // namespace kplat
