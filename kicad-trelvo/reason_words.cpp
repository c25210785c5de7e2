#include "kicad-trelvo/reason_words.h"

#include "kicad-core/base/reasons.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

namespace {

using kcore::Reason;

std::optional<std::string_view> reason_hint(Reason reason) {
  switch (reason) {
    case Reason::board_path_missing:
      return "Pass the absolute path to a .kicad_pcb, e.g. {\"filePath\":\"C:/designs/foo/foo.kicad_pcb\"}. Call "
             "kicad_board_pads on it first to see pads, nets and copper layers.";
    case Reason::board_open_for_file_routing:
      return "Use kicad_routing_state and kicad_route_net for live edits, or close this board before offline "
             "routing.";
    case Reason::board_name_not_pcb:
      return "These verbs edit a .kicad_pcb. For a schematic there is nothing to route.";
    case Reason::board_missing:
      return "Absolute path, no %VAR% expansion. kicad_place_footprint can make a scratch board to route on if you "
             "have no project yet.";
    case Reason::board_unreadable:
      return "Is the file locked by another process?";
    case Reason::board_text_not_pcb:
      return "A legacy .brd or a truncated file. kicad_format_upgrade converts old formats.";
    case Reason::board_unparsable:
      return "Our reader is not KiCad's parser. kicad_lint_board gets KiCad's own verdict.";
    case Reason::net_not_exact:
      return "Use an exact net name. Integer net codes are supported only for pre-KiCad-10 boards.";
    case Reason::board_write_protected:
      return "The board file is write-protected, so KiCad would not save it either. Make it writable (clear its "
             "read-only attribute) if it should be edited, then call again.";
    case Reason::board_line_too_long:
      return "Shorten the text: every text written into the board (a footprint value or field, a name) must keep "
             "its line within KiCad's limit. Keep long notes in a document instead.";
    case Reason::board_replacement_refused:
      return "No board replacement was performed. Reinspect geometry and the live editor before retrying.";
    case Reason::board_folder_unwritable:
      return "Check the folder is writable.";
    case Reason::board_open_in_editor:
      return "Close the board in KiCad, or turn on the IPC API (kicad_ipc_api {\"enable\":true}, relaunch) so the "
             "bridge edits it live.";
    case Reason::live_edit_unsupported:
      return "Save and close the board in KiCad (kicad_save_board, then close the PCB editor) and call again: the "
             "closed file is then edited with a backup. Editing the file while the editor holds it would be "
             "overwritten by the editor's next save.";
    case Reason::net_map_conflict:
      return "Pass netMap {from: to} for the nets named in conflicts; it overrides the pad-derived mapping.";
    case Reason::ipc_api_switch_off:
      return "Save work and kicad_close, then kicad_ipc_api {\"enable\":true} (backup kept), then relaunch KiCad "
             "and open the board in the PCB editor. A running KiCad rewrites the file on exit, so close it first.";
    case Reason::ipc_editor_unreachable:
      return "Open the board in the PCB editor (KiCad 10.0.1+) with Preferences > Plugins > Enable IPC API server "
             "on. kicad_ipc_api {} reports the switch; the socket appears only while the PCB editor is running.";
    case Reason::ipc_no_pcb_frame:
      return "KiCad serves one API socket per machine and the first KiCad process wins. Either close the project "
             "manager and open the board with kicad_open_board (standalone pcbnew then owns the socket), or open the "
             "board from within the project manager (kicad_launch with the project, then the PCB Editor button) so "
             "the frame lives in the process that has the socket. Then read kicad_routing_state again.";
    case Reason::drc_gate_rejected:
      return "Read violations: a smaller via or clearance, or fewer points, may fit. validate:false writes without "
             "the check.";
    case Reason::live_drc_rejected:
      return "Each violation names the rule and the items. Move the part or pick another spot (a dryRun is cheap), "
             "or pass validate:false to commit anyway and fix it afterwards.";
    case Reason::footprint_child_unmovable:
      return "KiCad replaces the whole footprint on an IPC update, so the bridge moves every child of the proto "
             "itself and refuses rather than move one wrongly. Move this footprint in the PCB editor, or rotate by a "
             "multiple of 90 degrees when the reason names one.";
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> reason_sentence(Reason reason) {
  switch (reason) {
    case Reason::revision_missing:
      return "Pass expectedRevision: the revision a read of this board returned (kicad_routing_state, "
             "kicad_placement_state or a previous edit's reply)";
    case Reason::pour_unidentified:
      return "each pour needs id (from kicad_pour_state), pourIndex, name, or net with an optional layer";
    case Reason::track_id_missing:
      return "every change needs the track id (kicad_routing_state segments[].uuid)";
    case Reason::zone_revision_missing:
      return "Read kicad_zone_state first and pass its expectedRevision";
    case Reason::zone_refill_separate:
      return "Apply with refill:false (the default), then call kicad_zone_state with refill:true and read its final "
             "revision";
    case Reason::zone_ids_invalid:
      return "Supply 1..256 zone itemIds returned by kicad_add_zone or kicad_zone_state";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string_view> error_hint(const kcore::CoreError& error) {
  if (std::optional<std::string_view> hint = reason_hint(error.reason)) return hint;
  return core_code_hint(error.code);
}

std::string error_message(const kcore::CoreError& error) {
  if (std::optional<std::string_view> sentence = reason_sentence(error.reason)) return std::string(*sentence);
  return error.message;
}

}  // namespace trelvo
