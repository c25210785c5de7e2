#include "kicad-platform/process.h"

#include "kicad-platform/child_output.h"
#include "kicad-platform/child_reaper.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <future>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
// False when the pipe broke or the runner abandoned the child.
bool write_text(int fd, const std::string& text, const std::atomic<bool>* abandon, bool& broken) {
  std::size_t done = 0;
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
    return false;
  }
  return done == text.size();
}

// Writes the text (and the late input once it is ready) to the child's
// standard input without ever raising SIGPIPE in the server, and gives up
// when the runner abandons the child.
void write_stdin(int fd, std::string text, std::shared_future<LateInput> late, const std::atomic<bool>* abandon) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool broken = false;
  if (write_text(fd, text, abandon, broken) && late.valid()) {
    while (!abandon->load() && late.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    }
    if (!abandon->load()) write_text(fd, late.get().text, abandon, broken);
  }
  ::close(fd);
  if (broken) {
    // Take the SIGPIPE this thread left pending, so it never fires elsewhere.
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_only, nullptr, &zero);
  }
}

// An open /proc file read whole from its start with plain calls (the
// kernel makes its text anew for each read from the start): a run's exit
// watch reads one every few milliseconds, where a stream cost it tens of
// microseconds.
std::optional<std::string> read_open_file_whole(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out = read_open_file_whole(fd);
  ::close(fd);
  return out;
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// What the child needs between its start and exec, prepared before the start:
// the child shares our memory until exec and may not allocate.
struct SpawnPlan {
  enum class Step { None, Start, WorkingDir, Exec };
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;  // -1 reads /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* working_dir = nullptr;
  std::uint64_t address_space_limit = 0;  // 0: none
  pid_t parent = 0;
  // Written by the child when a step fails; read once the start returns.
  int error = 0;
  Step failed_step = Step::None;
};

// The child's helpers run on its own stack before exec: no sanitizer
// bookkeeping may be left there.
#define TRELVO_SPAWN_CHILD __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] TRELVO_SPAWN_CHILD void spawn_fail(SpawnPlan* plan, SpawnPlan::Step step) {
  plan->error = errno;
  plan->failed_step = step;
  ::_exit(127);
}

// Moves a descriptor the child must keep out of 0..2, so that setting up
// standard input never overwrites the output pipe.
TRELVO_SPAWN_CHILD int spawn_fd_above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  return ::fcntl(fd, F_DUPFD, 3);
}

TRELVO_SPAWN_CHILD bool spawn_dup_to(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;  // keep it across exec
  return ::dup2(from, to) == to;
}

// The child's side of the start, on a stack of its own and in our memory until
// exec: only async-signal-safe calls. Every signal is blocked on entry.
TRELVO_SPAWN_CHILD int spawn_child_main(void* arg) {
  auto* plan = static_cast<SpawnPlan*>(arg);
  // Our handlers must never run in the child; the signals the server ignores
  // (SIGPIPE) get their default back for the program.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    const bool handled = (sa.sa_flags & SA_SIGINFO) != 0 ||
                         (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
    const bool reset = sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGHUP ||
                       sig == SIGQUIT || sig == SIGCHLD || sig == SIGUSR1 || sig == SIGUSR2 ||
                       sig == SIGALRM;
    if (!handled && !(reset && sa.sa_handler == SIG_IGN)) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  // A group of its own, so a time-out kills whatever the child started too.
  if (::setpgid(0, 0) != 0) spawn_fail(plan, SpawnPlan::Step::Start);
  // Dies with the thread that started it (that thread waits for it), and so
  // with the server; the KiCad 10 shim execs all the way down to kicad-cli,
  // so this reaches kicad-cli itself.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) spawn_fail(plan, SpawnPlan::Step::Start);
  // The server may have died before the line above: then no signal comes.
  if (::getppid() != plan->parent) ::_exit(127);

  const int in = spawn_fd_above_stdio(plan->stdin_fd);
  const int out = spawn_fd_above_stdio(plan->stdout_fd);
  const int err = spawn_fd_above_stdio(plan->stderr_fd);
  if (in >= 0) {
    if (!spawn_dup_to(in, 0)) spawn_fail(plan, SpawnPlan::Step::Start);
  } else {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || !spawn_dup_to(null_fd, 0)) spawn_fail(plan, SpawnPlan::Step::Start);
  }
  if (!spawn_dup_to(out, 1) || !spawn_dup_to(err, 2)) spawn_fail(plan, SpawnPlan::Step::Start);
  if (plan->working_dir && ::chdir(plan->working_dir) != 0) spawn_fail(plan, SpawnPlan::Step::WorkingDir);
  if (plan->address_space_limit != 0) {
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(plan->address_space_limit);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) spawn_fail(plan, SpawnPlan::Step::Start);
  }
  // Sockets and files of the server that lack close-on-exec stay here.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan->program, plan->argv, plan->envp);
  spawn_fail(plan, SpawnPlan::Step::Exec);
}

