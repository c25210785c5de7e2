#pragma once
// A design's sheet hierarchy loaded from its root file: each sheet file read
// once, broken links kept as problems, instance and human paths, the JSON
// tree, and locating a sheet file in its project for editing.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/base/util.h"

namespace kcore {

struct SheetPinRecord {
  std::string uuid, name, shape = "input";
  std::string sheet_uuid, sheet_name;
  double x = 0, y = 0, angle = 0;
};

struct SheetRecord {
  std::string uuid, name, file;
  std::vector<SheetPinRecord> pins;
  std::vector<std::pair<std::string, std::string>> instances;  // (path, page)
  double x = 0, y = 0;
  double w = 0, h = 0;
};

struct LoadedSheetFile {
  std::filesystem::path path;
  SchematicSheet sheet;
};

struct SheetEntry {
  std::optional<std::size_t> parent;
  std::optional<std::size_t> file_index;
  std::string path;        // instance path: /root-uuid/sheet-uuid/...
  std::string sheet_path;  // human path: /Power/Regulator/
  std::filesystem::path file;
  std::string name;
  std::optional<std::string> uuid;
  std::optional<std::string> page;
  std::optional<std::string> problem;
  std::optional<SheetRecord> sheet;
  std::size_t depth = 0;
};

struct SheetTree {
  std::filesystem::path root;
  std::vector<LoadedSheetFile> files;
  std::vector<SheetEntry> entries;
  std::set<std::size_t> changed;
};

struct SheetContext {
  SheetTree tree;
  std::filesystem::path sheet;
  std::vector<std::string> notes;
  std::size_t edited = 0;
  std::vector<std::pair<std::filesystem::path, std::string>> new_files;
};

SheetRecord read_sheet_node(const SexprNode& sheet);
std::vector<SheetRecord> sheet_records(const SexprNode& list);
std::filesystem::path resolve_sheet_file(const std::filesystem::path& parent_file, std::string_view written);
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
std::optional<std::size_t> find_loaded_file(const std::vector<LoadedSheetFile>& files, const std::filesystem::path& p);
std::vector<std::string> sheets_using_file(const std::vector<SheetEntry>& entries, const std::filesystem::path& p);
std::vector<std::filesystem::path> instance_paths_of_file(const SheetContext& context);

// Errors carry the code "sheet_unreadable"/"sheet_unparsable" of the root
// read, or "sheet_unparsable" "the root sheet has no (uuid ..)".
Result<SheetTree> load_sheet_tree(const std::filesystem::path& root);
std::optional<std::filesystem::path> find_root_schematic(const std::filesystem::path& sheet);
Result<SheetContext> locate_sheet_in_hierarchy(const std::filesystem::path& sheet,
                                               const std::optional<std::filesystem::path>& root = std::nullopt);
std::string hierarchy_project_name(const SheetContext& context);
const SexprNode& edited_root(const SheetContext& context);
SexprNode& edited_root_mut(SheetContext& context);
std::vector<SheetRecord> collect_sheet_records(const SheetContext& context);
SheetRecord sheet_record_at(const SheetContext& context, std::size_t index);
std::size_t count_sheets_named(const std::vector<SheetRecord>& records, std::string_view name);
// Errors are code "not_found" with the texts the sheet verbs show.
Result<std::size_t> find_sheet(const SheetContext& context, std::string_view key);
Result<std::size_t> find_sheet_pin(const SheetContext& context, std::size_t sheet_index, std::string_view key);
const SexprNode* sheet_document(const SheetTree& tree, std::size_t entry);
nlohmann::json sheet_tree_json(const SheetTree& tree, std::size_t entry);

// Steps over a document's (sheet ...) children that name a file: (name, file).
std::optional<std::pair<std::string, std::string>> next_sheet_file(const SexprNode& root, std::size_t& cursor);

}  // namespace kcore
