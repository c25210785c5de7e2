#pragma once
// The one child-process runner (kicad-cli, Python, Freerouting, workers),
// process liveness by id, and the list of running processes by name.
// Children end with the server (see child_reaper.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kplat {

class TextSender;

// A request to stop a running child from another thread (or, through
// `probe`, asked of the watcher itself): the runner checks it between waits,
// kills the child's process group and answers exit code -3.
class CancelToken {
 public:
  void request() { requested_.store(true); }
  // True once requested, or when the probe answers true (it is then
  // remembered).
  bool requested() const;
  // Asked at every check, on the runner's thread.
  std::function<bool()> probe;

 private:
  mutable std::atomic<bool> requested_{false};
};

// The rest of a child's standard input, known only once the child runs, and
// the time limit that then applies, counted from when it is handed over.
struct LateInput {
  std::string text;
  std::chrono::milliseconds time_limit{0};
};

struct ChildSpec {
  // An absolute or relative path, or a bare name looked up on the child's PATH.
  std::filesystem::path program;
  // Arguments after the program, passed verbatim: there is never a shell.
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // Written to the child's standard input, which is then closed; without it
  // the child reads /dev/null.
  std::optional<std::string> stdin_text;
  // When valid: written after stdin_text (which must then be set) once it is
  // ready, and only then is standard input closed; from then on its time
  // limit replaces time_limit. The caller must make it ready.
  std::shared_future<LateInput> late_input;
  // Zero means no limit. When it passes, the child's process group is killed.
  std::chrono::milliseconds time_limit{0};
  // Zero means no limit: otherwise the most address space the child may
  // take, so a runaway fails its own allocations instead of starving the
  // machine (and the server with it). POSIX only, and see kAddressSpaceLimits.
  std::uint64_t address_space_limit = 0;
  // When set, the child inherits only these variables of ours instead of the
  // whole environment without its secrets: exact names, or a prefix ending in
  // '*' (a family of names, whose members that name a secret stay out).
  std::optional<std::vector<std::string>> inherit_only;
  // Applied after the secrets are removed from the inherited environment; a
  // value of none removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // When set, lines are forwarded as they arrive (standard error ones with
  // "[stderr] " in front) while the whole output is still collected.
  TextSender* lines = nullptr;
  // When set and requested, the child's process group is killed.
  const CancelToken* cancel = nullptr;
  // Zero keeps the whole output; otherwise only the last this many bytes of
  // each stream are kept (every line is still forwarded), so a chatty child
  // does not grow our memory with its run.
  std::size_t keep_last_bytes = 0;
  // When set, called on the waiting thread while the child runs, at most
  // `watch_every` apart: a caller follows a file the child writes.
  std::function<void()> watch;
  std::chrono::milliseconds watch_every{4};
  // When set, the run answers once every thread of the child has made its
  // exit (the exit code is known and the child runs no more code of its own)
  // rather than once the system has taken it down: kicad-cli's address space
  // takes tens of milliseconds to go. What the child wrote to its pipes by
  // then is all it wrote; it is reaped on a thread of its own. Not for a
  // child whose own children may still be writing to the pipes.
  bool answer_at_exit = false;
  // Called once the child has been reaped (or never started), on the thread
  // that reaped it: what the child may use until its very end goes then.
  std::function<void()> on_reaped;
};

// Shaped like a kicad-cli run: exit code -1 when starting or waiting failed
// (or the child died of a signal), -2 when the time limit passed, -3 when
// it was cancelled.
struct ChildRun {
  std::string stdout_text;  // raw bytes as the child wrote them
  std::string stderr_text;  // raw bytes; "spawn failed: ..." when it never started
  std::uint64_t elapsed_ms = 0;
  int exit_code = -1;
  int term_signal = 0;  // the signal that ended it, 0 when it exited
  bool timed_out = false;
  bool cancelled = false;
  bool started = false;
  // Answered while the system still took the exited child down
  // (`answer_at_exit`).
  bool answered_at_exit = false;
  int pid = 0;
};

ChildRun run_child(const ChildSpec& spec);

