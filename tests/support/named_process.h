#pragma once
// A stand-in for a KiCad program someone runs on this machine: /bin/sleep
// under the program's name (its argv[0], which the server's process list
// reads), with an environment of the test's choosing and, for a test run as
// root, another user's id. Ended and reaped when it goes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace trelvo_test {

class NamedProcess {
 public:
  // `env` holds "NAME=value" entries: the whole environment. Returns once the
  // program runs under its name.
  NamedProcess(const std::string& name, const std::vector<std::string>& env, std::optional<uid_t> uid = std::nullopt);
  ~NamedProcess();
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;
  pid_t pid() const { return pid_; }
  void end();

 private:
  pid_t pid_ = -1;
};

// The id of the user "nobody" when this test runs as root, else none: only
// root can start a program as another user.
std::optional<uid_t> other_user_for_tests();

}  // namespace trelvo_test
