// Verbs of the sch_hier family.
#include "kicad-trelvo/families/sch_hier/handlers.h"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_sheets.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-trelvo/families/sch_hier/sheet_frame.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-platform/files.h"

namespace trelvo {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace verbs_sch_hier_create {

constexpr std::string_view kWriteHint = "Pass a folder the desktop user can write.";

json project_file_json(const std::string& stem) {
  return {{"boards", json::array()},
          {"libraries", {{"pinned_footprint_libs", json::array()}, {"pinned_symbol_libs", json::array()}}},
          {"meta", {{"filename", stem + ".kicad_pro"}, {"version", 3}}},
          {"sheets", json::array()},
          {"text_variables", json::object()}};
}

// The linked road: the new sheet joins the project's root as a hierarchical
// sheet with the next page, written with the root all or nothing.
json link_into_root(const json& args, const fs::path& path, const fs::path& root, const kcore::PaperSpec& page,
                    const kcore::TitleBlockEdit& title, bool dry_run, json reply) {
  using namespace sch_hier_frame;
  std::error_code ec;
  if (!fs::is_regular_file(root, ec))
    return error_reply("file_not_found", "the project has no root sheet " + kcore::to_forward_slashes(root),
                       "Create the root first: kicad_sch_create {filePath: <project stem>.kicad_sch}, then add this "
                       "sheet.");
  kcore::Result<kcore::SheetEditSession> opened = kcore::open_sheet_edit(root, root);
  if (!opened)
    return error_reply("parse_failed", opened.error().message,
                       "The project's root sheet could not be read; run kicad_lint_schematic on it.");
  kcore::SheetEditSession& session = *opened;
  Or<std::optional<std::pair<double, double>>> at = point_arg(args, "at");
  if (json* refused = std::get_if<json>(&at)) return *refused;
  // Relative to the root's folder when the new file lies below it.
  const fs::path folder = fs::weakly_canonical(fs::absolute(root.parent_path(), ec), ec);
  const fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
  const fs::path relative = target.lexically_relative(folder);
  const std::string file = !relative.empty() && *relative.begin() != ".." ? relative.generic_string()
                                                                          : kcore::to_forward_slashes(path);
  const std::string name = string_arg(args, "sheetName").value_or(kcore::file_stem_string(path));
  kcore::Result<kcore::AddedSheet> added = kcore::add_sheet(session.context, {kcore::trim_ws(name), file, std::get<0>(at), {}, false});
  if (!added)
    return error_reply("edit_failed", added.error().message,
                       "Nothing was written. Fix the argument the error names (sheetName must be unique on the root "
                       "page).");
  // The blank child the add queued gets the asked page and title block, in
  // the root's format when that is older.
  const auto [text, uuid] =
      kcore::new_sheet_text(page, title, kcore::sheet_file_format_for(session.context.tree.files[0].sheet.doc.root));
  for (auto& [queued, body] : session.context.new_files)
    if (kcore::same_file(queued, added->child_path)) body = text;
  json files = write_edit(session, dry_run);
  if (files.contains("success")) return files;
  reply["uuid"] = uuid;
  reply["role"] = "sheet";
  reply["sheet"] = kcore::added_sheet_json(*added);
  reply["root"] = kcore::to_forward_slashes(root);
  reply["files"] = std::move(files);
  reply["output"] = std::string(dry_run ? "Would create" : "Created") + " " + kcore::to_forward_slashes(path) +
                    " and linked it as sheet " + added->name + " of " + kcore::file_name_string(root);
  reply["reloadHint"] = kReloadHint;
  reply["_hint"] = "The sheet has no pins yet: draw its circuit with hierarchical labels (kicad_sch_label "
                   "kind:\"hierarchical\"), then kicad_sch_sheet_pins {import:true} on the root and wire the pins there.";
  reply["_next"] = {"kicad_sch_place_symbol", "kicad_sch_label", "kicad_sch_sheet_pins", "kicad_sch_hierarchy"};
  return reply;
}

json sch_create(const json& args) {
  using namespace sch_hier_frame;
  Or<fs::path> sheet = sheet_arg(args, false);
  if (json* refused = std::get_if<json>(&sheet)) return *refused;
  const fs::path path = std::get<fs::path>(sheet);
  const std::string shown = kcore::to_forward_slashes(path);
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found)
    return error_reply("file_exists", shown + " already exists",
                       "kicad_sch_create never overwrites. Use kicad_sch_page to change its paper or title block, "
                       "or pick another file name.");
  kcore::Result<std::optional<kcore::PaperSpec>> paper = kcore::choose_paper(paper_request_arg(args), std::nullopt);
  if (!paper) return core_error_reply(paper.error(), "Pick a paper KiCad knows.");
  const kcore::PaperSpec page = paper->value_or(kcore::PaperSpec{});
  Or<kcore::TitleBlockEdit> title_arg = title_block_arg(args);
  if (json* refused = std::get_if<json>(&title_arg)) return *refused;
  const kcore::TitleBlockEdit& title = std::get<kcore::TitleBlockEdit>(title_arg);
  const auto [text, uuid] = kcore::new_sheet_text(page, title);
  const bool dry_run = kcore::safety_flag(args, "dryRun");

