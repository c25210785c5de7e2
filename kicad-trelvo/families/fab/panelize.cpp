// A board stepped into a manufacturing panel: the panel board written beside
// it (or where the caller says), the project and rules files copied with it,
// and KiCad's DRC of the panel compared with the board's own.
#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-platform/json_read.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-core/fab/panel.h"
#include "kicad-core/project/custom_rules.h"
#include "kicad-platform/files.h"
#include "kicad-platform/utf8.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/fab/handlers.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"
#include "zelk-eda-checks/panel.h"

namespace trelvo {

namespace fs = std::filesystem;
using nlohmann::json;
using kcore::to_forward_slashes;

namespace {

constexpr std::string_view kPanelShapeHint =
    "Both separations here need a rectangular board outline; a shaped board needs routing round its own outline "
    "(KiKit makes those).";

std::uint64_t drc_count(const json& reply, const char* key) {
  const json* summary = kcore::arg_ptr(reply, "summary");
  const json* v = summary ? kcore::arg_ptr(*summary, key) : nullptr;
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

// Violations per type; with `errors_only`, those of error severity alone.
std::map<std::string, std::int64_t> violations_by_type(const json& reply, bool errors_only) {
  std::map<std::string, std::int64_t> out;
  const json* data = kcore::arg_ptr(reply, "data");
  const json* list = data ? kcore::arg_ptr(*data, "violations") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const json& v : *list) {
    if (errors_only && v.value("severity", "") != "error") continue;
    if (const json* type = kcore::arg_ptr(v, "type"); type && type->is_string()) ++out[type->get<std::string>()];
  }
  return out;
}

json drc_comparison(const fs::path& panel, const fs::path& board, std::uint64_t copies) {
  // Two kicad-cli runs over different files, neither writing one: side by
  // side. The panel's failure is told first, as when the board's waited on it.
  std::future<json> board_run = std::async(std::launch::async, [&board] {
    return run_composite_step("kicad_run_drc", {{"filePath", to_forward_slashes(board)}, {"refillZones", true}});
  });
  const json panel_drc =
      run_composite_step("kicad_run_drc", {{"filePath", to_forward_slashes(panel)}, {"refillZones", true}});
  const json board_drc = board_run.get();
  const bool panel_ok = panel_drc.value("success", false) == true;
  if (!panel_ok || board_drc.value("success", false) != true) {
    const json& failed = panel_ok ? board_drc : panel_drc;
    const json* why = kcore::arg_ptr(failed, "error");
    return {{"ran", false}, {"why", why ? *why : json(nullptr)}};
  }
  const auto n = static_cast<std::int64_t>(copies);
  const auto panel_errors = static_cast<std::int64_t>(drc_count(panel_drc, "errors"));
  const auto board_errors = static_cast<std::int64_t>(drc_count(board_drc, "errors"));
  const std::int64_t new_errors = panel_errors - n * board_errors;
  const std::int64_t new_unconnected = static_cast<std::int64_t>(drc_count(panel_drc, "unconnected")) -
                                       n * static_cast<std::int64_t>(drc_count(board_drc, "unconnected"));
  // Per violation type: what the panel has beyond copies x the board's own.
  auto type_diff = [&](bool errors_only) {
    std::map<std::string, std::int64_t> by_type = violations_by_type(panel_drc, errors_only);
    for (const auto& [type, count] : violations_by_type(board_drc, errors_only)) by_type[type] -= n * count;
    std::erase_if(by_type, [](const auto& entry) { return entry.second == 0; });
    return by_type;
  };
  const std::map<std::string, std::int64_t> new_by_type = type_diff(false);
  // Fewer edge errors where copies abut must not hide a new clearance error.
  const std::map<std::string, std::int64_t> error_types = type_diff(true);
  const bool no_new_error_type =
      std::none_of(error_types.begin(), error_types.end(), [](const auto& entry) { return entry.second > 0; });
  const json* summary = kcore::arg_ptr(panel_drc, "summary");
  const json* first = summary ? kcore::arg_ptr(*summary, "first") : nullptr;
  json out = {{"panelErrors", panel_errors},
              {"boardErrors", board_errors},
              {"newErrors", new_errors},
              {"newUnconnected", new_unconnected},
              {"newByType", new_by_type},
              {"clean", new_errors <= 0 && new_unconnected <= 0 && no_new_error_type},
              {"first", first ? *first : json(nullptr)},
              {"zonesRefilled", !panel_drc.contains("refillZonesSkipped")}};
  if (const json* note = kcore::arg_ptr(panel_drc, "refillZonesSkipped")) out["refillNote"] = *note;
  return out;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// The project file with the net classes following the renamed nets, or the
// bytes as they are when it is no JSON; the rules file as it is.
std::string sibling_text(const std::string& ext, const std::string& text, const kcore::PanelResult& panel,
                         std::uint64_t copies) {
  if (ext == ".kicad_dru") {
    // Each copy's nets are renamed, so a rule naming a net is repeated for
    // every copy's name of it; a file KiCad could not read stays as it was.
    kcore::Result<std::string> rules = kcore::repeat_net_rules_per_copy(
        text, copies, [](std::uint64_t copy, std::string_view net) { return kcore::panel_net_name(copy, net); });
    return rules ? *rules : text;
  }
  if (ext != ".kicad_pro") return text;
  const json project = kplat::outside_json_or_discarded(text);
  if (project.is_discarded() || !project.is_object()) return text;
  return kcore::project_json_text(kcore::panel_project_json(project, panel.netNames, copies));
}

// The built panel's plan with JLCPCB's rules judged on it.
json panel_plan_reply(const kcore::PanelResult& result) {
  json reply = *result.plan;
  const kcore::PanelRuleInputs& r = result.ruled;
  // The panel verb refuses curved outlines: no straight-edge rule to judge.
  json rules = edachecks::panel_rules({r.tabs, r.boardWidth, r.boardHeight, r.panelWidth, r.panelHeight, r.gap, r.rail,
                                       r.thickness, r.nearestCopper, r.cutsX, r.cutsY, std::nullopt});
  const bool fits = std::none_of(rules.begin(), rules.end(), [](const json& rule) { return rule["ok"] == false; });
  reply["jlcpcb"] = {{"rules", std::move(rules)}, {"fits", fits}};
  return reply;
}

}  // namespace

namespace verbs_fab {

json panelize(const json& args) {
  const std::optional<std::string> board_arg = first_string_arg(args, {"pcbPath", "filePath"});
  if (!board_arg) return error_reply("missing_arg", "pcbPath is required", "The board to panelise (.kicad_pcb).");
  const json* sep = kcore::arg_ptr(args, "separation");
  const std::string separation = sep && sep->is_string() ? sep->get<std::string>() : "vscore";
  if (separation != "vscore" && separation != "tabs")
    return error_reply("bad_args", "separation is vscore or tabs, not " + separation,
                       "vscore: boards edge to edge, V-cut lines; tabs: boards a gap apart, held by mouse-bite tabs.");
  const bool tabs = separation == "tabs";

  kcore::PanelOptions options;
  // -1, "NaN" or 1.5 gives the default, and the reply says so; 0 or 500 is
  // refused by the panel's own size check.
  const CountArg rows = count_arg(args, "rows", 1, 0, std::numeric_limits<std::uint64_t>::max());
  const CountArg cols = count_arg(args, "cols", 2, 0, std::numeric_limits<std::uint64_t>::max());
  options.rows = rows.value;
  options.cols = cols.value;
  kcore::Result<double> rail = length_arg_or(args, "railMm", 5.0);
  if (!rail) return core_error_reply(rail.error(), "railMm and gapMm are lengths in mm within the board range.");
  options.railMm = *rail;
  kcore::Result<double> gap = length_arg_or(args, "gapMm", tabs ? 2.0 : 0.0);
  if (!gap) return core_error_reply(gap.error(), "railMm and gapMm are lengths in mm within the board range.");
  options.gapMm = *gap;
  options.toolingHoles = flag_arg_default_true(args, "toolingHoles");
  options.fiducials = flag_arg_default_true(args, "fiducials");
  options.tabs = tabs;
  // A board whose copies would pass the cap is refused before it is read.
  auto build_failure = [&](const kcore::CoreError& e) {
    if (e.code == "bad_args")
      return core_error_reply(e, e.detail ? "Pass fewer rows or cols." : "Pass gapMm 1.2 or more (2.0 is the default for tabs).");
    if (e.code == "board_unparsable") return core_error_reply(e, "A damaged file opens and saves in KiCad to repair it.");
    return core_error_reply(e, kPanelShapeHint);
  };
  const fs::path board(*board_arg);
  std::error_code size_ec;
  if (const std::uintmax_t bytes = fs::file_size(board, size_ec); !size_ec)
    if (kcore::Status size = kcore::check_panel_size(bytes, options); !size) return build_failure(size.error());
  std::string text;
  std::optional<std::string> read_failed = kplat::read_file(board, text);
  if (!read_failed && !kplat::is_valid_utf8(text)) read_failed = "the file is not UTF-8 text";
  if (read_failed) {
    // A file that is there but cannot be read is no missing board.
    std::error_code there_ec;
    if (fs::exists(board, there_ec))
      return error_reply("board_unreadable", "cannot read " + to_forward_slashes(board) + ": " + *read_failed,
                         "The file is there but could not be read as a board's text (UTF-8): open and save it in "
                         "KiCad to rewrite it, or check that this user may read it.");
    return error_reply("board_not_found", "cannot read " + to_forward_slashes(board) + ": " + *read_failed,
                       "Pass the board's absolute path.");
  }

  std::string stem = kcore::file_stem_string(board);
  if (stem.empty()) stem = "board";
  const std::optional<std::string> panel_arg = string_arg(args, "panelPath");
  const fs::path panel = panel_arg ? fs::path(*panel_arg)
                                   : (board.has_parent_path() ? board.parent_path() : fs::path(".")) /
                                         (stem + "-panel.kicad_pcb");
  // The panel is a board: under another name KiCad would not open it, and
  // the project written beside it could take a design file's place.
  if (kcore::ascii_lower(kcore::path_to_utf8(panel.extension())) != ".kicad_pcb")
    return error_reply("bad_args", "panelPath " + to_forward_slashes(panel) + " must end in .kicad_pcb",
                       "Pass a panelPath such as " + stem + "-panel.kicad_pcb.");
  // The panel and the files copied beside it never land on the board or its
  // own project and rules files, whatever overwrite says.
  fs::path panel_base = canonical_or_same(panel), board_base = canonical_or_same(board);
  panel_base.replace_extension();
  board_base.replace_extension();
  if (panel_base == board_base)
    return error_reply("bad_args",
                       "panelPath " + to_forward_slashes(panel) +
                           " would replace the board or its project or rules file",
                       "Pass a panelPath with another file name, e.g. " + stem + "-panel.kicad_pcb.");
  const bool overwrite = bool_arg(args, "overwrite");
  std::error_code ec;
  if (fs::exists(fs::symlink_status(panel, ec)) && !overwrite)
    return error_reply("file_exists", to_forward_slashes(panel) + " already exists",
                       "Pass overwrite:true to replace it, or another panelPath.");

  kcore::Result<kcore::PanelResult> built = kcore::build_panel(text, options);
  text.clear();
  text.shrink_to_fit();
  if (!built) return build_failure(built.error());
  const kcore::PanelResult& result = *built;
  const std::string panel_text = to_forward_slashes(panel);

  if (kcore::safety_flag(args, "dryRun")) {
    json reply = panel_plan_reply(result);
    reply["success"] = true;
    reply["dryRun"] = true;
    reply["panel"] = panel_text;
    reply["panelPath"] = panel_text;
    reply["panelBytes"] = result.text.size();
    reply["output"] = "Dry run: would write " + reply["boards"].dump() + " boards (" + std::to_string(options.rows) +
                      " x " + std::to_string(options.cols) + ") to " + panel_text;
    reply["_hint"] = "Nothing was written and no DRC ran. Call again without dryRun to write the panel; jlcpcb.rules "
                     "says which JLCPCB panel rules it meets.";
    note_adjusted_counts(reply, {&rows, &cols});
    return reply;
  }

  if (panel.has_parent_path()) fs::create_directories(panel.parent_path(), ec);
  kcore::Result<std::string> written = kcore::write_checked_with_backup(panel, result.text);
  if (!written) return error_reply("write_failed", written.error().message, "Check the folder is writable.");

  const std::uint64_t copies = options.rows * options.cols;
  json copied = json::array();
  json not_copied = json::array();
  for (const std::string ext : {".kicad_pro", ".kicad_dru"}) {
    fs::path source = board, target = panel;
    source.replace_extension(ext);
    target.replace_extension(ext);
    if (!fs::is_regular_file(source, ec)) continue;
    if (fs::exists(fs::symlink_status(target, ec)) && !overwrite) continue;
    std::string sibling;
    if (kplat::read_file(source, sibling)) continue;
    kcore::Result<std::string> done =
        kcore::write_checked_with_backup(target, sibling_text(ext, sibling, result, copies));
    if (done) copied.push_back(to_forward_slashes(target));
    else not_copied.push_back({{"path", to_forward_slashes(target)}, {"error", done.error().message}});
  }

  json reply = panel_plan_reply(result);
  reply["success"] = true;
  reply["panel"] = panel_text;
  reply["panelPath"] = panel_text;
  reply["copied"] = std::move(copied);
  if (!not_copied.empty()) reply["notCopied"] = std::move(not_copied);
  if (written->size() && fs::exists(fs::path(*written), ec)) reply["backup"] = *written;
  const json& size = reply["panelSizeMm"];
  reply["output"] = reply["boards"].dump() + " boards (" + std::to_string(options.rows) + " x " +
                    std::to_string(options.cols) + ") on a " + size[0].dump() + " x " + size[1].dump() + " mm " +
                    (tabs ? "mouse-bite" : "V-score") + " panel: " + panel_text;
  if (flag_arg_default_true(args, "validate")) reply["drc"] = drc_comparison(panel, board, copies);
  reply["_hint"] = std::string("The panel is written with its zones unfilled: check it with kicad_run_drc "
                               "{\"refillZones\": true} (without the refill its DRC reports false unconnected items), "
                               "or open it with kicad_open_board, where they refill; then kicad_export_manufacturing. ") +
                   (tabs ? "The rout path and the mouse-bite holes are on Edge.Cuts: the fab routes along it and the "
                           "tabs hold."
                         : "V-cut lines are on Cmts.User: name that layer to the fab.") +
                   " jlcpcb.rules lists each JLCPCB panel rule with ok true, false or null (a note): fix what is "
                   "false and run again with overwrite:true.";
  note_adjusted_counts(reply, {&rows, &cols});
  return reply;
}

}  // namespace verbs_fab

}  // namespace trelvo