#undef TRELVO_SPAWN_CHILD

// Starts the child like vfork: this thread waits until the child has called
// exec or failed. -1 with plan.error when no process could be made.
pid_t spawn_planned(SpawnPlan& plan) {
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
  if (stack == MAP_FAILED) {
    plan.error = errno;
    return -1;
  }
  plan.parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(spawn_child_main, static_cast<char*>(stack) + kStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) plan.error = clone_error;
  return pid;
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
const bool kAddressSpaceLimits = false;
#else
const bool kAddressSpaceLimits = true;
#endif

bool is_secret_env_name(std::string_view name) {
  static constexpr std::string_view kMarks[] = {
      "TOKEN", "SECRET", "PASSWORD", "PASSWD", "PASSPHRASE", "KEY", "CREDENTIAL", "COOKIE",
  };
  const std::string upper = upper_ascii(name);
  if (std::any_of(std::begin(kMarks), std::end(kMarks),
                  [&](std::string_view m) { return upper.find(m) != std::string::npos; }))
    return true;
  // AUTH means a credential (NPM_AUTH, SSH_AUTH_SOCK, HTTP_AUTHORIZATION),
  // except in AUTHOR (GIT_AUTHOR_NAME) and in XAUTHORITY, the display's
  // cookie file that every window of a KiCad started by a script needs.
  if (upper == "XAUTHORITY") return false;
  for (auto at = upper.find("AUTH"); at != std::string::npos; at = upper.find("AUTH", at + 1)) {
    const std::string_view rest = std::string_view(upper).substr(at + 4);
    const bool author = rest.rfind("OR", 0) == 0 && (rest.size() == 2 || rest[2] == '_');
    if (!author) return true;
  }
  return false;
}

bool is_secret_env_value(std::string_view value) {
  for (auto at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
    std::size_t end = at + 3;
    while (end < value.size() && std::string_view("/?# \t\r\n,;").find(value[end]) == std::string_view::npos)
      ++end;
    const std::string_view authority = value.substr(at + 3, end - at - 3);
    const auto sign = authority.rfind('@');
    if (sign == std::string_view::npos) continue;
    const std::string_view user_info = authority.substr(0, sign);
    const auto colon = user_info.find(':');
    if (colon != std::string_view::npos && colon + 1 < user_info.size()) return true;
  }
  return false;
}

namespace {

bool inherits_variable(std::string_view name, std::string_view value,
                       const std::optional<std::vector<std::string>>& inherit_only) {
  if (is_server_token(name) || is_secret_env_value(value)) return false;
  if (!inherit_only) return !is_secret_env_name(name);
  for (const std::string& entry : *inherit_only) {
    if (entry.empty()) continue;
    if (entry.back() != '*') {
      if (name == entry) return true;
      continue;
    }
    // A family of names passes, but not a member that names a secret.
    const std::string_view prefix = std::string_view(entry).substr(0, entry.size() - 1);
    if (name.substr(0, prefix.size()) == prefix && !is_secret_env_name(name)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides,
    const std::optional<std::vector<std::string>>& inherit_only) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    const std::string_view value = entry.substr(eq + 1);
    if (!inherits_variable(name, value, inherit_only)) continue;
    vars.emplace_back(std::string(name), std::string(value));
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

bool CancelToken::requested() const {
  if (requested_.load()) return true;
  if (probe && probe()) requested_.store(true);
  return requested_.load();
}

namespace {

// Calls the run's on_reaped when the run ends, unless a run answered at the
// child's exit handed the child (and the call) to its waiter.
struct ReapedCall {
  const std::function<void()>* call;
  ~ReapedCall() {
    if (call && *call) (*call)();
  }
};

// The fields of /proc/<id>/stat this file reads: the state letter, the
// flags, the size of the address space (0 once the task has let go of it)
// and the exit status (as waitpid gives it; set once the task exits, and
// shown since Linux 3.5).
struct TaskStat {
  char state = '?';
  unsigned long flags = 0;
  unsigned long long address_space = 0;
  std::optional<int> exit_status;
};
std::optional<TaskStat> task_stat_of(std::string_view text) {
  // The command name in parentheses may hold spaces and parentheses itself.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  TaskStat out;
  // From the third field on: the state; the flags are the ninth and the
  // exit status the fifty-second.
  std::size_t at = close + 1;
  for (int n = 3; n <= 52; ++n) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    if (at >= text.size()) break;
    const char* field = text.data() + at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\n') ++at;
    const char* end = text.data() + at;
    if (n == 3) {
      out.state = *field;
    } else if (n == 9) {
      std::from_chars(field, end, out.flags);
    } else if (n == 23) {
      std::from_chars(field, end, out.address_space);
    } else if (n == 52) {
      int status = 0;
      if (std::from_chars(field, end, status).ec == std::errc()) out.exit_status = status;
    }
  }
  return out;
}
std::optional<TaskStat> task_stat(const std::string& path) {
  const std::optional<std::string> text = read_small_file(path);
  if (!text) return std::nullopt;
  return task_stat_of(*text);
}

constexpr unsigned long kTaskExiting = 0x4;  // PF_EXITING

// True for a thread in its exit, or on its way there: a kill it has not yet
// woken to (what a group exit sends every other thread) pending.
bool thread_leaving(const std::string& task) {
  const std::optional<TaskStat> t = task_stat(task + "/stat");
  if (!t || (t->flags & kTaskExiting)) return true;  // gone between the listing and the read: exited
  const std::optional<std::string> status = read_small_file(task + "/status");
  if (!status) return true;
  const std::size_t at = status->find("\nSigPnd:");
  if (at == std::string::npos) return false;
  const unsigned long long pending = std::strtoull(status->c_str() + at + 8, nullptr, 16);
  return (pending >> (SIGKILL - 1)) & 1;
}

// How far a process is in its exit. Leaving: its first thread is in its exit
// past setting its exit status (it has let go of the address space, or
// ended) and every other thread is leaving too: no code of its own runs
// again, and the system is taking its memory down. LeaderAlone: its first
// thread has ended on its own (pthread_exit) while another runs on, whose
// exit status is not the process's.
enum class ExitStage { Running, LeaderAlone, Leaving };
struct ExitSeen {
  ExitStage stage = ExitStage::Running;
  int status = 0;  // as waitpid gives it, when leaving
};
// `first` is the process's own stat (its first thread's).
ExitSeen exit_seen(pid_t pid, const TaskStat& first) {
  if (!first.exit_status || !(first.flags & kTaskExiting) || (first.state != 'Z' && first.address_space != 0))
    return {};
  const std::string proc = "/proc/" + std::to_string(pid);
  DIR* tasks = ::opendir((proc + "/task").c_str());
  if (!tasks) return {};
  const std::string own = std::to_string(pid);
  bool alone = false;
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.' || own == e->d_name) continue;
    if (!thread_leaving(proc + "/task/" + e->d_name)) alone = true;
  }
  ::closedir(tasks);
  if (alone) return {ExitStage::LeaderAlone, 0};
  return {ExitStage::Leaving, *first.exit_status};
}

std::optional<TaskStat> process_stat(pid_t pid) { return task_stat("/proc/" + std::to_string(pid) + "/stat"); }

// The first thread's own stat, read again and again through one open file.
// It holds the same state, flags, address space and exit status as the
// process's, which would add up every thread's counters on each read (a
// kicad-cli run keeps dozens of threads), and is found by no path lookup.
class LeaderStat {
 public:
  // No process (0): nothing to read.
  explicit LeaderStat(pid_t pid)
      : fd_(pid > 0 ? ::open(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat").c_str(),
                             O_RDONLY | O_CLOEXEC)
                    : -1) {}
  std::optional<TaskStat> read() const {
    if (fd_.get() < 0) return std::nullopt;
    const std::optional<std::string> text = read_open_file_whole(fd_.get());
    if (!text) return std::nullopt;
    return task_stat_of(*text);
  }

 private:
  Fd fd_;
};

// The exit code the child leaves with once it is leaving; none until then,
// for a child killed by a signal, and for good once its first thread was
// seen ending alone (`alone` remembers it).
std::optional<int> exit_code_made(pid_t pid, const LeaderStat& leader, bool& alone) {
  if (alone) return std::nullopt;
  const std::optional<TaskStat> first = leader.read();
  if (!first) return std::nullopt;
  const ExitSeen seen = exit_seen(pid, *first);
  if (seen.stage == ExitStage::LeaderAlone) alone = true;
  if (seen.stage != ExitStage::Leaving || !WIFEXITED(seen.status)) return std::nullopt;
  return WEXITSTATUS(seen.status);
}

// The rest of an exited child's life: waited for without a caller, killed
// with its group once `deadline` passes, reaped, then `on_reaped`.
void wait_exited_child(pid_t pid, Clock::time_point deadline, std::function<void()> on_reaped) {
  auto rest = [pid, deadline, on_reaped = std::move(on_reaped)] {
    auto nap = std::chrono::milliseconds(1);
    bool killed = false;
    while (true) {
      siginfo_t info{};
      const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if ((r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR)) break;
      if (!killed && Clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
      }
      std::this_thread::sleep_for(nap);
      nap = std::min(nap * 2, std::chrono::milliseconds(20));
    }
    forget_child_group(pid);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (on_reaped) on_reaped();
  };
  try {
    std::thread(rest).detach();
  } catch (const std::system_error&) {
    rest();  // no thread to spare: waited for here, as any child is
  }
}

}  // namespace

ChildRun run_child(const ChildSpec& spec) {
  ChildRun run;
  ReapedCall reaped{&spec.on_reaped};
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

  // The child would see each argument cut at its NUL: another file than the
  // one the caller checked.
  for (const std::string& arg : spec.args)
    if (arg.find('\0') != std::string::npos) return spawn_failure("an argument holds a NUL character");
  const std::vector<std::string> env = child_environment(spec.env, spec.inherit_only);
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

  SpawnPlan plan;
  plan.program = resolved->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdin_fd = spec.stdin_text ? in_r.get() : -1;
  plan.stdout_fd = out_w.get();
  plan.stderr_fd = err_w.get();
  plan.working_dir = spec.working_dir ? spec.working_dir->c_str() : nullptr;
  plan.address_space_limit = kAddressSpaceLimits ? spec.address_space_limit : 0;
  start_child_reaper();
  const pid_t pid = spawn_planned(plan);
  if (pid < 0) return spawn_failure("cannot start a process: " + errno_text(plan.error));
  if (plan.error != 0) {
    // The child ran but never became the program; it has exited already.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (plan.failed_step == SpawnPlan::Step::WorkingDir)
      return spawn_failure("working folder " + spec.working_dir->string() + ": " + errno_text(plan.error));
    return spawn_failure(resolved->string() + ": " + errno_text(plan.error));
  }
  // Until it is forgotten, the group dies with this process, however it ends.
  watch_child_group(pid);

  run.started = true;
  run.pid = pid;
  out_w.reset();
  err_w.reset();
  in_r.reset();

  // A child answered at its exit still holds its pipes: the readers are
  // woken to take what they hold and stop.
  Fd wake(spec.answer_at_exit ? ::eventfd(0, EFD_CLOEXEC) : -1);
  bool first_thread_alone = false;
  const LeaderStat leader(wake.get() >= 0 ? pid : 0);
  std::optional<int> exit_made;
  std::atomic<bool> abandon{false};
  std::promise<std::string> out_promise, err_promise;
  std::future<std::string> out_future = out_promise.get_future();
  std::future<std::string> err_future = err_promise.get_future();
  std::thread out_thread([&, fd = out_r.release()] {
    out_promise.set_value(drain_pipe(fd, {spec.lines, "", &abandon, spec.keep_last_bytes, wake.get()}));
  });
  std::thread err_thread([&, fd = err_r.release()] {
    err_promise.set_value(drain_pipe(fd, {spec.lines, "[stderr] ", &abandon, spec.keep_last_bytes, wake.get()}));
  });
  std::thread in_thread;
  if (spec.stdin_text) {
    in_thread = std::thread(write_stdin, in_w.release(), *spec.stdin_text, spec.late_input, &abandon);
  }

  bool limited = spec.time_limit.count() > 0;
  auto deadline = started_at + spec.time_limit;
  bool late_pending = spec.late_input.valid();
  int status = 0;
  bool exited = false;
  std::string wait_error;
  auto nap = std::chrono::milliseconds(1);
  bool output_ended = false;
  // Watched without reaping: until it is reaped its id, and so its group's,
  // cannot go to another process, so killing the group below stays safe.
  while (true) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) {
      exited = true;
      break;
    }
    if (r < 0 && errno != EINTR) {
      wait_error = "wait failed: " + errno_text(errno);
      break;
    }
    if (late_pending && spec.late_input.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      late_pending = false;
      limited = spec.late_input.get().time_limit.count() > 0;
      deadline = Clock::now() + spec.late_input.get().time_limit;
      nap = std::chrono::milliseconds(1);
    }
    if (limited && Clock::now() >= deadline) {
      run.timed_out = true;
      break;
    }
    if (spec.cancel && spec.cancel->requested()) {
      run.cancelled = true;
      break;
    }
    if (spec.watch) spec.watch();
    if (wake.get() >= 0 && (exit_made = exit_code_made(pid, leader, first_thread_alone))) break;
    // The child's output normally ends with it: waiting on it wakes at once,
    // and from then on the child is ending, so the naps start short again.
    if (output_ended) {
      std::this_thread::sleep_for(nap);
    } else if (out_future.wait_for(nap) == std::future_status::ready) {
      output_ended = true;
      nap = std::chrono::milliseconds(1);
      continue;
    }
    nap = std::min(nap * 2, spec.watch || wake.get() >= 0 ? spec.watch_every : std::chrono::milliseconds(20));
  }
  if (!exited && !exit_made) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  finish_elapsed();

  if (exit_made) {
    // Its pipes close only once the system has taken it down: what they
    // hold now is all it wrote.
    abandon = true;
    (void)::eventfd_write(wake.get(), 1);
  } else {
    const auto drain_deadline = Clock::now() + (exited ? kDrainGrace : kKilledDrainGrace);
    if (out_future.wait_until(drain_deadline) != std::future_status::ready ||
        err_future.wait_until(drain_deadline) != std::future_status::ready) {
      // Something the child started still holds a pipe: end it and stop reading.
      ::kill(-pid, SIGKILL);
      abandon = true;
    }
  }
  out_thread.join();
  err_thread.join();
  abandon = true;
  if (in_thread.joinable()) in_thread.join();
  run.stdout_text = out_future.get();
  run.stderr_text = err_future.get();
  if (exit_made) {
    run.exit_code = *exit_made;
    run.answered_at_exit = true;
    // It runs no more code of its own; past its time limit (or a minute
    // from now without one) what is left of it is killed all the same.
    wait_exited_child(pid, limited ? deadline : Clock::now() + std::chrono::minutes(1), spec.on_reaped);
    reaped.call = nullptr;
    return run;
  }
  forget_child_group(pid);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (run.timed_out) {
    run.exit_code = -2;
    run.term_signal = SIGKILL;
  } else if (run.cancelled) {
    run.exit_code = -3;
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

std::string signal_name(int signal) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"}};
  for (const auto& [number, name] : kNames)
    if (number == signal) return name;
  return "signal " + std::to_string(signal);
}

std::string crash_text(std::string_view program, int signal) {
  // These come from outside (a kill, the system's memory killer, a hangup),
  // never from a fault of the program's own.
  const bool killed = signal == SIGKILL || signal == SIGTERM || signal == SIGINT || signal == SIGHUP;
  return std::string(program) + (killed ? " was killed" : " crashed") + " (signal " + std::to_string(signal) + ", " +
         signal_name(signal) + ")";
}

Liveness process_alive(std::uint32_t pid) {
  // Ids past the pid_t range would turn kill() into a group or broadcast probe.
  if (pid == 0 || pid > 0x3fffffffu) return Liveness::Gone;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == ESRCH) return Liveness::Gone;
    if (errno == EPERM) return Liveness::Alive;
    return Liveness::Unknown;
  }
  // An exited child that nobody has reaped yet still answers kill(), and so
  // does one in its exit, which runs nothing of its own any more.
  const std::optional<TaskStat> stat = process_stat(static_cast<pid_t>(pid));
  if (!stat) return Liveness::Alive;
  if (stat->state == 'Z' || stat->state == 'X') return Liveness::Gone;
  if (exit_seen(static_cast<pid_t>(pid), *stat).stage == ExitStage::Leaving) return Liveness::Gone;
  return Liveness::Alive;
}

