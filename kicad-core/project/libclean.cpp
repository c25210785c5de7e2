#include "kicad-core/project/libclean.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "kicad-core/base/path_lock.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-core/schematic/symedit.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

void scan_ids(const fs::path& file, std::string_view needle, std::set<std::string>& out) {
  std::string text;
  if (kplat::read_file(file, text)) return;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
    const std::size_t start = at + needle.size();
    const std::size_t end = text.find('"', start);
    if (end == std::string::npos) return;
    out.insert(text.substr(start, end - start));
    at = end + 1;
  }
}

std::string collapse_ws(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out += (out.empty() ? "" : " ") + std::string(text.substr(i, j - i));
    i = j;
  }
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::vector<std::vector<std::string>> groups_of(const std::vector<std::pair<std::string, std::string>>& keyed) {
  std::map<std::string, std::vector<std::string>> by_key;
  for (const auto& [name, key] : keyed) by_key[key].push_back(name);
  std::vector<std::vector<std::string>> out;
  for (auto& [key, names] : by_key)
    if (names.size() > 1) out.push_back(std::move(names));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::set<std::string> collect_used_library_ids(const std::vector<fs::path>& projects) {
  std::set<std::string> used;
  for (const fs::path& project : projects) {
    std::error_code ec;
    const fs::path folder = fs::is_directory(project, ec) ? project
                            : project.has_parent_path()   ? project.parent_path()
                                                          : fs::path(".");
    std::set<fs::path> sheets;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() == ".kicad_sch") sheets.insert(p);
      else if (p.extension() == ".kicad_pcb") scan_ids(p, "(footprint \"", used);
    }
    // Sheets of the hierarchy may sit in sub-folders: follow the root's.
    fs::path root = project.extension() == ".kicad_pro" ? fs::path(project).replace_extension(".kicad_sch") : fs::path();
    if (root.empty())
      for (const fs::path& s : sheets)
        if (fs::exists(fs::path(s).replace_extension(".kicad_pro"), ec)) root = s;
    if (!root.empty() && fs::exists(root, ec))
      if (Result<SheetTree> tree = load_sheet_tree(root))
        for (const LoadedSheetFile& file : tree->files) sheets.insert(file.path);
    for (const fs::path& s : sheets) scan_ids(s, "(lib_id \"", used);
  }
  return used;
}

Result<LibraryCleanPlan> plan_symbol_cleanup(const fs::path& library, std::string_view nickname,
                                             const std::set<std::string>& used, bool judge_unused) {
  LibraryCleanPlan plan;
  plan.kind = "symbols";
  if (kplat::read_file(library, plan.text))
    return core_error("file_not_found", "cannot read " + to_forward_slashes(library));
  Result<SexprDoc> doc = parse_sexpr_file(plan.text);
  if (!doc) return core_error("parse_failed", doc.error().message);
  const std::vector<LibrarySymbolEntry> entries = library_symbol_entries(doc->root);
  plan.parts = entries.size();
  std::set<std::string> extended;
  for (const LibrarySymbolEntry& e : entries)
    if (std::optional<std::string> parent = sexpr_child_value(doc->root.children[e.position], "extends"))
      extended.insert(*parent);
  if (judge_unused)
    for (const LibrarySymbolEntry& e : entries)
      if (!used.contains(std::string(nickname) + ":" + e.name) && !extended.contains(e.name)) plan.unused.push_back(e.name);
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const LibrarySymbolEntry& e : entries) {
    Result<SexprNode> flat = load_symbol_flattened(doc->root, e.name);
    if (!flat) continue;
    std::string text;
    sexpr_write(*flat, text);
    replace_all(text, "\"" + e.name + "\"", "\"@_");
    replace_all(text, "\"" + e.name + "_", "\"@_");
    keyed.emplace_back(e.name, collapse_ws(text));
  }
  plan.duplicates = groups_of(keyed);
  // Groups keep file order inside: groups_of kept insertion order per key.
  return plan;
}

LibraryCleanPlan plan_footprint_cleanup(const fs::path& folder, std::string_view nickname,
                                        const std::set<std::string>& used, bool judge_unused) {
  LibraryCleanPlan plan;
  plan.kind = "footprints";
  std::vector<std::pair<std::string, std::string>> files;  // name, text
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".kicad_mod" || p.stem().empty()) continue;
    std::string text;
    if (kplat::read_file(p, text)) continue;
    files.emplace_back(p.stem().string(), std::move(text));
  }
  std::sort(files.begin(), files.end());
  plan.parts = files.size();
  std::vector<std::pair<std::string, std::string>> keyed;
  for (auto& [name, text] : files) {
    if (judge_unused && !used.contains(std::string(nickname) + ":" + name)) plan.unused.push_back(name);
    const std::string quoted = "\"" + name + "\"";
    if (const std::size_t at = text.find("(footprint " + quoted); at != std::string::npos)
      text.replace(at, 11 + quoted.size(), "(footprint \"@\"");
    replace_all(text, quoted, "\"@\"");
    std::string key;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = trim_ws(text.substr(start, end - start));
      start = end + 1;
      if (line.starts_with("(uuid") || line.starts_with("(tedit") || line.starts_with("(generator")) continue;
      if (!line.empty()) key += (key.empty() ? "" : " ") + line;
    }
    keyed.emplace_back(name, key);
  }
  plan.duplicates = groups_of(keyed);
  return plan;
}

Result<std::string> remove_library_symbols(std::string_view text, const std::vector<std::string>& names) {
  std::string current(text);
  for (const std::string& name : names) {
    Result<SymbolEdit> edit = delete_library_symbol(current, name, false);
    if (!edit) return core_error("edit_failed", name + ": " + edit.error().message);
    current = std::move(edit->text);
  }
  return current;
}

Result<std::vector<std::string>> park_footprints(const fs::path& folder, const fs::path& parking,
                                                 const std::vector<std::string>& names) {
  std::error_code ec;
  fs::create_directories(parking, ec);
  std::vector<std::string> moved;
  for (const std::string& name : names) {
    // Only files directly in the folder: a name with a separator is no part of it.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "..") continue;
    const fs::path from = folder / (name + ".kicad_mod");
    const PathLock hold = lock_path(from);  // no edit of the file runs while it moves
    if (!fs::is_regular_file(from, ec)) continue;
    fs::rename(from, parking / (name + ".kicad_mod"), ec);
    if (ec) return core_error("write_failed", to_forward_slashes(from) + ": " + ec.message());
    moved.push_back(name);
  }
  return moved;
}

}  // namespace kcore
