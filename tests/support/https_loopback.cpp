#include "tests/support/https_loopback.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

extern char** environ;

namespace trelvo_test {

namespace {

// Runs a program by argument vector, its standard output into a pipe whose
// read end is stored in `out_fd`. The child's pid or -1.
pid_t spawn_with_output(const std::vector<std::string>& argv, int* out_fd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

std::string read_line_within(int fd, int timeout_ms) {
  std::string line;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, timeout_ms) > 0 && read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

}  // namespace

HttpsLoopback::HttpsLoopback() {
  dir = make_temp_dir("zelk-https-");
  cert = dir / "cert.pem";
  const std::filesystem::path key = dir / "key.pem";
  const ArgvResult made = run_argv({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                    "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", cert.string()});
  if (made.exit_code != 0) {
    error = "needs the openssl command";
    return;
  }
  const std::filesystem::path script = source_dir() / "tests" / "support" / "https_test_server.py";
  int fd = -1;
  pid_ = spawn_with_output({"python3", script.string(), cert.string(), key.string()}, &fd);
  if (pid_ <= 0) {
    error = "needs python3";
    return;
  }
  // A loaded machine can take seconds to start Python with its TLS module.
  const std::string port = read_line_within(fd, 60000);
  close(fd);
  if (port.empty()) {
    error = "the HTTPS test server did not start within 60 s";
    return;
  }
  base = "https://127.0.0.1:" + port;
}

HttpsLoopback::~HttpsLoopback() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace trelvo_test
