#include "kicad-core/ipc/drc_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/cli.h"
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
                                 const std::string& candidate_text);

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

// KiCad's DRC of one board text under one set of rules answers the same each
// time: the "before" check of an unchanged revision (and a dry run's
// candidate checked again by the real edit) is kept and reused. The key is
// the kicad-cli, the board's path, the text's SHA-256 (its revision) and the
// texts of the rules and library tables beside the board, so an edit of the
// rules is a new key. A few recent checks are kept, the oldest dropped.
constexpr std::size_t kKept = 6;

struct Memo {
  std::mutex lock;
  std::vector<std::pair<std::string, std::shared_ptr<const json>>> kept;  // newest last
};

Memo& memo() {
  static Memo* m = new Memo;  // lives as long as the process
  return *m;
}

std::string memo_key(const fs::path& kicad_cli, const std::string& board_path, const std::string& text) {
  std::string key = kicad_cli.string() + '\0' + board_path + '\0' + sha256_hex(text);
  const fs::path board(board_path);
  for (const char* beside : {"kicad_pro", "kicad_dru"}) {
    fs::path p = board;
    p.replace_extension(beside);
    std::string rules;
    key += '\0';
    if (!kplat::read_file(p, rules)) key += sha256_hex(rules);
  }
  for (const char* table : {"fp-lib-table", "sym-lib-table"}) {
    std::string rules;
    key += '\0';
    if (board.has_parent_path() && !kplat::read_file(board.parent_path() / table, rules)) key += sha256_hex(rules);
  }
  return key;
}

std::shared_ptr<const json> recall(const std::string& key) {
  std::lock_guard guard(memo().lock);
  for (const auto& [k, v] : memo().kept)
    if (k == key) return v;
  return nullptr;
}

void keep(std::string key, json summary) {
  std::lock_guard guard(memo().lock);
  auto& kept = memo().kept;
  std::erase_if(kept, [&](const auto& e) { return e.first == key; });
  kept.emplace_back(std::move(key), std::make_shared<const json>(std::move(summary)));
  if (kept.size() > kKept) kept.erase(kept.begin());
}

}  // namespace drc_memo_file

std::uint64_t drc_snapshot_runs() { return g_check_counter.load(); }

Result<json> drc_on_snapshot(const std::optional<fs::path>& kicad_cli, const std::string& board_path,
                             const std::string& candidate_text) {
  std::error_code ec;
  if (!kicad_cli || !fs::is_regular_file(*kicad_cli, ec))
    return core_error("drc_unavailable", "kicad-cli is required for routing validation");
  const std::string key = drc_memo_file::memo_key(*kicad_cli, board_path, candidate_text);
  if (std::shared_ptr<const json> kept = drc_memo_file::recall(key)) return *kept;
  Result<json> fresh = drc_on_snapshot_run(*kicad_cli, board_path, candidate_text);
  if (fresh) drc_memo_file::keep(key, *fresh);
  return fresh;
}

namespace {

Result<json> drc_on_snapshot_run(const fs::path& kicad_cli_path, const std::string& board_path,
                                 const std::string& candidate_text) {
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
      std::string out;
      const std::string needle = "${KIPRJMOD}";
      std::size_t pos = 0;
      for (std::size_t hit; (hit = text->find(needle, pos)) != std::string::npos; pos = hit + needle.size())
        out += text->substr(pos, hit - pos) + folder;
      out += text->substr(pos);
      if (auto err = write_file_atomic(dir / table, out))
        return with_detail(core_error("drc_rules_copy_failed",
                                      "Cannot preserve library table " + source.string() + ": " + *err),
                           "mutated", false);
      copied.push_back(source.string());
    }
  }

  const fs::path report_path = dir / "drc.json";
  // No copper zone, nothing to refill: a refill run would only lose errors.
  const bool zones = has_copper_zone(candidate_text);
  const bool refill = zones && cli_supports_refill_zones(cached_cli_version(*kicad_cli));
  std::vector<std::string> cli_args = {"pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors"};
  if (refill) cli_args.push_back("--refill-zones");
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
