#pragma once
// Runs an outside program from a test: argument vector (never a shell),
// captured output, a time limit after which the child is killed.

#include <string>
#include <vector>

namespace trelvo_test {

struct ArgvResult {
  int exit_code = -1;  // -1 when it could not start or was killed
  bool timed_out = false;
  std::string out;
  std::string err;
};

// `env` entries "NAME=value" are added to (or replace in) the test's environment.
ArgvResult run_argv(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                    int timeout_seconds = 120);

// The full path of a program on PATH, or empty.
std::string find_program(const std::string& name);

}  // namespace trelvo_test