const std::vector<std::string>& kicad_process_names() {
  static const std::vector<std::string> kNames = {"kicad", "pcbnew", "eeschema", "kicad-cli"};
  return kNames;
}

std::optional<std::filesystem::path> process_owner_home(std::uint32_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir)
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<bool> process_of_this_user(std::uint32_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid == ::geteuid();
}

std::optional<std::string> process_environment_block(std::uint32_t pid) {
  return read_small_file("/proc/" + std::to_string(pid) + "/environ");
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
    // An ended process nobody has reaped (a container's init reaps nothing)
    // keeps its entry and its name, but runs and writes nothing any more.
    if (process_alive(static_cast<std::uint32_t>(info.pid)) == Liveness::Gone) continue;
    info.name = *hit;
    scan.processes.push_back(std::move(info));
  }
  ::closedir(dir);
  std::sort(scan.processes.begin(), scan.processes.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return scan;
}


namespace {

std::mutex& detached_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::set<int>& detached_pids() {
  static std::set<int>* s = new std::set<int>;
  return *s;
}

// The grandchild's side after fork: only async-signal-safe calls until exec.
[[noreturn]] void detached_exec(const char* program, char* const* argv, char* const* envp, int log_fd,
                                int report_fd) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  const int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in >= 0) ::dup2(null_in, 0);
  const int out = log_fd >= 0 ? log_fd : ::open("/dev/null", O_WRONLY);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  // The server's own descriptors never reach KiCad; the report pipe closes at exec.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  const int err = errno;
  const std::int32_t report[2] = {-1, err};
  (void)!::write(report_fd, report, sizeof report);
  ::_exit(127);
}

