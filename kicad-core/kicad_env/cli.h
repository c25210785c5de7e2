#pragma once
// KiCad's command-line tool: finding every installation, the detection cache,
// the one runner every kicad-cli call goes through, and reading its DRC and
// ERC reports.

#include <array>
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

namespace kcore {

// ---- installations ----

// One found KiCad. Paths are written with forward slashes.
struct KicadInstall {
  std::string version;     // as the source names it, else major.minor of cliVersion
  std::string baseDir;     // the folder above binDir
  std::string binDir;      // the folder holding kicad-cli
  std::string kicadCli;    // the tool itself
  std::string cliVersion;  // what `kicad-cli version` printed; empty when it failed
  std::string source;      // "registry HKLM", "registry HKCU", "uninstall key", "folder", "PATH"
  bool perUser = false;
};

// Exactly the seven keys.
nlohmann::json kicad_install_json(const KicadInstall& install);
nlohmann::json kicad_installs_json(const std::vector<KicadInstall>& installs);

struct KicadDetection {
  bool found = false;                  // true exactly when installs is not empty
  std::string version;                 // the primary installation's cliVersion; empty when none
  std::vector<KicadInstall> installs;  // newest cliVersion first; the first is the primary
};

// kicad-cli's file name on this platform.
std::string_view kicad_cli_file_name();

// How long `kicad-cli version` may take before the probe gives up on it.
inline constexpr std::chrono::seconds kProbeTimeLimit{15};

// What `kicad-cli version` printed, remembered per tool file. Through the
// KiCad 10 shim one run costs about a second, so a tool whose file is
// unchanged (the path it resolves to, its size and modification time) is not
// run again. A run that printed nothing is not remembered: it is tried again.
// With a store file the versions outlive the process: every server started
// later reads them under the same rule, so only a changed tool is run. A
// store that is unreadable, corrupt or not ours is ignored (and rewritten).
class CliVersionMemo {
 public:
  explicit CliVersionMemo(std::filesystem::path store = {});
  std::string version_of(const std::filesystem::path& cli);
  // The version remembered for the tool as its file stands now, without
  // running it; "" when none is.
  std::string known_version(const std::filesystem::path& cli);
  // Forgets every version, so the next ask runs each tool again; the store
  // is then only written, never read, by this memo.
  void clear();

 private:
  struct Stamp {
    std::string resolved;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    std::string version;
  };
  static std::optional<Stamp> stamp_of(const std::filesystem::path& cli);
  std::optional<std::string> stored_version(const std::string& key, const Stamp& stamp) const;
  // The version this memo or its store holds for the file as stamped; the
  // caller holds mutex_.
  std::optional<std::string> remembered_version(const std::string& key, const Stamp& stamp);
  void store_version(const std::string& key, const Stamp& stamp, const std::string& version) const;

  std::filesystem::path store_;
  std::mutex mutex_;
  bool store_trusted_ = true;
  std::map<std::string, Entry> entries_;
};

// The file of the process-wide memo: kicad-cli-versions.json in the
// server's cache folder (kplat::zelk_cache_dir).
std::filesystem::path cli_version_store_file();

// Runs `<cli> version` (time-limited), or asks the memo when one is given.
// None when the tool does not exist or has no parent folder; a failed run
// still gives a candidate with an empty cliVersion.
std::optional<KicadInstall> probe_kicad_cli_version(const std::filesystem::path& cli,
                                                    std::string_view version_hint,
                                                    std::string_view source, bool per_user,
                                                    CliVersionMemo* memo = nullptr);

// Every PATH folder (in order) holding kicad-cli, probed.
std::vector<KicadInstall> find_kicad_cli_on_path(std::string_view path_value);

// Subfolders of `folder` whose name starts with a digit and that hold
// bin/<kicad-cli>: (name, tool path), sorted by name, then path.
std::vector<std::pair<std::string, std::filesystem::path>> scan_for_kicad_bin(
    const std::filesystem::path& folder);

// Three unsigned parts; a missing or non-numeric part counts 0.
std::array<std::uint32_t, 3> version_triple(std::string_view version);
// Every part of a version text split at ".", "-" and "_" (empty parts
// count), each the number its leading digits make (0 without digits or past
// 32 bits): "10.0.6-rc1" gives 10, 0, 6, 0. KiCad's release order compares
// these lists.
std::vector<std::uint32_t> version_numbers(std::string_view version);
// Element by element; a list that is a prefix of the other is the smaller
// (10.0 is older than 10.0.0).
bool version_at_least(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);
bool version_newer(std::string_view a, std::string_view b);
// "9.0.3" gives "9.0"; "9" gives "9".
std::string major_minor_version(std::string_view version);
// "9.0.3" gives "9".
std::string major_version(std::string_view version);
// Whether this kicad-cli knows `pcb drc --refill-zones` (KiCad 10 and newer).
bool cli_supports_refill_zones(std::string_view cli_version);

// De-duplicates (registry finds always stay; later ones by binDir, ASCII case
// ignored) and orders newest cliVersion first, stably.
KicadDetection finish_detection(const std::vector<KicadInstall>& registry,
                                const std::vector<KicadInstall>& later);

// Detects now, without touching the cache: the registry, the uninstall
// entries, the installation folders and PATH. Slow without a memo (every
// kicad-cli found is run); never fails.
KicadDetection find_kicad_installs(CliVersionMemo* memo = nullptr);

// One slot guarded by a mutex. A result whose age in whole seconds is above
// 59 is detected again; a second lock makes concurrent readers of a stale
// slot wait for one detection instead of each running their own.
class DetectionCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Detector = std::function<KicadDetection()>;
  using Now = std::function<Clock::time_point()>;

