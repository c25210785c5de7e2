#pragma once
// Operations on the hierarchical sheets of one sheet file inside its loaded
// hierarchy (a SheetContext): sheet pins on the edges of a sheet, the
// instances and references that a new sheet instance needs, adding, moving,
// renaming and duplicating sheets, and writing the files an edit changed.
//
// Every operation changes the context in memory only; nothing reaches the
// disk before save_sheet_context. A failed operation may have changed the
// context already: the caller then discards it and writes nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

// ---- sheet pins ----

// One hierarchical label of a child file.
struct ChildLabel {
  std::string name;
  std::string shape = "input";
  std::string uuid;
};

enum class SheetSide { Left = 0, Right = 1, Top = 2, Bottom = 3 };

// The (hierarchical_label ...) children of a root list, the first of each name.
std::vector<ChildLabel> read_hierarchical_labels(const SexprNode& root);
// The labels of a sheet's child file: from the loaded tree, else a file this
// edit creates, else the disk. Fails ("file_not_found") when the file does
// not exist, or with the file's read or parse error.
Result<std::vector<ChildLabel>> read_child_labels(const SheetContext& context, const SheetRecord& sheet);
// "output" and "tri_state" pins sit on the right edge.
bool is_output_pin_shape(std::string_view shape);
// The side whose edge line is nearest the point; ties go left, right, top, bottom.
SheetSide nearest_sheet_side(const SheetRecord& sheet, double x, double y);
std::string_view sheet_side_name(SheetSide side);
// The point `offset` mm along the side from the sheet's top left corner.
std::pair<double, double> edge_point(SheetSide side, const SheetRecord& sheet, double offset);
// A pin less than 1.27 mm from the point.
bool pin_near(const std::vector<SheetPinRecord>& pins, double x, double y);
// Where a new pin goes on a side: on the 2.54 mm pitch, at the requested point
// (rounded along the edge) or at the first free slot. Errors ("bad_arg"):
// "the point is off the <side> edge (the edge runs <L> mm from the sheet
// corner)", "another pin already sits at (<x>, <y>)", "no free 2.54 mm slot
// left on the <side> edge" (reason SchReason::NoFreeSheetPinSlot).
Result<std::pair<double, double>> place_sheet_pin(const SheetRecord& sheet, SheetSide side,
                                                  const std::optional<std::pair<double, double>>& requested);
// A new (pin ...) node, not laid out, with its fresh uuid.
std::pair<SexprNode, std::string> sheet_pin_node(std::string_view name, std::string_view shape, double x, double y,
                                                 SheetSide side);

// ---- instances and references ----

// References in use; grows while an operation hands new ones out.
using UsedReferences = std::set<std::string>;
// (from, to) reference changes.
using ReferenceChanges = std::vector<std::pair<std::string, std::string>>;

// The instance paths under which the edited file is used (one new sheet
// instance per path); "/<root uuid>" when no sheet uses it.
std::vector<std::string> parent_instance_paths(const SheetContext& context);
// The largest page that reads as a whole number, else 1.
std::uint64_t highest_page(const std::vector<SheetEntry>& entries);
// Every placed symbol's reference in every loaded sheet instance.
UsedReferences hierarchy_references(const SheetTree& tree);
// The reference in that instance; else the Reference property; else "".
std::string reference_for_path(const SexprNode& symbol, const std::optional<std::string>& path);
// The designators one placed symbol carries in the given uses of its sheet
// (reference_for_path of each; the Reference property when no use is
// given). A sheet used several times shares the symbol's fields between them.
std::set<std::string> designators_in_uses(const SexprNode& symbol, const std::vector<std::string>& uses);
// Gives every placed symbol of the root list an instance entry for
// `new_path` (symbols that have one are left alone), renumbering references
// that are in use. Answers the changes, sorted with repeats removed.
ReferenceChanges add_instance_references(SexprNode& root, std::string_view new_path,
                                         const std::optional<std::string>& source_path, std::string_view project,
                                         UsedReferences& used);

// ---- adding, moving, renaming ----

struct SheetPage {
  std::string path;  // the new sheet's instance path
  std::string page;
};

struct AddSheetRequest {
  std::string name;
  std::string file;  // as it will be written in the sheet, relative to the edited file
  std::optional<std::pair<double, double>> at;
  std::optional<std::pair<double, double>> size;
  bool import_pins = false;  // one pin per hierarchical label of the child
};

struct AddedPin {
  std::string name, shape, uuid;
  SheetSide side = SheetSide::Left;
  double x = 0, y = 0;
};

struct AddedSheet {
  std::string uuid, name, file;
  std::filesystem::path child_path;
  bool child_created = false;
  double x = 0, y = 0, w = 0, h = 0;
  std::vector<SheetPage> pages;
  std::vector<AddedPin> pins_added;
  std::size_t hierarchical_labels_in_child = 0;
  ReferenceChanges renamed;
};

// Adds a (sheet ...) to the edited file. A missing child file is created in
// the context's new files (in the edited file's format when that is older
// than the current one); an existing child gets the new instances and fresh
// references. Errors ("bad_arg" unless said): "a sheet needs a name", "this
// sheet already has a sheet named <name>; sheet names must be unique on a
// page", "file <file> must end in .kicad_sch", "<file> is this sheet or one
// of its parents: a sheet cannot contain itself", the child's read error and
// the pin placement errors.
Result<AddedSheet> add_sheet(SheetContext& context, const AddSheetRequest& request);
// {uuid, name, file, childPath, childCreated, at, size, pages, pinsAdded,
// hierarchicalLabelsInChild, renamed}.
nlohmann::json added_sheet_json(const AddedSheet& added);