// Waits for a detached program to end, then forgets and reaps it. It is
// forgotten first, under the lock kill_detached_child holds: an id is not
// reused before it is reaped, so a kill never reaches another process.
void reap_detached_child(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(detached_mutex());
  detached_pids().erase(pid);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<int> spawn_detached(const DetachedSpec& spec, std::string* error) {
  auto failed = [&](std::string text) -> std::optional<int> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  Fd log;
  if (spec.log) {
    log = Fd(::open(spec.log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (log.get() < 0) return failed("open log " + spec.log->string() + ": " + errno_text(errno));
  }
  std::vector<std::string> argv_text{spec.program.string()};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(spec.env);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed(spec.program.string() + ": " + errno_text(errno));
  Fd report_r(fds[0]), report_w(fds[1]);

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t program = ::fork();
  if (program == 0) {
    // A session of its own, away from the server's terminal and groups.
    ::setsid();
    detached_exec(argv[0], argv.data(), envp.data(), log.get(), report_w.get());
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (program < 0) return failed(spec.program.string() + ": " + errno_text(fork_error));
  report_w = Fd();
  // End of file once the program has exec'd; its exec failure otherwise.
  std::int32_t report[2] = {0, 0};
  std::size_t have = 0;
  while (have < sizeof report) {
    const ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(report) + have, sizeof report - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have != 0) {
    while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failed(spec.program.string() + ": " + errno_text(have == sizeof report ? report[1] : ECHILD));
  }
  {
    std::lock_guard lock(detached_mutex());
    detached_pids().insert(program);
  }
  // The program stays our child, so we reap it: an init that reaps nothing
  // (a container's) would otherwise keep every ended KiCad as a zombie.
  try {
    std::thread(reap_detached_child, program).detach();
  } catch (const std::system_error&) {
    // No thread: the program runs on and stays a zombie once it ends.
  }
  return program;
}

bool is_detached_child(int pid) {
  std::lock_guard lock(detached_mutex());
  return detached_pids().count(pid) != 0;
}

bool kill_detached_child(int pid) {
  if (pid <= 0) return false;
  std::lock_guard lock(detached_mutex());
  if (detached_pids().count(pid) == 0) return false;
  if (process_alive(static_cast<std::uint32_t>(pid)) != Liveness::Alive) return false;
  // The program leads its own group (setsid), which holds what it started.
  if (::kill(-pid, SIGKILL) != 0 && ::kill(pid, SIGKILL) != 0) return false;
  return true;
}

void hand_user_home_to_kicad10() {
  auto hand = [](const char* to, const char* from) {
    const char* given = std::getenv(from);
    if (std::getenv(to) != nullptr || given == nullptr || given[0] != '/') return;
    ::setenv(to, given, 0);
  };
  hand("TRELVO_KICAD10_HOME", "HOME");
  hand("TRELVO_KICAD10_CONFIG_HOME", "XDG_CONFIG_HOME");
}

}  // namespace kplat
