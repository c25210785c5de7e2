// What the sheet and hierarchy verbs share.
#include "kicad-trelvo/families/sch_hier/sheet_frame.h"

#include <algorithm>
#include <system_error>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/sheets/sch_edit_ops.h"

namespace trelvo::sch_hier_frame {

namespace fs = std::filesystem;
using json = nlohmann::json;

Or<fs::path> sheet_arg(const json& args, bool must_exist) {
  std::optional<std::string> given = first_string_arg(args, {"filePath", "schematicPath", "path"});
  if (!given)
    if (std::optional<std::string> project = string_arg(args, "projectPath"))
      given = kcore::path_to_utf8(fs::path(kcore::trim_ws(*project)).replace_extension("kicad_sch"));
  if (!given)
    return error_reply("missing_arg", "filePath is required",
                       "Pass the absolute path of the .kicad_sch (or projectPath for the project's root sheet).");
  const fs::path path(kcore::trim_ws(*given));
  const std::string shown = kcore::to_forward_slashes(path);
  if (!kcore::ascii_lower(shown).ends_with(".kicad_sch"))
    return error_reply("wrong_file_type", shown + " is not a .kicad_sch",
                       "These verbs work on schematic sheets; boards have their own verbs.");
  std::error_code ec;
  if (must_exist && !fs::is_regular_file(path, ec))
    return error_reply("file_not_found", shown + " does not exist",
                       "Check the path (absolute, on this machine). kicad_sch_create makes a new sheet.");
  return path;
}

json written_sheet_unreadable(const std::string& shown, const std::string& why) {
  return error_reply("write_verification_failed", shown + " was written but does not parse back: " + why,
                     "Restore it from the .bak beside it and report this with the request (zelk-wiki issue create "
                     "zelk/kicad-trelvo).");
}

std::vector<std::string> designator_list_arg(const json& args, std::string_view key) {
  std::vector<std::string> raw, out;
  const json* v = kcore::arg_ptr(args, key);
  if (v && v->is_string()) {
    const std::string text = v->get<std::string>();
    for (std::size_t start = 0;;) {
      const std::size_t comma = text.find(',', start);
      raw.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (v && v->is_array()) {
    for (const json& e : *v)
      if (e.is_string()) raw.push_back(e.get<std::string>());
  }
  for (const std::string& r : raw)
    if (std::string t = kcore::trim_ws(r); !t.empty()) out.push_back(std::move(t));
  return out;
}

Or<std::optional<fs::path>> project_root_arg(const json& args) {
  const std::optional<std::string> project = string_arg(args, "projectPath");
  if (!project) return std::optional<fs::path>();
  const fs::path root = fs::path(kcore::trim_ws(*project)).replace_extension("kicad_sch");
  std::error_code ec;
  if (!fs::is_regular_file(root, ec))
    return error_reply("file_not_found",
                       "the project's root sheet " + kcore::to_forward_slashes(root) + " does not exist",
                       "projectPath names the .kicad_pro; its root sheet is the .kicad_sch with the same name beside "
                       "it.");
  return std::optional<fs::path>(root);
}

Or<kcore::SheetEditSession> open_edit(const json& args, const fs::path& sheet) {
  Or<std::optional<fs::path>> root = project_root_arg(args);
  if (json* refused = std::get_if<json>(&root)) return std::move(*refused);
  kcore::Result<kcore::SheetEditSession> session = kcore::open_sheet_edit(sheet, std::get<0>(root));
  if (!session)
    return error_reply("parse_failed", session.error().message,
                       "The sheet (or its project's root) could not be read; run kicad_lint_schematic on it.");
  return std::move(*session);
}

Or<std::optional<std::pair<double, double>>> point_arg(const json& args, std::string_view key) {
  const json* v = kcore::arg_ptr(args, key);
  if (v == nullptr || v->is_null()) return std::optional<std::pair<double, double>>();
  if (!v->is_array() || v->size() != 2)
    return error_reply("bad_arg", std::string(key) + " must be [x_mm, y_mm]",
                       "Two numbers in millimetres, sheet coordinates (origin top-left, y down).");
  if (!(*v)[0].is_number() || !(*v)[1].is_number())
    return error_reply("bad_arg", std::string(key) + " must hold two numbers", "Millimetres as numbers, not strings.");
  return std::optional<std::pair<double, double>>(std::pair{(*v)[0].get<double>(), (*v)[1].get<double>()});
}

Or<kcore::TitleBlockEdit> title_block_arg(const json& args) {
  kcore::TitleBlockEdit edit;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json* v = kcore::arg_ptr(args, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  edit.title = text("title");
  edit.date = text("date");
  edit.rev = text("rev");
  edit.company = text("company");
  std::map<std::uint32_t, std::string> comments;
  if (const json* c = kcore::arg_ptr(args, "comments"); c && c->is_array()) {
    for (std::size_t i = 0; i < c->size() && i < 9; ++i)
      if ((*c)[i].is_string()) comments[static_cast<std::uint32_t>(i + 1)] = (*c)[i].get<std::string>();
  } else if (c && c->is_object()) {
    for (const auto& [key, value] : c->items()) {
      const bool digits = !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
      if (!digits)
        return error_reply("bad_arg", "comment key " + key + " is not a number 1 to 9",
                           "comments is {\"1\": \"text\", ...} or an array of lines.");
      // The message names the number the key reads as: "010" is comment 10.
      const std::size_t lead = std::min(key.find_first_not_of('0'), key.size() - 1);
      const std::string number = key.substr(lead);
      const unsigned long n = number.size() < 10 ? std::stoul(number) : 0;
      if (n < 1 || n > 9) return error_reply("bad_arg", "comment " + number + " is out of range", "KiCad has comments 1 to 9.");
      comments[static_cast<std::uint32_t>(n)] = value.is_string() ? value.get<std::string>() : std::string();
    }
  }
  for (std::uint32_t n = 1; n <= 9; ++n)
    if (std::optional<std::string> t = text("comment" + std::to_string(n))) comments[n] = *t;
  for (auto& [n, t] : comments) edit.comments.emplace_back(n, std::move(t));
  return edit;
}

kcore::PaperRequest paper_request_arg(const json& args) {
  kcore::PaperRequest request;
  if (const json* p = kcore::arg_ptr(args, "paper"); p && p->is_string()) request.paper = p->get<std::string>();
  if (const json* w = kcore::arg_ptr(args, "width"); w && w->is_number()) request.width = w->get<double>();
  if (const json* h = kcore::arg_ptr(args, "height"); h && h->is_number()) request.height = h->get<double>();
  if (const json* p = kcore::arg_ptr(args, "portrait"); p && p->is_boolean()) request.portrait = p->get<bool>();
  if (const json* o = kcore::arg_ptr(args, "orientation"); o && o->is_string()) request.orientation = o->get<std::string>();
  return request;
}

std::optional<std::string> sheet_selector(const json& args) { return first_string_arg(args, {"sheet", "uuid"}); }

std::optional<fs::path> sheet_cli() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  std::optional<kcore::KicadInstall> primary;
  if (!detection.installs.empty()) primary = detection.installs.front();
  return kcore::kicad_path_context(primary).kicadCli;
}

json write_edit(const kcore::SheetEditSession& session, bool dry_run, std::string_view write_hint) {
  if (dry_run) {
    kcore::Result<std::vector<kcore::PlannedSheetFile>> plan = kcore::planned_sheet_writes(session.context);
    if (!plan) return sheet_write_failure_reply(plan.error(), "Nothing was written. Report this with the reply.");
    json would = json::array();
    for (const kcore::PlannedSheetFile& f : *plan)
      would.push_back({{"path", kcore::to_forward_slashes(f.path)}, {"new", f.is_new()}});
    return json{{"dryRun", true}, {"wouldWrite", std::move(would)}};
  }
  kcore::Result<kcore::SheetWriteOutcome> done = kcore::save_sheet_edit(session, sheet_cli());
  if (!done) return sheet_write_failure_reply(done.error(), write_hint);
  json changed = json::array(), created = json::array();
  for (const kcore::SavedSheetFile& f : done->written) {
    if (f.backup) changed.push_back({{"path", kcore::to_forward_slashes(f.path)}, {"backup", kcore::to_forward_slashes(*f.backup)}});
    else created.push_back(kcore::to_forward_slashes(f.path));
  }
  json erc = {{"ran", done->erc.ran}};
  if (done->erc.ran) {
    erc["errors"] = done->erc.errors;
    erc["warnings"] = done->erc.warnings;
  }
  if (const std::optional<std::string> why = erc_reason(done->erc)) erc["reason"] = *why;
  return json{{"dryRun", false}, {"changed", std::move(changed)}, {"created", std::move(created)},
              {"reparsed", true}, {"erc", std::move(erc)}};
}

}  // namespace trelvo::sch_hier_frame
