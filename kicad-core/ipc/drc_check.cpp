#include "kicad-core/ipc/drc_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/beside.h"
#include "kicad-platform/json_read.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/inputs_memo.h"
#include "kicad-core/kicad_env/same_inputs.h"
#include "kicad-core/sexpr/text_lists.h"
#include "kicad-platform/files.h"
#include "kicad-platform/machine.h"
#include "kicad-platform/folders.h"

namespace kcore::ipc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::atomic<std::uint64_t> g_check_counter{0};

Result<json> drc_on_snapshot_run(const fs::path& kicad_cli_path, const std::string& board_path,
                                 const std::string& candidate_text, std::vector<std::string> cli_args, bool zones,
                                 bool refill);

std::string type_text(const json& violation) {
  const json* t = arg_ptr(violation, "type");
  if (!t || t->is_null()) return "None";
  if (t->is_string()) return t->get<std::string>();
  return t->dump();
}

json array_or_empty(const json& report, std::string_view key) {
  const json* v = arg_ptr(report, key);
  return v && v->is_array() ? *v : json::array();
}

std::optional<std::string> read_text(const fs::path& p, std::string& error) {
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(p, text)) {
    error = std::move(*why);
    return std::nullopt;
  }
  return text;
}

std::string trimmed(const std::string& s) { return trim_ws(s); }

// Whether the board holds a zone that is not a keepout: only then is there
// anything for a refill to fill.
bool has_copper_zone(std::string_view text) {
  for (const std::string_view zone : lists_headed(text, "zone"))
    if (zone.find("(keepout") == std::string_view::npos) return true;
  return false;
}

// What kicad-cli 10.0.6 is known to leave out of a DRC run that refills
// zones, as the verb layer words it.
struct RefillNote {
  std::mutex lock;
  std::string text;
};
RefillNote& refill_note() {
  static RefillNote* note = new RefillNote;  // lives as long as the process
  return *note;
}

}  // namespace

void set_drc_refill_note(std::string note) {
  std::lock_guard guard(refill_note().lock);
  refill_note().text = std::move(note);
}

json drc_summary_of_report(const json& report) {
  const json violations = array_or_empty(report, "violations");
  const json unconnected = array_or_empty(report, "unconnected_items");
  std::map<std::string, std::size_t> per_type;
  for (const json& v : violations) ++per_type[type_text(v)];
  json truncated = json::array();
  for (const auto& [type, n] : per_type)
    if (n >= (type == "clearance" ? 499u : 199u)) truncated.push_back(type);
  const bool unconnected_capped = unconnected.size() >= 499;
  return {{"errors", count_severity(violations, "error")},
          {"warnings", count_severity(violations, "warning")},
          {"unconnected", unconnected.size()},
          {"violations", violations},
          {"unconnectedItems", unconnected},
          {"clean", violations.empty() && unconnected.empty()},
          {"source", "live-editor-snapshot"},
          {"projectRulesCopied", json::array()},
          {"zonesRefilled", true},
          {"summary", summarize_drc_erc_report(report)},
          {"unconnectedReportMayBeTruncated", unconnected_capped},
          {"unconnectedCountIsLowerBound", unconnected_capped},
          {"violationReportMayBeTruncated", !truncated.empty()},
          {"possiblyTruncatedViolationTypes", truncated}};
}

std::size_t count_severity(const json& violations, std::string_view severity) {
  std::size_t n = 0;
  if (!violations.is_array()) return 0;
  for (const json& v : violations)
    if (const json* s = arg_ptr(v, "severity"); s && s->is_string() && s->get_ref<const std::string&>() == severity) ++n;
  return n;
}

