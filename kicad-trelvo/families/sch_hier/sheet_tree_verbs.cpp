// The sheet tree, a sheet's page, its hierarchical sheets and their pins.
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_sheets.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_pins.h"
#include "kicad-core/schematic/sheet_writes.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/sch_hier/handlers.h"
#include "kicad-trelvo/families/sch_hier/sheet_frame.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_sch_hier {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace sch_hier_frame;

namespace {

json tree_files_json(const kcore::SheetTree& tree) {
  json out = json::array();
  for (const kcore::LoadedSheetFile& f : tree.files) out.push_back(kcore::to_forward_slashes(f.path));
  return out;
}

std::size_t distinct_tree_files(const kcore::SheetTree& tree) {
  std::set<std::string> files;
  for (const kcore::SheetEntry& e : tree.entries) files.insert(kcore::to_forward_slashes(fs::weakly_canonical(e.file)));
  return files.size();
}

// Every failure of an edit's own step, a sheet that is not there included,
// is the caller's to fix and leaves every file as it was.
json edit_failed(const kcore::CoreError& error) {
  kcore::CoreError shown = error;
  shown.code = "edit_failed";
  return core_error_reply(shown, kEditFailedHint);
}

}  // namespace

json sch_hierarchy(const json& args) {
  Or<fs::path> sheet = sheet_arg(args, true);
  if (json* refused = std::get_if<json>(&sheet)) return *refused;
  const fs::path& root = std::get<fs::path>(sheet);
  const bool renumber = bool_arg(args, "renumber");
  const bool dry = renumber && kcore::safety_flag(args, "dryRun");

  std::optional<kcore::SheetEditSession> session;
  kcore::SheetTree tree;
  json reply = {{"success", true}, {"path", kcore::to_forward_slashes(root)}};
  std::optional<json> written;
  if (renumber) {
    kcore::Result<kcore::SheetEditSession> opened = kcore::open_sheet_edit(root, root);
    if (!opened)
      return error_reply("parse_failed", opened.error().message,
                         "The root sheet could not be read; run kicad_lint_schematic on it.");
    session = std::move(*opened);
    const kcore::PageRenumbering plan = kcore::renumber_pages(session->context);
    json renumbered = json::array(), kept = json::array();
    for (const kcore::PageRenumber& r : plan.renumbered) {
      const kcore::SheetEntry& e = session->context.tree.entries[r.entry];
      renumbered.push_back({{"path", e.sheet_path}, {"from", r.from ? json(*r.from) : json()}, {"to", r.to}});
    }
    for (const auto& [entry, why] : plan.problems)
      kept.push_back({{"path", session->context.tree.entries[entry].sheet_path}, {"problem", why}});
    reply["renumbered"] = std::move(renumbered);
    if (!kept.empty()) reply["renumberProblems"] = std::move(kept);
    reply["dryRun"] = dry;
    if (!dry && !session->context.tree.changed.empty()) {
      json files = write_edit(*session, false,
                              "Check the files are writable; .bak files hold the previous content of any already "
                              "written.");
      if (files.contains("success")) return files;
      written = std::move(files);
      reply["reloadHint"] = kReloadHint;
    }
    tree = std::move(session->context.tree);
  } else {
    kcore::Result<kcore::SheetTree> loaded = kcore::load_sheet_tree(root);
    if (!loaded)
      return error_reply("parse_failed", loaded.error().message,
                         "The root sheet could not be read; run kicad_lint_schematic on it.");
    tree = std::move(*loaded);
  }

  std::map<std::string, std::vector<std::string>> by_page;
  json problems = json::array();
  for (const kcore::SheetEntry& e : tree.entries) {
    if (e.page) by_page[*e.page].push_back(e.sheet_path);
    if (e.problem)
      problems.push_back({{"sheetPath", e.sheet_path}, {"file", kcore::to_forward_slashes(e.file)}, {"problem", *e.problem}});
  }
  json duplicates = json::array();
  for (const auto& [page, paths] : by_page)
    if (paths.size() > 1) duplicates.push_back({{"page", page}, {"sheets", paths}});
  const std::size_t files = distinct_tree_files(tree);
  reply["tree"] = kcore::sheet_tree_json(tree, 0);
  reply["sheetCount"] = tree.entries.size();
  reply["fileCount"] = files;
  reply["files"] = written ? *written : tree_files_json(tree);
  reply["output"] = std::to_string(tree.entries.size()) + " sheet instance(s) in " + std::to_string(files) + " file(s)" +
                    (duplicates.empty() ? "" : "; " + std::to_string(duplicates.size()) + " page number(s) used twice") +
                    (problems.empty() ? "" : "; " + std::to_string(problems.size()) + " problem(s)");
  reply["_hint"] = !duplicates.empty() && !renumber
                       ? "Page numbers repeat: kicad_sch_hierarchy {renumber:true} numbers them depth-first."
                       : "tree.sheets nests the children. Sheet pins are listed per sheet; kicad_sch_sheet_pins "
                         "{validate:true} checks them against the labels inside.";
  reply["duplicatePages"] = std::move(duplicates);
  reply["problems"] = std::move(problems);
  return reply;
}

