#include "kicad-platform/win/child_job.h"

#include <windows.h>

#include <mutex>

namespace kplat::win {

namespace {

struct ChildJob {
  HANDLE handle = nullptr;
  std::string error;
};

std::string child_job_error_text(const char* what, DWORD code) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = std::string(what) + ": ";
  if (n && text) {
    out.append(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  } else {
    out += "error " + std::to_string(code);
  }
  if (text) ::LocalFree(text);
  return out;
}

ChildJob& child_job() {
  static ChildJob* job = [] {
    auto* made = new ChildJob;  // lives as long as the process: its end closes the job
    // Not inheritable: a child holding the job open would keep itself alive.
    HANDLE handle = ::CreateJobObjectW(nullptr, nullptr);
    if (!handle) {
      made->error = child_job_error_text("cannot create the child job", ::GetLastError());
      return made;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(handle, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      made->error = child_job_error_text("cannot set the child job's limits", ::GetLastError());
      ::CloseHandle(handle);
      return made;
    }
    made->handle = handle;
    return made;
  }();
  return *job;
}

}  // namespace

bool child_job_ready(std::string* error) {
  const ChildJob& job = child_job();
  if (job.handle) return true;
  if (error) *error = job.error;
  return false;
}

bool start_in_child_job(void* process, void* thread, std::string* error) {
  if (!child_job_ready(error)) {
    ::TerminateProcess(static_cast<HANDLE>(process), 1);
    return false;
  }
  // Joined while suspended, so nothing it starts can escape the job.
  if (!::AssignProcessToJobObject(child_job().handle, static_cast<HANDLE>(process))) {
    if (error) *error = child_job_error_text("cannot put the child in the job", ::GetLastError());
    ::TerminateProcess(static_cast<HANDLE>(process), 1);
    return false;
  }
  if (::ResumeThread(static_cast<HANDLE>(thread)) == static_cast<DWORD>(-1)) {
    if (error) *error = child_job_error_text("cannot start the child", ::GetLastError());
    ::TerminateProcess(static_cast<HANDLE>(process), 1);
    return false;
  }
  return true;
}

}  // namespace kplat::win
