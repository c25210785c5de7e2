#include "kicad-core/server_state/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/part_rules/sort_orders.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/server_state/state_files.h"
#include "kicad-core/base/util.h"

namespace kcore {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFarLongerSuffix = " (taking far longer than this machine ever has)";

struct ClassRow {
  std::string_view phase;
  double seconds;
};
constexpr ClassRow kClassDefaults[] = {
    {"cold_start", 25},     {"warm_start", 1},     {"show_symbol", 12},
    {"show_footprint", 20}, {"show_3d_chip", 25},  {"show_library", 12},
    {"show_schematic", 15}, {"show_2d_board", 15}, {"show_3d_board", 30},
    {"show_project", 10},   {"install_plugin", 6}, {"upgrade", 240},
    {"export", 8},          {"demo", 210},
};

PhaseSamples parse_samples(const std::string& text) {
  PhaseSamples out;
  json doc = kplat::outside_json_or_discarded(text);
  if (doc.is_discarded() || !doc.is_object()) return out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::vector<double>& list = out[it.key()];
    if (!it.value().is_array()) continue;
    for (const json& v : it.value())
      if (v.is_number()) list.push_back(v.get<double>());
  }
  return out;
}

std::string samples_text(const PhaseSamples& samples) {
  json doc = json::object();
  for (const auto& [key, list] : samples) {
    json arr = json::array();
    for (double s : list) arr.push_back(s);
    doc[key] = std::move(arr);
  }
  return json_text(doc, 2);
}

}  // namespace

fs::path user_state_dir() {
  // TODO(platform): switch to the shared user-folder helpers once they land.
  if (auto v = env_value("USERPROFILE")) return fs::path(*v) / ".zelk";
  if (auto v = env_value("HOME")) return fs::path(*v) / ".zelk";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ".zelk";
}

std::string sample_key(std::string_view phase, std::string_view start_kind) {
  std::string key(phase);
  key += ':';
  key += start_kind.empty() ? std::string_view("warm") : start_kind;
  return key;
}

std::string strip_kicad_prefix(std::string_view verb) {
  constexpr std::string_view kPrefix = "kicad_";
  if (verb.substr(0, kPrefix.size()) == kPrefix) verb.remove_prefix(kPrefix.size());
  return std::string(verb);
}

std::optional<double> timing_class_default_seconds(std::string_view phase) {
  for (const ClassRow& row : kClassDefaults)
    if (row.phase == phase) return row.seconds;
  return std::nullopt;
}

double percentile_rounded(std::vector<double> samples, double p) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const double last = static_cast<double>(samples.size() - 1);
  double idx = std::round(p * last);
  idx = std::clamp(idx, 0.0, last);
  return round_decimals_signed(samples[static_cast<std::size_t>(idx)], 2);
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A continuation byte belongs to the character before it.
    if ((c & 0xC0) == 0x80) continue;
    if (count == max_chars) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

// ---- the registry ----

ProgressRegistry::ProgressRegistry(std::optional<fs::path> state_dir)
    : state_dir_(std::move(state_dir)) {}

fs::path ProgressRegistry::state_dir() const {
  return state_dir_ ? *state_dir_ : user_state_dir();
}
fs::path ProgressRegistry::timings_path() const {
  return state_dir() / "kicad-trelvo-timings.json";
}
fs::path ProgressRegistry::verb_times_path() const {
  return state_dir() / "kicad-verb-times.jsonl";
}

void ProgressRegistry::begin_operation(const std::string& phase, const std::string& start_kind,
                                       const std::string& message, const std::string& caller,
                                       SteadyTime started) {
  std::lock_guard lock(mutex_);
  next_seq_ += 1;
  operations_[{caller, phase}] = ProgressOperation{
      .percent = std::nullopt,
      .startKind = start_kind,
      .stepLabel = message,
      .started = started,
      .seq = next_seq_,
  };
}

void ProgressRegistry::end_operation(const std::string& phase, const std::string& caller) {
  std::lock_guard lock(mutex_);
  operations_.erase({caller, phase});
}

