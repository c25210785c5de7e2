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
  std::chrono::seconds ready_timeout{90};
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
  std::string output() const;

  void stop();

 private:
  void start_xvfb();
  void start_editor();
  void wait_ready();

  LiveEditorOptions options_;
  std::filesystem::path root_, home_, tmp_, project_, board_, socket_, log_;
  int xvfb_pid_ = -1;
  int editor_pid_ = -1;
  int display_ = -1;
};

// The demos folder of a peer; empty when that KiCad is not installed.
std::filesystem::path demos_dir(KicadPeer peer);
// The editor program of a peer.
std::filesystem::path pcbnew_program(KicadPeer peer);

// One editor per peer for the whole test binary, started on first use and
// stopped at exit.
LiveEditor& shared_live_editor(KicadPeer peer);

}  // namespace trelvo_test