  json reply = {{"success", true}, {"path", shown}, {"uuid", uuid}, {"page", kcore::paper_json(page)}, {"dryRun", dry_run}};
  reply["titleBlock"] = json::object();
  if (kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(text)) reply["titleBlock"] = kcore::title_block_json(doc->root);
  if (auto project = string_arg(args, "projectPath")) {
    const fs::path project_file(kcore::trim_ws(*project));
    const fs::path root = fs::path(project_file).replace_extension("kicad_sch");
    const bool new_root = kcore::same_sheet_path(root, path) && bool_arg(args, "createProject");
    // A new project's root with createProject names a project still to write.
    if (!new_root && !fs::is_regular_file(project_file, ec))
      return error_reply("file_not_found", "project " + kcore::to_forward_slashes(project_file) + " does not exist",
                         "Pass an existing .kicad_pro, or omit projectPath and use createProject:true to start a new "
                         "project.");
    if (!kcore::same_sheet_path(root, path)) return link_into_root(args, path, root, page, title, dry_run, std::move(reply));
  }
  // Looked for again under the file's lock: of two creates at once, one writes.
  const kcore::SheetFileLock hold = kcore::lock_sheet_file(path);
  if (!dry_run && fs::symlink_status(path, ec).type() != fs::file_type::not_found)
    return error_reply("file_exists", shown + " already exists",
                       "kicad_sch_create never overwrites. Use kicad_sch_page to change its paper or title block, "
                       "or pick another file name.");
  if (!dry_run) {
    if (path.has_parent_path() && !fs::create_directories(path.parent_path(), ec) && ec)
      return error_reply("write_failed", "cannot create " + kcore::to_forward_slashes(path.parent_path()) + ": " + ec.message(),
                         kWriteHint);
    if (std::optional<std::string> failed = kcore::write_file_atomic(path, text))
      return error_reply("write_failed", *failed, kWriteHint);
    if (kcore::Result<kcore::SchematicSheet> back = kcore::read_schematic(path); !back)
      return error_reply("write_verification_failed", shown + " was written but does not parse back: " + back.error().message,
                         "Report this with the request (zelk-wiki issue create zelk/kicad-trelvo).");
  }
  if (bool_arg(args, "createProject")) {
    const fs::path project = fs::path(path).replace_extension("kicad_pro");
    const std::string project_shown = kcore::to_forward_slashes(project);
    if (fs::symlink_status(project, ec).type() != fs::file_type::not_found) {
      reply["project"] = {{"path", project_shown}, {"created", false}, {"note", "already there"}};
    } else {
      if (!dry_run)
        if (std::optional<std::string> failed = kcore::write_file_atomic(
                project, kcore::project_json_text(project_file_json(kcore::file_stem_string(path)))))
          return error_reply("write_failed", *failed, "The schematic was written; the .kicad_pro could not be.");
      reply["project"] = {{"path", project_shown}, {"created", !dry_run}};
    }
  }
  reply["role"] = "root";
  reply["output"] = std::string(dry_run ? "Would create" : "Created") + " " + shown + " (" + page.name + " " +
                    (page.portrait ? "portrait" : "landscape") + ")";
  reply["_hint"] = "A blank KiCad 10 sheet. Place parts with kicad_sch_place_symbol, wire with kicad_sch_wire; to make "
                   "it part of a project pass projectPath (or createProject:true for a new one).";
  reply["_next"] = {"kicad_sch_place_symbol", "kicad_sch_page", "kicad_open_schematic"};
  return reply;
}

}  // namespace verbs_sch_hier_create

}  // namespace trelvo
