#include "kicad-core/schematic/sheet_edit.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/sheet_file.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

ErcRun run_sheet_erc(const std::optional<fs::path>& cli, const fs::path& sheet) {
  ErcRun out;
  if (!cli) {
    out.reason = kNoCliReason;
    return out;
  }
  const CheckRun run = run_check_report(*cli, CheckKind::Erc, sheet, {}, std::chrono::seconds(50));
  out.elapsedMs = run.run.elapsedMs;
  if (!run.report) {
    if (run.run.timedOut) out.reason = "kicad-cli sch erc timed out after 50 s";
    else
      out.reason = "kicad-cli sch erc wrote no report (exit " + std::to_string(run.run.exitCode) +
                   "): " + run.run.stderr_text.substr(0, 300);
    return out;
  }
  const json summary = summarize_drc_erc_report(*run.report);
  auto count = [&](const char* key) -> std::uint64_t {
    const json* v = arg_ptr(summary, key);
    if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
    return 0;
  };
  out.ran = true;
  out.errors = count("errors");
  out.warnings = count("warnings");
  out.violations = std::make_shared<const json>(collect_report_violations(*run.report));
  return out;
}

namespace {

using ViolationKey = std::tuple<std::string, std::string, std::vector<std::string>>;

ViolationKey violation_key(const json& v) {
  std::vector<std::string> items;
  if (const json* list = arg_ptr(v, "items"); list && list->is_array())
    for (const json& item : *list) items.push_back(json_str_or_empty(arg_ptr(item, "description")));
  std::sort(items.begin(), items.end());
  return {json_str_or_empty(arg_ptr(v, "type")), json_str_or_empty(arg_ptr(v, "severity")), std::move(items)};
}

// Violations of `from` beyond those `minus` holds, one for one.
json violations_beyond(const json& from, const json& minus) {
  std::map<ViolationKey, std::size_t> left;
  for (const json& v : minus)
    if (!v.value("excluded", false)) ++left[violation_key(v)];
  json out = json::array();
  for (const json& v : from) {
    if (v.value("excluded", false)) continue;
    auto it = left.find(violation_key(v));
    if (it != left.end() && it->second > 0) {
      --it->second;
      continue;
    }
    json items = json::array();
    if (const json* list = arg_ptr(v, "items"); list && list->is_array())
      for (const json& item : *list) items.push_back(json_str_or_empty(arg_ptr(item, "description")));
    out.push_back({{"type", v.value("type", "")},
                   {"severity", v.value("severity", "")},
                   {"description", v.value("description", "")},
                   {"items", std::move(items)}});
  }
  return out;
}

}  // namespace

ErcChange erc_change(const ErcRun& before, const ErcRun& after) {
  ErcChange out;
  if (!before.ran || !after.ran || !before.violations || !after.violations) return out;
  out.added = std::make_shared<const json>(violations_beyond(*after.violations, *before.violations));
  out.resolved = std::make_shared<const json>(violations_beyond(*before.violations, *after.violations));
  return out;
}

std::string sheet_revision(std::string_view text) { return sha256_hex(text); }

Status check_sheet_revision(const std::optional<std::string>& expected, std::string_view text) {
  if (!expected) return ok_status();
  const std::string current = sheet_revision(text);
  if (*expected == current) return ok_status();
  CoreError e = core_error("stale_sheet", "expectedRevision must match the sheet file");
  e = with_detail(std::move(e), "currentRevision", current);
  return with_detail(std::move(e), "mutated", false);
}

Result<SheetEditRun> run_sheet_edit(const fs::path& path, bool dry_run, const std::optional<fs::path>& cli,
                                    const std::function<Status(SchematicSheet&)>& edit,
                                    const std::optional<std::string>& expected_revision) {
  // Held from the read to the ERC after the write: a second edit of the same
  // sheet waits, and the ERC pair sees exactly this edit.
  SheetFileLock lock = lock_sheet_file(path);
  Result<SchematicSheet> sheet = read_schematic(path);
  if (!sheet) return core_error("parse_failed", "cannot parse " + to_forward_slashes(path) + ": " + sheet.error().message);
  SheetEditRun out;
  out.dryRun = dry_run;
  out.revision = sheet_revision(sheet->readText.value_or(std::string()));
  // Checked on the bytes read under the lock, so the edit applies to exactly
  // the sheet the caller saw.
  if (Status fresh = check_sheet_revision(expected_revision, sheet->readText.value_or(std::string())); !fresh)
    return fresh.error();
  // The edit runs on the copy in memory first: a refused edit costs no ERC.
  // The lock keeps the file as it was read, so the ERC before still sees it.
  Status done = edit(*sheet);
  if (!done) return done.error();
  // An edit must never leave a file KiCad (or we) cannot read back.
  const std::string text = sexpr_to_text(sheet->doc);
  if (Result<SchematicSheet> again = parse_schematic(text); !again)
    return core_error("edit_unparsable", "the edited sheet would not parse again (" + again.error().message +
                                         "); nothing was written");
  if (dry_run) return out;
  out.before = run_sheet_erc(cli, path);
  Result<std::string> backup = write_schematic_with_backup(sheet->doc, path, sheet->readText);
  if (!backup) return backup.error();
  out.backup = std::move(*backup);
  out.revision = sheet_revision(text);
  out.after = run_sheet_erc(cli, path);
  return out;
}

}  // namespace kcore
