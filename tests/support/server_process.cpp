#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "tests/support/test_paths.h"

extern char** environ;

namespace trelvo_test {
namespace {

// TMPDIR as the test program found it: a test that sets its own hands it on.
const std::optional<std::string> kStartTmpdir = [] {
  const char* v = std::getenv("TMPDIR");
  return v ? std::optional<std::string>(v) : std::nullopt;
}();

bool tmpdir_is_the_machines() {
  const char* v = std::getenv("TMPDIR");
  return (v ? std::optional<std::string>(v) : std::nullopt) == kStartTmpdir;
}

std::vector<std::string> child_environment(const ServerOptions& options, const std::filesystem::path& home,
                                           const std::filesystem::path& tmp) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  auto set = [&](const std::string& key, const std::string& value) {
    for (auto& [k, v] : env)
      if (k == key) {
        v = value;
        return;
      }
    env.emplace_back(key, value);
  };
  // Never let a test server touch the real profile.
  set("HOME", home.string());
  set("USERPROFILE", home.string());
  set("XDG_CONFIG_HOME", (home / ".config").string());
  set("XDG_DATA_HOME", (home / ".local/share").string());
  // Nor meet the user's KiCad: its IPC socket is $TMPDIR/kicad/api.sock.
  if (tmpdir_is_the_machines()) set("TMPDIR", tmp.string());
  // KiCad 10 keeps a home of its own in its chroot, whatever the private home
  // holds; a test of the server's hand-over unsets these.
  set("TRELVO_KICAD10_HOME", "/var/lib/kicad-trelvo-home");
  set("TRELVO_KICAD10_CONFIG_HOME", "");
  // Every test server shares one cache, so a kicad-cli's version is probed
  // once per tool file, not once per server.
  set("ZELK_CACHE_DIR", (test_cache_dir() / "server-cache").string());
  for (const auto& [k, v] : options.env) set(k, v);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) {
    bool unset = false;
    for (const auto& u : options.unset_env) unset = unset || u == k;
    if (!unset) out.push_back(k + "=" + v);
  }
  return out;
}

}  // namespace

ServerProcess::ServerProcess(ServerOptions options) {
  home_ = make_temp_dir("zelk-server-home-");
  tmp_ = home_ / "tmp";
  std::filesystem::create_directories(tmp_);
  int err_pipe[2], out_pipe[2], in_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  const std::string exe = server_exe().string();
  std::vector<std::string> argv_text = {exe};
  for (const auto& a : options.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options, home_, tmp_);
  for (const std::string& e : env_text)
    if (e.rfind("TMPDIR=", 0) == 0) tmp_ = e.substr(7);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);  // its own group, so stop() also ends whatever it started
#if !defined(__SANITIZE_ADDRESS__)
    // Not under AddressSanitizer: the limit would refuse the sanitizer's own
    // shadow reservation, and the child would die before main.
    if (options.data_limit_bytes) {
      const rlimit limit{*options.data_limit_bytes, *options.data_limit_bytes};
      setrlimit(RLIMIT_DATA, &limit);
    }
#endif
    if (options.working_dir && chdir(options.working_dir->c_str()) != 0) _exit(126);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(err_pipe[1]);
  close(out_pipe[1]);
  close(in_pipe[0]);
  if (!options.stdin_text.empty()) {
    const char* p = options.stdin_text.data();
    std::size_t left = options.stdin_text.size();
    while (left > 0) {
      const ssize_t n = write(in_pipe[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  close(in_pipe[1]);
  err_reader_ = std::thread([this, fd = err_pipe[0]] { read_stream(fd, true); });
  out_reader_ = std::thread([this, fd = out_pipe[0]] { read_stream(fd, false); });

  if (!options.expect_banner) return;
  static const std::regex kBanner(
      R"(^\[kicad-trelvo\] v\S+ listening on (.*):(\d+) \((\d+) workers\)$)");
  std::unique_lock lock(mutex_);
  const bool seen = cv_.wait_for(lock, std::chrono::seconds(10), [&] {
    for (const auto& line : lines_)
      if (std::regex_match(line, kBanner)) return true;
    return stderr_closed_;
  });
  for (const auto& line : lines_) {
    std::smatch m;
    if (std::regex_match(line, m, kBanner)) {
      banner_ = line;
      port_ = static_cast<std::uint16_t>(std::stoi(m[2].str()));
      return;
    }
  }
  std::string collected;
  for (const auto& line : lines_) collected += line + "\n";
  lock.unlock();
  stop();
  throw std::runtime_error(std::string(seen ? "server ended before its banner" : "no banner in 10 s") +
                           "; stderr:\n" + collected);
}

ServerProcess::~ServerProcess() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

void ServerProcess::read_stream(int fd, bool is_stderr) {
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    if (!is_stderr) {
      stdout_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  if (is_stderr) {
    if (!partial_.empty()) lines_.push_back(partial_);
    partial_.clear();
    stderr_closed_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> ServerProcess::stderr_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string ServerProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

bool ServerProcess::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  });
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (err_reader_.joinable()) err_reader_.join();
      if (out_reader_.joinable()) out_reader_.join();
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ServerProcess::stop() {
  if (pid_ > 0 && !exit_status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  if (err_reader_.joinable()) err_reader_.join();
  if (out_reader_.joinable()) out_reader_.join();
}

std::uint16_t free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot bind a loopback port");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace trelvo_test