json sch_page(const json& args) {
  Or<fs::path> sheet = sheet_arg(args, true);
  if (json* refused = std::get_if<json>(&sheet)) return *refused;
  const fs::path& path = std::get<fs::path>(sheet);
  const std::string shown = kcore::to_forward_slashes(path);
  kcore::SheetFileLock lock = kcore::lock_sheet_file(path);
  kcore::Result<kcore::SchematicSheet> read = kcore::read_schematic(path);
  if (!read)
    return error_reply("parse_failed", read.error().message, "Not a schematic this bridge can read; run kicad_lint_schematic.");
  kcore::SchematicSheet& doc = *read;
  const kcore::PaperSpec current = kcore::read_paper(doc.doc.root);
  kcore::Result<std::optional<kcore::PaperSpec>> paper = kcore::choose_paper(paper_request_arg(args), current);
  if (!paper) return core_error_reply(paper.error(), "Pick a paper KiCad knows.");
  Or<kcore::TitleBlockEdit> title = title_block_arg(args);
  if (json* refused = std::get_if<json>(&title)) return *refused;
  const kcore::TitleBlockEdit& edit = std::get<kcore::TitleBlockEdit>(title);
  if (!*paper && kcore::title_block_args_empty(edit))
    return {{"success", true},
            {"path", shown},
            {"page", kcore::paper_json(current)},
            {"titleBlock", kcore::title_block_json(doc.doc.root)},
            {"changed", false},
            {"_hint", "Read only: pass paper, portrait or title block fields to change them."}};

  std::vector<std::string> changes;
  if (*paper && !kcore::same_page(**paper, current)) {
    kcore::set_paper(doc.doc, **paper);
    changes.push_back("paper " + kcore::page_description(current) + " -> " + kcore::page_description(**paper));
  }
  if (!kcore::title_block_args_empty(edit))
    for (std::string& c : kcore::set_title_block(doc.doc, edit)) changes.push_back(std::move(c));
  const bool dry = kcore::safety_flag(args, "dryRun");
  std::string joined;
  for (const std::string& c : changes) joined += (joined.empty() ? "" : "; ") + c;
  json reply = {{"success", true},
                {"path", shown},
                {"page", kcore::paper_json(kcore::read_paper(doc.doc.root))},
                {"titleBlock", kcore::title_block_json(doc.doc.root)},
                {"changes", changes},
                {"dryRun", dry},
                {"_hint", "Each sheet of a hierarchy has its own paper and title block. kicad_render_schematic shows the "
                          "result."}};
  if (changes.empty()) {
    reply["output"] = "Page already as asked; nothing written";
    return reply;
  }
  if (dry) {
    reply["output"] = "Would apply: " + joined;
    return reply;
  }
  kcore::Result<std::string> backup = kcore::write_schematic_sheet(doc, path);
  if (!backup) return core_error_reply(backup.error(), "Check the file is writable and not locked; nothing was changed.");
  if (kcore::Result<kcore::SchematicSheet> back = kcore::read_schematic(path); !back)
    return written_sheet_unreadable(shown, back.error().message);
  reply["backup"] = kcore::to_forward_slashes(*backup);
  reply["reloadHint"] = kReloadHint;
  reply["output"] = "Applied: " + joined;
  return reply;
}

