#pragma once
// KiCad's own Python module as a test oracle: a script run with pcbnew of
// KiCad 9 (the host's python3) or of KiCad 10 (the chroot's python3, with
// /tmp bound at its own path, so temporary copies are seen at the same
// paths; demo boards are read at their paths inside the chroot).

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/live_editor.h"
#include "tests/support/run_argv.h"

namespace trelvo_test {

// The script's stdout and stderr; a peer that is not installed fails to start.
ArgvResult run_pcbnew_script(KicadPeer peer, const std::filesystem::path& script, const std::vector<std::string>& args,
                             int timeout_seconds = 300);

// Where a board lies for a peer's Python: KiCad 10 demo paths without the
// chroot's folder in front, everything else unchanged.
std::string pcbnew_board_path(KicadPeer peer, const std::filesystem::path& board);

}  // namespace trelvo_test
