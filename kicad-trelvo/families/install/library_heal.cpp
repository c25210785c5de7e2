// Repair of the maker's shared symbol library: the orphaned default file's
// symbols merged into the registered one, KiCad's row pointed at the default
// file, or the registered file rebuilt from the symbols KiCad loads.
#include "kicad-trelvo/families/install/handlers.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/schematic/maker_library.h"
#include "kicad-core/schematic/maker_library_merge.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-platform/files.h"
#include "kicad-platform/utf8.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace install_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHealStatusHint =
    "kicad_zelk_library_status shows the registered file, the default file and KiCad's verdict.";

json heal_failure(std::string_view code, const std::string& message, std::string_view hint = kHealStatusHint) {
  return error_reply(code, message, hint);
}

json heal_prune(const kcore::KicadPaths& paths, const json& report, bool dry_run) {
  const std::string registered = report.value("registeredPath", "");
  std::error_code ec;
  if (registered.empty() || !fs::is_regular_file(registered, ec)) {
    json reply = heal_failure("library_file_missing", "no registered Zelk library file to prune");
    reply["report"] = report;
    return reply;
  }
  // The maker's library is held from the read to the rebuild's write, as its other writers hold it.
  const kcore::LibraryFilesLock hold;
  const kcore::PathLock file_hold = kcore::lock_path(registered);  // as the editing verbs take it
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(registered, text))
    return heal_failure("library_unreadable", "cannot read " + registered + ": " + *why);
  const kcore::ParserVerdict before = kcore::kicad_parser_check(paths.kicadCli, registered);
  if (!before.available) {
    json reply = heal_failure("kicad_cli_unavailable", before.error,
                              "Prune needs KiCad's own verdict: install KiCad (kicad_upgrade can do it), then retry.");
    reply["kicadParser"] = kcore::parser_verdict_json(before);
    return reply;
  }
  // A verdict KiCad did not give (no answer in time, no start) is no refusal:
  // nothing is dropped on it.
  if (!before.ok) {
    json reply = heal_failure("kicad_verdict_unknown",
                              "KiCad's verdict on " + registered + " is unknown (" + before.error +
                                  "); nothing was pruned",
                              "Retry when the machine is less busy, or run kicad_lint_library on the file.");
    reply["kicadParser"] = kcore::parser_verdict_json(before);
    return reply;
  }
  const kcore::SymbolLibrarySplit split = kcore::split_symbol_library_text(text);
  std::vector<std::string> names;
  for (const kcore::SymbolBlock& block : split.blocks) names.push_back(block.name);
  if (before.ok && *before.ok && kcore::symbols_kicad_refused(before, names).empty())
    return {{"success", true},
            {"healed", false},
            {"mode", "prune"},
            {"dryRun", dry_run},
            {"kicadParser", kcore::parser_verdict_json(before)},
            {"dropped", json::array()},
            {"kept", names},
            {"_hint", "KiCad already loads this library; nothing to prune."}};

  const kcore::PruneJudgement judged = kcore::judge_symbols_for_prune(paths.kicadCli, split.blocks);
  json dropped = json::object();
  for (const auto& [name, why] : judged.dropped) dropped[name] = why;
  std::vector<std::string> kept_names, kept_blocks;
  for (const kcore::SymbolBlock& block : judged.kept) {
    kept_names.push_back(block.name);
    kept_blocks.push_back(block.text);
  }
  json reply = {{"success", true},
                {"mode", "prune"},
                {"dryRun", dry_run},
                {"registeredPath", registered},
                {"kicadParserBefore", kcore::parser_verdict_json(before)},
                {"dropped", dropped},
                {"kept", kept_names},
                {"sourceNotes", split.notes}};
  const std::string kept_count = std::to_string(kept_names.size());
  const std::string dropped_count = std::to_string(judged.dropped.size());
  if (dry_run) {
    reply["healed"] = false;
    reply["_hint"] = "Would rebuild " + registered + " with " + kept_count + " symbol(s) KiCad accepts and drop " +
                     dropped_count + " it refuses (names in dropped). Nothing written.";
    return reply;
  }
  std::string rebuilt = kcore::candidate_library_text(kept_blocks);
  for (std::size_t at = rebuilt.find("\"zelk-parse-check\""); at != std::string::npos;
       at = rebuilt.find("\"zelk-parse-check\"", at))
    rebuilt.replace(at, 18, "\"zelk-desktop\"");
  const kcore::ParserVerdict after = kcore::check_candidate_library(paths.kicadCli, rebuilt);
  reply["kicadParserAfter"] = kcore::parser_verdict_json(after);
  if (!(after.ok && *after.ok) || !kcore::symbols_kicad_refused(after, kept_names).empty()) {
    reply["success"] = false;
    reply["healed"] = false;
    reply["errorCode"] = "kicad_refuses_pruned_library";
    reply["error"] = "the pruned library is STILL refused by KiCad; nothing written (report this with the file)";
    reply["_hint"] = "Nothing changed. kicad_lint_library on the file names what KiCad objects to.";
    return reply;
  }
  const fs::path backup = registered + ".pruned.bak";
  if (std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(backup, text))
    return heal_failure("write_failed", "cannot write backup " + kcore::to_forward_slashes(backup) + ": " +
                                            kcore::replace_failure_text(backup, *failed));
  if (std::optional<std::string> why = kcore::write_file_atomic(registered, rebuilt))
    return heal_failure("write_failed", *why);
  reply["healed"] = true;
  reply["backup"] = kcore::to_forward_slashes(backup);
  reply["_hint"] = "Rebuilt with " + kept_count + " symbol(s) KiCad accepts; dropped " + dropped_count +
                   " (see dropped, with KiCad's reason each). Original saved beside it. KiCad sees the change after "
                   "its next library load.";
  return reply;
}