namespace drc_memo_file {

// KiCad's DRC of one board text under one set of inputs answers the same each
// time: the "before" check of an unchanged revision (and a dry run's
// candidate checked again by the real edit) is kept and reused, by the one
// rule of InputsDigest. A few recent checks are kept, the oldest dropped.
InputsMemo<std::shared_ptr<const json>, 6>& memo() {
  static auto* m = new InputsMemo<std::shared_ptr<const json>, 6>;  // lives as long as the process
  return *m;
}

// The checks running now, by their inputs' digest.
struct Running {
  std::mutex lock;
  std::map<std::string, std::shared_future<Result<json>>> checks;
};
Running& running() {
  static auto* r = new Running;  // lives as long as the process
  return *r;
}

// The library nicknames the board's footprints name ("Lib:Name" ids).
std::set<std::string> footprint_nicknames(std::string_view text) {
  std::set<std::string> out;
  constexpr std::string_view kHead = "(footprint";
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t at = text.find(kHead); at != std::string_view::npos; at = text.find(kHead, at + kHead.size())) {
    std::size_t p = at + kHead.size();
    if (p >= text.size() || !blank(text[p])) continue;
    while (p < text.size() && blank(text[p])) ++p;
    const bool quoted = p < text.size() && text[p] == '"';
    if (quoted) ++p;
    std::size_t end = p;
    while (end < text.size() && text[end] != ':' && text[end] != '"' && text[end] != ')' && !blank(text[end])) ++end;
    if (end < text.size() && text[end] == ':' && end > p) out.emplace(text.substr(p, end - p));
  }
  return out;
}

// Everything a snapshot check reads: the tool and its switches, the board's
// path (its folder is the project's) and text, the project's rules and
// library tables beside it, KiCad's global tables, and the footprint
// libraries the board's footprints name.
std::string inputs_key(const fs::path& cli, const std::vector<std::string>& switches, const std::string& board_path,
                       const std::string& text_sha, const std::set<std::string>& nicknames) {
  InputsDigest digest;
  digest.tool(cli);
  std::string joined;
  for (const std::string& s : switches) joined += s + '\n';
  digest.text("switches", joined);
  digest.text("board " + board_path, text_sha);
  const fs::path board(board_path);
  for (const char* beside : {"kicad_pro", "kicad_dru"}) {
    fs::path p = board;
    p.replace_extension(beside);
    digest.file(p);
  }
  const fs::path folder = board.parent_path();
  LibTableReads reads;
  std::optional<std::string> fp_table, sym_table;
  if (board.has_parent_path()) {
    fp_table = digest.file(folder / "fp-lib-table");
    sym_table = digest.file(folder / "sym-lib-table");
  }
  digest.libraries(LibraryKind::footprints, folder, nicknames, fp_table, reads);
  digest.libraries(LibraryKind::symbols, folder, {}, sym_table, reads);
  return digest.finish();
}

}  // namespace drc_memo_file

std::uint64_t drc_snapshot_runs() { return g_check_counter.load(); }

Result<json> drc_on_snapshot(const std::optional<fs::path>& kicad_cli, const std::string& board_path,
                             const std::string& candidate_text) {
  std::error_code ec;
  if (!kicad_cli || !fs::is_regular_file(*kicad_cli, ec))
    return core_error("drc_unavailable", "kicad-cli is required for routing validation");
  // Which KiCad runs the check decides its switches and is one of its
  // inputs. No copper zone, nothing to refill: a refill run would only lose
  // errors.
  const std::string version = cached_cli_version(*kicad_cli);
  const bool zones = has_copper_zone(candidate_text);
  const bool refill = zones && cli_supports_refill_zones(version);
  std::vector<std::string> switches = {"pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors"};
  if (refill) switches.push_back("--refill-zones");
  const std::string text_sha = sha256_hex(candidate_text);
  const std::set<std::string> nicknames = drc_memo_file::footprint_nicknames(candidate_text);
  const std::string key = drc_memo_file::inputs_key(*kicad_cli, switches, board_path, text_sha, nicknames);
  if (std::optional<std::shared_ptr<const json>> kept = drc_memo_file::memo().find(key)) return **kept;
  // The same check already running (a verb that checked ahead of a step)
  // is waited for, not run twice.
  std::promise<Result<json>> mine;
  std::shared_future<Result<json>> running;
  {
    std::lock_guard guard(drc_memo_file::running().lock);
    auto& checks = drc_memo_file::running().checks;
    if (auto it = checks.find(key); it != checks.end()) running = it->second;
    else checks.emplace(key, mine.get_future().share());
  }
  if (running.valid()) return running.get();
  // Whatever happens below, those waiting get an answer and the key is free.
  struct Done {
    const std::string& key;
    std::promise<Result<json>>& promise;
    bool answered = false;
    ~Done() {
      if (!answered) promise.set_value(core_error("drc_failed", "the DRC run stopped before it answered"));
      std::lock_guard guard(drc_memo_file::running().lock);
      drc_memo_file::running().checks.erase(key);
    }
  } done{key, mine};
  Result<json> fresh = drc_on_snapshot_run(*kicad_cli, board_path, candidate_text, switches, zones, refill);
  // Kept only when nothing the check read changed while kicad-cli read it.
  if (fresh && drc_memo_file::inputs_key(*kicad_cli, switches, board_path, text_sha, nicknames) == key)
    drc_memo_file::memo().keep(key, std::make_shared<const json>(*fresh));
  mine.set_value(fresh);
  done.answered = true;
  return fresh;
}

