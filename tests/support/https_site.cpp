#include "tests/support/https_site.h"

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

namespace fs = std::filesystem;

HttpsTestSite::HttpsTestSite() {
  dir_ = make_temp_dir("zelk-https-site-");
  cert_ = dir_ / "cert.pem";
  const fs::path key = dir_ / "key.pem";
  const ArgvResult made = run_argv({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out",
                                    cert_.string()});
  if (made.exit_code != 0) {
    error_ = "the HTTPS test site needs the openssl command";
    return;
  }
  const std::string script = (source_dir() / "tests" / "support" / "https_test_server.py").string();
  std::vector<std::string> argv = {"python3", script, cert_.string(), key.string()};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "no pipe for the HTTPS test site";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, "python3", &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string port;
  char c = 0;
  pollfd p{fds[0], POLLIN, 0};
  // A loaded machine can take seconds to start Python with its TLS module.
  while (pid_ > 0 && poll(&p, 1, 60000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') port.push_back(c);
  close(fds[0]);
  if (port.empty()) {
    error_ = "the HTTPS test server (python3) did not start within 60 s";
    return;
  }
  base_ = "https://127.0.0.1:" + port;
}

HttpsTestSite::~HttpsTestSite() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace trelvo_test