  explicit DetectionCache(Detector detector, Now now = [] { return Clock::now(); });
  KicadDetection cached();
  KicadDetection refresh();
  // Like cached(), but while another thread is already detecting again it
  // answers the stale result at once instead of waiting for that detection.
  // Waits only when nothing was ever detected.
  KicadDetection latest();
  // The result when it is fresh, without waiting for anything: for callers
  // that must never block (the status routes on the I/O thread).
  std::optional<KicadDetection> fresh();
  // Which detection fresh() would answer (each detection stored counts one
  // up), without copying it; none when it is not fresh.
  std::optional<std::uint64_t> fresh_generation();

 private:
  bool fresh_locked(Clock::time_point now) const;
  // Without waiting for others, a stale result is answered while another
  // thread detects.
  KicadDetection read(bool wait_for_others);
  // With refresh_mutex_ held.
  KicadDetection detect_locked();

  Detector detector_;
  Now now_;
  std::mutex slot_mutex_;
  std::mutex refresh_mutex_;
  std::optional<KicadDetection> slot_;
  std::uint64_t generation_ = 0;
  Clock::time_point stored_at_{};
};

// The process's cache over find_kicad_installs, with one memo of versions for
// the life of the process. An explicit refresh (a verb that asks to check now)
// runs every kicad-cli again: a KiCad upgraded behind an unchanged wrapper
// (the KiCad 10 shim) shows there.
KicadDetection cached_kicad_install();
KicadDetection refresh_kicad_install_cache();
// What one kicad-cli prints as its version, from that same memo (and its
// store): probed once per tool file, across servers; "" when it cannot say.
std::string cached_cli_version(const std::filesystem::path& cli);
// What that memo remembers of the tool, without ever running it.
std::string known_cli_version(const std::filesystem::path& cli);
KicadDetection latest_kicad_install();
std::optional<KicadDetection> fresh_kicad_install();
std::optional<std::uint64_t> fresh_kicad_install_generation();
// Moves the process cache's clock forward, so a test can age the detection
// without waiting a minute. Only the server's test hooks call it.
void advance_detection_clock_for_tests(std::chrono::seconds by);

// ---- the runner ----

struct CliRun {
  std::string stdout_text;  // lossy UTF-8; empty on a failed start or a timeout
  std::string stderr_text;  // lossy UTF-8, or the runner's own message
  std::uint64_t elapsedMs = 0;
  int exitCode = -1;  // -1: could not start or wait, or it died of a signal; -2: timed out
  // The signal it died of (11 for a crash), 0 when it exited; stderr_text
  // then opens with kplat::crash_text ("kicad-cli crashed (signal 11, SIGSEGV)").
  int exitSignal = 0;
  bool timedOut = false;
  bool started = false;  // the program ran at all
};

// Runs kicad-cli with the arguments as given (never through a shell), standard
// input closed, both outputs captured, killed past the limit. Never fails.
CliRun run_kicad_cli(const std::filesystem::path& cli, const std::vector<std::string>& args,
                     std::chrono::nanoseconds time_limit);
// The same, with `watch` called every few milliseconds while kicad-cli runs
// (on the calling thread, so it must return at once).
CliRun run_kicad_cli_watched(const std::filesystem::path& cli, const std::vector<std::string>& args,
                             std::chrono::nanoseconds time_limit, const std::function<void()>& watch);
