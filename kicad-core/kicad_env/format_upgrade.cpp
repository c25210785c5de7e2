#include "kicad-core/kicad_env/format_upgrade.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/kicad_env/family_records.h"
#include "kicad-core/sexpr/token_tree.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

constexpr UpgradeKind kKinds[] = {UpgradeKind::Pcb, UpgradeKind::Sch, UpgradeKind::Sym, UpgradeKind::Fp};

// The head words a rewritten file of the kind may start with (a footprint
// file of KiCad 5 starts with "module"; kicad-cli writes "footprint").
std::vector<std::string_view> head_words(UpgradeKind kind) {
  switch (kind) {
    case UpgradeKind::Pcb: return {"kicad_pcb"};
    case UpgradeKind::Sch: return {"kicad_sch"};
    case UpgradeKind::Sym: return {"kicad_symbol_lib"};
    case UpgradeKind::Fp: return {"footprint", "module"};
  }
  return {};
}

bool reads_as(std::string_view text, UpgradeKind kind) {
  const TokenTreeShape shape = token_tree_shape(text);
  if (!shape.has_root || !shape.root_is_list || shape.nesting_too_deep) return false;
  const TokenDoc doc = parse_token_tree_in_place(text);
  // A save cut short leaves the root list open, or bytes after it.
  const std::optional<std::size_t> end = doc.facts().rootEnd;
  if (!end || !trim_ws(text.substr(*end)).empty()) return false;
  const std::optional<std::string_view> head = token_tree_head(doc.root());
  if (!head) return false;
  const std::vector<std::string_view> words = head_words(kind);
  return std::find(words.begin(), words.end(), *head) != words.end();
}

// Files the run may rewrite: the file itself, or the folder's footprints or
// symbol libraries (kicad-cli does not descend into sub-folders).
std::vector<fs::path> upgrade_targets(const UpgradeRequest& request) {
  std::error_code ec;
  if (!fs::is_directory(request.target, ec)) return {request.target};
  return files_with_extension(request.target, request.kind == UpgradeKind::Fp ? "kicad_mod" : "kicad_sym");
}

CliRun run_upgrade(const fs::path& cli, const UpgradeRequest& request, const fs::path& target) {
  std::vector<std::string> args = {std::string(upgrade_kind_word(request.kind)), "upgrade"};
  if (request.force) args.emplace_back("--force");
  args.push_back(path_to_utf8(target));
  return run_kicad_cli(cli, args, request.timeLimit);
}

// kicad-cli upgrades footprint libraries, not a lone KiCad 5 footprint file:
// the file goes through a private one-footprint library, and the result
// replaces it in one rename.
CliRun upgrade_footprint_file(const fs::path& cli, const UpgradeRequest& request, const std::string& bytes) {
  std::string why;
  const fs::path scratch = kplat::make_temp_dir("zelk-fp-upgrade-", &why);
  if (scratch.empty()) return CliRun{.stderr_text = why};
  std::error_code ec;
  const fs::path library = scratch / "upgrade.pretty";
  const fs::path copy = library / request.target.filename();
  CliRun run;
  kplat::ReplaceOptions options;
  options.create_folder = true;
  if (std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(copy, bytes, options)) {
    run.stderr_text = "cannot stage the footprint: " + failed->reason;
  } else {
    run = run_upgrade(cli, request, library);
    std::string upgraded;
    // Read back and judged with every other file the run touched.
    if (run.exitCode == 0 && !kplat::read_file(copy, upgraded) && upgraded != bytes) {
      if (std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(request.target, upgraded)) {
        run.exitCode = -1;
        run.stderr_text = replace_failure_text(request.target, *failed);
      }
    }
  }
  fs::remove_all(scratch, ec);
  return run;
}

struct Snapshot {
  fs::path file;
  std::string bytes;
  fs::path backup;
};

}  // namespace

std::string_view upgrade_kind_word(UpgradeKind kind) {
  switch (kind) {
    case UpgradeKind::Pcb: return "pcb";
    case UpgradeKind::Sch: return "sch";
    case UpgradeKind::Sym: return "sym";
    case UpgradeKind::Fp: return "fp";
  }
  return "";
}

std::optional<UpgradeKind> upgrade_kind_named(std::string_view word) {
  const std::string wanted = ascii_lower(trim_ws(word));
  for (UpgradeKind kind : kKinds)
    if (upgrade_kind_word(kind) == wanted) return kind;
  return std::nullopt;
}

std::optional<UpgradeKind> infer_upgrade_kind(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return std::nullopt;
  if (fs::is_regular_file(status)) {
    const std::string ext = path_to_utf8(path.extension());
    if (ext == ".kicad_pcb") return UpgradeKind::Pcb;
    if (ext == ".kicad_sch") return UpgradeKind::Sch;
    if (ext == ".kicad_sym") return UpgradeKind::Sym;
    if (ext == ".kicad_mod") return UpgradeKind::Fp;
    return std::nullopt;
  }
  if (!fs::is_directory(status)) return std::nullopt;
  if (ascii_lower(path_to_utf8(path.extension())) == ".pretty") return UpgradeKind::Fp;
  if (!files_with_extension(path, "kicad_mod").empty()) return UpgradeKind::Fp;
  if (!files_with_extension(path, "kicad_sym").empty()) return UpgradeKind::Sym;
  return std::nullopt;
}

