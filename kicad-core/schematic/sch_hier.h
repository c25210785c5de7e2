#pragma once
// A design's sheet hierarchy loaded from its root file: each sheet file read
// once, broken links kept as problems, instance and human paths, the JSON
// tree, and locating a sheet file in its project for editing. Also the page
// of each sheet file (paper, title block, a new blank sheet), moving a sheet
// node and the page entry of a sheet instance.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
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
  // What earlier operations of this edit handed out, which the loaded tree
  // does not show yet: a second sheet added in the same edit must not get
  // the same references or pages.
  std::set<std::string> handed_out_references;
  std::uint64_t last_page_handed_out = 0;
};

SheetRecord read_sheet_node(const SexprNode& sheet);
std::vector<SheetRecord> sheet_records(const SexprNode& list);
std::filesystem::path resolve_sheet_file(const std::filesystem::path& parent_file, std::string_view written);
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
std::optional<std::size_t> find_loaded_file(const std::vector<LoadedSheetFile>& files, const std::filesystem::path& p);
std::vector<std::string> sheets_using_file(const std::vector<SheetEntry>& entries, const std::filesystem::path& p);
// Two names of one sheet file: equal with forward slashes (ignoring case
// where the file system does, on Windows), else equal once both resolve
// (the parts that exist; the rest by name).
bool same_sheet_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The entry, then depth-first every loaded entry below it, in tree order.
void collect_subtree(const SheetTree& tree, std::size_t entry, std::vector<std::size_t>& out);
std::vector<std::filesystem::path> instance_paths_of_file(const SheetContext& context);

// Errors carry the code "sheet_unreadable"/"sheet_unparsable" of the root
// read, or "sheet_unparsable" "the root sheet has no (uuid ..)".
Result<SheetTree> load_sheet_tree(const std::filesystem::path& root);
std::optional<std::filesystem::path> find_root_schematic(const std::filesystem::path& sheet);
Result<SheetContext> locate_sheet_in_hierarchy(const std::filesystem::path& sheet,
                                               const std::optional<std::filesystem::path>& root = std::nullopt);
std::string hierarchy_project_name(const SheetContext& context);
// The instance paths (/root-uuid/sheet-uuid/...) at which `sheet`, whose
// parsed document is `sheet_root`, is used in the hierarchy of its project's
// root ("/" + its uuid for the root itself); none when no root beside it
// reaches it, so its uses are unknown. The edited sheet is not read again;
// the other sheets of the hierarchy are read once each for their sheets.
std::optional<InstanceScope> sheet_instance_paths(const std::filesystem::path& sheet, const SexprNode& sheet_root);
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

// ---- pages: paper and title block ----

// A sheet's paper. `width` and `height` mean something only for a custom
// ("User") page; a custom page is never portrait.
struct PaperSpec {
  bool user = false;
  double width = 297, height = 210;
  std::string name = "A4";
  bool portrait = false;
};

// A missing (paper ...) reads as A4; a custom page's missing or unreadable
// width and height as 297 and 210.
PaperSpec read_paper(const SexprNode& root);
// The same from a (paper ...) node itself.
PaperSpec paper_of_node(const SexprNode& paper);
// Width and height in mm, landscape in the table and swapped when portrait.
// Names are matched exactly; an unknown name measures 297 x 210.
std::pair<double, double> paper_size_mm(const PaperSpec& paper);
// {paper, portrait, widthMm, heightMm}.
nlohmann::json paper_json(const PaperSpec& paper);
// A named paper of KiCad's table ("A4", "USLetter", ...), compared exactly.
bool known_paper_name(std::string_view name);
// Replaces the first (paper ...) in place (keeping its leading white space) or
// inserts one after the header.
void set_paper(SexprDoc& doc, const PaperSpec& paper);

// The paper a call asks for, as given: `paper` untrimmed, `width` and
// `height` only when they came as numbers.
struct PaperRequest {
  std::optional<std::string> paper;
  std::optional<double> width, height;
  std::optional<bool> portrait;
  std::optional<std::string> orientation;
};

// The page a request gives a sheet whose present page is `current` (none for
// a new sheet): none when it asks for nothing (a height alone asks for
// nothing). The name is the request's, else the current one, else A4;
// "letter", "US-Letter", "tabloid", "custom" and the like are aliases; a
// custom page is 10 to 4000 mm a side and never portrait; sizes given with a
// named paper are ignored. Errors are "bad_arg" with their reasons (the verb words
// the advice): "orientation <o> is not portrait or landscape", "unknown paper
// <name>; use one of <list> or custom with width and height", "a custom paper
// needs width and height in millimetres", "custom paper <w> x <h> mm is out
// of range (10 to 4000 mm per side)".
Result<std::optional<PaperSpec>> choose_paper(const PaperRequest& request, const std::optional<PaperSpec>& current);
// Pages are the same when name and orientation agree and, for two custom
// pages, their sizes.
bool same_page(const PaperSpec& a, const PaperSpec& b);
// "A4 landscape (297 x 210 mm)": the size in the page's orientation.
std::string page_description(const PaperSpec& paper);

// A change of the title block: an absent text leaves the field alone, an
// empty one removes it, any other sets it. Comments likewise per number.
struct TitleBlockEdit {
  std::optional<std::string> title, date, rev, company;
  std::vector<std::pair<std::uint32_t, std::string>> comments;
};

bool title_block_args_empty(const TitleBlockEdit& edit);
// Edits (creating when needed) the (title_block ...); the change texts in the
// order title, date, rev, company, then the comments in request order:
// "set <label>" or "removed <label>", the label being the key or "comment <n>".
std::vector<std::string> set_title_block(SexprDoc& doc, const TitleBlockEdit& edit);
// One field; `comment` is the comment number when key is "comment". Answers
// the change text, or none when nothing changed.
std::optional<std::string> set_title_field(SexprNode& title_block, std::string_view key,
                                           std::optional<std::uint32_t> comment, std::string_view text);
// The index just after the last child whose head is one of `heads`, else 1.
std::size_t header_insert_position(const SexprNode& root, const std::vector<std::string_view>& heads);
// {} without a title block; else title, date, rev, company and comments
// ({number: text}) for what the block holds.
nlohmann::json title_block_json(const SexprNode& root);

// The format of an existing sheet when it is older than the current one,
// else the current format.
SheetFileFormat sheet_file_format_for(const SexprNode& root);

// A new blank sheet file with the paper and, when the edit sets anything, the
// title block: (text, root uuid).
std::pair<std::string, std::string> new_sheet_text(const PaperSpec& paper, const TitleBlockEdit& title_block,
                                                   const SheetFileFormat& format = {});

// ---- moving a sheet node, and the page of a sheet instance ----

// Adds (dx, dy) to the first two arguments of an (at ...) node, rounded to
// four decimals, each written back with the white space it had.
void shift_at(SexprNode& at, double dx, double dy);
// Moves a (sheet ...) node with its name and file fields and every pin;
// angles are left alone.
void translate_sheet(SexprNode& sheet, double dx, double dy);
// Makes the (sheet ...) node name the instance path with that page, under its
// first (project ...) (or a new one named `project`). Answers the page text it
// replaced, or none when the path had no page or was added.
std::optional<std::string> ensure_sheet_instance(SexprNode& sheet, std::string_view project, std::string_view path,
                                                 std::string_view page);

}  // namespace kcore
