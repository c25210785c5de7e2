#include "kicad-platform/process.h"

#include "kicad-platform/child_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kplat {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Once the child has ended, its output normally ends with it; a stray
// grandchild that keeps a pipe open gets this long before it is killed.
constexpr auto kDrainGrace = std::chrono::seconds(2);
// After a kill the pipes close at once; this only bounds a pathological case.
constexpr auto kKilledDrainGrace = std::chrono::seconds(2);

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_server_token(std::string_view name) {
  return name == "ZELK_BRIDGE_TOKEN" || name == "ZELK_SERVER_TOKEN";
}

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Close-on-exec, so that a child started at the same moment by another
  // thread never inherits (and holds open) this child's pipes.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// Writes the text to the child's standard input without ever raising SIGPIPE
// in the server, and gives up when the runner abandons the child.
void write_stdin(int fd, std::string text, const std::atomic<bool>* abandon) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t done = 0;
  bool broken = false;
  while (done < text.size() && !abandon->load()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    broken = errno == EPIPE;
    break;
  }
  ::close(fd);
  if (broken) {
    // Take the SIGPIPE this thread left pending, so it never fires elsewhere.
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_only, nullptr, &zero);
  }
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool is_secret_env_name(std::string_view name) {
  static constexpr std::string_view kMarks[] = {
      "TOKEN",      "SECRET",     "PASSWORD",    "PASSWD",     "PASSPHRASE",
      "API_KEY",    "APIKEY",     "ACCESS_KEY",  "PRIVATE_KEY", "CREDENTIAL",
  };
  const std::string upper = upper_ascii(name);
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](std::string_view m) { return upper.find(m) != std::string::npos; });
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    if (is_secret_env_name(name)) continue;
    vars.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : overrides) {
    if (name.empty() || name.find('=') != std::string::npos) continue;
    // The server's own tokens never reach a child, even when asked for.
    if (is_server_token(name)) continue;
    std::erase_if(vars, [&name = name](const auto& v) { return v.first == name; });
    if (value) vars.emplace_back(name, *value);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::optional<fs::path> find_on_path(const fs::path& program, std::string_view path_value) {
  const std::string text = program.native();
  if (text.empty()) return std::nullopt;
  if (text.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string dir(path_value.substr(start, end - start));
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / text;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

ChildRun run_child(const ChildSpec& spec) {
  ChildRun run;
  const auto started_at = Clock::now();
  auto finish_elapsed = [&] {
    run.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at)
            .count());
  };
  auto spawn_failure = [&](const std::string& what) {
    run.exit_code = -1;
    run.stderr_text = "spawn failed: " + what;
    finish_elapsed();
    return run;
  };

  const std::vector<std::string> env = child_environment(spec.env);
  std::string path_value = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) path_value = e.substr(5);
  }
  const std::string shown = spec.program.string();
  std::optional<fs::path> resolved = find_on_path(spec.program, path_value);
  if (!resolved) return spawn_failure(shown + ": not found on PATH");
  // A relative path means relative to our folder, not the child's.
  if (resolved->is_relative()) {
    std::error_code ec;
    fs::path abs = fs::absolute(*resolved, ec);
    if (!ec) resolved = abs;
  }
  if (spec.working_dir) {
    std::error_code ec;
    if (!fs::is_directory(*spec.working_dir, ec)) {
      return spawn_failure("working folder " + spec.working_dir->string() + " does not exist");
    }
  }

  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) ||
      (spec.stdin_text && !make_pipe(in_r, in_w))) {
    return spawn_failure("cannot make pipes: " + errno_text(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // Sockets and files of the server that lack close-on-exec stay here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (spec.working_dir) posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&default_signals, sig);
  }
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  // A group of its own, so a time-out kills whatever the child started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.push_back(spec.program.string());
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (std::string& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_err =
      ::posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_err != 0) return spawn_failure(resolved->string() + ": " + errno_text(spawn_err));

  run.started = true;
  run.pid = pid;
  out_w.reset();
  err_w.reset();
  in_r.reset();

  std::atomic<bool> abandon{false};
  std::promise<std::string> out_promise, err_promise;
  std::future<std::string> out_future = out_promise.get_future();
  std::future<std::string> err_future = err_promise.get_future();
  std::thread out_thread([&, fd = out_r.release()] {
    out_promise.set_value(drain_pipe(fd, {spec.lines, "", &abandon}));
  });
  std::thread err_thread([&, fd = err_r.release()] {
    err_promise.set_value(drain_pipe(fd, {spec.lines, "[stderr] ", &abandon}));
  });
  std::thread in_thread;
  if (spec.stdin_text) {
    in_thread = std::thread(write_stdin, in_w.release(), *spec.stdin_text, &abandon);
  }

  const bool limited = spec.time_limit.count() > 0;
  const auto deadline = started_at + spec.time_limit;
  int status = 0;
  bool reaped = false;
  std::string wait_error;
  auto nap = std::chrono::milliseconds(1);
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      break;
    }
    if (r < 0 && errno != EINTR) {
      wait_error = "wait failed: " + errno_text(errno);
      break;
    }
    if (limited && Clock::now() >= deadline) {
      run.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds(20));
  }
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  finish_elapsed();

  const auto drain_deadline = Clock::now() + (reaped ? kDrainGrace : kKilledDrainGrace);
  if (out_future.wait_until(drain_deadline) != std::future_status::ready ||
      err_future.wait_until(drain_deadline) != std::future_status::ready) {
    // Something the child started still holds a pipe: end it and stop reading.
    ::kill(-pid, SIGKILL);
    abandon = true;
  }
  out_thread.join();
  err_thread.join();
  abandon = true;
  if (in_thread.joinable()) in_thread.join();
  run.stdout_text = out_future.get();
  run.stderr_text = err_future.get();

  if (run.timed_out) {
    run.exit_code = -2;
    run.term_signal = SIGKILL;
  } else if (!wait_error.empty()) {
    run.exit_code = -1;
    run.stderr_text = wait_error;
  } else if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.exit_code = -1;
    run.term_signal = WTERMSIG(status);
  }
  return run;
}