Result<UpgradeTool> upgrade_tool_for(const KicadDetection& detection, UpgradeKind kind) {
  const bool needs_ten = kind == UpgradeKind::Pcb || kind == UpgradeKind::Sch;
  for (const KicadInstall& install : detection.installs) {
    if (needs_ten && version_triple(install.cliVersion)[0] < 10) continue;
    if (std::optional<fs::path> cli = kicad_cli_in_dir(install.kicadCli, install.binDir))
      return UpgradeTool{*cli, install.cliVersion};
  }
  const std::string have = detection.installs.empty() ? "" : detection.installs.front().cliVersion;
  CoreError error = core_error(
      "not_supported", needs_ten ? "kicad-cli " + have + " has no '" + std::string(upgrade_kind_word(kind)) +
                                       " upgrade': KiCad 10 added board and schematic upgrades"
                                 : "no kicad-cli found for '" + std::string(upgrade_kind_word(kind)) + " upgrade'");
  error = with_detail(std::move(error), "kicadVersion", have);
  return with_detail(std::move(error), "needs", needs_ten ? "KiCad 10 or newer" : "kicad-cli");
}

Result<UpgradeOutcome> upgrade_in_place(const fs::path& cli, const UpgradeRequest& request) {
  std::error_code ec;
  const bool folder = fs::is_directory(request.target, ec);
  std::vector<Snapshot> snapshots;
  const std::vector<fs::path> targets = upgrade_targets(request);
  // Held from the snapshot to the judged result: no edit lands in between
  // only to be replaced by kicad-cli's save or by the restore.
  const std::vector<PathLock> hold = lock_paths(targets);
  for (const fs::path& file : targets) {
    Snapshot s{file, {}, {}};
    if (std::optional<std::string> why = kplat::read_file(file, s.bytes))
      return with_detail(core_error("file_unreadable", "cannot read " + path_to_utf8(file) + ": " + *why +
                                                           ". Nothing was upgraded."),
                         "mutated", false);
    s.backup = folder ? fs::path(request.target.native() + ".zelk-bak") / file.filename() : backup_path_for(file);
    snapshots.push_back(std::move(s));
  }
  // The backups exist before kicad-cli touches anything: a crash in the
  // middle of its save still leaves the old bytes on disk.
  for (const Snapshot& s : snapshots) {
    kplat::ReplaceOptions options;
    options.follow_links = false;
    options.create_folder = true;
    if (std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(s.backup, s.bytes, options))
      return with_detail(core_error("backup_failed", replace_failure_text(s.backup, *failed) +
                                                          ". Nothing was upgraded."),
                         "mutated", false);
  }

  UpgradeOutcome out;
  out.run = folder || request.kind != UpgradeKind::Fp ? run_upgrade(cli, request, request.target)
                                                       : upgrade_footprint_file(cli, request, snapshots.front().bytes);

  std::vector<const Snapshot*> changed;
  for (const Snapshot& s : snapshots) {
    std::string now;
    const bool readable = !kplat::read_file(s.file, now);
    if (readable && now == s.bytes) {
      fs::remove(s.backup, ec);  // ours, made a moment ago, and identical to the file
      continue;
    }
    changed.push_back(&s);
    if (!readable || !reads_as(now, request.kind)) out.unreadable.push_back(path_to_utf8(s.file));
  }
  if (folder) fs::remove(fs::path(request.target.native() + ".zelk-bak"), ec);  // only when left empty

  if (out.run.exitCode != 0 || !out.unreadable.empty()) {
    std::vector<std::string> failed;
    for (const Snapshot* s : changed) {
      if (std::optional<kplat::ReplaceFailure> f = kplat::replace_file_atomic(s->file, s->bytes))
        failed.push_back(path_to_utf8(s->file) + ": " + f->reason);
    }
    if (!failed.empty()) {
      CoreError error = core_error("restore_failed",
                                   "kicad-cli's upgrade failed and " + std::to_string(failed.size()) +
                                       " file(s) could not be put back; their old bytes are in the .zelk-bak backups");
      return with_detail(std::move(error), "files", failed);
    }
    out.restored = !changed.empty();
    for (const Snapshot* s : changed) out.backups.push_back(path_to_utf8(s->backup));
    return out;
  }
  for (const Snapshot* s : changed) {
    out.rewritten.push_back(path_to_utf8(s->file));
    out.backups.push_back(path_to_utf8(s->backup));
  }
  return out;
}

}  // namespace kcore
