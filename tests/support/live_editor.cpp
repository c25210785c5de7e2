#include "tests/support/live_editor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/kiapi.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "tests/support/files.h"

extern char** environ;

namespace trelvo_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_config_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> child_env(const std::vector<std::pair<std::string, std::string>>& set,
                                   const std::vector<std::string>& unset) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : unset) env.erase(name);
  for (const auto& [k, v] : set) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Forks and execs with the given environment; output to `log` (or kept when
// empty). `keep_fd` stays open in the child. The child dies with us.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
          int keep_fd = -1) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    if (!log.empty()) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
    }
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) ::close(fd);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

bool alive(int pid) {
  if (pid <= 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

void stop_pid(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) != 0) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
}

std::string proc_line(int pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
  std::string line;
  std::getline(in, line);
  return line;
}

// The parent of a process, from /proc; -1 when it is gone.
int parent_of(int pid) {
  // Read through the stream: a process gone since it was opened reads as empty instead of throwing.
  const std::string stat = proc_line(pid, "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int parent = -1;
  rest >> state >> parent;
  return parent;
}

// What a started editor that never opened its API is doing: each process
// below `root` with the kernel call it waits in, and the threads' stacks of
// the main thread's stack of the one that is pcbnew (KiCad 10 runs under the
// chroot shim), so a dialog or a stuck call shows in the test's output.
std::string stall_report(int root) {
  std::string out;
  int pcbnew = root;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    int up = pid;
    for (int hops = 0; up > 1 && up != root && hops < 16; ++hops) up = parent_of(up);
    if (up != root) continue;
    const std::string comm = proc_line(pid, "comm");
    if (comm.starts_with("pcbnew")) pcbnew = pid;
    out += "  " + name + " " + comm + " waits in " + proc_line(pid, "wchan") + "\n";
  }
  if (!find_program("gdb").empty()) {
    const ArgvResult stacks = run_argv(
        {"gdb", "-batch", "-iex", "set print thread-events off", "-p", std::to_string(pcbnew), "-ex",
         "thread apply 1 bt 20"},
        {}, 60);
    out += stacks.out.substr(0, 12000);
  }
  return out;
}

}  // namespace

fs::path demos_dir(KicadPeer peer) {
  return peer == KicadPeer::Kicad10 ? fs::path("/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos")
                                    : fs::path("/usr/share/kicad/demos");
}

fs::path pcbnew_program(KicadPeer peer) {
  return peer == KicadPeer::Kicad10 ? fs::path("/var/cache/kicad-trelvo/bin/pcbnew") : fs::path("/usr/bin/pcbnew");
}

XvfbDisplay::XvfbDisplay(const fs::path& log) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24", "-nolisten",
                "tcp"},
               child_env({}, {}), log, fds[1]);
  ::close(fds[1]);
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  while (Clock::now() < deadline && got.find('\n') == std::string::npos) {
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fds[0]);
  if (got.find('\n') == std::string::npos) {
    stop_pid(pid_);
    throw std::runtime_error("Xvfb did not report its display");
  }
  display_ = std::stoi(got);
}

XvfbDisplay::~XvfbDisplay() { stop_pid(pid_); }

LiveEditor::LiveEditor(LiveEditorOptions options) : options_(std::move(options)) {
  const fs::path demo = demos_dir(options_.peer) / options_.demo_folder;
  if (!fs::exists(demo / options_.board_file))
    throw std::runtime_error("the demo board " + (demo / options_.board_file).string() +
                             " is missing: run scripts/install-deps.sh (kicad-demos)");
  if (!fs::exists(pcbnew_program(options_.peer)))
    throw std::runtime_error(pcbnew_program(options_.peer).string() + " is missing: run scripts/install-deps.sh");
  if (!fs::exists("/usr/bin/Xvfb")) throw std::runtime_error("Xvfb is missing: apt-get install xvfb xauth");

  root_ = make_temp_dir("zelk-live-editor-");
  home_ = options_.home.value_or(root_ / "home");
  tmp_ = root_ / "tmp";
  project_ = root_ / "project";
  log_ = root_ / "editor.log";
  fs::create_directories(tmp_);
  trelvo_test::copy_project(demo, project_);
  board_ = project_ / options_.board_file;
  if (!options_.board_text.empty()) write_config_file(board_, options_.board_text);
  if (!options_.project_text.empty()) {
    fs::path pro = board_;
    write_config_file(pro.replace_extension(".kicad_pro"), options_.project_text);
  }
  socket_ = tmp_ / "kicad" / "api.sock";

  const std::string version = options_.peer == KicadPeer::Kicad10 ? "10.0" : "9.0";
  const fs::path config = options_.config_home.value_or(home_ / ".config") / "kicad" / version;
  if (!options_.home) {
    write_config_file(config / "kicad_common.json",
               R"({"api":{"enable_server":true},"do_not_show_again":{"data_collection_prompt":true,"update_check_prompt":true}})");
    write_config_file(config / "fp-lib-table", "(fp_lib_table\n  (version 7)\n)\n");
    write_config_file(config / "sym-lib-table", "(sym_lib_table\n  (version 7)\n)\n");
    if (options_.peer == KicadPeer::Kicad10)
      write_config_file(config / "design-block-lib-table", "(design_block_lib_table\n  (version 7)\n)\n");
  }

  try {
    xvfb_ = std::make_unique<XvfbDisplay>(root_ / "xvfb.log");
    start_editor();
    wait_ready();
  } catch (...) {
    stop();
    throw;
  }
}

