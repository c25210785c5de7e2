#pragma once
// Operations in flight with their ETA model, the timing samples it learns
// from, and the per-verb timer that writes the verb-times log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/rounding.h"

namespace kcore {

using SteadyTime = std::chrono::steady_clock::time_point;
using PhaseSamples = std::map<std::string, std::vector<double>>;

// USERPROFILE, else HOME, else the temporary folder, joined with ".zelk".
std::filesystem::path user_state_dir();

inline constexpr std::uintmax_t kVerbTimesRotateBytes = 4'194'304;
inline constexpr double kMaxLoggedRunSeconds = 7200.0;
inline constexpr std::size_t kMaxSamplesPerKey = 10;

std::string sample_key(std::string_view phase, std::string_view start_kind);
std::string strip_kicad_prefix(std::string_view verb);
// The seconds a timing class is expected to take before any sample; nothing
// for a name that is not a timing class.
std::optional<double> timing_class_default_seconds(std::string_view phase);
double percentile_rounded(std::vector<double> samples, double p);
// The first `max_chars` Unicode scalar values of a UTF-8 text.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

struct ProgressOperation {
  std::optional<std::uint64_t> percent;
  std::string startKind;
  std::string stepLabel;
  SteadyTime started;
  std::uint64_t seq = 0;
};

class ProgressRegistry {
 public:
  // Without a folder the user state folder is looked up at each file access.
  explicit ProgressRegistry(std::optional<std::filesystem::path> state_dir = std::nullopt);

  std::filesystem::path state_dir() const;
  std::filesystem::path timings_path() const;
  std::filesystem::path verb_times_path() const;

  void begin_operation(const std::string& phase, const std::string& start_kind,
                       const std::string& message, const std::string& caller,
                       SteadyTime started = std::chrono::steady_clock::now());
  void end_operation(const std::string& phase, const std::string& caller);
  // begin/end for holders that may overlap on one phase and caller (two
  // background jobs of one agent): the operation stays until the last
  // holder lets it go.
  void hold_operation(const std::string& phase, const std::string& start_kind, const std::string& message,
                      const std::string& caller);
  void release_operation(const std::string& phase, const std::string& caller);
  void set_progress_step(const std::string& caller, const std::string& phase,
                         const std::string& step_label, std::uint64_t percent);
  // Records sorted oldest first; `only_caller` keeps those of `caller`, or of
  // the current caller when none is given.
  nlohmann::json active_operations(bool only_caller,
                                   const std::optional<std::string>& caller = std::nullopt);
  std::size_t operation_count();

  nlohmann::json estimate_progress(const std::string& phase, const std::string& step_label,
                                   double elapsed_seconds, const std::string& start_kind,
                                   bool done);
  void update_phase_timings(const std::string& phase, double seconds,
                            const std::string& start_kind);
  PhaseSamples phase_samples_snapshot();

  // Appends one line to the verb-times log, moving a log past 4 MiB aside first.
  void append_verb_time_line(const std::string& line);

 private:
  void load_samples_locked();

  std::optional<std::filesystem::path> state_dir_;
  std::mutex mutex_;
  // The verb-times log is appended under a lock of its own, never under
  // mutex_: a call's end, the status route and every other call's progress
  // would otherwise wait out a file write.
  std::mutex files_mutex_;
  std::map<std::pair<std::string, std::string>, ProgressOperation> operations_;
  std::map<std::pair<std::string, std::string>, std::size_t> holders_;
  std::uint64_t next_seq_ = 0;
  std::optional<PhaseSamples> samples_;
};

// The process's own registry.
ProgressRegistry& progress_registry();
std::filesystem::path verb_times_path();

// One long operation's handle in the registry: registered (kind "warm") when
// made, removed exactly once when ended or dropped, so an early return never
// leaves it behind. Each step also goes to the sink (a background job's own
// record), after the registry has been written.
class ProgressGuard {
 public:
  using StepSink = std::function<void(const std::string& label, std::optional<std::uint64_t> percent)>;

  ProgressGuard(std::string verb, const std::string& message, std::string caller, StepSink sink = {},
                ProgressRegistry& registry = progress_registry());
  ~ProgressGuard();
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;

