#pragma once
// Texts of new board items (segments, vias, zones) as KiCad writes them, and
// the careful write of a plan's new copper into a closed board file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_model/zones.h"
#include "kicad-core/board_model/pcb.h"

namespace kcore {

// "\t\t(net ...)\n", or "" for an unnamed net on a board that names nets.
std::string net_line_sexpr(const NetChoice& net);
// The item texts: tab-indented, no line break after the closing ")".
std::string segment_sexpr(double x1, double y1, double x2, double y2, double width, std::string_view layer,
                          const NetChoice& net);
std::string via_sexpr(double x, double y, double size, double drill,
                      const std::pair<std::string, std::string>& layers, const NetChoice& net);
// A copper zone or a keepout area.
std::string zone_sexpr(const ZoneSpec& zone, bool nets_by_name);
// A text as a JSON string literal, as KiCad's net and zone names are written.
std::string json_string_literal(std::string_view text);

bool not_layer_pair(const std::vector<std::string>& layers, const std::pair<std::string, std::string>& pair);
bool uuid_in_list(const std::vector<std::string>& uuids, const std::optional<std::string>& uuid);

// Where the backup of a replaced board goes: "{board}.zelk-bak", replacing
// the one there, or a name no older backup holds (unused_backup_path_for).
enum class BackupNaming { Replace, KeepOlder };

// Writes the new text over the board after checking its new tracks and vias
// against the base text and the file on disk. The backup path (when kept),
// or "board_write_refused" with the reason, which the verb words as advice.
Result<std::optional<std::string>> write_planned_copper(
    const std::filesystem::path& board, std::string_view new_text, bool keep_backup, std::string_view base_text,
    BackupNaming naming = BackupNaming::Replace);
// The same for the items added at the end of `base_text` as
// append_board_items adds them, where `base_text` is what was read from the
// board and parsed: the same bytes land and the same refusals hold for the
// items, but only the items are checked, and the unchanged text goes to disk
// straight from `base_text` (a large board is not copied or scanned again).
Result<std::optional<std::string>> write_appended_copper(
    const std::filesystem::path& board, std::string_view base_text, const std::vector<std::string>& items,
    bool keep_backup, BackupNaming naming = BackupNaming::Replace);

}  // namespace kcore
