#pragma once
// Windows: one child with no window and no standard handles, started inside
// the server's child job before it runs, waited for at most a time limit and
// killed past it. Compiled only under _WIN32.

#include <chrono>
#include <string>

namespace kplat::win {

struct HiddenChildRun {
  bool started = false;
  int exit_code = -1;
  bool timed_out = false;
  std::string error;  // "{launch_prefix}{reason}" or "waiting on {what} failed: {reason}"
};

// `command_line` holds the program and its arguments, quoted as the child
// reads them back.
HiddenChildRun run_hidden_child(const std::wstring& program, std::wstring command_line,
                                std::chrono::milliseconds limit, const std::string& launch_prefix,
                                const std::string& what);

}  // namespace kplat::win
