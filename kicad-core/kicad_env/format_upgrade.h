#pragma once
// Bringing a KiCad file, or a folder of footprints or symbol libraries, to the
// current file format with kicad-cli's `upgrade` command, without ever leaving
// the user with a half-written or unreadable file: every file the run may
// rewrite is backed up first, and read back after.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"

namespace kcore {

// kicad-cli's own words for the four kinds ("pcb", "sch", "sym", "fp").
enum class UpgradeKind : std::uint8_t { Pcb, Sch, Sym, Fp };
std::string_view upgrade_kind_word(UpgradeKind kind);

// A kind a caller named: blanks around it removed, any case. None for a word
// outside the four.
std::optional<UpgradeKind> upgrade_kind_named(std::string_view word);

// The kind a path implies: a file by its exact extension (.kicad_pcb,
// .kicad_sch, .kicad_sym, .kicad_mod); a folder is "fp" when it is a .pretty
// folder (any case) or holds a .kicad_mod file, else "sym" when it holds a
// .kicad_sym file. Only entries directly inside the folder count
// (files_with_extension).
std::optional<UpgradeKind> infer_upgrade_kind(const std::filesystem::path& path);

// The kicad-cli that has `{kind} upgrade`: board and schematic upgrades are
// new in KiCad 10, library upgrades exist in every kicad-cli. The newest
// qualifying installation wins. "not_supported" (details `kicadVersion`,
// `needs`) when KiCad is installed but none of its kicad-cli can do it.
struct UpgradeTool {
  std::filesystem::path cli;
  std::string version;  // that kicad-cli's own version
};
Result<UpgradeTool> upgrade_tool_for(const KicadDetection& detection, UpgradeKind kind);

struct UpgradeRequest {
  UpgradeKind kind = UpgradeKind::Pcb;
  std::filesystem::path target;  // absolute: no argument of kicad-cli may read as an option
  bool force = false;
  std::chrono::seconds timeLimit{120};
};

struct UpgradeOutcome {
  CliRun run;
  std::vector<std::string> rewritten;  // files whose bytes kicad-cli changed (kept)
  std::vector<std::string> backups;    // where the old bytes of those files are
  // Set when the run failed or left a file that does not read as its kind:
  // every file it touched was put back from the backups.
  bool restored = false;
  std::vector<std::string> unreadable;  // rewritten files that did not read back
};

// Backs up each file the run may rewrite ("{file}.zelk-bak"; for a folder,
// "{folder}.zelk-bak/{name}"), runs kicad-cli, then reads every file back. A
// run that did not succeed, or any rewritten file that is not a list headed by
// its kind's word, puts every changed file back as it was. Backups of files
// the run left unchanged are removed again. Fails before the run
// ("file_unreadable", "backup_failed") with nothing changed; after it only
// when a file could not be put back ("restore_failed", details `files`).
Result<UpgradeOutcome> upgrade_in_place(const std::filesystem::path& cli, const UpgradeRequest& request);

}  // namespace kcore