// A new (sheet ...) node (not laid out) with its fresh uuid.
std::pair<SexprNode, std::string> sheet_node(std::string_view name, std::string_view file, double x, double y,
                                             double w, double h, std::string_view project,
                                             const std::vector<std::pair<std::string, std::string>>& instances);
SexprNode sheet_field_node(std::string_view key, std::string_view value, double x, double y,
                           std::string_view justify1, std::string_view justify2);
// Rewrites the value of the first (property "<key>" ...); only "Sheetname"
// and "Sheetfile" are handled. Answers the old value, or none.
std::optional<std::string> set_sheet_property(SexprNode& sheet, std::string_view key, std::string_view value);

// Moves the sheet named or with uuid `key` so its corner lands on (x, y),
// with its fields and pins. Answers the sheet as it was.
Result<SheetRecord> move_sheet(SheetContext& context, std::string_view key, double x, double y);
// Renames the sheet; the name must stay unique on the page (ASCII case
// ignored). Answers the old name.
Result<std::string> rename_sheet(SheetContext& context, std::string_view key, std::string_view name);

// ---- editing and deleting ----

struct SheetEditRequest {
  std::string key;                  // name or uuid of the sheet
  std::optional<std::string> name;  // the new name
  std::optional<std::string> file;  // the new child file, relative to the edited file
  std::optional<std::pair<double, double>> size, at;
};

struct EditedSheet {
  std::string uuid, name, file;
  double x = 0, y = 0, w = 0, h = 0;  // as they are after the edit
  std::vector<std::string> changes;
  bool child_created = false;
};

// Renames, relinks, resizes and moves a sheet, in that order. A new file that
// does not exist is created blank with the page's paper; an existing one gets
// the sheet's instances with free references. Resizing keeps pins on the
// right and bottom edges there. Errors ("bad_arg" unless said): find_sheet's
// ("not_found"), "another sheet on this page is already named <name>", "file
// <file> must end in .kicad_sch", "<path> is this sheet or one of its
// parents: a sheet cannot contain itself", "sheet size <w> x <h> mm is out of
// range", "pin <name> at y <y> would fall outside the new size; move or
// delete it first" (or "at x"), "nothing to change: pass newName, file, size
// or at".
Result<EditedSheet> edit_sheet(SheetContext& context, const SheetEditRequest& request);
// {uuid, name, file, at, size, changes, childCreated}.
nlohmann::json edited_sheet_json(const EditedSheet& edited);

struct DeletedSheet {
  std::string uuid, name, file;
  std::filesystem::path child_path;
  std::size_t used_elsewhere = 0;  // other sheet instances of the child file
  std::size_t pins_removed = 0;
};
// Removes the sheet from the page; its child file stays on disk.
Result<DeletedSheet> delete_sheet(SheetContext& context, std::string_view key);

// ---- page numbers ----

struct PageRenumber {
  std::size_t entry = 0;              // index into the tree's entries
  std::optional<std::string> from;    // the page before; none when it had none
  std::string to;
};
struct PageRenumbering {
  std::vector<PageRenumber> renumbered;  // depth-first order
  // Entries that keep their page because their sheet symbol is not in the
  // parent's file: (entry, reason).
  std::vector<std::pair<std::size_t, std::string>> problems;
};
// Numbers the pages 1, 2, ... depth-first from the root (collect_subtree),
// in the parent files' sheet instances and the root's (sheet_instances ...).
// Only the files whose numbers change are marked changed.
PageRenumbering renumber_pages(SheetContext& context);

// ---- duplicating ----

struct DuplicateSheetRequest {
  std::string key;  // name or uuid of the sheet to copy
  std::optional<std::string> name;
  std::optional<std::string> file;
  std::optional<std::pair<double, double>> at;
};

struct DuplicatedSheet {
  std::string uuid, name, file;
  std::filesystem::path child_path;
  std::string from_uuid, from_name, from_file;
  double x = 0, y = 0, w = 0, h = 0;
  std::vector<SheetPage> pages;
  std::size_t pins_copied = 0;
  ReferenceChanges renamed;
  std::vector<std::string> shared_nested_sheets;
};

// Same old uuid, same new uuid, through one map per operation.
using UuidMap = std::map<std::string, std::string>;
// Gives every (uuid ...) inside the node a fresh value.
void refresh_uuids(SexprNode& node, UuidMap& map);

// Copies a sheet beside itself onto a new child file (fresh uuids, free
// references); sheets nested in the copy stay shared. Errors: find_sheet's
// ("not_found"), "the sheet's file <file> does not exist; nothing to
// duplicate" ("file_not_found"), "this page already has a sheet named
// <name>", "<file> already exists; pass another file name" ("bad_arg"), and
// the child's read error.
Result<DuplicatedSheet> duplicate_sheet(SheetContext& context, const DuplicateSheetRequest& request);
// {uuid, name, file, childPath, from, at, size, pages, pinsCopied, renamed,
// sharedNestedSheets}.
nlohmann::json duplicated_sheet_json(const DuplicatedSheet& duplicated);

// ---- writing ----

struct SavedSheetFile {
  std::filesystem::path path;
  std::optional<std::string> backup;  // none for a new file
};

// write_sheet_files (sheet_writes.h) of the context's changed and new files:
// all or nothing, new files first, each changed file keeping "<file>.bak".
Result<std::vector<SavedSheetFile>> save_sheet_context(const SheetContext& context);

}  // namespace kcore