void ProgressRegistry::hold_operation(const std::string& phase, const std::string& start_kind,
                                      const std::string& message, const std::string& caller) {
  begin_operation(phase, start_kind, message, caller);
  std::lock_guard lock(mutex_);
  holders_[{caller, phase}] += 1;
}

void ProgressRegistry::release_operation(const std::string& phase, const std::string& caller) {
  {
    std::lock_guard lock(mutex_);
    const auto it = holders_.find({caller, phase});
    if (it != holders_.end() && --it->second > 0) return;
    if (it != holders_.end()) holders_.erase(it);
  }
  end_operation(phase, caller);
}

void ProgressRegistry::set_progress_step(const std::string& caller, const std::string& phase,
                                         const std::string& step_label, std::uint64_t percent) {
  std::lock_guard lock(mutex_);
  ProgressOperation* target = nullptr;
  if (auto it = operations_.find({caller, phase}); it != operations_.end()) {
    target = &it->second;
  } else {
    // A report from a helper thread whose caller differs: only an
    // unambiguous phase is safe to attribute.
    for (auto& [key, op] : operations_) {
      if (key.second != phase) continue;
      if (target) return;
      target = &op;
    }
  }
  if (!target) return;
  target->stepLabel = step_label;
  target->percent = std::max(target->percent.value_or(0), percent);
}

json ProgressRegistry::active_operations(bool only_caller,
                                         const std::optional<std::string>& caller) {
  std::vector<std::pair<std::pair<std::string, std::string>, ProgressOperation>> copies;
  {
    std::lock_guard lock(mutex_);
    copies.assign(operations_.begin(), operations_.end());
  }
  const std::string filter = caller ? *caller : caller_name_or_unknown();
  const SteadyTime now = std::chrono::steady_clock::now();
  std::vector<json> records;
  for (const auto& [key, op] : copies) {
    if (only_caller && key.first != filter) continue;
    const double elapsed = std::chrono::duration<double>(now - op.started).count();
    json rec = estimate_progress(key.second, op.stepLabel, elapsed, op.startKind, false);
    if (op.percent) {
      const json& est = rec["percent"];
      rec["percent"] = est.is_number_unsigned() ? std::max(est.get<std::uint64_t>(), *op.percent)
                                                : *op.percent;
    }
    rec["seq"] = op.seq;
    rec["caller"] = key.first;
    records.push_back(std::move(rec));
  }
  auto seq_of = [](const json& r) -> std::uint64_t {
    const json& s = r["seq"];
    return s.is_number_unsigned() ? s.get<std::uint64_t>() : 0;
  };
  std::stable_sort(records.begin(), records.end(),
                   [&](const json& a, const json& b) { return seq_of(a) < seq_of(b); });
  json out = json::array();
  for (json& r : records) out.push_back(std::move(r));
  return out;
}

std::size_t ProgressRegistry::operation_count() {
  std::lock_guard lock(mutex_);
  return operations_.size();
}

void ProgressRegistry::load_samples_locked() {
  if (samples_) return;
  const std::optional<std::string> text = read_state_file(timings_path());
  samples_ = text ? parse_samples(*text) : PhaseSamples{};
}

