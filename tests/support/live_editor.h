#pragma once
// The real PCB editor as a live IPC peer for tests: Xvfb plus pcbnew on a
// private copy of a demo board, with a private HOME and TMPDIR and the
// settings that keep KiCad's first-run dialogs away. Started once, stopped by
// pid. KiCad 10 runs through the chroot shim, KiCad 9 natively.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace trelvo_test {

enum class KicadPeer { Kicad10, Kicad9 };

struct LiveEditorOptions {
  KicadPeer peer = KicadPeer::Kicad10;
  // A demo folder (relative to the peer's demos folder) and the board in it.
  std::string demo_folder = "ecc83";
  std::string board_file = "ecc83-pp.kicad_pcb";
  // When not empty: written over the copied board (and its project file)
  // before the editor opens it, for a scratch board of the test's own.
  std::string board_text;
  std::string project_text;
  std::chrono::seconds ready_timeout{90};
  // When set: a start that has not opened its API socket by then is stopped
  // and started once more, within the same ready_timeout, and what it was
  // doing goes to the test's output.
  std::optional<std::chrono::seconds> restart_after;
  // A HOME of the caller's whose KiCad settings are used as they are (none
  // are written); by default a private one with the settings that keep
  // KiCad's first-run dialogs away.
  std::optional<std::filesystem::path> home;
  // When set: KiCad keeps its settings under this folder (XDG_CONFIG_HOME)
  // rather than the home's .config, as a server given it does: the editor is
  // then a KiCad over that server's settings. The first-run settings are
  // written there unless `home` is given.
  std::optional<std::filesystem::path> config_home;
  // The constructor returns once the API socket answers "not ready" (a home
  // whose KiCad is held by its first-run wizard), instead of once the board
  // is listed.
  bool until_not_ready = false;
};

// A private X display for KiCad's windows, stopped by pid when it goes.
class XvfbDisplay {
 public:
  // Xvfb's own output goes to `log`. Throws std::runtime_error when it does
  // not report its display within 15 s.
  explicit XvfbDisplay(const std::filesystem::path& log);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  int number() const { return display_; }
  std::string name() const { return ":" + std::to_string(display_); }

 private:
  int pid_ = -1;
  int display_ = -1;
};

class LiveEditor {
 public:
  // Starts Xvfb and the editor and waits until GetOpenDocuments lists the
  // board. Throws std::runtime_error with the editor's output when it never
  // gets there.
  explicit LiveEditor(LiveEditorOptions options = {});
  ~LiveEditor();
  LiveEditor(const LiveEditor&) = delete;
  LiveEditor& operator=(const LiveEditor&) = delete;

  // The private copy the editor has open.
  const std::filesystem::path& board_path() const { return board_; }
  const std::filesystem::path& project_dir() const { return project_; }
  // "ipc://" + the editor's socket.
  std::string socket_address() const { return "ipc://" + socket_.string(); }
  const std::filesystem::path& socket_path() const { return socket_; }
  const std::filesystem::path& tmpdir() const { return tmp_; }
  int editor_pid() const { return editor_pid_; }
  std::string display_name() const;
  std::string output() const;

  void stop();
  // Waits for the editor to end by itself (after a quit action); false on
  // timeout.
  bool wait_exit(std::chrono::seconds timeout);

 private:
  void start_editor();
  void wait_ready();

  LiveEditorOptions options_;
  std::filesystem::path root_, home_, tmp_, project_, board_, socket_, log_;
  std::unique_ptr<XvfbDisplay> xvfb_;
  int editor_pid_ = -1;
};

// The demos folder of a peer; empty when that KiCad is not installed.
std::filesystem::path demos_dir(KicadPeer peer);
// The editor program of a peer.
std::filesystem::path pcbnew_program(KicadPeer peer);

// One editor per peer for the whole test binary, started on first use and
// stopped at exit.
LiveEditor& shared_live_editor(KicadPeer peer);

}  // namespace trelvo_test
