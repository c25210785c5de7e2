#pragma once
// Runs the real kicad-trelvo executable for a test: starts it (port 0 unless
// told otherwise), reads the bound port from its banner on standard error,
// keeps collecting its standard error, and stops it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace trelvo_test {

struct ServerOptions {
  std::vector<std::string> args;  // after the executable's path; none means port 0
  std::vector<std::pair<std::string, std::string>> env;  // set (replacing)
  std::vector<std::string> unset_env;
  bool expect_banner = true;  // false: for start-ups that must fail
  std::string stdin_text;     // written to the child's standard input, then closed
  // The child's RLIMIT_DATA: a server that would grow past it fails its
  // allocation instead of taking the machine's memory.
  std::optional<std::uint64_t> data_limit_bytes;
  // The child's working folder; none keeps the test's own.
  std::optional<std::filesystem::path> working_dir;

  ServerOptions& with_args(std::vector<std::string> more) {
    for (auto& a : more) args.push_back(std::move(a));
    return *this;
  }
  ServerOptions& with_env(std::string key, std::string value) {
    env.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  ServerOptions& without_env(std::string key) {
    unset_env.push_back(std::move(key));
    return *this;
  }
  ServerOptions& no_banner() {
    expect_banner = false;
    return *this;
  }
  ServerOptions& with_stdin(std::string text) {
    stdin_text = std::move(text);
    return *this;
  }
  ServerOptions& in_folder(std::filesystem::path folder) {
    working_dir = std::move(folder);
    return *this;
  }
  ServerOptions& with_data_limit(std::uint64_t bytes) {
    data_limit_bytes = bytes;
    return *this;
  }
};

class ServerProcess {
 public:
  // Starts the server; when a banner is expected, waits for it (10 s) and
  // throws std::runtime_error with the collected stderr when it never comes.
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& banner() const { return banner_; }
  int pid() const { return pid_; }
  // The private HOME (and USERPROFILE) the server runs with.
  const std::filesystem::path& home() const { return home_; }
  // The TMPDIR it runs with (so where it looks for KiCad's socket): a
  // private one, unless the test set TMPDIR in its environment or options.
  const std::filesystem::path& tmp_dir() const { return tmp_; }

  // Standard error lines so far.
  std::vector<std::string> stderr_lines() const;
  // Standard output as read so far (complete once the process has ended).
  std::string stdout_text() const;
  // Waits until a stderr line contains the text; false on timeout.
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout);

  // Waits for the process to end by itself; its exit status, or nothing on
  // timeout. A process killed by a signal gives 128 + the signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // Kills the process (when still running) and reaps it.
  void stop();

 private:
  void read_stream(int fd, bool is_stderr);

  int pid_ = -1;
  std::uint16_t port_ = 0;
  std::string banner_;
  std::optional<int> exit_status_;
  std::filesystem::path home_;
  std::filesystem::path tmp_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string stdout_;
  bool stderr_closed_ = false;
  std::thread err_reader_;
  std::thread out_reader_;
};

// A TCP port that was free a moment ago on 127.0.0.1.
std::uint16_t free_loopback_port();

}  // namespace trelvo_test