json ProgressRegistry::estimate_progress(const std::string& phase, const std::string& step_label,
                                         double elapsed_seconds, const std::string& start_kind,
                                         bool done) {
  std::vector<double> samples;
  {
    std::lock_guard lock(mutex_);
    load_samples_locked();
    if (auto it = samples_->find(sample_key(phase, start_kind)); it != samples_->end())
      samples = it->second;
  }
  const std::size_t n = samples.size();
  const std::optional<double> fallback = timing_class_default_seconds(phase);
  double e = 0.0;
  std::string confidence = "unknown";
  if (n >= 3) {
    e = percentile_rounded(samples, 0.5);
    confidence = "measured";
  } else if (n > 0) {
    double mean = 0.0;
    for (double s : samples) mean += s;
    mean /= static_cast<double>(n);
    e = round_decimals_signed((mean + (fallback ? *fallback : samples.back())) * 0.5, 2);
    confidence = "typical";
  } else if (fallback) {
    e = *fallback;
    confidence = "typical";
  }

  const double t = (elapsed_seconds > 0.0) ? elapsed_seconds : 0.0;  // NaN counts as 0
  const bool overdue = e > 0.0 && e < t;
  double total = e;
  if (overdue) {
    total = round_decimals_signed(1.25 * t, 1);
    if (confidence == "measured") confidence = "typical";
    if (t > 2.0 * e) confidence = "unknown";
  }

  json percent = nullptr;
  json eta = nullptr;
  bool percent_set = true;
  if (done) {
    total = round_decimals_signed(t, 2);
    percent = 100;
  } else if (e <= 0.0) {
    percent_set = false;
  } else if (overdue) {
    percent = static_cast<std::uint64_t>(80.0 + 15.0 * (t - e) / t);
  } else {
    percent = static_cast<std::uint64_t>(80.0 * t / e);
  }
  if (percent_set) eta = round_decimals_signed(std::max(total - t, 0.0), 1);

  json rec = {
      {"phase", "kicad." + phase},
      {"stepLabel", step_label},
      {"percent", percent},
      {"elapsedSec", round_decimals_signed(t, 1)},
      {"estimatedSec", round_decimals_signed(total, 1)},
      {"etaSec", eta},
      {"confidence", confidence},
      {"startKind", start_kind},
  };
  if (done) {
    rec["measured"] = {{"phase", "kicad." + phase},
                       {"seconds", round_decimals_signed(t, 2)},
                       {"startKind", start_kind}};
  } else if (e > 0.0) {
    rec["overdue"] = overdue;
    if (overdue && confidence == "unknown")
      rec["stepLabel"] = step_label + std::string(kFarLongerSuffix);
  }
  return rec;
}

void ProgressRegistry::update_phase_timings(const std::string& phase, double seconds,
                                            const std::string& start_kind) {
  // Infinity would be written as null and poison the file's list.
  if (!std::isfinite(seconds) || seconds < 0.0) return;
  std::lock_guard lock(mutex_);
  load_samples_locked();
  std::vector<double>& list = (*samples_)[sample_key(phase, start_kind)];
  list.push_back(round_decimals_signed(seconds, 2));
  if (list.size() > kMaxSamplesPerKey)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxSamplesPerKey));
  // Handed over under the lock, so the newest text is the last one given;
  // a request worker writes it, and its flush to disk, after the reply.
  write_state_file_later(timings_path(), samples_text(*samples_));
}

PhaseSamples ProgressRegistry::phase_samples_snapshot() {
  std::lock_guard lock(mutex_);
  load_samples_locked();
  return *samples_;
}

void ProgressRegistry::append_verb_time_line(const std::string& line) {
  std::lock_guard lock(files_mutex_);
  const fs::path log = verb_times_path();
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  const std::uintmax_t size = fs::file_size(log, ec);
  if (!ec && size > kVerbTimesRotateBytes) {
    fs::path old = log;
    old += ".1";
    fs::rename(log, old, ec);
  }
  // A line torn by a crash would swallow this record: end it first.
  bool torn = false;
  if (std::ifstream in(log, std::ios::binary); in && in.seekg(-1, std::ios::end)) {
    char last = '\n';
    torn = in.get(last) && last != '\n';
  }
  std::ofstream out(log, std::ios::binary | std::ios::app);
  if (!out) return;
  if (torn) out << '\n';
  out << line << '\n';
}

ProgressRegistry& progress_registry() {
  static ProgressRegistry* registry = new ProgressRegistry();  // lives as long as the process
  return *registry;
}

fs::path verb_times_path() { return progress_registry().verb_times_path(); }

// ---- the verb timer ----

VerbTimer::VerbTimer(std::string verb, std::string caller, std::optional<std::string> phase,
                     std::string start_kind, SteadyTime started, ProgressRegistry& registry)
    : verb_(strip_kicad_prefix(verb)),
      caller_(std::move(caller)),
      phase_(std::move(phase)),
      start_kind_(std::move(start_kind)),
      started_(started),
      registry_(&registry) {}

VerbTimer::~VerbTimer() {
  if (finished_) return;
  try {
    (void)record_verb_timing(*this, false, "handler raised");
  } catch (...) {
    // A destructor must not throw; the line is simply lost.
  }
}

