#include "kicad-core/schematic/sheet_edit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/kicad_env/inputs_memo.h"
#include "kicad-core/kicad_env/same_inputs.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_writes.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
ErcRun run_sheet_erc_beside(const std::optional<fs::path>& cli, const fs::path& sheet,
                            const std::function<void()>& beside) {
  ErcRun out;
  if (!cli) {
    out.no_cli = true;
    return out;
  }
  const CheckRun run = run_check_report(*cli, CheckKind::Erc, sheet, {}, std::chrono::seconds(50), beside);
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
}  // namespace

ErcRun run_sheet_erc(const std::optional<fs::path>& cli, const fs::path& sheet) {
  return run_sheet_erc_beside(cli, sheet, {});
}

namespace {

// What the digest takes from a sheet besides its bytes.
struct SheetFacts {
  std::string text;
  bool parsed = false;  // the text reads as a schematic
  std::set<std::string> nicknames;
  std::vector<std::string> children;  // sheet files as written
};

SheetFacts sheet_facts_of(std::string text, const SexprNode& root) {
  SheetFacts out;
  out.text = std::move(text);
  out.parsed = true;
  for (const SexprNode& item : sexpr_children(root))
    if (is_placed_symbol(item)) out.nicknames.insert(split_lib_id(sexpr_child_value(item, "lib_id").value_or("")).first);
  for (const SheetRecord& child : sheet_records(root)) out.children.push_back(child.file);
  return out;
}

std::atomic<std::uint64_t> g_digest_sheet_parses{0};

SheetFacts parse_sheet_facts(std::string text) {
  g_digest_sheet_parses.fetch_add(1, std::memory_order_relaxed);
  Result<SchematicSheet> parsed = parse_schematic(text);
  if (!parsed) {
    SheetFacts out;
    out.text = std::move(text);
    return out;
  }
  return sheet_facts_of(std::move(text), parsed->doc.root);
}

std::string erc_sheet_key(const fs::path& file) {
  std::error_code ec;
  return fs::weakly_canonical(fs::absolute(file, ec), ec).generic_string();
}

}  // namespace

struct ErcInputReads::State {
  // Every text seen of a sheet (the edit's before and after), by its path.
  std::map<std::string, std::vector<SheetFacts>> sheets;
  LibTableReads tables;

  const SheetFacts& sheet(const std::string& key, std::string text) {
    std::vector<SheetFacts>& known = sheets[key];
    for (const SheetFacts& f : known)
      if (f.text == text) return f;
    known.push_back(parse_sheet_facts(std::move(text)));
    return known.back();
  }
};

std::uint64_t erc_digest_sheet_parses() { return g_digest_sheet_parses.load(std::memory_order_relaxed); }

ErcInputReads::ErcInputReads() : state(std::make_unique<State>()) {}
ErcInputReads::~ErcInputReads() = default;

void ErcInputReads::keep_sheet(const fs::path& file, const std::string& text, const SchematicSheet& sheet) {
  std::vector<SheetFacts>& known = state->sheets[erc_sheet_key(file)];
  for (const SheetFacts& f : known)
    if (f.text == text) return;
  known.push_back(sheet_facts_of(text, sheet.doc.root));
}

std::string sheet_inputs_digest(const fs::path& cli, const fs::path& sheet, ErcInputReads* reads) {
  ErcInputReads own;
  ErcInputReads::State& kept_reads = *(reads ? reads : &own)->state;
  InputsDigest digest;
  digest.tool(cli);
  std::deque<fs::path> sheets{sheet};
  std::set<std::string> seen;
  std::set<std::string> nicknames;
  while (!sheets.empty()) {
    const fs::path file = sheets.front();
    sheets.pop_front();
    const std::string key = erc_sheet_key(file);
    if (!seen.insert(key).second) continue;
    std::optional<std::string> text = digest.file(file);
    if (!text) continue;
    const SheetFacts& facts = kept_reads.sheet(key, std::move(*text));
    if (!facts.parsed) continue;
    nicknames.insert(facts.nicknames.begin(), facts.nicknames.end());
    for (const std::string& child : facts.children) sheets.push_back(resolve_sheet_file(file, child));
  }
  fs::path project = sheet;
  project.replace_extension(".kicad_pro");
  digest.file(project);
  const std::optional<std::string> project_table = digest.file(sheet.parent_path() / "sym-lib-table");
  digest.libraries(LibraryKind::symbols, sheet.parent_path(), nicknames, project_table, kept_reads.tables);
  return digest.finish();
}

