#pragma once
// Teardrops through KiCad's own Edit > Edit Teardrops... dialog (KiCad's API
// has no teardrop call), and the census of teardrops on the board the PCB
// editor holds, read over the API before and after.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/windows/dialogs.h"

namespace kcore::windows {

// Teardrop items in a board text: "(teardrop" as a whole token, so the
// per-pad "(teardrops ...)" settings are not counted.
std::uint64_t count_teardrop_items(std::string_view board_text);

struct TeardropCensus {
  std::uint64_t count = 0;
  std::string revision;  // SHA-256 of the live board text, 64 lowercase hex digits
};
// The board the editor holds; none when it cannot be read over the API.
std::optional<TeardropCensus> live_teardrop_census(const LiveTarget& target);

struct TeardropRequest {
  std::optional<std::string> filePath;  // picks the editor by its file stem
  LiveTarget live;
  bool pthPads = true;
  bool smdPads = true;
  bool vias = true;
  bool tracks = true;
  bool selectedOnly = false;
  bool remove = false;
  bool save = true;
};

struct TeardropRun {
  std::optional<TeardropCensus> before;
  std::optional<TeardropCensus> after;
  std::vector<std::string> steps;
  std::vector<KicadDialog> dialogsLeft;
  bool saved = false;
  std::optional<std::string> saveError;
};

// Opens "Set Teardrops" on the editor, sets its five check boxes and its
// action, applies, waits for it to close and may save. A failure carries its
// reason; a failed control closes the dialog first.
Result<TeardropRun> run_teardrops_dialog(const TeardropRequest& request);

}  // namespace kcore::windows