json sch_sheet_pins(const json& args) {
  Or<fs::path> sheet = sheet_arg(args, true);
  if (json* refused = std::get_if<json>(&sheet)) return *refused;
  const fs::path& path = std::get<fs::path>(sheet);
  const std::string shown = kcore::to_forward_slashes(path);
  Or<kcore::SheetEditSession> opened = open_edit(args, path);
  if (json* refused = std::get_if<json>(&opened)) return *refused;
  kcore::SheetEditSession& session = std::get<kcore::SheetEditSession>(opened);
  kcore::SheetContext& ctx = session.context;
  const std::optional<std::string> selector = sheet_selector(args);

  if (bool_arg(args, "validate")) {
    std::optional<std::size_t> one;
    if (selector) {
      kcore::Result<std::size_t> index = kcore::find_sheet(ctx, *selector);
      if (!index) return error_reply("not_found", index.error().message, kSheetsHint);
      one = *index;
    }
    json sheets = json::array();
    std::size_t problems = 0;
    for (const kcore::SheetPinCheck& c : kcore::check_sheet_pins(ctx, one)) {
      problems += c.problems();
      sheets.push_back(kcore::sheet_pin_check_json(c));
    }
    return {{"success", true},
            {"path", shown},
            {"ok", problems == 0},
            {"problems", problems},
            {"sheets", std::move(sheets)},
            {"_hint", problems == 0
                          ? "Every pin meets a label of the same name and shape inside its sheet."
                          : "labelsWithoutPin: kicad_sch_sheet_pins {import:true}. pinsWithoutLabel: add the label inside "
                            "(kicad_sch_label kind:\"hierarchical\") or delete the pin. shapeMismatch: edit the pin's "
                            "shape."}};
  }
  if (!selector)
    return error_reply("missing_arg", "sheet is required",
                       "Name the sheet (its Sheetname) or pass its uuid; validate:true without sheet checks every sheet "
                       "on the page.");
  std::string action = bool_arg(args, "import") ? "import" : kcore::ascii_lower(string_arg(args, "action").value_or("list"));
  std::optional<kcore::SheetSide> side;
  if (std::optional<std::string> s = string_arg(args, "side")) {
    side = kcore::parse_sheet_side(*s);
    if (!side) return error_reply("bad_arg", "side " + *s + " is not left, right, top or bottom", "Pick an edge of the sheet.");
  }
  Or<std::optional<std::pair<double, double>>> at = point_arg(args, "at");
  if (json* refused = std::get_if<json>(&at)) return *refused;
  const auto point = std::get<0>(at);
  if (action != "list" && action != "add" && action != "edit" && action != "delete" && action != "import")
    return error_reply("bad_arg", "action " + action + " is not list, add, edit or delete", "Or pass import:true / validate:true.");
  kcore::Result<std::size_t> index = kcore::find_sheet(ctx, *selector);

  if (action == "list") {
    if (!index) return error_reply("not_found", index.error().message, kSheetsHint);
    const kcore::SheetRecord rec = kcore::sheet_record_at(ctx, *index);
    json pins = json::array();
    for (const kcore::ListedSheetPin& p : kcore::list_sheet_pins(rec))
      pins.push_back({{"name", p.name}, {"shape", p.shape}, {"side", kcore::sheet_side_name(p.side)},
                      {"at", kcore::json_point(p.x, p.y)}, {"uuid", p.uuid}});
    return {{"success", true},
            {"path", shown},
            {"_hint", "Read only. add, edit, delete, import:true or validate:true change or check them."},
            {"sheet", rec.name},
            {"uuid", rec.uuid},
            {"file", rec.file},
            {"at", kcore::json_point(rec.x, rec.y)},
            {"size", kcore::json_point(rec.w, rec.h)},
            {"pins", std::move(pins)}};
  }
  const std::optional<std::string> pin_name = first_string_arg(args, action == "add" ? Keys{"name"} : Keys{"name", "pin"});
  if (!pin_name && action != "import")
    return error_reply("missing_arg", "name is required",
                       action == "add"    ? "The pin's name, matching the hierarchical label inside the child."
                       : action == "edit" ? "The pin to edit (its name or uuid)."
                                          : "The pin to delete (its name or uuid).");
  // The pin is named before the sheet is looked for.
  if (!index) return edit_failed(index.error());
  json detail;
  std::string sheet_name;
  bool nothing = false;
  if (action == "add") {
    kcore::SheetPinAdd add;
    add.name = *pin_name;
    if (std::optional<std::string> s = string_arg(args, "shape")) add.shape = kcore::ascii_lower(*s);
    add.side = side;
    add.at = point;
    kcore::Result<kcore::AddedSheetPin> added = kcore::add_sheet_pin(ctx, *index, add);
    if (!added) return edit_failed(added.error());
    sheet_name = added->sheet;
    detail = {{"sheet", added->sheet}, {"name", added->name}, {"shape", added->shape},
              {"side", kcore::sheet_side_name(added->side)}, {"at", kcore::json_point(added->x, added->y)},
              {"uuid", added->uuid}, {"childHasLabel", added->child_has_label}};
  } else if (action == "edit") {
    kcore::SheetPinEdit edit;
    edit.pin = *pin_name;
    edit.new_name = string_arg(args, "newName");
    if (std::optional<std::string> s = string_arg(args, "shape")) edit.shape = kcore::ascii_lower(*s);
    edit.side = side;
    edit.at = point;
    kcore::Result<kcore::EditedSheetPin> edited = kcore::edit_sheet_pin(ctx, *index, edit);
    if (!edited) return edit_failed(edited.error());
    sheet_name = edited->sheet;
    detail = {{"sheet", edited->sheet}, {"pin", edited->pin}, {"uuid", edited->uuid}, {"changes", edited->changes}};
  } else if (action == "delete") {
    kcore::Result<kcore::DeletedSheetPin> gone = kcore::delete_sheet_pin(ctx, *index, *pin_name);
    if (!gone) return edit_failed(gone.error());
    sheet_name = gone->sheet;
    detail = {{"sheet", gone->sheet}, {"name", gone->name}, {"uuid", gone->uuid},
              {"note", "A wire that ended on the pin now dangles; kicad_sch_check lists it."}};
  } else {
    kcore::Result<kcore::ImportedSheetPins> imported = kcore::import_sheet_pins(ctx, *index);
    if (!imported) return edit_failed(imported.error());
    sheet_name = imported->sheet;
    json added = json::array();
    for (const kcore::AddedPin& p : imported->added)
      added.push_back({{"name", p.name}, {"shape", p.shape}, {"side", kcore::sheet_side_name(p.side)},
                       {"at", kcore::json_point(p.x, p.y)}});
    nothing = imported->added.empty();
    detail = {{"sheet", imported->sheet}, {"labelsInChild", imported->labels_in_child}, {"added", std::move(added)},
              {"alreadyPresent", imported->already_present}};
  }
  const bool dry = kcore::safety_flag(args, "dryRun");
  json files;
  if (nothing) {
    files = {{"dryRun", dry}, {"wouldWrite", json::array()}};
  } else {
    files = write_edit(session, dry);
    if (files.contains("success")) return files;
  }
  return {{"success", true},
          {"action", action},
          {"path", shown},
          {"output", nothing ? std::string("Every hierarchical label already has a pin; nothing written")
                             : std::string(dry ? "Dry run: " : "") + action + " pin(s) on sheet " + sheet_name},
          {"pins", std::move(detail)},
          {"files", std::move(files)},
          {"reloadHint", dry || nothing ? json() : json(kReloadHint)},
          {"_hint", "Wire each new pin on this page at its at point (kicad_sch_wire), then kicad_sch_sheet_pins "
                    "{validate:true}."},
          {"_next", {"kicad_sch_wire", "kicad_sch_sheet_pins", "kicad_sch_check"}}};
}