  void step(const std::string& label, std::uint64_t percent);
  void end();

  const std::string& verb() const { return verb_; }
  const std::string& caller() const { return caller_; }

 private:
  std::string verb_;
  std::string caller_;
  StepSink sink_;
  ProgressRegistry* registry_;
  bool ended_ = false;
};

// One verb call's timer. Dropping it unrecorded records a failed run with the
// note "handler raised".
class VerbTimer {
 public:
  VerbTimer(std::string verb, std::string caller, std::optional<std::string> phase,
            std::string start_kind, SteadyTime started = std::chrono::steady_clock::now(),
            ProgressRegistry& registry = progress_registry());
  ~VerbTimer();
  VerbTimer(const VerbTimer&) = delete;
  VerbTimer& operator=(const VerbTimer&) = delete;

  const std::string& verb() const { return verb_; }
  const std::string& caller() const { return caller_; }
  const std::optional<std::string>& phase() const { return phase_; }
  const std::string& start_kind() const { return start_kind_; }
  bool finished() const { return finished_; }

 private:
  friend nlohmann::json record_verb_timing(VerbTimer&, bool, std::string_view);
  std::string verb_;
  std::string caller_;
  std::optional<std::string> phase_;
  std::string start_kind_;
  SteadyTime started_;
  bool finished_ = false;
  ProgressRegistry* registry_;
};

// Records one finished run (once per timer); gives the final progress record
// for a timer with a phase, else null.
nlohmann::json record_verb_timing(VerbTimer& timer, bool ok, std::string_view note);
// Records the run from the verb's reply and stores the record under `progress`.
void finish_verb_timing(VerbTimer& timer, nlohmann::json& reply);

// The caller's recent calls from parsed log lines (kicad_status).
nlohmann::json recent_call_record(const nlohmann::json& lines,
                                  const std::optional<std::string>& caller_filter);
// The parsed lines of the last `tail_bytes` of the log (a cut first line is
// dropped, lines that do not parse are skipped).
nlohmann::json read_verb_times_tail(const std::filesystem::path& log,
                                    std::uintmax_t tail_bytes = 65'536);

// ---- what a progress poll adds: dialogs holding a verb up, step pictures,
// and the verb-times summary ----

// A KiCad dialog as a progress poll sees it; `loading` marks KiCad's own
// loading or progress dialogs, which never block.
struct SeenDialog {
  std::uint64_t hwnd = 0;
  std::string title;
  bool loading = false;
};

// The moment each dialog was first seen by a poll, by handle. A dialog blocks
// from `threshold` after that; one that closes is forgotten at the next poll.
class DialogAges {
 public:
  // Notes new handles, forgets the gone, and gives the first dialog (in list
  // order) that is not a loading one and was first seen `threshold` or more
  // before `now`: its title trimmed, or "a KiCad dialog" when that is empty.
  std::optional<std::string> blocker(const std::vector<SeenDialog>& dialogs, SteadyTime now,
                                     std::chrono::milliseconds threshold = std::chrono::seconds(3));

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, SteadyTime> first_seen_;
};
DialogAges& dialog_ages();

// The part of a phase after its last full stop (all of it without one).
std::string phase_head(std::string_view phase);

// One picture per phase head, kept for the step label it was taken at; a
// new picture replaces the old one.
class StepShotCache {
 public:
  std::shared_ptr<const nlohmann::json> find(const std::string& head, const std::string& step);
  void store(const std::string& head, const std::string& step, nlohmann::json shot);

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::shared_ptr<const nlohmann::json>>> shots_;
};
StepShotCache& step_shot_cache();

// {group: {variant: {samples, p50, p90}}} of the phase timing table, the key
// split at its first colon; keys without samples left out.
nlohmann::json phase_history(const PhaseSamples& samples);

// Per verb of the parsed log lines: {count, p50, p90, max, last, failures};
// a line without a text `verb` counts under "?", without a number `seconds`
// as 0, without `ok` true as a failure. The `limit` rows of highest p90 (name
// order among equals), keyed by verb.
nlohmann::json verb_time_rows(const nlohmann::json& lines, std::size_t limit);

}  // namespace kcore