namespace {

// Recent ERC results by the digest of what they read.
InputsMemo<ErcRun, 32>& erc_memo() {
  static InputsMemo<ErcRun, 32> memo;
  return memo;
}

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

namespace {
std::optional<std::string>& deferred_erc_reason() {
  thread_local std::optional<std::string> reason;
  return reason;
}
}  // namespace

SheetErcDeferred::SheetErcDeferred(std::string reason) : previous_(std::move(deferred_erc_reason())) {
  deferred_erc_reason() = std::move(reason);
}
SheetErcDeferred::~SheetErcDeferred() { deferred_erc_reason() = std::move(previous_); }

ErcRun sheet_erc(const std::optional<fs::path>& cli, const fs::path& sheet, ErcInputReads* reads) {
  if (!cli) return run_sheet_erc(cli, sheet);
  ErcInputReads own;
  ErcInputReads* kept_reads = reads ? reads : &own;
  const std::string key = sheet_inputs_digest(*cli, sheet, kept_reads);
  if (std::optional<ErcRun> kept = erc_memo().find(key)) {
    kept->elapsedMs = 0;
    kept->reused = true;
    return *kept;
  }
  // Kept only when nothing ERC reads changed while kicad-cli read it; the
  // digest after is taken while kicad-cli ends.
  std::optional<std::string> after;
  ErcRun run = run_sheet_erc_beside(cli, sheet, [&] { after = sheet_inputs_digest(*cli, sheet, kept_reads); });
  if (run.ran && after == key) erc_memo().keep(key, run);
  return run;
}

ErcTarget erc_target_of(const fs::path& sheet, ErcInputReads* reads) {
  ErcTarget out;
  out.sheet = sheet;
  const std::optional<fs::path> root = find_root_schematic(sheet);
  if (!root) {
    out.note = "no .kicad_pro beside " + file_name_or_path(sheet) +
               ": ERC checked this sheet alone, outside any project";
    return out;
  }
  out.root = *root;
  if (same_sheet_path(*root, sheet)) {
    out.project = true;
    return out;
  }
  Result<SheetTree> tree = load_sheet_tree(*root);
  if (tree && reads)
    for (const LoadedSheetFile& file : tree->files)
      if (file.sheet.readText) reads->keep_sheet(file.path, *file.sheet.readText, file.sheet);
  if (tree && find_loaded_file(tree->files, sheet) && !sheets_using_file(tree->entries, sheet).empty()) {
    out.sheet = *root;
    out.project = true;
    for (const SheetEntry& e : tree->entries)
      if (e.file_index && same_file(e.file, sheet)) {
        out.instancePaths.push_back(e.path);
        out.sheetPaths.push_back(e.sheet_path);
      }
    return out;
  }
  out.note = file_name_or_path(sheet) + " is not reached from the project root " + file_name_or_path(*root) +
             ": ERC checked this sheet alone";
  return out;
}

Result<SheetEditRun> run_sheet_edit(const fs::path& path, bool dry_run, const std::optional<fs::path>& cli,
                                    const std::function<Status(SchematicSheet&)>& edit,
                                    const std::optional<std::string>& expected_revision) {
  // Held from the read to the ERC after the write: a second edit of the same
  // sheet waits, and the ERC pair sees exactly this edit.
  // The root too: a KiCad 6 sheet's edit may update the root's instance table.
  std::vector<SheetFileLock> locks = lock_sheet_files({path, find_root_schematic(path).value_or(path)});
  Result<SchematicSheet> sheet = read_schematic(path);
  if (!sheet) return core_error("parse_failed", "cannot parse " + to_forward_slashes(path) + ": " + sheet.error().message);
  SheetEditRun out;
  out.dryRun = dry_run;
  out.revision = sheet_revision(sheet->readText.value_or(std::string()));
  // Checked on the bytes read under the lock, so the edit applies to exactly
  // the sheet the caller saw.
  if (Status fresh = check_sheet_revision(expected_revision, sheet->readText.value_or(std::string())); !fresh)
    return fresh.error();
  // What the ERC digests read of this sheet comes from these parses.
  ErcInputReads reads;
  if (!dry_run && sheet->readText) reads.keep_sheet(path, *sheet->readText, *sheet);
  // The edit runs on the copy in memory first: a refused edit costs no ERC.
  // The lock keeps the file as it was read, so the ERC before still sees it.
  Status done = edit(*sheet);
  if (!done) return done.error();
  // What goes to disk: the sheet in its file's own form, with the root when
  // its instance table must follow. A dry run is refused the same way.
  Result<std::vector<PlannedSheetFile>> plan = plan_sheet_writes({{path, &*sheet}});
  if (!plan) return plan.error();
  // An edit must never leave a file KiCad (or we) cannot read back.
  const std::string text = plan->front().text;
  Result<SchematicSheet> again = parse_schematic(text);
  if (!again)
    return core_error("edit_unparsable", "the edited sheet would not parse again (" + again.error().message +
                                         "); nothing was written");
  if (dry_run) return out;
  reads.keep_sheet(path, text, *again);
  plan->front().parsed = &again->doc;  // the writer's own check of it would parse it again
  // Nothing to write: the file, its .bak and its time stay as they are.
  if (sheet->readText && *sheet->readText == text && plan->size() == 1) {
    out.unchanged = true;
    out.before.reason = out.after.reason = std::string("nothing changed, so nothing was written or checked");
    return out;
  }
  const std::optional<std::string> deferred = deferred_erc_reason();
  if (!deferred) out.erc = erc_target_of(path, &reads);
  if (deferred) out.before.reason = out.after.reason = *deferred;
  else out.before = sheet_erc(cli, out.erc.sheet, &reads);
  Result<std::vector<SavedSheetFile>> saved = write_sheet_files(*plan);
  if (!saved) return saved.error();
  out.backup = saved->front().backup.value_or(schematic_backup_path(path).string());
  for (std::size_t i = 1; i < saved->size(); ++i) out.alsoWritten.push_back(to_forward_slashes((*saved)[i].path));
  out.revision = sheet_revision(text);
  if (!deferred) out.after = sheet_erc(cli, out.erc.sheet, &reads);
  return out;
}

}  // namespace kcore