json heal_repoint(const kcore::KicadPaths& paths, const json& report, bool dry_run) {
  const std::string orphan = kcore::to_forward_slashes(fs::path(report.value("bridgeDefaultPath", "")));
  const std::optional<kcore::MakerLibraryLocation> where = kcore::zelk_library_location(paths);
  if (!where || !where->table) return heal_failure("no_zelk_row", "no Zelk row to repoint");
  kcore::Result<kcore::LibTable> table = kcore::parse_lib_table(*where->table);
  if (!table) return heal_failure("lib_table_unreadable", "Failed to parse sym-lib-table: " + table.error().message);
  if (!kcore::lib_table_has(table->rows, kcore::kMakerLibraryNickname))
    return heal_failure("no_zelk_row", "no Zelk row to repoint");
  if (!dry_run) {
    kcore::Result<bool> changed = kcore::update_lib_table(*where->table, [&](kcore::LibTable& t) {
      for (kcore::LibTableRow& row : t.rows)
        if (row.name == kcore::kMakerLibraryNickname) {
          row.uri = orphan;
          break;
        }
    });
    if (!changed) return heal_failure("write_failed", "cannot write sym-lib-table: " + changed.error().message);
  }
  return {{"success", true},
          {"healed", !dry_run},
          {"mode", "repoint"},
          {"dryRun", dry_run},
          {"rowNowPointsAt", orphan},
          {"_hint", "KiCad reads the repointed file after its next library load (restart)."}};
}