Liveness process_alive(std::uint32_t pid) {
  // Ids past the pid_t range would turn kill() into a group or broadcast probe.
  if (pid == 0 || pid > 0x3fffffffu) return Liveness::Gone;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == ESRCH) return Liveness::Gone;
    if (errno == EPERM) return Liveness::Alive;
    return Liveness::Unknown;
  }
  // An exited child that nobody has reaped yet still answers kill().
  const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return Liveness::Alive;
  const auto close_paren = stat->rfind(')');
  if (close_paren != std::string::npos && close_paren + 2 < stat->size()) {
    const char state = (*stat)[close_paren + 2];
    if (state == 'Z' || state == 'X') return Liveness::Gone;
  }
  return Liveness::Alive;
}

const std::vector<std::string>& kicad_process_names() {
  static const std::vector<std::string> kNames = {"kicad", "pcbnew", "eeschema", "kicad-cli"};
  return kNames;
}

ProcessScan find_processes(const std::vector<std::string>& names) {
  ProcessScan scan;
  std::vector<std::string> wanted;
  for (const std::string& n : names) wanted.push_back(lower_ascii(n));
  auto match = [&](std::string_view candidate) -> const std::string* {
    const std::string low = lower_ascii(candidate);
    for (const std::string& w : wanted) {
      if (low == w) return &w;
    }
    return nullptr;
  };
  static const std::vector<std::string> kWrappers = {
      "sh", "bash", "dash", "env", "unshare", "chroot", "kicad10-shim", "nice", "setsid"};

  DIR* dir = ::opendir("/proc");
  if (!dir) {
    scan.error = "cannot list /proc: " + errno_text(errno);
    return scan;
  }
  scan.ok = true;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view id(entry->d_name);
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string base = "/proc/" + std::string(id);
    ProcessInfo info;
    info.pid = std::stoi(std::string(id));
    if (auto raw = read_small_file(base + "/cmdline")) {
      std::size_t start = 0;
      while (start < raw->size()) {
        std::size_t end = raw->find('\0', start);
        if (end == std::string::npos) end = raw->size();
        info.cmdline.push_back(raw->substr(start, end - start));
        start = end + 1;
      }
    }
    const std::string* hit = nullptr;
    if (auto comm = read_small_file(base + "/comm")) {
      while (!comm->empty() && comm->back() == '\n') comm->pop_back();
      hit = match(*comm);
    }
    if (!hit && !info.cmdline.empty()) {
      const std::string argv0 = base_name(info.cmdline[0]);
      hit = match(argv0);
      if (!hit && std::find(kWrappers.begin(), kWrappers.end(), argv0) != kWrappers.end()) {
        for (std::size_t i = 1; i < info.cmdline.size() && !hit; ++i) {
          const std::string& arg = info.cmdline[i];
          if (arg.empty() || arg[0] == '-') continue;
          hit = match(base_name(arg));
        }
      }
    }
    if (!hit) continue;
    info.name = *hit;
    scan.processes.push_back(std::move(info));
  }
  ::closedir(dir);
  std::sort(scan.processes.begin(), scan.processes.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return scan;
}

}  // namespace kplat
