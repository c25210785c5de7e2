// Windows: a hidden child under a time limit. Compiled only under _WIN32.
#include "kicad-platform/win/hidden_child.h"

#include "kicad-platform/win/win_text.h"

#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/utf8.h"
#include "kicad-platform/win/child_job.h"

namespace kplat::win {

namespace {

std::wstring hidden_child_wide(const std::string& text) {
  const std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

}  // namespace

HiddenChildRun run_hidden_child(const std::wstring& program, const std::vector<HiddenChildArg>& args,
                                std::chrono::milliseconds limit, const std::string& launch_prefix,
                                const std::string& what) {
  HiddenChildRun run;
  std::string command = desktop::quote_windows_arg(utf8_of_wide(program));
  for (const HiddenChildArg& arg : args) command += " " + (arg.asIs ? arg.text : desktop::quote_windows_arg(arg.text));
  std::wstring command_line = hidden_child_wide(command);
  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = nullptr;
  info.hStdOutput = nullptr;
  info.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &info, &pi)) {
    run.error = launch_prefix + error_text(::GetLastError());
    return run;
  }
  // In the server's job before it runs, so it ends with the server too.
  std::string job_error;
  const bool joined = start_in_child_job(pi.hProcess, pi.hThread, &job_error);
  ::CloseHandle(pi.hThread);
  if (!joined) {
    ::WaitForSingleObject(pi.hProcess, 5000);
    ::CloseHandle(pi.hProcess);
    run.error = launch_prefix + job_error;
    return run;
  }
  run.started = true;
  const ULONGLONG start = ::GetTickCount64();
  for (;;) {
    const DWORD wait = ::WaitForSingleObject(pi.hProcess, 250);
    if (wait == WAIT_OBJECT_0) break;
    if (wait == WAIT_FAILED) {
      run.error = "waiting on " + what + " failed: " + error_text(::GetLastError());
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
    run.error = "waiting on " + what + " failed: " + error_text(::GetLastError());
    ::CloseHandle(pi.hProcess);
    return run;
  }
  ::CloseHandle(pi.hProcess);
  run.exit_code = static_cast<int>(code);
  return run;
}

}  // namespace kplat::win