json heal_merge(const kcore::KicadPaths& paths, bool installed, const json& report, bool dry_run) {
  const std::string registered = report.value("registeredPath", "");
  const std::string orphan = kcore::to_forward_slashes(fs::path(report.value("bridgeDefaultPath", "")));
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(orphan, text))
    return heal_failure("library_unreadable", "cannot read orphan: " + *why);
  const kcore::SymbolLibrarySplit split = kcore::split_symbol_library_text(text);
  std::set<std::string> present;
  for (const std::string& name : kcore::read_library_symbol_names(registered))
    present.insert(kplat::unicode_lower(name));
  std::vector<const kcore::SymbolBlock*> to_add;
  std::vector<std::string> would_add, already;
  for (const kcore::SymbolBlock& block : split.blocks) {
    if (present.count(kplat::unicode_lower(block.name))) {
      already.push_back(block.name);
    } else {
      to_add.push_back(&block);
      would_add.push_back(block.name);
    }
  }
  if (dry_run)
    return {{"success", true},
            {"healed", false},
            {"mode", "merge"},
            {"dryRun", true},
            {"wouldAdd", would_add},
            {"alreadyPresent", already},
            {"unparseableInSource", split.notes},
            {"registeredPath", kcore::to_forward_slashes(fs::path(registered))},
            {"orphanPath", orphan}};
  json added = json::array(), failed = json::array();
  for (const kcore::SymbolBlock* block : to_add) {
    // A derived symbol goes in with the parents it names from the orphan,
    // unless the registered library has them already.
    std::vector<std::string> chain = kcore::blocks_with_ancestors(split.blocks, {block->name});
    std::string upload = "(kicad_symbol_lib (version 20231120) (generator \"zelk-heal\")\n";
    for (const std::string& piece : chain) {
      const std::optional<std::string> name = kcore::top_level_symbol_name(piece);
      if (name && *name != block->name && present.count(kplat::unicode_lower(*name))) continue;
      upload += piece + "\n";
    }
    upload += ")\n";
    kcore::Result<kcore::SymbolMerge> merged = kcore::merge_symbol_into_library(paths, installed, upload);
    if (!merged) {
      failed.push_back({{"symbol", block->name}, {"error", merged.error().message}});
      continue;
    }
    for (const std::string& name : merged->added) present.insert(kplat::unicode_lower(name));
    added.push_back(block->name);
  }
  const json after = kcore::maker_library_split_json(kcore::zelk_library_split_report(paths));
  json reply = {{"success", failed.empty()},
                {"healed", true},
                {"mode", "merge"},
                {"dryRun", false},
                {"added", added},
                {"alreadyPresent", already},
                {"failed", failed},
                {"unparseableInSource", split.notes},
                {"registeredSymbolsAfter", after.contains("registeredSymbols") ? after["registeredSymbols"] : json()},
                {"_hint",
                 "Merged into the file KiCad reads. A running KiCad sees them after its next library load "
                 "(kicad_rescan_libraries force:true, or restart). The orphan file was not modified or deleted."}};
  if (!failed.empty()) {
    reply["errorCode"] = "merge_incomplete";
    reply["error"] = std::to_string(failed.size()) + " symbol(s) could not be merged (see failed); the others were.";
  }
  return reply;
}

}  // namespace

json zelk_library_heal(const json& args) {
  const std::string mode = string_arg(args, "mode").value_or("merge");
  const bool dry_run = kcore::safety_flag(args, "dryRun");

  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  const kcore::KicadPaths paths = kcore::kicad_path_context(
      detection.installs.empty() ? std::nullopt : std::optional(detection.installs.front()));
  const json report = kcore::maker_library_split_json(kcore::zelk_library_split_report(paths));
  if (mode == "prune") return heal_prune(paths, report, dry_run);
  if (!report.value("split", false)) {
    json reply = report;
    reply["success"] = true;
    reply["healed"] = false;
    reply["reason"] = "no split";
    return reply;
  }
  if (mode == "repoint") return heal_repoint(paths, report, dry_run);
  if (mode == "merge") return heal_merge(paths, !detection.installs.empty(), report, dry_run);
  json reply = error_reply("unknown_mode", "unknown mode " + mode, "Pass mode \"merge\", \"repoint\" or \"prune\".");
  reply["allowed"] = {"merge", "repoint", "prune"};
  return reply;
}

}  // namespace install_family
}  // namespace trelvo
