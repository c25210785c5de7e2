#include "tests/support/pcbnew_python.h"

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {

namespace {

// The chroot that holds KiCad 10: the demos folder's root.
std::filesystem::path kicad10_root() { return kDemos10.parent_path().parent_path().parent_path().parent_path(); }

}  // namespace

std::string pcbnew_board_path(KicadPeer peer, const std::filesystem::path& board) {
  const std::string root = kicad10_root().string();
  const std::string path = board.string();
  if (peer == KicadPeer::Kicad10 && path.starts_with(root + "/")) return path.substr(root.size());
  return path;
}

ArgvResult run_pcbnew_script(KicadPeer peer, const std::filesystem::path& script, const std::vector<std::string>& args,
                             int timeout_seconds) {
  if (peer == KicadPeer::Kicad9) {
    std::vector<std::string> argv = {"/usr/bin/python3", script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, {}, timeout_seconds);
  }
  // A private mount namespace: /proc and /tmp inside the chroot vanish with it.
  TempDir home("zelk-pcbnew10-home-");
  std::vector<std::string> argv = {
      "unshare", "--mount", "--propagation", "private", "sh", "-c",
      "mount -t proc proc \"$0/proc\" && mount --rbind /tmp \"$0/tmp\" && home=\"$1\" && code=\"$2\" && "
      "shift 2 && exec chroot \"$0\" /usr/bin/env HOME=\"$home\" /usr/bin/python3 -c \"$code\" \"$@\"",
      kicad10_root().string(), home.path.string(), read_file(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(argv, {}, timeout_seconds);
}

}  // namespace trelvo_test
