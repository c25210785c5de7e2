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
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-platform/files.h"

namespace trelvo {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace verbs_sch_hier_create {

constexpr std::string_view kWriteHint = "Pass a folder the desktop user can write.";

// The page asked for: a named paper (A4 landscape when none), or "custom"
// with width and height in mm.
std::variant<kcore::PaperSpec, json> paper_arg(const json& args) {
  kcore::PaperSpec paper;
  const std::optional<std::string> name = string_arg(args, "paper");
  const json* portrait = kcore::arg_ptr(args, "portrait");
  if (name && (*name == "custom" || *name == "User")) {
    const json* w = kcore::arg_ptr(args, "width");
    const json* h = kcore::arg_ptr(args, "height");
    if (!w || !h || !w->is_number() || !h->is_number() || !(w->get<double>() > 0) || !(h->get<double>() > 0))
      return error_reply("bad_arg", "a custom paper needs width and height in mm", "paper:\"custom\", width, height (mm).");
    paper.user = true;
    paper.name = "User";
    paper.width = w->get<double>();
    paper.height = h->get<double>();
    return paper;
  }
  if (name) {
    if (!kcore::known_paper_name(*name))
      return error_reply("bad_arg", "unknown paper " + *name,
                         "paper is A5, A4, A3, A2, A1, A0, A, B, C, D, E, USLetter, USLegal, USLedger or custom.");
    paper.name = *name;
  }
  paper.portrait = portrait && portrait->is_boolean() && portrait->get<bool>();
  return paper;
}

kcore::TitleBlockEdit title_block_arg(const json& args) {
  kcore::TitleBlockEdit edit;
  edit.title = opt_string_arg(args, "title");
  edit.date = opt_string_arg(args, "date");
  edit.rev = opt_string_arg(args, "rev");
  edit.company = opt_string_arg(args, "company");
  if (const json* comments = kcore::arg_ptr(args, "comments"); comments && comments->is_array())
    for (std::size_t i = 0; i < comments->size() && i < 9; ++i)
      if ((*comments)[i].is_string()) edit.comments.emplace_back(static_cast<std::uint32_t>(i + 1), (*comments)[i]);
  for (std::uint32_t n = 1; n <= 9; ++n)
    if (auto text = opt_string_arg(args, "comment" + std::to_string(n))) edit.comments.emplace_back(n, *text);
  return edit;
}

json project_file_json(const std::string& stem) {
  return {{"boards", json::array()},
          {"libraries", {{"pinned_footprint_libs", json::array()}, {"pinned_symbol_libs", json::array()}}},
          {"meta", {{"filename", stem + ".kicad_pro"}, {"version", 3}}},
          {"sheets", json::array()},
          {"text_variables", json::object()}};
}

json sch_create(const json& args) {
  std::optional<std::string> given = first_string_arg(args, {"filePath", "schematicPath", "path"});
  if (!given)
    if (auto project = string_arg(args, "projectPath"))
      given = kcore::path_to_utf8(fs::path(kcore::trim_ws(*project)).replace_extension("kicad_sch"));
  if (!given) return error_reply("missing_arg", "filePath is required", "Pass the new .kicad_sch's absolute path.");
  const fs::path path(*given);
  const std::string shown = kcore::to_forward_slashes(path);
  if (!kcore::ascii_lower(kcore::path_to_utf8(path.extension())).ends_with(".kicad_sch"))
    return error_reply("bad_arg", shown + " is not a .kicad_sch path", "filePath ends in .kicad_sch.");
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found)
    return error_reply("file_exists", shown + " already exists",
                       "kicad_sch_create never overwrites. Use kicad_sch_page to change its paper or title block, "
                       "or pick another file name.");
  if (auto project = string_arg(args, "projectPath")) {
    const fs::path root = fs::path(kcore::trim_ws(*project)).replace_extension("kicad_sch");
    if (fs::weakly_canonical(root, ec) != fs::weakly_canonical(path, ec))
      return error_reply("not_supported", "linking a new sheet into a project's root is not served yet",
                         "Create the sheet alone (omit projectPath), then add it with kicad_sch_sheet.");
  }
  auto paper = paper_arg(args);
  if (const json* refused = std::get_if<json>(&paper)) return *refused;
  const kcore::PaperSpec& page = std::get<kcore::PaperSpec>(paper);
  const auto [text, uuid] = kcore::new_sheet_text(page, title_block_arg(args));
  const bool dry_run = bool_arg(args, "dryRun");

  json reply = {{"success", true}, {"path", shown}, {"uuid", uuid}, {"page", kcore::paper_json(page)}, {"dryRun", dry_run}};
  reply["titleBlock"] = json::object();
  if (kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(text)) reply["titleBlock"] = kcore::title_block_json(doc->root);
  if (!dry_run) {
    if (path.has_parent_path() && !fs::create_directories(path.parent_path(), ec) && ec)
      return error_reply("write_failed", "cannot create " + kcore::to_forward_slashes(path.parent_path()) + ": " + ec.message(),
                         kWriteHint);
    if (std::optional<std::string> failed = kcore::write_file_atomic(path, text))
      return error_reply("write_failed", *failed, kWriteHint);
    if (kplat::read_file(path) != std::optional<std::string>(text))
      return error_reply("write_failed", shown + " does not read back as written", kWriteHint);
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