Result<DrcBeforeAfter> drc_before_after(const std::optional<fs::path>& kicad_cli, const std::string& board_path,
                                        const std::string& baseline_text, const std::string& candidate_text) {
  if (baseline_text == candidate_text) {
    Result<json> once = drc_on_snapshot(kicad_cli, board_path, baseline_text);
    if (!once) return once.error();
    return DrcBeforeAfter{*once, *once};
  }
  Beside<Result<json>> candidate(
      [&](const std::atomic<bool>*) { return drc_on_snapshot(kicad_cli, board_path, candidate_text); });
  Result<json> baseline = drc_on_snapshot(kicad_cli, board_path, baseline_text);
  Result<json> after = candidate.take();
  if (!baseline) return baseline.error();
  if (!after) return after.error();
  return DrcBeforeAfter{std::move(*baseline), std::move(*after)};
}

namespace drc_snapshot_file {

// A library table as the snapshot keeps it. KIPRJMOD (either spelling KiCad
// expands) names the snapshot's own folder there: a library the table names
// inside the project is carried into the snapshot at the same place (its
// path relative to the project goes to `carried`), so KiCad's check of the
// copy reads it even when that kicad-cli cannot reach the project's folder
// (KiCad 10 run through a chroot sees only the folders it is handed). A path
// that leaves the project, and every path when nothing is carried, names the
// project's folder instead.
std::string snapshot_table_text(const std::string& text, const std::string& folder, std::vector<std::string>* carried) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t hit = std::string::npos;
    std::size_t length = 0;
    for (const std::string_view needle : {std::string_view("${KIPRJMOD}"), std::string_view("$(KIPRJMOD)")})
      if (const std::size_t at = text.find(needle, pos); at < hit) hit = at, length = needle.size();
    if (hit == std::string::npos) break;
    out += text.substr(pos, hit - pos);
    const std::size_t rest = hit + length;
    std::size_t end = rest;
    while (end < text.size() && text[end] != '"' && text[end] != ')' && text[end] != ' ' && text[end] != '\n') ++end;
    std::string rel = text.substr(rest, end - rest);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const std::string inside = fs::path(rel.starts_with('/') ? rel.substr(1) : rel).lexically_normal().generic_string();
    const bool stays = carried && rel.starts_with('/') && !inside.empty() && inside != "." && !inside.starts_with("..") &&
                       !fs::path(inside).is_absolute();
    if (stays) {
      out += text.substr(hit, length);
      if (std::find(carried->begin(), carried->end(), inside) == carried->end()) carried->push_back(inside);
    } else {
      out += folder;
    }
    pos = rest;
  }
  out += text.substr(pos);
  return out;
}

// The library at `from` (a folder's files, or one file) at `to`: hard links
// where the file system allows (DRC only reads them, and a big library costs
// nothing), else copies. A library that is not there is left out, as KiCad
// finds it missing in the project too.
std::optional<std::string> carry_library(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto one = [](const fs::path& a, const fs::path& b) -> std::optional<std::string> {
    std::error_code e;
    fs::create_directories(b.parent_path(), e);
    fs::create_hard_link(a, b, e);
    if (!e) return std::nullopt;
    e.clear();
    if (fs::copy_file(a, b, fs::copy_options::overwrite_existing, e)) return std::nullopt;
    return a.string() + ": " + e.message();
  };
  if (fs::is_directory(from, ec)) {
    fs::create_directories(to, ec);
    for (const fs::directory_entry& entry : fs::directory_iterator(from, ec))
      if (entry.is_regular_file(ec))
        if (std::optional<std::string> failed = one(entry.path(), to / entry.path().filename())) return failed;
    return std::nullopt;
  }
  if (fs::is_regular_file(from, ec)) return one(from, to);
  return std::nullopt;
}

}  // namespace drc_snapshot_file

