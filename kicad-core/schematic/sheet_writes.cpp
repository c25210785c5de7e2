#include "kicad-core/schematic/sheet_writes.h"

#include <algorithm>
#include <deque>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/schematic/instance_table.h"
#include "kicad-platform/files.h"
#include "kicad-platform/utf8.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

Result<SheetEditSession> open_sheet_edit(const fs::path& sheet, const std::optional<fs::path>& root) {
  SheetEditSession session;
  const fs::path chosen = root ? *root : find_root_schematic(sheet).value_or(sheet);
  session.locks = lock_sheet_files({sheet, chosen});
  Result<SheetContext> context = locate_sheet_in_hierarchy(sheet, root);
  if (!context) return context.error();
  session.context = std::move(*context);
  return session;
}

Result<std::vector<PlannedSheetFile>> plan_sheet_writes(const std::vector<SheetToWrite>& sheets) {
  std::vector<PlannedSheetFile> plan;
  // Each root's table changes, in the order the sheets name them.
  std::vector<std::pair<fs::path, InstanceTableChanges>> tables;
  for (const SheetToWrite& s : sheets) {
    Result<LoweredSheet> lowered = lower_instance_table(*s.sheet);
    if (!lowered) return lowered.error();
    // A file read without its bytes (never the case for a loaded tree) is
    // still written over, never created.
    plan.push_back({s.path, std::move(lowered->text), s.sheet->readText.value_or(std::string())});
    if (!lowered->root || lowered->changes.empty()) continue;
    auto known = std::find_if(tables.begin(), tables.end(),
                              [&](const auto& t) { return same_file(t.first, *lowered->root); });
    if (known == tables.end()) {
      tables.emplace_back(*lowered->root, std::move(lowered->changes));
      continue;
    }
    for (auto& [path, row] : lowered->changes.set) known->second.set[path] = row;
    known->second.removed.insert(lowered->changes.removed.begin(), lowered->changes.removed.end());
    for (auto& [path, page] : lowered->changes.pages) known->second.pages[path] = page;
  }
  for (auto& [root, changes] : tables) {
    const fs::path& root_file = root;  // a lambda may not capture a structured binding before C++20's fix in clang 16
    auto in_plan =
        std::find_if(plan.begin(), plan.end(), [&](const PlannedSheetFile& f) { return same_file(f.path, root_file); });
    std::string bytes;
    if (in_plan != plan.end()) {
      bytes = in_plan->text;
    } else if (std::optional<std::string> why = kplat::read_file(root, bytes)) {
      return core_error("sheet_unreadable", "cannot read " + to_forward_slashes(root) + ", whose symbol_instances "
                                            "table the edit must update: " + *why + "; nothing was written");
    }
    Result<SexprDoc> doc = parse_sexpr_file(bytes);
    if (!doc)
      return core_error("sheet_unparsable", to_forward_slashes(root) + ", whose symbol_instances table the edit must "
                                            "update, does not parse: " + doc.error().message + "; nothing was written");
    if (!apply_instance_table_changes(doc->root, changes)) continue;
    if (in_plan != plan.end()) in_plan->text = sexpr_to_text(*doc);
    else plan.push_back({root, sexpr_to_text(*doc), std::move(bytes)});
  }
  return plan;
}

Result<std::vector<PlannedSheetFile>> planned_tree_writes(const SheetTree& tree, const std::vector<std::size_t>& indices) {
  std::vector<SheetToWrite> sheets;
  for (std::size_t index : indices) sheets.push_back({tree.files[index].path, &tree.files[index].sheet});
  return plan_sheet_writes(sheets);
}

Result<std::vector<PlannedSheetFile>> planned_sheet_writes(const SheetContext& context) {
  Result<std::vector<PlannedSheetFile>> plan =
      planned_tree_writes(context.tree, {context.tree.changed.begin(), context.tree.changed.end()});
  if (!plan) return plan;
  for (const auto& [path, text] : context.new_files) plan->push_back({path, text, std::nullopt});
  return plan;
}

