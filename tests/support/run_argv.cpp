#include "tests/support/run_argv.h"

#include <cstdlib>

#include "kicad-platform/process.h"

namespace trelvo_test {

ArgvResult run_argv(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int timeout_seconds) {
  ArgvResult result;
  if (argv.empty()) return result;
  kplat::ChildSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.time_limit = std::chrono::seconds(timeout_seconds);
  for (const std::string& entry : env) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    spec.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  kplat::ChildRun run = kplat::run_child(spec);
  result.timed_out = run.timed_out;
  result.exit_code = run.timed_out ? -1 : run.exit_code;
  result.out = std::move(run.stdout_text);
  result.err = std::move(run.stderr_text);
  return result;
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  const auto found = kplat::find_on_path(name, path ? path : "");
  return found ? found->string() : std::string();
}

}  // namespace trelvo_test