namespace {

Result<json> drc_on_snapshot_run(const fs::path& kicad_cli_path, const std::string& board_path,
                                 const std::string& candidate_text, std::vector<std::string> cli_args, bool zones,
                                 bool refill) {
  const std::optional<fs::path> kicad_cli = kicad_cli_path;
  std::error_code ec;
  const std::uint64_t n = g_check_counter.fetch_add(1);
  // A private (0700) folder no other user can predict or plant.
  std::string why;
  const fs::path dir = kplat::make_temp_dir(
      "zelk-routing-drc-" + std::to_string(kplat::process_id()) + "-" + std::to_string(n) + "-", &why);
  if (dir.empty()) return core_error("drc_failed", "cannot create snapshot dir: " + why);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};

  const fs::path board(board_path);
  const std::string name = board.filename().empty() ? "board.kicad_pcb" : board.filename().string();
  const fs::path snapshot = dir / name;
  if (auto err = write_file_atomic(snapshot, candidate_text))
    return core_error("drc_failed", "cannot write snapshot: " + *err);

  json copied = json::array();
  for (const char* ext : {"kicad_pro", "kicad_dru"}) {
    fs::path source = board;
    source.replace_extension(ext);
    if (!fs::exists(source, ec)) continue;
    fs::path target = snapshot;
    target.replace_extension(ext);
    std::string error;
    std::optional<std::string> text = read_text(source, error);
    if (text) {
      if (auto err = write_file_atomic(target, *text)) error = *err;
    }
    if (!error.empty())
      return with_detail(core_error("drc_rules_copy_failed",
                                    "Cannot preserve project rules " + source.string() + ": " + error),
                         "mutated", false);
    copied.push_back(source.string());
  }
  if (board.has_parent_path()) {
    std::string folder = board.parent_path().string();
    std::replace(folder.begin(), folder.end(), '\\', '/');
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    for (const char* table : {"fp-lib-table", "sym-lib-table"}) {
      const fs::path source = board.parent_path() / table;
      if (!fs::exists(source, ec)) continue;
      std::string error;
      std::optional<std::string> text = read_text(source, error);
      if (!text)
        return with_detail(core_error("drc_rules_copy_failed",
                                      "Cannot preserve library table " + source.string() + ": " + error),
                           "mutated", false);
      std::vector<std::string> carried;
      const std::string out = drc_snapshot_file::snapshot_table_text(*text, folder, std::string(table) == "fp-lib-table"
                                                                                        ? &carried
                                                                                        : nullptr);
      for (const std::string& rel : carried)
        if (std::optional<std::string> err = drc_snapshot_file::carry_library(board.parent_path() / rel, dir / rel))
          return with_detail(core_error("drc_rules_copy_failed",
                                        "Cannot preserve library table " + source.string() + ": " + *err),
                             "mutated", false);
      if (auto err = write_file_atomic(dir / table, out))
        return with_detail(core_error("drc_rules_copy_failed",
                                      "Cannot preserve library table " + source.string() + ": " + *err),
                           "mutated", false);
      copied.push_back(source.string());
    }
  }

  const fs::path report_path = dir / "drc.json";
  for (std::string a : {std::string("--output"), report_path.string(), snapshot.string()}) cli_args.push_back(a);
  const CliRun run = run_kicad_cli(*kicad_cli, cli_args, std::chrono::seconds(90));
  if (run.timedOut)
    return with_detail(core_error("drc_timeout", "kicad-cli DRC on the snapshot timed out"), "cliElapsedMs",
                       run.elapsedMs);
  std::string error;
  std::optional<std::string> report_text = read_text(report_path, error);
  json report = report_text ? kplat::outside_json_or_discarded(*report_text) : json();
  if (!report_text || report.is_discarded() || run.exitCode != 0) {
    std::string message = trimmed(run.stderr_text);
    if (message.empty()) message = trimmed(run.stdout_text);
    if (message.empty()) message = "No DRC report";
    return with_detail(core_error("drc_failed", message), "cliExitCode", run.exitCode);
  }
  json summary = drc_summary_of_report(report);
  summary["projectRulesCopied"] = std::move(copied);
  summary["zonesRefilled"] = refill;
  if (zones && !refill) summary["refillSkipped"] = true;
  if (refill) {
    std::lock_guard guard(refill_note().lock);
    if (!refill_note().text.empty()) summary["refillNote"] = refill_note().text;
  }
  return summary;
}

}  // namespace

