#pragma once
// Schematic sheet files (.kicad_sch): reading them as lossless trees, writing
// them back with a ".bak" copy, where new items go and how reply points read.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/path_lock.h"
#include "kicad-core/base/frame.h"  // round4: half away from zero, never -0
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/base/util.h"

namespace kcore {

// One sheet held for editing. The root of `doc` is always (kicad_sch ...).
struct InstanceTableView;

struct SchematicSheet {
  SexprDoc doc;
  std::optional<std::string> projectName;
  // The exact text the sheet was read from; a write refuses when the file no
  // longer holds it, so an edit made meanwhile by someone else is not lost.
  std::optional<std::string> readText;
  // A KiCad 6 sheet's instance rows, lifted from its root's table into the
  // symbols on reading; the writer puts them back (instance_table.h).
  std::shared_ptr<const InstanceTableView> instanceTable;
};

// Errors: code "sheet_unparsable" with the parser's message, or
// "not a schematic: the root list is (<head>)".
Result<SchematicSheet> parse_schematic(std::string_view text);
// Adds "sheet_unreadable" "cannot read <path>: <reason>" to parse_schematic.
// A KiCad 6 sheet comes with its instance rows lifted into its symbols.
Result<SchematicSheet> read_schematic(const std::filesystem::path& path);
// The same without lifting anything: the tree as the file holds it.
Result<SchematicSheet> read_schematic_as_written(const std::filesystem::path& path);

std::optional<std::string> project_name_for_schematic(const std::filesystem::path& path);
std::string document_project_name(const SchematicSheet& sheet);

// Copies the file over "<file>.bak" and replaces it atomically; answers the
// backup path. With `expected`, refuses with "file_changed" (nothing written)
// when the file on disk no longer holds that text. Other failures are
// "write_failed".
Result<std::string> write_schematic_with_backup(const SexprDoc& doc, const std::filesystem::path& path,
                                                std::optional<std::string_view> expected = std::nullopt);
std::filesystem::path schematic_backup_path(const std::filesystem::path& path);

// Edits of one sheet file are serialised per path inside this process: hold
// the lock from reading the sheet to writing it back.
using SheetFileLock = PathLock;
SheetFileLock lock_sheet_file(const std::filesystem::path& path);
// Several files (a hierarchy edit) are locked in one fixed order, so two
// callers never wait on each other.
std::vector<SheetFileLock> lock_sheet_files(std::vector<std::filesystem::path> paths);
// The key a path is locked under: its canonical form when the file exists.
std::string sheet_lock_key(const std::filesystem::path& path);


// ---- inserting items ----
void insert_schematic_item(SexprDoc& doc, SexprNode item);
void insert_schematic_item(SexprNode& root, SexprNode item);
void insert_before_instances(SexprNode& list, SexprNode child);
SexprNode default_font_node();

inline constexpr std::string_view kSheetFileVersion = "20260306";

// The file version, generator version and font block a new sheet file is
// written with. By default the current (KiCad 10) format; a child added to an
// older project keeps that project's format so its KiCad still opens it.
struct SheetFileFormat {
  std::string version{kSheetFileVersion};
  std::string generator_version = "10.0";
  bool embedded_fonts = true;
};

// A new blank A4 sheet, with its uuid.
std::pair<std::string, std::string> blank_sheet_text(const SheetFileFormat& format = {});
// The same with a given uuid and, when there is one, a title block.
std::string blank_sheet_text(const SheetFileFormat& format, const std::string& uuid,
                             const std::optional<std::string>& title);

// ---- numbers and reply texts ----
std::pair<double, double> round_point4(double x, double y);
nlohmann::json json_point(double x, double y);
nlohmann::json optional_json_point(const std::optional<std::pair<double, double>>& p);
nlohmann::json json_box(double a, double b, double c, double d);
std::string point_text(double x, double y);
std::string point_text_rounded(double x, double y);
std::string direction_text(double x, double y);

}  // namespace kcore