// The name of a signal a child can die of ("SIGSEGV" for 11), or "signal N"
// for one without a name here.
std::string signal_name(int signal);
// How a child that died of a signal is reported, whatever it wrote before:
// "<program> crashed (signal 11, SIGSEGV)", or "<program> was killed
// (signal 9, SIGKILL)" for a signal sent from outside (KILL, TERM, INT, HUP).
std::string crash_text(std::string_view program, int signal);

// False in a build with AddressSanitizer: its shadow memory needs far more
// address space than any useful limit, so there the limit is not applied.
extern const bool kAddressSpaceLimits;

// KiCad 10 runs here from a chroot behind a shim that gives it a home of its
// own unless handed one. Called once at start-up, before any thread: hands it
// the user's home (and config folder) unless the caller chose one, so KiCad
// 10 reads the same settings and library tables the server writes.
void hand_user_home_to_kicad10();

// The environment a child gets: ours (or the part of it `inherit_only` names)
// minus secrets, plus the overrides.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides,
    const std::optional<std::vector<std::string>>& inherit_only = std::nullopt);
// True for names that must never reach a child: tokens, secrets, passwords,
// keys, cookies, credentials, and AUTH (NPM_AUTH, SSH_AUTH_SOCK) except in
// AUTHOR and XAUTHORITY.
bool is_secret_env_name(std::string_view name);
// True for a value holding a URL with a user and a password in it
// (postgres://app:hunter2@db/main), whatever the variable is called.
bool is_secret_env_value(std::string_view value);

// Where a bare program name is found on the given PATH text; none when it is
// not there. A name holding a '/' is returned as it is.
std::optional<std::filesystem::path> find_on_path(const std::filesystem::path& program,
                                                  std::string_view path_value);

enum class Liveness { Gone = 0, Alive = 1, Unknown = 2 };
// Gone for id 0, no such process, or a process that has exited (a zombie)
// or is in its exit, every thread of it (the system taking it down); Alive
// when it runs, also when it belongs to someone else.
Liveness process_alive(std::uint32_t pid);

struct ProcessInfo {
  int pid = 0;
  std::string name;                  // what matched
  std::vector<std::string> cmdline;  // may be empty for kernel threads
};

struct ProcessScan {
  bool ok = false;  // false when /proc could not be listed
  std::string error;
  std::vector<ProcessInfo> processes;
};

// Running processes whose name (ignoring letter case) is one of `names`: the
// kernel's command name, the file name of argv[0], or, for a process started
// through a wrapper (a shell running a script, env, unshare, chroot, the KiCad
// chroot shim), the file name of one of its arguments. An ended process
// still waiting to be reaped (a zombie) is not listed.
ProcessScan find_processes(const std::vector<std::string>& names);

// The home folder the user database gives the owner of a running process,
// when both are known.
std::optional<std::filesystem::path> process_owner_home(std::uint32_t pid);
// Whether a running process belongs to the user this server runs as; none
// when the system does not say (the process is gone).
std::optional<bool> process_of_this_user(std::uint32_t pid);

// The raw environment block (NUL-separated NAME=value entries) of a running
// process, when the system shows it. Read here rather than through the file
// reader, which refuses kernel files.
std::optional<std::string> process_environment_block(std::uint32_t pid);

// The names that mean a KiCad program is running.
const std::vector<std::string>& kicad_process_names();

// A program started to outlive the server (KiCad on the user's desktop): a
// session and process group of its own, no parent-death signal, not watched
// by the reaper, standard input from /dev/null and its output appended to
// `log` (or dropped). A thread of ours waits for it and reaps it when it
// ends, however it ends; it outlives the server as any orphan does.
struct DetachedSpec {
  std::filesystem::path program;  // an absolute path
  std::vector<std::string> args;
  // Applied to the child environment of child_environment().
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> log;
};
// The program's process id, or none with `error` ("open log <path>: <os
// error>", "<program>: <os error>").
std::optional<int> spawn_detached(const DetachedSpec& spec, std::string* error);
// True for a process this server started with spawn_detached that has not
// ended yet.
bool is_detached_child(int pid);
// Kills a process this server started with spawn_detached, with its group;
// false for any other process or when it is gone.
bool kill_detached_child(int pid);

}  // namespace kplat
