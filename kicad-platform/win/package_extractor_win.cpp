// Windows: msiexec's administrative install, with no console window, no
// standard handles, and killed past its time limit. Compiled only under _WIN32.
#include "kicad-platform/package_extractor.h"

#include "kicad-platform/win/win_text.h"
#include "kicad-platform/win/child_job.h"

#include <string>
#include <thread>

#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/utf8.h"

namespace kplat {

namespace {

std::wstring msi_wide(const std::string& text) {
  const std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

// msiexec from the system folder, never from PATH or the working folder.
std::wstring msiexec_program() {
  wchar_t dir[MAX_PATH] = {0};
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  std::wstring path = (n > 0 && n < MAX_PATH) ? std::wstring(dir, n) : std::wstring(L"C:\\Windows\\System32");
  return path + L"\\msiexec.exe";
}

class MsiexecExtractor final : public PackageExtractor {
 public:
  ExtractRun extract(const std::filesystem::path& package, const std::filesystem::path& image,
                     std::chrono::milliseconds limit) override {
    ExtractRun run;
    const std::wstring program = msiexec_program();
    const std::vector<std::string> args = msiexec_admin_args(package, image);
    // The first three arguments are quoted as the command-line parser reads
    // them back; TARGETDIR="..." goes on as it is, since msiexec parses it.
    std::string command = desktop::quote_windows_arg(win::utf8_of_wide(program));
    for (std::size_t i = 0; i < args.size(); ++i)
      command += " " + (i + 1 == args.size() ? args[i] : desktop::quote_windows_arg(args[i]));
    std::wstring wide_command = msi_wide(command);
    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = nullptr;
    info.hStdOutput = nullptr;
    info.hStdError = nullptr;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), wide_command.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &info, &pi)) {
      run.error = "msiexec launch failed: " + win::error_text(::GetLastError());
      return run;
    }
    // In the server's job before it runs, so it ends with the server too.
    std::string job_error;
    const bool joined = win::start_in_child_job(pi.hProcess, pi.hThread, &job_error);
    ::CloseHandle(pi.hThread);
    if (!joined) {
      ::WaitForSingleObject(pi.hProcess, 5000);
      ::CloseHandle(pi.hProcess);
      run.error = "msiexec launch failed: " + job_error;
      return run;
    }
    run.started = true;
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
      const DWORD wait = ::WaitForSingleObject(pi.hProcess, 250);
      if (wait == WAIT_OBJECT_0) break;
      if (wait == WAIT_FAILED) {
        run.error = "waiting on msiexec failed: " + win::error_text(::GetLastError());
        ::TerminateProcess(pi.hProcess, 1);
        ::WaitForSingleObject(pi.hProcess, 5000);
        ::CloseHandle(pi.hProcess);
        return run;
      }
      if (::GetTickCount64() - start >= static_cast<ULONGLONG>(limit.count())) {
        ::TerminateProcess(pi.hProcess, 1);  // a failure to kill changes nothing we can do
        ::WaitForSingleObject(pi.hProcess, 5000);
        ::CloseHandle(pi.hProcess);
        run.timed_out = true;
        return run;
      }
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(pi.hProcess, &code)) {
      run.error = "waiting on msiexec failed: " + win::error_text(::GetLastError());
      ::CloseHandle(pi.hProcess);
      return run;
    }
    ::CloseHandle(pi.hProcess);
    run.exit_code = static_cast<int>(code);
    return run;
  }
};

}  // namespace

std::unique_ptr<PackageExtractor> system_package_extractor() { return std::make_unique<MsiexecExtractor>(); }

}  // namespace kplat
