#pragma once
// Windows: one child with no window and no standard handles, started inside
// the server's child job before it runs, waited for at most a time limit and
// killed past it. Compiled only under _WIN32.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kplat::win {

struct HiddenChildRun {
  bool started = false;
  int exit_code = -1;
  bool timed_out = false;
  std::string error;  // "{launch_prefix}{reason}" or "waiting on {what} failed: {reason}"
};

// One argument (UTF-8), quoted as the child's command-line parser reads it
// back; or written as it is, for a program that parses that argument itself
// (msiexec's PROPERTY="value").
struct HiddenChildArg {
  std::string text;
  bool asIs = false;
  HiddenChildArg(std::string t) : text(std::move(t)) {}  // NOLINT: a plain argument is the usual case
  static HiddenChildArg as_is(std::string t) {
    HiddenChildArg arg(std::move(t));
    arg.asIs = true;
    return arg;
  }
};

// Runs `program` (its own path is the command line's first, quoted part)
// with the arguments.
HiddenChildRun run_hidden_child(const std::wstring& program, const std::vector<HiddenChildArg>& args,
                                std::chrono::milliseconds limit, const std::string& launch_prefix,
                                const std::string& what);

}  // namespace kplat::win
