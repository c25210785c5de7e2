#pragma once
// KiCad 6 sheets (file versions before 20221002) keep each symbol instance's
// reference, unit, value and footprint in the root's (symbol_instances ...)
// table, and KiCad reads them back from there over the symbol's own fields.
// Newer sheets keep reference and unit in each symbol's (instances ...).
// Reading lifts the table's rows into the symbols in the newer form, so every
// reader and edit sees one model; writing lowers them back into the table
// (the root is then written too) and leaves the symbols as KiCad 6 wrote them.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

struct SchematicSheet;

// The first sheet file version that keeps instances in the symbols.
inline constexpr long kSymbolInstancesInSymbolsVersion = 20221002;

// True for a sheet whose instances live in its root's table.
bool sheet_keeps_instance_table(const SexprNode& root);

// One row of (symbol_instances ...), by its path "/sheet-uuid/.../symbol-uuid"
// (no root uuid). Absent value or footprint: the row has no such child.
struct InstanceTableRow {
  std::string reference;
  std::string unit = "1";
  std::optional<std::string> value, footprint;
  bool operator==(const InstanceTableRow&) const = default;
};

// What reading lifted into one sheet: where its table is and the rows and
// fields as they were read, so a write changes only what the edit changed.
struct InstanceTableView {
  std::filesystem::path root;  // the file holding the table
  std::string rootUuid;
  std::string project;
  // The sheet's uses, as table path prefixes ("" for the root itself, else
  // "/sheet-uuid/..."), in hierarchy order.
  std::vector<std::string> prefixes;
  std::map<std::string, InstanceTableRow> rows;  // of this sheet's symbols, by table path
  // Each symbol's Value and Footprint fields as read, by symbol uuid.
  std::map<std::string, std::pair<std::string, std::string>> fields;
  // The pages of this sheet's sheet symbols from the root's
  // (sheet_instances ...), by table path "/sheet-uuid/..."; the uuids of the
  // sheet symbols the file held.
  std::map<std::string, std::string> pages;
  std::set<std::string> sheets;
};

// Lifts the table rows of the sheet at `path` into its symbols as
// (instances (project ...) (path "/root-uuid/..." (reference ..) (unit ..))),
// and the pages of its sheet symbols likewise, and records the view. Nothing happens to a newer sheet, to one whose root
// has no table, or when the root cannot be read.
void lift_instance_table(SchematicSheet& sheet, const std::filesystem::path& path);

// Changes to one root's table: rows to set (added when missing) and rows to
// remove.
struct InstanceTableChanges {
  std::map<std::string, InstanceTableRow> set;
  std::set<std::string> removed;
  std::map<std::string, std::string> pages;  // (sheet_instances ...) rows to set
  bool empty() const { return set.empty() && removed.empty() && pages.empty(); }
};

// A sheet as it is written: its text in the file's own form and what its
// root's table must take on.
struct LoweredSheet {
  std::string text;
  std::optional<std::filesystem::path> root;
  InstanceTableChanges changes;
};

// The sheet in its file's own form. Errors: "sheet_format_too_old" when the
// edit holds what a KiCad 6 sheet cannot say (variant rows, a new sheet
// symbol), with `fileVersion`; nothing is to be written then.
Result<LoweredSheet> lower_instance_table(const SchematicSheet& sheet);

// Applies the changes to the root's (symbol_instances ...) and
// (sheet_instances ...) in place; answers whether anything changed.
bool apply_instance_table_changes(SexprNode& root, const InstanceTableChanges& changes);

// The refusal for a KiCad 6 sheet text that carries instance blocks in its
// symbols or sheets (the form KiCad 6 cannot read), else none.
std::optional<CoreError> instance_form_refusal(const SexprNode& root);

}  // namespace kcore