json record_verb_timing(VerbTimer& timer, bool ok, std::string_view note) {
  if (timer.finished_) return nullptr;
  timer.finished_ = true;
  ProgressRegistry& reg = *timer.registry_;
  const double t =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - timer.started_).count();

  if (t >= 0.0 && t <= kMaxLoggedRunSeconds) {
    reg.update_phase_timings("verb:" + timer.verb_, t, "warm");
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t at =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    const json line = {
        {"at", at},
        {"caller", truncate_chars(timer.caller_, 80)},
        {"note", truncate_chars(note, 120)},
        {"ok", ok},
        {"seconds", round_decimals_signed(t, 2)},
        {"verb", timer.verb_},
    };
    reg.append_verb_time_line(json_text(line));
  }

  if (!timer.phase_) return nullptr;
  const std::string& phase = *timer.phase_;
  reg.end_operation(phase, timer.caller_);
  const double run = std::max(t, 0.0);
  if (ok) {
    reg.update_phase_timings(phase, run, timer.start_kind_);
    return reg.estimate_progress(phase, "done", run, timer.start_kind_, true);
  }
  const std::string label = truncate_chars(note, 80);
  json rec = reg.estimate_progress(phase, label, run, timer.start_kind_, true);
  rec["percent"] = nullptr;
  rec["stepLabel"] = label;
  rec.erase("measured");
  return rec;
}

void finish_verb_timing(VerbTimer& timer, json& reply) {
  const json* success = arg_ptr(reply, "success");
  const bool ok = !(success && success->is_boolean() && !success->get<bool>());
  std::string note;
  if (!ok) {
    const json* error = arg_ptr(reply, "error");
    const json* code = arg_ptr(reply, "errorCode");
    if (error && error->is_string()) note = error->get<std::string>();
    else if (code && code->is_string()) note = code->get<std::string>();
    else note = "failed";
  }
  json record = record_verb_timing(timer, ok, note);
  if (!record.is_null() && reply.is_object()) reply["progress"] = std::move(record);
}

json recent_call_record(const json& lines, const std::optional<std::string>& caller_filter) {
  json out = json::array();
  if (!lines.is_array()) return out;
  auto field = [](const json& line, const char* key) -> json {
    if (!line.is_object()) return nullptr;
    auto it = line.find(key);
    return it == line.end() ? json(nullptr) : *it;
  };
  for (const json& line : lines) {
    if (caller_filter) {
      const json c = field(line, "caller");
      if (!c.is_string() || c.get<std::string>() != *caller_filter) continue;
    }
    const json ok_value = field(line, "ok");
    const bool ok = ok_value.is_boolean() && ok_value.get<bool>();
    const json note = field(line, "note");
    json error = nullptr;
    if (!ok && note.is_string() && !note.get<std::string>().empty()) error = note;
    out.push_back({
        {"verb", field(line, "verb")},
        {"finishedAt", field(line, "at")},
        {"seconds", field(line, "seconds")},
        {"ok", ok},
        {"error", error},
        {"caller", field(line, "caller")},
    });
  }
  return out;
}

json read_verb_times_tail(const fs::path& log, std::uintmax_t tail_bytes) {
  json out = json::array();
  std::ifstream in(log, std::ios::binary);
  if (!in) return out;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return out;
  const bool cut = static_cast<std::uintmax_t>(size) > tail_bytes;
  const std::streamoff start = cut ? size - static_cast<std::streamoff>(tail_bytes) : 0;
  in.seekg(start);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    const bool drop = first && cut;
    first = false;
    if (drop) continue;
    json v = kplat::outside_json_or_discarded(line);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

// ---- dialogs, step pictures, verb times ----

std::optional<std::string> DialogAges::blocker(const std::vector<SeenDialog>& dialogs, SteadyTime now,
                                               std::chrono::milliseconds threshold) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<std::string> chosen;
  for (const SeenDialog& d : dialogs) {
    const SteadyTime seen = first_seen_.try_emplace(d.hwnd, now).first->second;
    if (chosen || d.loading || now - seen < threshold) continue;
    const std::string title = trim_ws(d.title);
    chosen = title.empty() ? "a KiCad dialog" : title;
  }
  std::erase_if(first_seen_, [&](const auto& entry) {
    return std::none_of(dialogs.begin(), dialogs.end(), [&](const SeenDialog& d) { return d.hwnd == entry.first; });
  });
  return chosen;
}

