#pragma once
// What the sheet and hierarchy verbs share: the sheet argument, opening a
// sheet inside its hierarchy, points, the title block and paper arguments,
// and writing an edit's files (all or nothing, one ERC after the last write).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sheet_writes.h"

namespace trelvo::sch_hier_frame {

inline constexpr std::string_view kReloadHint =
    "Edits are on disk only: an open Schematic Editor keeps its own copy and its next save overwrites them. Close "
    "and reopen the sheet (kicad_close, then kicad_open_schematic) before looking at it in KiCad.";
inline constexpr std::string_view kEditFailedHint = "Nothing was written. Fix the argument the error names and retry.";
inline constexpr std::string_view kSheetsHint = "kicad_sch_hierarchy lists the sheets on this page.";
inline constexpr std::string_view kWriteFailedHint =
    "Check the files are writable and not locked; .bak files beside changed ones hold the previous content.";

template <typename T>
using Or = std::variant<T, nlohmann::json>;

// filePath, else schematicPath, else path, else projectPath's sheet; must
// end in .kicad_sch and, with `must_exist`, name an existing file.
Or<std::filesystem::path> sheet_arg(const nlohmann::json& args, bool must_exist);
// The refusal of a sheet that was written in place but does not parse back;
// its .bak beside it holds the text before.
nlohmann::json written_sheet_unreadable(const std::string& shown, const std::string& why);
// projectPath's root sheet (none without projectPath); it must exist.
Or<std::optional<std::filesystem::path>> project_root_arg(const nlohmann::json& args);
// The sheet opened inside the hierarchy of projectPath's root, else of the
// root found beside it.
Or<kcore::SheetEditSession> open_edit(const nlohmann::json& args, const std::filesystem::path& sheet);
// [x, y] in mm; none when absent or null.
Or<std::optional<std::pair<double, double>>> point_arg(const nlohmann::json& args, std::string_view key);
Or<kcore::TitleBlockEdit> title_block_arg(const nlohmann::json& args);
kcore::PaperRequest paper_request_arg(const nlohmann::json& args);
// `sheet`, else `uuid`.
std::optional<std::string> sheet_selector(const nlohmann::json& args);
// The dry-run plan ({dryRun, wouldWrite}) or the files written ({dryRun,
// changed, created, reparsed, erc}); a failure reply (it holds "success")
// when writing fails, with `write_hint`.
nlohmann::json write_edit(const kcore::SheetEditSession& session, bool dry_run,
                          std::string_view write_hint = kWriteFailedHint);
// Designators as a list ["R1", "R2"] or one text "R1,R2": each trimmed,
// blanks dropped, order and repeats kept; anything else gives none.
std::vector<std::string> designator_list_arg(const nlohmann::json& args, std::string_view key);
// The primary KiCad's kicad-cli, when there is one.
std::optional<std::filesystem::path> sheet_cli();

}  // namespace trelvo::sch_hier_frame