std::vector<std::string> capped_error_types(const json& summary) {
  std::vector<std::string> out;
  const json* flag = arg_ptr(summary, "violationReportMayBeTruncated");
  if (!flag || !flag->is_boolean() || !flag->get<bool>()) return out;
  const json* types = arg_ptr(summary, "possiblyTruncatedViolationTypes");
  if (!types || !types->is_array()) return {"(unnamed)"};
  const json* violations = arg_ptr(summary, "violations");
  for (const json& t : *types) {
    bool has_error = false;
    if (violations && violations->is_array())
      for (const json& v : *violations)
        if (arg_ptr(v, "type") && v["type"] == t && json_str_or_empty(arg_ptr(v, "severity")) == "error") has_error = true;
    if (has_error) out.push_back(t.is_string() ? t.get<std::string>() : t.dump());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

json error_violations(const json& summary) {
  json out = json::array();
  const json* violations = arg_ptr(summary, "violations");
  if (!violations || !violations->is_array()) return out;
  for (const json& v : *violations)
    if (json_str_or_empty(arg_ptr(v, "severity")) == "error") out.push_back(v);
  return out;
}

std::string violation_key(const json& v) {
  auto field = [&](std::string_view k) {
    const json* x = arg_ptr(v, k);
    return x ? *x : json(nullptr);
  };
  std::vector<std::string> positions;
  if (const json* items = arg_ptr(v, "items"); items && items->is_array())
    for (const json& item : *items) {
      const json* pos = arg_ptr(item, "pos");
      positions.push_back(pos ? pos->dump() : "null");
    }
  std::sort(positions.begin(), positions.end());
  return json::array({field("type"), field("severity"), field("description"), positions}).dump();
}

Result<json> drc_delta(const json& baseline, const json& candidate) {
  std::vector<std::string> capped = capped_error_types(baseline);
  for (std::string& t : capped_error_types(candidate)) capped.push_back(std::move(t));
  std::sort(capped.begin(), capped.end());
  capped.erase(std::unique(capped.begin(), capped.end()), capped.end());
  if (!capped.empty()) {
    std::string joined;
    for (const std::string& t : capped) joined += (joined.empty() ? "" : ", ") + t;
    CoreError e = core_error("drc_incomplete", "DRC lists of error types may be capped (" + joined +
                                                   "); cannot certify the error delta. No live copper was changed");
    e = with_detail(std::move(e), "mutated", false);
    return with_detail(std::move(e), "cappedErrorTypes", capped);
  }
  std::map<std::string, int> seen;
  for (const json& v : error_violations(baseline)) ++seen[violation_key(v)];
  json added = json::array();
  for (const json& v : error_violations(candidate)) {
    int& count = seen[violation_key(v)];
    if (count > 0) --count;
    else added.push_back(v);
  }
  return added;
}

json mark_violations_error(json summary) {
  if (json* v = summary.contains("violations") ? &summary["violations"] : nullptr; v && v->is_array())
    for (json& e : *v)
      if (e.is_object()) e["severity"] = "error";
  return summary;
}

bool names_text_size(const json& violations) {
  if (violations.is_array())
    for (const json& v : violations) {
      const std::string t = json_str_or_empty(arg_ptr(v, "type"));
      if (t == "text_height" || t == "text_thickness") return true;
    }
  return false;
}

std::optional<std::string> first_type_text(const json& violations, std::size_t& pos) {
  if (!violations.is_array()) return std::nullopt;
  while (pos < violations.size()) {
    const json& v = violations[pos++];
    if (const json* t = arg_ptr(v, "type"); t && t->is_string()) return t->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace kcore::ipc