DialogAges& dialog_ages() {
  static DialogAges ages;
  return ages;
}

std::string phase_head(std::string_view phase) {
  const std::size_t dot = phase.rfind('.');
  return std::string(dot == std::string_view::npos ? phase : phase.substr(dot + 1));
}

std::shared_ptr<const json> StepShotCache::find(const std::string& head, const std::string& step) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto at = shots_.find(head);
  if (at == shots_.end() || at->second.first != step) return nullptr;
  return at->second.second;
}

void StepShotCache::store(const std::string& head, const std::string& step, json shot) {
  auto kept = std::make_shared<const json>(std::move(shot));
  std::lock_guard<std::mutex> lock(mutex_);
  shots_[head] = {step, std::move(kept)};
}

StepShotCache& step_shot_cache() {
  static StepShotCache cache;
  return cache;
}

json phase_history(const PhaseSamples& samples) {
  json history = json::object();
  for (const auto& [key, seconds] : samples) {
    if (seconds.empty()) continue;
    const std::size_t colon = key.find(':');
    const std::string group = key.substr(0, colon);
    const std::string variant = colon == std::string::npos ? "" : key.substr(colon + 1);
    history[group][variant] = {{"samples", seconds.size()},
                               {"p50", percentile_rounded(seconds, 0.5)},
                               {"p90", percentile_rounded(seconds, 0.9)}};
  }
  return history;
}

json verb_time_rows(const json& lines, std::size_t limit) {
  struct Row {
    std::vector<double> seconds;
    std::uint64_t failures = 0;
    double last = 0;
  };
  std::map<std::string, Row> rows;
  if (lines.is_array()) {
    for (const json& line : lines) {
      if (!line.is_object()) continue;
      const auto verb = line.find("verb");
      const auto secs = line.find("seconds");
      const auto ok = line.find("ok");
      Row& row = rows[verb != line.end() && verb->is_string() ? verb->get<std::string>() : "?"];
      const double t = secs != line.end() && secs->is_number() ? secs->get<double>() : 0.0;
      row.seconds.push_back(t);
      if (ok == line.end() || *ok != true) ++row.failures;
      row.last = t;
    }
  }
  std::vector<std::pair<std::string, json>> ranked;  // verbs in byte order, then by p90
  for (const auto& [verb, row] : rows)
    ranked.emplace_back(verb, json{{"count", row.seconds.size()},
                                   {"p50", percentile_rounded(row.seconds, 0.5)},
                                   {"p90", percentile_rounded(row.seconds, 0.9)},
                                   {"max", *std::max_element(row.seconds.begin(), row.seconds.end())},
                                   {"last", row.last},
                                   {"failures", row.failures}});
  std::stable_sort(ranked.begin(), ranked.end(), verb_time_order);
  if (ranked.size() > limit) ranked.resize(limit);
  json out = json::object();
  for (auto& [verb, entry] : ranked) out[verb] = std::move(entry);
  return out;
}

ProgressGuard::ProgressGuard(std::string verb, const std::string& message, std::string caller, StepSink sink,
                             ProgressRegistry& registry)
    : verb_(std::move(verb)), caller_(std::move(caller)), sink_(std::move(sink)), registry_(&registry) {
  registry_->hold_operation(verb_, "warm", message, caller_);
  if (sink_) sink_(message, std::nullopt);
}

ProgressGuard::~ProgressGuard() { end(); }

void ProgressGuard::step(const std::string& label, std::uint64_t percent) {
  if (ended_) return;
  registry_->set_progress_step(caller_, verb_, label, percent);
  if (sink_) sink_(label, percent);
}

void ProgressGuard::end() {
  if (ended_) return;
  ended_ = true;
  registry_->release_operation(verb_, caller_);
}

}  // namespace kcore