json sch_sheet(const json& args) {
  Or<fs::path> sheet = sheet_arg(args, true);
  if (json* refused = std::get_if<json>(&sheet)) return *refused;
  const fs::path& path = std::get<fs::path>(sheet);
  const std::optional<std::string> action_arg = string_arg(args, "action");
  if (!action_arg) return error_reply("missing_arg", "action is required", "action is add, edit, move, delete or duplicate.");
  const std::string action = kcore::ascii_lower(*action_arg);
  Or<kcore::SheetEditSession> opened = open_edit(args, path);
  if (json* refused = std::get_if<json>(&opened)) return *refused;
  kcore::SheetEditSession& session = std::get<kcore::SheetEditSession>(opened);
  kcore::SheetContext& ctx = session.context;
  const std::optional<std::string> selector = sheet_selector(args);
  // at and size are read for every action; to and by only by a move, after
  // its sheet is named.
  std::optional<std::pair<double, double>> points[4];
  const char* keys[] = {"at", "size", "to", "by"};
  auto read_points = [&](int from, int to_index) -> std::optional<json> {
    for (int i = from; i < to_index; ++i) {
      Or<std::optional<std::pair<double, double>>> p = point_arg(args, keys[i]);
      if (json* refused = std::get_if<json>(&p)) return std::move(*refused);
      points[i] = std::get<0>(p);
    }
    return std::nullopt;
  };
  if (auto refused = read_points(0, 2)) return *refused;
  const auto& [at, size, to, by] = points;
  auto need_sheet = [&]() -> std::optional<json> {
    if (selector) return std::nullopt;
    return error_reply("missing_arg", "sheet is required",
                       "Name the sheet (its Sheetname) or pass its uuid; kicad_sch_hierarchy lists them.");
  };
  json detail;
  std::string past, hint;
  if (action == "add") {
    const std::optional<std::string> name = string_arg(args, "name");
    if (!name)
      return error_reply("missing_arg", "name is required to add a sheet",
                         "Pass name (shown on the sheet) and optionally file (default <name>.kicad_sch).");
    std::string file = string_arg(args, "file").value_or("");
    if (file.empty()) {
      for (char c : kcore::ascii_lower(kcore::trim_ws(*name))) file += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      file += ".kicad_sch";
    }
    kcore::Result<kcore::AddedSheet> added =
        kcore::add_sheet(ctx, {kcore::trim_ws(*name), file, at, size, bool_arg(args, "importPins")});
    if (!added) return edit_failed(added.error());
    detail = kcore::added_sheet_json(*added);
    past = "Added";
    hint = "Next: hierarchical labels inside the child, then kicad_sch_sheet_pins {import:true} here and wire the pins "
           "(their points are in the reply).";
  } else if (action == "edit") {
    if (auto refused = need_sheet()) return *refused;
    kcore::SheetEditRequest request;
    request.key = *selector;
    request.name = first_string_arg(args, {"newName", "name"});
    request.file = string_arg(args, "file");
    request.size = size;
    request.at = at;
    kcore::Result<kcore::EditedSheet> edited = kcore::edit_sheet(ctx, request);
    if (!edited) return edit_failed(edited.error());
    detail = kcore::edited_sheet_json(*edited);
    past = "Edited";
    hint = "Wires do not follow a moved sheet or pin: kicad_sch_check lists the ends left dangling.";
  } else if (action == "move") {
    if (auto refused = need_sheet()) return *refused;
    if (auto refused = read_points(2, 4)) return *refused;
    kcore::Result<std::size_t> index = kcore::find_sheet(ctx, *selector);
    if (!index) return edit_failed(index.error());
    const kcore::SheetRecord old = kcore::sheet_record_at(ctx, *index);
    std::pair<double, double> target;
    if (to || at) target = to ? *to : *at;
    else if (by) target = {old.x + by->first, old.y + by->second};
    else return edit_failed(kcore::core_error("bad_arg", "pass to:[x, y] (new top-left corner) or by:[dx, dy]"));
    kcore::Result<kcore::SheetRecord> moved = kcore::move_sheet(ctx, old.uuid, target.first, target.second);
    if (!moved) return edit_failed(moved.error());
    const kcore::SheetRecord now = kcore::sheet_record_at(ctx, *index);
    detail = {{"uuid", old.uuid}, {"name", old.name}, {"from", kcore::json_point(old.x, old.y)},
              {"to", kcore::json_point(now.x, now.y)}, {"pinsMoved", old.pins.size()},
              {"note", "Wires attached to the sheet pins do not follow; redraw them or run kicad_sch_check to find the "
                       "ends left behind."}};
    past = "Moved";
    hint = "Wires do not follow a moved sheet or pin: kicad_sch_check lists the ends left dangling.";
  } else if (action == "delete") {
    if (auto refused = need_sheet()) return *refused;
    kcore::Result<kcore::DeletedSheet> gone = kcore::delete_sheet(ctx, *selector);
    if (!gone) return edit_failed(gone.error());
    detail = {{"uuid", gone->uuid}, {"name", gone->name}, {"file", gone->file},
              {"childFileKept", kcore::to_forward_slashes(gone->child_path)},
              {"childStillUsedElsewhere", gone->used_elsewhere}, {"pinsRemoved", gone->pins_removed}};
    past = "Deleted";
    hint = "The child file stays on disk; kicad_sch_hierarchy shows the tree now.";
  } else if (action == "duplicate") {
    if (auto refused = need_sheet()) return *refused;
    kcore::Result<kcore::DuplicatedSheet> copy =
        kcore::duplicate_sheet(ctx, {*selector, first_string_arg(args, {"newName", "name"}), string_arg(args, "file"), at});
    if (!copy) return edit_failed(copy.error());
    detail = kcore::duplicated_sheet_json(*copy);
    past = "Duplicated";
    hint = "The copy has its own file and fresh references (renamed lists them). Wire its pins like the original's.";
  } else {
    return error_reply("bad_arg", "action " + action + " is not add, edit, move, delete or duplicate",
                       "Pick one of the five actions.");
  }
  const bool dry = kcore::safety_flag(args, "dryRun");
  json written = write_edit(session, dry);
  if (written.contains("success")) return written;
  const std::string name = detail.value("name", std::string());
  json reply = {{"success", true},
                {"action", action},
                {"output", (dry ? "Dry run: would have " + kcore::ascii_lower(past) : past) + " sheet " + name + " on " +
                               kcore::file_name_string(path)},
                {"path", kcore::to_forward_slashes(path)},
                {"sheet", std::move(detail)},
                {"files", std::move(written)},
                {"notes", ctx.notes},
                {"_hint", hint},
                {"_next", {"kicad_sch_hierarchy", "kicad_sch_sheet_pins", "kicad_sch_check"}}};
  if (!dry) reply["reloadHint"] = kReloadHint;
  return reply;
}

}  // namespace trelvo::verbs_sch_hier