Result<std::string> write_schematic_sheet(const SchematicSheet& sheet, const fs::path& path) {
  Result<std::vector<PlannedSheetFile>> plan = plan_sheet_writes({{path, &sheet}});
  if (!plan) return plan.error();
  Result<std::vector<SavedSheetFile>> saved = write_sheet_files(*plan);
  if (!saved) return saved.error();
  for (const SavedSheetFile& s : *saved)
    if (same_file(s.path, path) && s.backup) return *s.backup;
  return schematic_backup_path(path).string();
}

Result<std::string> edit_schematic_file(const fs::path& path, const std::function<Status(SchematicSheet&)>& edit) {
  std::vector<SheetFileLock> locks = lock_sheet_files({path, find_root_schematic(path).value_or(path)});
  Result<SchematicSheet> sheet = read_schematic(path);
  if (!sheet) return sheet.error();
  Status done = edit(*sheet);
  if (!done) return done.error();
  return write_schematic_sheet(*sheet, path);
}

namespace {

bool path_taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// What one file of the plan needs to be put back.
struct WriteUndo {
  fs::path path;
  bool wrote = false;                          // false: the step failed before replacing the file
  std::optional<std::string> previous;         // none: the file is new, remove it
  std::optional<std::string> previous_backup;  // the .bak before this call; none: there was none
  std::vector<fs::path> created_folders;       // made for a new file, outermost first
};

std::optional<std::string> put_back(const WriteUndo& step) {
  std::error_code ec;
  if (step.previous) {
    const fs::path backup = schematic_backup_path(step.path);
    // A failed step may still have replaced the .bak.
    if (!step.wrote && kplat::read_file(backup) == step.previous_backup) return std::nullopt;
    if (step.wrote)
      if (std::optional<std::string> why = write_file_atomic(step.path, *step.previous)) return why;
    if (step.previous_backup) return write_file_atomic(backup, *step.previous_backup);
    if (!fs::remove(backup, ec) && ec) return "cannot remove " + path_to_utf8(backup) + ": " + ec.message();
    return std::nullopt;
  }
  if (step.wrote && !fs::remove(step.path, ec) && ec) return ec.message();
  for (auto folder = step.created_folders.rbegin(); folder != step.created_folders.rend(); ++folder)
    fs::remove(*folder, ec);  // only while empty: a folder someone filled meanwhile stays
  return std::nullopt;
}

// Puts back every step, last first. Answers the error with what was restored
// and what could not be.
CoreError roll_back(CoreError error, const std::vector<WriteUndo>& undo) {
  json restored = json::array(), not_restored = json::array();
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    const std::optional<std::string> why = put_back(*it);
    if (why) not_restored.push_back({{"path", to_forward_slashes(it->path)}, {"reason", *why}});
    else if (it->wrote) restored.push_back(to_forward_slashes(it->path));
  }
  if (restored.empty() && not_restored.empty()) return error;
  error.message += not_restored.empty()
                       ? "; every file this call had written was put back"
                       : "; some files this call had written could not be put back (notRestored), their .bak holds "
                         "the previous content";
  error = with_detail(std::move(error), "rolledBack", not_restored.empty());
  error = with_detail(std::move(error), "restored", restored);
  if (!not_restored.empty()) error = with_detail(std::move(error), "notRestored", not_restored);
  return error;
}

// The folders a new file needs, outermost first.
std::vector<fs::path> missing_folders(const fs::path& file) {
  std::vector<fs::path> out;
  for (fs::path p = file.parent_path(); !p.empty() && !path_taken(p); p = p.parent_path()) {
    out.insert(out.begin(), p);
    if (p == p.parent_path()) break;
  }
  return out;
}

}  // namespace

Result<std::vector<SavedSheetFile>> write_sheet_files(const std::vector<PlannedSheetFile>& plan) {
  return write_sheet_files(plan, nullptr);
}

