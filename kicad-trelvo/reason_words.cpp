// The advice to every core error that says why it failed: the core names
// the reason, these words tell the agent what to do next.
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-trelvo/reason_words.h"

#include "kicad-core/base/reasons.h"
#include "kicad-core/base/util.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/sch_reasons.h"
#include "kicad-core/schematic/sheet_edit.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/windows/surface_proof.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/window_reasons.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

namespace {

using kcore::SchReason;
using kcore::windows::WindowReason;

constexpr std::string_view kOnDockerNotHost =
    "The path may exist on Docker but not on the Windows host. Use push_file to copy from Docker first";
constexpr std::string_view kReinstallKicad =
    "Report to the user and ask them to reinstall KiCad; the installation appears corrupted.";
constexpr std::string_view kOutputDirWritable = "Pass an outputDir the desktop user can write.";

std::optional<std::string> sch_hint(SchReason why) {
  switch (why) {
    case SchReason::NotASchematic: return "Expected a .kicad_sch schematic.";
    case SchReason::SchematicMissing:
      return "Verify the path. If the AI is on Docker, the path must exist on the Windows host (use push_file to copy "
             "from Docker first).";
    case SchReason::BoardGivenForSchematic:
      return "You passed what looks like a kicad_pcb file to a verb expecting kicad_sch. Use the matching verb instead "
             "(kicad_open_board for .kicad_pcb, kicad_open_schematic / kicad_lint_schematic for .kicad_sch).";
    case SchReason::NotSchematicHeader:
      return "The file doesn't start with the expected kicad_sch S-expression header. It may be corrupted, truncated, "
             "or not a KiCad file at all.";
    case SchReason::NetlistFormatUnknown: {
      std::string list;
      for (std::string_view f : kcore::kNetlistFormats) list += (list.empty() ? "" : ", ") + std::string(f);
      return "Pass format as one of " + list + ".";
    }
    case SchReason::NetlistTimedOut:
      return "The schematic is very large or kicad-cli hung; try again or run kicad_lint_schematic first.";
    case SchReason::NetlistCliFailed:
      return "Run kicad_lint_schematic first: a parse error there explains this failure in one second instead of a "
             "cryptic rc here.";
    case SchReason::NetlistUnparsed:
      return "kicad-cli wrote a netlist the bridge could not parse; report this with the schematic attached.";
    case SchReason::NetlistFileUnreadable:
      return "netlistPath is a KiCad XML netlist (Eeschema File > Export > Netlist, KiCad XML).";
    case SchReason::NetlistFileUnparsable:
      return "netlistPath must be KiCad's XML netlist (kicadxml), not the s-expression or another tool's format.";
    case SchReason::NetlistSchematicMissing:
      return "Pass schematicPath (the root .kicad_sch) or netlistPath (a KiCad XML netlist).";
    case SchReason::NetlistNeedsCli:
      return "Pass netlistPath: a KiCad XML netlist exported from Eeschema (File > Export > Netlist > KiCad XML), or "
             "run this on a box with KiCad.";
    case SchReason::PlotFailed:
      return "kicad-cli could not plot the schematic: run kicad_run_erc or kicad_lint_schematic on the root sheet for "
             "the reason, and check the file opens in KiCad.";
    case SchReason::BaselineUnwritable: return "The project folder must be writable for baselines.";
    case SchReason::NoBaseline:
      return "Set one first: kicad_render_schematic {baseline:\"set\"} on the same sheet, then compare after the edit.";
    case SchReason::BaselineDamaged: return "The baseline PNG is missing or damaged: set it again with baseline:\"set\".";
    case SchReason::RenderWidthOutOfRange: return "Pass width between 16 and 16384 pixels.";
    case SchReason::OutputDirUnwritable: return std::string(kOutputDirWritable);
    case SchReason::ExportUnreadable: return "The export folder must be readable.";
    case SchReason::SvgNotRasterised:
      return "The SVG kicad-cli wrote could not be rasterised; the svg path in the reply is still usable.";
    case SchReason::SheetSvgMissing:
      return "kicad_sch_hierarchy lists the sheet names; pass sheet as one of them, or omit it for the root page.";
    case SchReason::LibraryPathMissing: return std::string(kOnDockerNotHost) + ".";
    case SchReason::LibraryExtensionUnknown:
      return "Pass a .kicad_sym, .kicad_mod, or a directory containing them (.pretty for footprint libraries).";
    case SchReason::LibraryFolderEmpty:
      return "Symbol libraries are single .kicad_sym files. Footprint libraries are .pretty/ directories containing "
             ".kicad_mod files.";
    case SchReason::LibraryNotFileOrFolder: return "Pass a .kicad_sym, .kicad_mod or .pretty directory.";
    case SchReason::PaperUnknown:
      return "paper is A5..A0, A..E, USLetter, USLegal, USLedger, or custom with width and height in mm.";
    case SchReason::PaperOrientationUnknown: return "Pass orientation:\"portrait\" or \"landscape\" (or portrait:true).";
    case SchReason::NoFreeSheetPinSlot: return std::nullopt;
  }
  return std::nullopt;
}

std::string editor_never_opened(kcore::windows::WindowKind kind) {
  return "Call kicad_open_" + std::string(kcore::windows::window_kind_name(kind)) +
         " first and check it returns a window, then re-call this verb. If the editor never opens, KiCad is usually "
         "busy with a human (it is single-instance and will not service our menu command while someone is driving "
         "it) - kicad_window_info shows what is actually open.";
}

std::optional<std::string> window_hint(WindowReason why, const nlohmann::json& detail) {
  using kcore::windows::WindowKind;
  switch (why) {
    case WindowReason::KicadExeMissing: return std::string(kReinstallKicad);
    case WindowReason::StuckProcesses:
      return "Call kicad_close with {\"force\": true} to clear stuck processes, then retry.";
    case WindowReason::StuckProcessesAfterOpen:
      return "Call close_kicad with {\"force\": true} to clear any stuck processes, then retry.";
    case WindowReason::ManagerDidNotOpen:
      return "Call screenshot_all to see KiCad's current state, or call close_kicad with {\"force\": true} and retry.";
    case WindowReason::EditorBusy:
      return "Retry - this is usually a busy KiCad rather than a broken one, and it succeeds on a machine nobody is "
             "touching (measured: 63s cold, 57s with the project manager already running). If it repeats on an IDLE "
             "box, that is a real bug worth reporting. Otherwise check for a modal dialog with kicad_screenshot_all "
             "and dismiss it with send_key escape.";
    case WindowReason::EditorStarting:
      return "Not a failure - poll kicad_state (or just wait retryAfterMs) and re-call with the SAME args; a warm "
             "editor resolves in seconds. Pass waitInline:true to force the old single-call blocking behaviour.";
    case WindowReason::SymbolEditorNeverOpened: return editor_never_opened(WindowKind::SymbolEditor);
    case WindowReason::FootprintEditorNeverOpened: return editor_never_opened(WindowKind::FootprintEditor);
    case WindowReason::NoLauncherHost: return "Call kicad_launch first, then retry.";
    case WindowReason::LaunchProjectRelative: return "Pass the project's full path; %VAR% expansion is not performed.";
    case WindowReason::LaunchProjectMissing: return "Absolute path required; %VAR% expansion is not performed.";
    case WindowReason::LaunchNotAProject:
      return "Pass the project's .kicad_pro; kicad_open_board and kicad_open_schematic open a board or sheet.";
    case WindowReason::KicadNotFound:
      return "No KiCad installation detected. kicad_readiness reports install state; kicad_upgrade installs KiCad "
             "silently (per-user, no UAC).";
    case WindowReason::NamesakeBoard:
      return "KiCad titles show only the file name and its API serves one editor, so the bridge will not guess. Close "
             "the other board (save it first if it has changes), or open a copy of yours under a unique file name.";
    case WindowReason::KicadNotInstalled:
      return "Report to the user that KiCad is not installed on the desktop and ask them to install it from "
             "https://www.kicad.org/download/, then retry.";
    case WindowReason::OpenPathMissing: return "Pass filePath: the absolute path of the file on the desktop.";
    case WindowReason::OpenFileMissing: return std::string(kOnDockerNotHost) + ", or verify the host-side path.";
    case WindowReason::FileTooNewForKicads:
      return "Ask the user to install a KiCad that reads this file (https://www.kicad.org/download/); until then only "
             "the file verbs, which read it themselves, can work on it.";
    case WindowReason::NoDisplay:
      return "The editors need a desktop session: run the server in one, or under a virtual display (Xvfb with "
             "DISPLAY set). The file verbs need no display.";
    case WindowReason::IpcApiOffUnlisted:
      return "kicad_ipc_api {\"enable\": true} switches KiCad's IPC API server on (KiCad reads it at start), then "
             "call kicad_open_board again: the board is then served over the API, which the live verbs use.";
    case WindowReason::PreviewNotFootprint: return "Send the raw .kicad_mod text, base64-encoded.";
    case WindowReason::PreviewContentMissing: return "Pass fileContent: the base64 of the .kicad_mod text.";
    case WindowReason::PreviewNotBase64: return "fileContent must be standard base64.";
    case WindowReason::PreviewNoLayer:
      return "A .kicad_mod carries (layer \"F.Cu\") near the top; this one does not parse.";
    case WindowReason::PreviewUnreadable: return "Send the .kicad_mod text exactly as KiCad wrote it, base64-encoded.";
    case WindowReason::PreviewUnwritable:
      return "The preview board goes to Documents/KiCad/<version>; check it is writable.";
    case WindowReason::CaptureWidthOutOfRange:
      return "Leave it out for " + std::to_string(kcore::windows::kCaptureWidthDefault) + " pixels.";
    case WindowReason::TeardropControlFailed:
      return "Nothing was applied; the dialog was closed. kicad_screenshot_all shows KiCad's windows.";
    case WindowReason::TeardropApplyFailed: return "Nothing was applied; the dialog was closed.";
    case WindowReason::TeardropNoEditor:
      return "Pass filePath after kicad_open_board: teardrops run in KiCad's PCB editor.";
    case WindowReason::TeardropBoardNotOpen: return "Open it with kicad_open_board: teardrops run in KiCad's PCB editor.";
    case WindowReason::TeardropMenuFailed: return "Check the editor with kicad_window_info.";
    case WindowReason::TeardropMenuMissing: return "KiCad 8 or newer has it under Edit.";
    case WindowReason::TeardropDialogStillOpen:
      return "KiCad may still be working; check with kicad_window_info before calling again.";
    case WindowReason::NotSupportedOnPlatform:
      return "The " + detail.value("platform", std::string()) +
             " port is owned by the kicad-trelvo maintainer thread. Headless verbs (kicad-cli, file edits) work "
             "everywhere; window verbs are per OS.";
    case WindowReason::PlatformRefused: return std::string(kPlatformErrorHint);
  }
  return std::nullopt;
}

using kcore::BoardReason;

std::optional<std::string> reason_hint(BoardReason reason) {
  switch (reason) {
    case BoardReason::board_path_missing:
      return "Pass the absolute path to a .kicad_pcb, e.g. {\"filePath\":\"C:/designs/foo/foo.kicad_pcb\"}. Call "
             "kicad_board_pads on it first to see pads, nets and copper layers.";
    case BoardReason::board_open_for_file_routing:
      return "Use kicad_routing_state and kicad_route_net for live edits, or close this board before offline "
             "routing.";
    case BoardReason::board_name_not_pcb:
      return "These verbs edit a .kicad_pcb. For a schematic there is nothing to route.";
    case BoardReason::board_missing:
      return "Absolute path, no %VAR% expansion. kicad_place_footprint can make a scratch board to route on if you "
             "have no project yet.";
    case BoardReason::board_unreadable:
      return "Is the file locked by another process?";
    case BoardReason::board_text_not_pcb:
      return "A legacy .brd or a truncated file. kicad_format_upgrade converts old formats.";
    case BoardReason::board_unparsable:
      return "Our reader is not KiCad's parser. kicad_lint_board gets KiCad's own verdict.";
    case BoardReason::net_not_exact:
      return "Use an exact net name. Integer net codes are supported only for pre-KiCad-10 boards.";
    case BoardReason::board_write_protected:
      return "The board file is write-protected, so KiCad would not save it either. Make it writable (clear its "
             "read-only attribute) if it should be edited, then call again.";
    case BoardReason::board_line_too_long:
      return "Shorten the text: every text written into the board (a footprint value or field, a name) must keep "
             "its line within KiCad's limit. Keep long notes in a document instead.";
    case BoardReason::board_replacement_refused:
      return "No board replacement was performed. Reinspect geometry and the live editor before retrying.";
    case BoardReason::board_folder_unwritable:
      return "Check the folder is writable.";
    case BoardReason::board_open_in_editor:
      return "Close the board in KiCad, or turn on the IPC API (kicad_ipc_api {\"enable\":true}, relaunch) so the "
             "bridge edits it live.";
    case BoardReason::live_edit_unsupported:
      return "Save and close the board in KiCad (kicad_save_board, then close the PCB editor) and call again: the "
             "closed file is then edited with a backup. Editing the file while the editor holds it would be "
             "overwritten by the editor's next save.";
    case BoardReason::net_map_conflict:
      return "Pass netMap {from: to} for the nets named in conflicts; it overrides the pad-derived mapping.";
    case BoardReason::ipc_api_switch_off:
      return "Save work and kicad_close, then kicad_ipc_api {\"enable\":true} (backup kept), then relaunch KiCad "
             "and open the board in the PCB editor. A running KiCad rewrites the file on exit, so close it first.";
    case BoardReason::ipc_editor_unreachable:
      return "Open the board in the PCB editor (KiCad 10.0.1+) with Preferences > Plugins > Enable IPC API server "
             "on. kicad_ipc_api {} reports the switch; the socket appears only while the PCB editor is running.";
    case BoardReason::ipc_no_pcb_frame:
      return "KiCad serves one API socket per machine and the first KiCad process wins. Either close the project "
             "manager and open the board with kicad_open_board (standalone pcbnew then owns the socket), or open the "
             "board from within the project manager (kicad_launch with the project, then the PCB Editor button) so "
             "the frame lives in the process that has the socket. Then read kicad_routing_state again.";
    case BoardReason::drc_gate_rejected:
      return "Read violations: a smaller via or clearance, or fewer points, may fit. validate:false writes without "
             "the check.";
    case BoardReason::live_copper_drc_rejected:
      return "Tracks and vias default to the net's class (Board Setup > Net Classes, raised to the board's minimums): "
             "pass width, viaSize or viaDrill only to go above them. Move the points clear of the copper the "
             "violations name (a dryRun is cheap), or pass validate:false to commit anyway and fix it afterwards.";
    case BoardReason::live_drc_rejected:
      return "Each violation names the rule and the items. Move the part or pick another spot (a dryRun is cheap), "
             "or pass validate:false to commit anyway and fix it afterwards.";
    case BoardReason::board_format_too_old:
      return "Bring the board to the current format first: kicad_format_upgrade {filePath} rewrites it in place "
             "with kicad-cli pcb upgrade (keeping a backup), or open it in KiCad's PCB editor and save it. Reads such "
             "as kicad_list_designators work on it as it is.";
    case BoardReason::board_form_needs_upgrade:
      return "This edit has no place in the board's own (older) file form. Run kicad_format_upgrade {filePath} "
             "(kicad-cli pcb upgrade, keeping a backup) to bring the board to the current format, then repeat the "
             "edit.";
    case BoardReason::side_change_unsupported:
      return "KiCad replaces the whole footprint on an IPC update, so a flip means mirroring every pad, shape and text "
             "and swapping their layers client-side, which the bridge does not do yet. Flip the footprint in the PCB "
             "editor (select it, press F), read kicad_placement_state again, then move it with the same side or "
             "without side.";
    case BoardReason::courtyard_overlap:
      return "Courtyard boxes must not overlap on the same side. Pick a free spot (kicad_placement_state lists every "
             "courtyard), or pass allowOverlap:true to place anyway and fix it afterwards.";
    case BoardReason::outside_outline:
      return "The courtyard must fit inside the board outline (Edge.Cuts; checks.outline is its box): a rounded or cut "
             "corner, a notch or a cut-out is not board. Pass allowOutside:true to park a footprint off the board on "
             "purpose.";
    case BoardReason::ipc_editor_not_ready:
      return "KiCad's IPC API is on, but the PCB editor answers \"not ready\": it is still loading, or a modal dialog "
             "holds it. A fresh KiCad home shows its first-run setup wizard (\"KiCad Setup\") until it is finished. "
             "Finish or close the dialog in KiCad (kicad_dismiss_dialogs clears the benign ones), or close KiCad "
             "(kicad_close), run kicad_prewarm (it seeds the first-run choices, so the wizard does not come back) "
             "and open the board again with kicad_open_board. A closed board with no KiCad lock file beside it is "
             "read from its file meanwhile.";
    case BoardReason::footprint_child_unmovable:
      return "KiCad replaces the whole footprint on an IPC update, so the bridge moves every child of the proto "
             "itself and refuses rather than move one wrongly. Move this footprint in the PCB editor, or rotate by a "
             "multiple of 90 degrees when the reason names one.";
    // live batches
    case BoardReason::silk_drc_rejected:
      return "Each violation names the rule and the items involved: move the candidate (a dry run per spot is "
             "cheap), then submit again; nothing was changed.";
    case BoardReason::silk_text_too_small:
      return "Refused by the BOARD's minimum text size, not by the bridge: KiCad's DRC finds the new text smaller "
             "than Board Setup > Design Rules > Constraints (Minimum text height / thickness), or than a "
             "(constraint text_height (min ...)) rule in the board's .kicad_dru. Use text at or above that minimum, "
             "or lower the board minimum first if smaller text is intended; nothing was changed.";
    case BoardReason::via_size_not_live:
      return "Change tracks and arcs live, or save and close the board in KiCad and call again to edit the file "
             "with a backup.";
    case BoardReason::tracks_unread_after_commit:
      return "Look at the board in KiCad; Edit > Undo takes the step back.";
    case BoardReason::tracks_not_as_requested:
      return "Edit > Undo in KiCad takes the step back; read the routing state again before another change.";
    // live gate
    case BoardReason::live_create_unsupported:
      return "KiCad's API does not create board items from text yet (ParseAndCreateItemsFromString answers empty on "
             "KiCad 10.0.4 and 10.0.7). Nothing was changed. Save the board in KiCad and close it (kicad_save_board, "
             "then kicad_close), then call this verb again: with no editor holding the board, the bridge edits the "
             "closed file (a backup is kept) and KiCad shows the change when the board is reopened.";
    case BoardReason::live_call_unserved:
      return "This KiCad does not serve the IPC call this edit needs (error quotes its answer). With mutated false the "
             "board is as it was; with mutated null look at it in KiCad first. Then save and close the board and call "
             "again: the bridge edits the closed file instead (a backup is kept).";
    default:
      return std::nullopt;
  }
}

std::optional<std::string> file_hint(kcore::FileReason reason) {
  using kcore::FileReason;
  switch (reason) {
    case FileReason::line_too_long:
      return "Shorten the text: every text written into a KiCad file (a title, a comment, a field, a name) must keep "
             "its line within KiCad's limit. Keep long notes in a document instead.";
    case FileReason::number_not_finite:
      return "Every coordinate and size must be a finite number within the board's range; check the inputs that "
             "produced it.";
    case FileReason::library_text_malformed:
      return "The text must be exactly one balanced list with nothing after it; check the text given.";
    case FileReason::kicad9_cannot_express:
      return "Remove those items in KiCad 10's editor (or set them to KiCad 9's behaviour) and install again, or "
             "make KiCad 10 the primary KiCad.";
    case FileReason::none: break;
  }
  return std::nullopt;
}

std::optional<std::string> reason_sentence(BoardReason reason) {
  switch (reason) {
    case BoardReason::revision_missing:
      return "Pass expectedRevision: the revision a read of this board returned (kicad_routing_state, "
             "kicad_placement_state or a previous edit's reply)";
    case BoardReason::pour_unidentified:
      return "each pour needs id (from kicad_pour_state), pourIndex, name, or net with an optional layer";
    case BoardReason::track_id_missing:
      return "every change needs the track id (kicad_routing_state segments[].uuid)";
    case BoardReason::zone_revision_missing:
      return "Read kicad_zone_state first and pass its expectedRevision";
    case BoardReason::zone_refill_separate:
      return "Apply with refill:false (the default), then call kicad_zone_state with refill:true and read its final "
             "revision";
    case BoardReason::zone_ids_invalid:
      return "Supply 1..256 zone itemIds returned by kicad_add_zone or kicad_zone_state";
    default:
      return std::nullopt;
  }
}

// The message of an error whose cause adds to it or words it anew; none: the core's own.
std::optional<std::string> reason_message(const kcore::CoreError& error) {
  if (const std::optional<BoardReason> why = kcore::reason_of<BoardReason>(error)) {
    if (std::optional<std::string> sentence = reason_sentence(*why)) return sentence;
    if (*why == BoardReason::side_change_unsupported)
      return error.message + ", which kicad_move_footprint does not do yet; nothing was moved";
    // live batches
    if (*why == BoardReason::live_footprint_missing) return error.message + "; read kicad_placement_state again";
  }
  if (kcore::reason_of<SchReason>(error) == SchReason::NoFreeSheetPinSlot)
    return error.message + "; enlarge the sheet (kicad_sch_sheet action edit, size) or pick another side";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> erc_reason(const kcore::ErcRun& run) {
  if (run.no_cli && !run.reason) return std::string(kNoCliReason);
  return run.reason;
}

namespace reason_words_file {

// The range a refused length had to fall in, in words: its unit, its bounds
// and, for a number that fits as mil, what it would be in mm.
std::string range_words(const nlohmann::json& range) {
  const std::string key = range.value("argument", std::string("the value"));
  const std::string unit = range.value("unit", std::string("mm"));
  const double min = range.value("min", 0.0), max = range.value("max", 0.0);
  std::string out = min > 0 ? key + " is a size in " + unit + ", above 0 (KiCad holds 0.000001 mm) and at most " +
                                  kcore::fmt_mm(max) + " " + unit
                            : key + " is in " + unit + ", from " + kcore::fmt_mm(min) + " to " + kcore::fmt_mm(max) +
                                  " " + unit;
  if (const nlohmann::json* mm = kcore::arg_ptr(range, "givenAsMilInMm"); mm && mm->is_number())
    out += "; " + kcore::fmt_mm(range.value("given", 0.0)) + " read as mil would be " +
           kcore::fmt_mm(mm->get<double>()) + " mm";
  return out + ".";
}

}  // namespace reason_words_file

void word_core_reason(const kcore::CoreError& error, nlohmann::json& reply) {
  // A refused length says which unit and range it is read in, whatever the
  // verb's own advice.
  if (kcore::board_reason(error) == BoardReason::length_outside_range)
    if (const nlohmann::json* range = kcore::arg_ptr(error.detail_or_empty(), "supportedRange"); range && range->is_object()) {
      const std::string words = reason_words_file::range_words(*range);
      const nlohmann::json& hint = reply["_hint"];
      reply["_hint"] = hint.is_string() && !hint.get_ref<const std::string&>().empty()
                           ? hint.get<std::string>() + " " + words
                           : words;
    }
  // live gate: why KiCad's text parser had to create the items, and what the bridge builds itself.
  if (kcore::board_reason(error) == BoardReason::live_create_unsupported && reply.contains("liveCreateWhy") &&
      reply["liveCreateWhy"].is_string())
    reply["liveCreateWhy"] = "Not created through KiCad's protobuf API: " + reply["liveCreateWhy"].get<std::string>() +
                             ". The bridge creates a footprint live by copying KiCad's own encoding of the same "
                             "library footprint on the board, else by building it from the library text; it refuses "
                             "custom-shape pads, mask or paste margins and zones inside a footprint.";
  // Board and file causes are worded where the reply is built; sheet and
  // window causes also over the detail's keys.
  if (!kcore::reason_of<SchReason>(error) && !kcore::reason_of<WindowReason>(error)) return;
  reply["error"] = error_message(error);
  if (error.detail_or_empty().contains("_hint")) return;  // the verb's own advice stands
  if (std::optional<std::string> hint = error_hint(error)) reply["_hint"] = std::move(*hint);
}

std::optional<std::string> file_refusal_hint(const kcore::CoreError& error) {
  return file_hint(kcore::reason_of<kcore::FileReason>(error).value_or(kcore::FileReason::none));
}

namespace reason_words_file {

bool is_drc_refusal(BoardReason why) {
  return why == BoardReason::drc_gate_rejected || why == BoardReason::live_copper_drc_rejected ||
         why == BoardReason::live_drc_rejected || why == BoardReason::silk_drc_rejected;
}

// What KiCad's DRC refused, from the violations the refusal carries: the
// first few, each as its type and KiCad's own description (which names the
// rule and the values, "netclass 'Default' min via diameter 0.9000 mm").
std::string drc_refusal_words(const nlohmann::json& detail) {
  const nlohmann::json* violations = kcore::arg_ptr(detail, "violations");
  if (!violations || !violations->is_array() || violations->empty()) return {};
  std::string out = "KiCad's DRC refused it: ";
  std::size_t shown = 0;
  for (const nlohmann::json& v : *violations) {
    if (shown == 3) break;
    if (!v.is_object()) continue;
    const std::string type = v.value("type", std::string("violation"));
    const std::string words = v.value("description", std::string());
    out += (shown++ ? "; " : "") + type + (words.empty() ? "" : " (" + words + ")");
  }
  if (violations->size() > shown) out += "; and " + std::to_string(violations->size() - shown) + " more";
  return out + ". ";
}

}  // namespace reason_words_file

std::optional<std::string> error_hint(const kcore::CoreError& error) {
  using reason_words_file::drc_refusal_words;
  using reason_words_file::is_drc_refusal;
  std::optional<std::string> hint;
  if (const std::optional<kcore::FileReason> why = kcore::reason_of<kcore::FileReason>(error)) hint = file_hint(*why);
  else if (const std::optional<BoardReason> why = kcore::reason_of<BoardReason>(error)) {
    hint = reason_hint(*why);
    if (hint && is_drc_refusal(*why)) *hint = drc_refusal_words(error.detail_or_empty()) + *hint;
  } else if (const std::optional<SchReason> why = kcore::reason_of<SchReason>(error)) hint = sch_hint(*why);
  else if (const std::optional<WindowReason> why = kcore::reason_of<WindowReason>(error))
    hint = window_hint(*why, error.detail_or_empty());
  if (hint && hint->empty()) return std::nullopt;  // an empty text is no advice
  return hint;
}

std::string error_message(const kcore::CoreError& error) { return reason_message(error).value_or(error.message); }

}  // namespace trelvo
