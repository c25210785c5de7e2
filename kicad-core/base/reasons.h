#pragma once
// The board, edit and live-board causes a CoreError can name beside its
// code (schematic and window causes have lists of their own), and why KiCad
// would refuse a file of any kind as written, so the verb layer can word its
// advice without reading the message. Append new causes; the numbers are
// never stored.

#include <cstdint>

#include "kicad-core/base/util.h"

namespace kcore {

enum class BoardReason : std::uint16_t {
  none = 0,
  // reading a board for an edit
  board_path_missing,
  board_open_for_file_routing,
  board_name_not_pcb,
  board_missing,
  board_unreadable,
  board_text_not_pcb,
  board_unparsable,
  net_not_exact,
  // writing a board
  board_write_protected,
  board_line_too_long,
  board_replacement_refused,
  board_folder_unwritable,
  board_open_in_editor,
  live_edit_unsupported,
  revision_missing,
  // routing and pours
  net_map_conflict,
  track_id_missing,
  pour_unidentified,
  // the live board
  ipc_api_switch_off,
  ipc_editor_unreachable,
  ipc_no_pcb_frame,
  drc_gate_rejected,
  live_drc_rejected,
  footprint_child_unmovable,
  zone_revision_missing,
  zone_refill_separate,
  zone_ids_invalid,
  // live batches
  silk_drc_rejected,
  silk_text_too_small,
  via_size_not_live,
  tracks_unread_after_commit,
  tracks_not_as_requested,
  live_footprint_missing,
  // live gate
  live_copper_drc_rejected,
  live_create_unsupported,
  live_call_unserved,
  // edit refusals
  board_format_too_old,
  board_form_needs_upgrade,
  side_change_unsupported,
  courtyard_overlap,
  outside_outline,
  // the editor answers "not ready": loading, or held by a dialog or its
  // first-run wizard
  ipc_editor_not_ready,
  // a length or angle past what the board holds
  length_outside_range,
};

// Why a KiCad file (board, sheet, symbol library, footprint) is not written:
// KiCad, or the primary KiCad, would refuse the text.
enum class FileReason : std::uint16_t {
  none = 0,
  line_too_long,
  number_not_finite,
  library_text_malformed,
  kicad9_cannot_express,
};

}  // namespace kcore