LiveEditor::~LiveEditor() {
  stop();
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

void LiveEditor::start_editor() {
  std::vector<std::pair<std::string, std::string>> set = {
      {"DISPLAY", xvfb_->name()}, {"TMPDIR", tmp_.string()}, {"HOME", home_.string()},
      {"TRELVO_KICAD10_HOME", home_.string()}, {"LC_ALL", "C.UTF-8"}};
  std::vector<std::string> unset = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                    "KICAD_API_SOCKET", "KICAD_API_TOKEN", "WAYLAND_DISPLAY", "TRELVO_KICAD10_CONFIG_HOME"};
  if (options_.config_home) {
    set.emplace_back("XDG_CONFIG_HOME", options_.config_home->string());
    set.emplace_back("TRELVO_KICAD10_CONFIG_HOME", options_.config_home->string());
    std::erase(unset, "XDG_CONFIG_HOME");
    std::erase(unset, "TRELVO_KICAD10_CONFIG_HOME");
    // Both would name another settings root before XDG_CONFIG_HOME.
    unset.push_back("KICAD_CONFIG_HOME");
    unset.push_back("APPDATA");
  }
  editor_pid_ = spawn({pcbnew_program(options_.peer).string(), board_.string()}, child_env(set, unset), log_);
}

void LiveEditor::wait_ready() {
  const auto deadline = Clock::now() + options_.ready_timeout;
  const auto restart_at = Clock::now() + options_.restart_after.value_or(options_.ready_timeout);
  bool restarted = !options_.restart_after;
  const std::string want = kcore::ipc::board_path_key(board_.string());
  std::string last;
  while (Clock::now() < deadline) {
    if (!alive(editor_pid_)) throw std::runtime_error("the PCB editor exited early:\n" + output());
    if (!restarted && !fs::exists(socket_) && Clock::now() > restart_at) {
      std::fprintf(stderr, "[live editor] no API socket after %lld s; starting it again. It was here:\n%s",
                   static_cast<long long>(options_.restart_after->count()), stall_report(editor_pid_).c_str());
      stop_pid(editor_pid_);
      // A killed KiCad leaves its lock files, and the next start would ask
      // whether to open the board anyway.
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(project_, ec))
        if (entry.path().extension() == ".lck") fs::remove(entry.path(), ec);
      start_editor();
      restarted = true;
      continue;
    }
    if (fs::exists(socket_)) {
      auto client = kcore::ipc::IpcClient::connect({"zelk-test-wait", "ipc://" + socket_.string(),
                                                    std::chrono::milliseconds(2000)});
      if (kcore::ipc::ipc_ok(client)) {
        auto docs = kcore::ipc::get_open_pcb_documents(*std::get<0>(client));
        if (options_.until_not_ready && !kcore::ipc::ipc_ok(docs) &&
            std::get<1>(docs).status_code == "AS_NOT_READY")
          return;
        if (kcore::ipc::ipc_ok(docs)) {
          for (const auto& doc : std::get<0>(docs))
            if (kcore::ipc::board_path_key(kcore::ipc::document_board_path(doc)) == want) return;
          last = "the board is not listed yet";
        } else {
          last = std::get<1>(docs).description();
        }
      } else {
        last = std::get<1>(client).description();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  throw std::runtime_error("the PCB editor never listed " + board_.string() + " (" + last + "):\n" + output() +
                           (last.empty() ? "It was here:\n" + stall_report(editor_pid_) : ""));
}

std::string LiveEditor::output() const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LiveEditor::display_name() const { return xvfb_ ? xvfb_->name() : ""; }

bool LiveEditor::wait_exit(std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (editor_pid_ > 0 && Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(editor_pid_, &status, WNOHANG) != 0) {
      editor_pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return editor_pid_ <= 0;
}

void LiveEditor::stop() {
  stop_pid(editor_pid_);
  xvfb_.reset();
}

LiveEditor& shared_live_editor(KicadPeer peer) {
  static std::mutex mutex;
  static std::map<KicadPeer, std::unique_ptr<LiveEditor>> editors;
  std::lock_guard lock(mutex);
  auto& slot = editors[peer];
  if (!slot) {
    LiveEditorOptions options;
    options.peer = peer;
    slot = std::make_unique<LiveEditor>(options);
  }
  return *slot;
}

}  // namespace trelvo_test
