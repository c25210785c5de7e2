#include "tests/support/named_process.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace trelvo_test {

namespace named_process {

// argv[0] as the system shows it, once the child has become the program.
std::string first_argument(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string arg;
  std::getline(in, arg, '\0');
  return arg;
}

}  // namespace named_process

NamedProcess::NamedProcess(const std::string& name, const std::vector<std::string>& env, std::optional<uid_t> uid) {
  std::vector<std::string> args = {name, "600"};
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars = env;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (uid && ::setuid(*uid) != 0) ::_exit(126);
    ::execve("/bin/sleep", argv.data(), envp.data());
    ::_exit(127);
  }
  // Until the exec the child still runs as the test's copy, under its name.
  for (int i = 0; i < 5000 && pid_ > 0 && named_process::first_argument(pid_) != name; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

NamedProcess::~NamedProcess() { end(); }

void NamedProcess::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<uid_t> other_user_for_tests() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  return nobody ? std::optional<uid_t>(nobody->pw_uid) : std::optional<uid_t>(65534);
}

}  // namespace trelvo_test