Result<std::vector<SavedSheetFile>> write_sheet_files(const std::vector<PlannedSheetFile>& plan,
                                                      const std::function<Status()>& last_write) {
  // Everything that can be known before writing is checked first.
  std::deque<SexprDoc> parses;
  std::vector<const SexprDoc*> docs;
  for (const PlannedSheetFile& f : plan) {
    const SexprDoc* doc = f.parsed;
    if (!doc) {
      Result<SchematicSheet> parsed = parse_schematic(f.text);
      if (!parsed)
        return core_error("write_verification_failed", to_forward_slashes(f.path) + " would not parse back: " +
                                                           parsed.error().message + "; nothing was written");
      doc = &parses.emplace_back(std::move(parsed->doc));
    }
    if (std::optional<CoreError> refused = instance_form_refusal(doc->root)) return *refused;
    docs.push_back(doc);
  }
  for (const PlannedSheetFile& f : plan) {
    if (f.is_new() && path_taken(f.path))
      return core_error("write_failed", to_forward_slashes(f.path) + " already exists; nothing was written");
    if (!f.is_new() && kplat::read_file(f.path) != f.expected)
      return core_error("file_changed", to_forward_slashes(f.path) +
                                            " changed on disk since it was read; read it again and redo the edit");
  }

  std::vector<SavedSheetFile> saved;
  std::vector<WriteUndo> undo;
  auto write_one = [&](std::size_t i) -> Status {
    const PlannedSheetFile& f = plan[i];
    undo.push_back({f.path, false, f.expected, std::nullopt, {}});
    WriteUndo& step = undo.back();
    if (f.is_new()) {
      // Checked again here: a file that appeared meanwhile is never overwritten.
      if (path_taken(f.path))
        return core_error("write_failed", to_forward_slashes(f.path) + " already exists; nothing was written");
      step.created_folders = missing_folders(f.path);
      std::error_code ec;
      fs::create_directories(f.path.parent_path(), ec);
      if (ec)
        return core_error("write_failed",
                          "cannot create " + to_forward_slashes(f.path.parent_path()) + ": " + ec.message());
      // The atomic writer leaves nothing behind when it fails.
      if (std::optional<std::string> why = write_file_atomic(f.path, f.text)) return core_error("write_failed", *why);
      step.wrote = true;
      saved.push_back({f.path, std::nullopt});
      return ok_status();
    }
    step.previous_backup = kplat::read_file(schematic_backup_path(f.path));
    Result<std::string> backup = write_schematic_with_backup(*docs[i], f.path, *f.expected);
    if (!backup) return backup.error();
    step.wrote = true;
    saved.push_back({f.path, *backup});
    return ok_status();
  };
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (plan[i].is_new())
      if (Status done = write_one(i); !done) return roll_back(done.error(), undo);
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (!plan[i].is_new())
      if (Status done = write_one(i); !done) return roll_back(done.error(), undo);

  // The edit counts only once every file it wrote parses from disk: bytes
  // read back that are the very text parsed above (and UTF-8) do.
  for (const SavedSheetFile& s : saved) {
    const auto planned = std::find_if(plan.begin(), plan.end(), [&](const PlannedSheetFile& f) { return f.path == s.path; });
    std::string back_bytes;
    if (planned != plan.end() && !kplat::read_file(s.path, back_bytes) && back_bytes == planned->text &&
        kplat::is_valid_utf8(back_bytes))
      continue;
    if (Result<SchematicSheet> back = read_schematic(s.path); !back)
      return roll_back(core_error("write_verification_failed", to_forward_slashes(s.path) +
                                                                    " was written but does not parse back: " +
                                                                    back.error().message),
                       undo);
  }
  if (last_write)
    if (Status done = last_write(); !done) return roll_back(done.error(), undo);
  return saved;
}

Result<std::vector<SavedSheetFile>> save_sheet_context(const SheetContext& context) {
  Result<std::vector<PlannedSheetFile>> plan = planned_sheet_writes(context);
  if (!plan) return plan.error();
  return write_sheet_files(*plan);
}

Result<SheetWriteOutcome> save_sheet_edit(const SheetEditSession& session, const std::optional<fs::path>& cli) {
  Result<std::vector<PlannedSheetFile>> plan = planned_sheet_writes(session.context);
  if (!plan) return plan.error();
  Result<std::vector<SavedSheetFile>> written = write_sheet_files(*plan);
  if (!written) return written.error();
  SheetWriteOutcome out;
  out.written = std::move(*written);
  // Kept for the next edit of the same files, whose ERC before is then this.
  out.erc = sheet_erc(cli, session.context.tree.root);
  return out;
}

}  // namespace kcore