// A file kicad-cli writes, looked at from a watch: its whole text once its
// size held since the look before (and it reads at that size), else none.
class HeldOutput {
 public:
  explicit HeldOutput(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<std::string> look();

 private:
  std::filesystem::path file_;
  std::uintmax_t last_size_ = 0;
};

// The explicit path when it names an existing file; else kicad-cli.exe, then
// kicad-cli, inside the folder; else none.
std::optional<std::filesystem::path> kicad_cli_in_dir(std::string_view explicit_path,
                                                      std::string_view folder);

// ---- KiCad's parser as the judge of a symbol library ----

// What KiCad's own parser makes of a symbol library: kicad-cli plots it to
// SVG in a scratch folder of its own and its report is read.
struct ParserVerdict {
  bool available = false;  // a kicad-cli file was there to ask
  // true: KiCad accepted the library; false: kicad-cli refused it (its own
  // non-zero exit); none: unknown (no kicad-cli, it did not start or did not
  // end, it timed out, no scratch folder, no library file).
  std::optional<bool> ok;
  std::vector<std::string> symbols;  // plotted, each once, in report order
  std::size_t units = 0;             // plot lines: one per unit
  std::string error;                 // empty when accepted
  std::optional<int> exitCode;
  std::optional<std::uint64_t> durationMs;
  bool timedOut = false;
};

struct ParserCheckOptions {
  std::optional<std::string> symbol;  // plot only this one (KiCad still reads the whole file)
  // The library is a footprint library (.pretty folder), judged by plotting
  // its footprints (`symbol` then names the one footprint to plot).
  bool footprints = false;
  std::chrono::seconds timeLimit{60};
};

// Never fails: every problem is a verdict whose `ok` says how sure it is.
ParserVerdict kicad_parser_check(const std::optional<std::filesystem::path>& cli,
                                 const std::filesystem::path& library, const ParserCheckOptions& options = {});
// {available, ok (null when unknown), symbols, units, error} and, when they
// are known, exitCode, durationMs and timedOut.
nlohmann::json parser_verdict_json(const ParserVerdict& verdict);

// The symbol of a report line "Plotting symbol '<name>' unit <n> ...": the
// name runs to the first "' unit " after it, so it may hold quotes.
std::optional<std::string> plotted_symbol_name(std::string_view line);
// The library lint's stricter reading: the name runs to its first quote,
// which " unit " and a digit must follow directly.
std::optional<std::string> parse_plotting_symbol_line(std::string_view line);

// ---- DRC and ERC reports ----

// errors, warnings, excluded, unconnected, clean, first (up to 25),
// kicadVersion, source. Never fails.
nlohmann::json summarize_drc_erc_report(const nlohmann::json& report);
// How a finding of the report's unconnected and schematic-parity lists is
// typed. ByList: by its list's name, a missing severity an error (the check
// verbs' report). OwnType: by its own `type` when it has one (kicad-cli types
// parity findings as footprint_symbol_mismatch and the like), the list's name
// only without one, and a missing severity a warning (the lint verdict).
enum class FindingTypes { ByList, OwnType };
// Every violation in walk order, each {type, severity, description, excluded, items}.
nlohmann::json collect_report_violations(const nlohmann::json& report, FindingTypes types = FindingTypes::ByList);
// An ERC report with only the pages at these instance paths (its sheets'
// uuid_path; a trailing '/' is ignored) kept: a sub-sheet's findings out of
// its root's report.
nlohmann::json erc_report_of_pages(const nlohmann::json& report, const std::vector<std::string>& instance_paths);
// ERC reports give positions in hundredths of a millimetre while saying mm:
// the violations' item positions in millimetres, in place.
void erc_positions_to_mm(nlohmann::json& violations);

enum class CheckKind { Drc, Erc };

// One check run with its report read back. The report file has a name of its
// own (never shared with another run) and is deleted afterwards.
struct CheckRun {
  CliRun run;
  std::shared_ptr<nlohmann::json> report;  // null when missing, unreadable or not JSON
};

// kicad-cli pcb drc / sch erc with every severity and a JSON report;
// `extra_args` go before --output (e.g. "--refill-zones"). The report is read
// while kicad-cli ends once it stands whole; the text kicad-cli leaves
// decides. `beside`, when given and a report came back, runs once kicad-cli
// has written it (kicad-cli reads nothing more then), on another thread
// while kicad-cli ends or else after it, before this returns.
CheckRun run_check_report(const std::filesystem::path& cli, CheckKind kind,
                          const std::filesystem::path& design,
                          const std::vector<std::string>& extra_args,
                          std::chrono::seconds time_limit,
                          const std::function<void()>& beside = {});

}  // namespace kcore
