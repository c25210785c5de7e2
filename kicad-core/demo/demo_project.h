#pragma once
// The project the guided tour shows, made ready before any beat: the maker's
// demo board fetched from the configured site (each file equal to its pinned
// SHA-256, reused for 24 hours, at most 50 MiB) or the caller's own project
// used where it lies; the demo board's 3D model references repaired against
// the installed KiCad's model library (atomically, with a backup); the
// featured symbol and footprint cut out and installed into the maker's
// "Zelk" libraries. Beside it: restarting the server's own KiCad so it sees
// a new footprint, and the warm-up that opens the schematic and the board.
// None of these fails as a whole: each result says what happened.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/demo/tour_options.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-platform/desktop/enumerate.h"

namespace kcore::windows {
struct LaunchRequest;
struct LaunchOutcome;
struct OpenEditor;
struct OpenDocumentRequest;
struct OpenDocumentOutcome;
}  // namespace kcore::windows

namespace kcore::demo {

// ---- where the demo board comes from ----

inline constexpr std::string_view kDemoPage = "zelk/tarn-m7";
inline constexpr std::uint64_t kDemoFileMaxBytes = 52428800;  // 50 MiB
inline constexpr std::int64_t kDemoReuseSeconds = 86400;
inline constexpr std::uint64_t kDemoReuseMinBytes = 1001;
// The error code of a demo file that has no pin or does not match it.
inline constexpr std::string_view kUnpinnedDownload = "unpinned_download";

// The site and the digest every file must have. Only this host is asked.
struct DemoSite {
  std::string host;                          // "https://name[:port]", no path; empty: none configured
  std::map<std::string, std::string> pins;   // site path -> SHA-256, lower case
  std::optional<std::filesystem::path> caFile;  // extra certificates to trust
};

// resources/demo-project-pins.json beside the server, when there is one.
std::optional<std::filesystem::path> shipped_demo_pin_file();
// The pin file ({"host", "pins": {site path: sha256}}) read first, then the
// settings keys demoProjectHost, demoProjectPins (replacing the file's pins)
// and demoProjectCaFile.
DemoSite demo_site(const std::optional<std::filesystem::path>& pin_file, const nlohmann::json& settings);

// One file of the demo board: its path on the site and its local name.
struct DemoFileRow {
  std::string_view key;       // "schematic", "board", "project"
  std::string_view sitePath;  // "tarn-m7.kicad_sch", ...
  std::string_view localName;
};
const std::vector<DemoFileRow>& demo_file_rows();
// "<host>/api/pages/zelk/tarn-m7/files/<site path>".
std::string demo_file_url(const DemoSite& site, std::string_view site_path);

// ---- the demo board's 3D model repair ----

// "${KICAD<major>_3DMODEL_DIR}" of the version ("10.0.6" -> KICAD10); KICAD10
// when the version names no major.
std::string model_dir_variable(std::string_view kicad_version);

// What the text pass did, before anything is written.
struct ModelTextRepair {
  std::string text;  // the board with the changes (equal to the input when none)
  std::size_t attached = 0;
  std::size_t skipped = 0;      // footprints with a library id and no model file
  std::size_t deadDropped = 0;  // references removed as unresolvable here
  std::size_t repointed = 0;    // live references rewritten to the form KiCad here loads
  std::vector<std::string> missingModels;  // at most 12 distinct ids
};
// Drops model references that do not resolve to a file on this machine as
// KiCad resolves them (a drive path of another machine, "../", a variable
// such as "${ZELK_...}" that KiCad here does not define, a stock model path
// whose file is missing); points a live one at the file found (another
// KiCad version's stock model variable becomes this version's, the
// extension that of the file); and gives each footprint left without a model
// the stock model of its library id ("<Lib>.3dshapes/<Name>" .step, else
// .wrl) when that file exists. Reads files, writes nothing.
ModelTextRepair repair_model_text(std::string_view board_text, const std::filesystem::path& model_dir,
                                  std::string_view model_variable, const std::filesystem::path& project_dir,
                                  const std::map<std::string, std::string>& path_vars);

enum class BoardReload { None, AfterRewrite, FileNewerThanKicad };

struct ModelRepair {
  std::size_t attached = 0;
  std::size_t skipped = 0;
  std::size_t deadDropped = 0;
  std::size_t repointed = 0;
  std::vector<std::string> missingModels;
  std::string root;      // the model folder, forward slashes
  std::string variable;  // the path variable written into references
  std::optional<std::string> why;         // "no 3dmodels dir under <install folder>": nothing done
  std::optional<std::string> writeError;  // the rewrite failed; the board is as it was
  std::optional<std::string> backup;      // the old board kept here (forward slashes)
  bool rewritten = false;
  BoardReload boardReloaded = BoardReload::None;
};
nlohmann::json model_repair_json(const ModelRepair& report);

// Closing a window of the tour with a note to the user; the default puts it
// back where the user had it first (close_demo_window).
using DemoWindowCloser = std::function<void(kplat::desktop::Hwnd, std::string_view note)>;

struct ModelRepairRequest {
  std::string boardText;
  std::filesystem::path board;
  std::string stem;
  std::filesystem::path modelDir;
  std::string installDir;  // named in "no 3dmodels dir under ..."
  std::string kicadVersion;
  std::map<std::string, std::string> pathVars;  // KiCad's own path variables
};
struct ModelRepairOutcome {
  ModelRepair report;
  std::string boardText;  // the text the preparation goes on with
};
// The text pass, then the board written through the careful writer (a
// ".zelk-bak" beside it) when something changed, then the board's 3D viewers
// and its PCB editor closed so KiCad reloads it. An empty closer closes
// nothing.
ModelRepairOutcome repair_board_models(const ModelRepairRequest& request, const DemoWindowCloser& close);

// ---- the prepared project ----

inline constexpr std::string_view kFeaturedSymbolName = "STM32G431C_6-8-B_Tx";
inline constexpr std::string_view kMakerLibrary = "Zelk";

struct DemoProject {
  std::vector<std::string> installed;  // install names of the featured part installed in this run
  std::vector<std::string> warnings;
  std::string dir;   // the demo folder, forward slashes
  std::string stem;  // the board's file stem; empty when the download failed
  std::optional<std::string> board;
  std::optional<std::string> schematic;
  std::optional<std::string> project;  // only when that file exists
  std::optional<std::string> footprintPath;
  std::optional<ModelRepair> models;   // none for a custom project or an empty board
  std::map<std::string, std::pair<double, double>> focus;  // "schematic", "board"
  bool fpNew = false;
  bool modelsPresent = false;
  bool custom = false;
  bool partInstalled = false;
  // When the demo files could not be had: "unpinned_download" (no pin, or a
  // body that is not the pinned one) or "download_failed"; nothing was written.
  std::optional<std::string> fetchErrorCode;
  std::vector<std::string> downloaded;  // local names fetched in this run (the rest reused)
  std::string featuredSymbol;     // "Zelk:STM32G431C_6-8-B_Tx"
  std::string featuredFootprint;  // "Zelk:LQFP-48_STM32G431"
};
// The record as replies show it (installedParts, warnings, dir, ...).
nlohmann::json demo_project_json(const DemoProject& project);

// What the preparation needs from its surroundings; tests replace parts.
struct DemoProjectEnv {
  DemoSite site;
  std::filesystem::path dir;                // the demo folder
  std::function<std::int64_t()> nowUnix;    // the clock of the 24-hour reuse
  std::chrono::seconds fetchLimit{60};
  std::uint64_t maxBytes = kDemoFileMaxBytes;
  DemoWindowCloser closeWindow;             // empty: no window is closed
  // The model folder; none: <install>/share/kicad/3dmodels of the first installation.
  std::optional<std::filesystem::path> modelDir;
  bool installPart = true;
};
// The configured site (shipped pins and settings), the demo folder, the
// system clock and the tour's window closer.
DemoProjectEnv standard_demo_env();

// Runs on the caller's thread and blocks for the downloads, the writes and
// the installs.
DemoProject prepare_demo_project(const KicadDetection& detection, const TourOptions& options,
                                 const DemoProjectEnv& env);

// ---- restarting KiCad for a new footprint ----

// What KiCad's graceful close (the windows family's, no force) answered.
struct KicadCloseReply {
  bool success = false;
  std::string output;
  std::string error;
  std::string errorCode;
};

struct RestartHooks {
  std::function<std::optional<KicadCloseReply>()> close;  // none or empty: counts as an empty reply
  std::function<void(std::string_view text, std::uint32_t ms)> caption;
  std::function<void()> restoreWindows;  // default: the tour's saved bounds, reason "restart"
  std::function<void()> restoreCaller;
  std::function<std::vector<kplat::desktop::WindowInfo>()> listWindows;  // fresh KiCad window list
  std::function<bool(const kplat::desktop::WindowInfo&)> owned;          // the server's own KiCad
  std::function<std::optional<std::uint64_t>()> kicadStart;               // earliest_kicad_start
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::seconds waitLimit{20};
};
// The window list, ownership, clock and sleep of this machine; no close.
RestartHooks standard_restart_hooks();

struct RestartResult {
  bool restarted = false;
  std::string reason;
  std::optional<std::string> why;
  std::vector<std::string> userWindows;     // windows the server did not start
  std::vector<std::string> unsavedWindows;  // titles marked "*"
  bool closeRan = false;
  std::optional<std::string> close;      // the close's output, else its error
  std::optional<std::string> errorCode;  // the close's error code
};
nlohmann::json restart_json(const RestartResult& result);

inline constexpr std::string_view kRestartNotWanted = "footprint already known to KiCad";
inline constexpr std::string_view kRestartNotRunning = "KiCad not running; a fresh launch sees the new footprint";
inline constexpr std::string_view kRestartUserOwned = "user-owned KiCad present";
inline constexpr std::string_view kRestartUnsaved =
    "unsaved changes in KiCad; the footprint beat will refresh the editor's tree instead";
inline constexpr std::string_view kRestartDone = "closed the bridge's KiCad; the warm-up relaunches it";
inline constexpr std::string_view kRestartStuck =
    "KiCad did not close (a save prompt or a busy editor); the footprint beat will refresh the editor's tree instead";

// Closes KiCad only when a restart is wanted (a new footprint, or a footprint
// file newer than the running KiCad), every KiCad window is the server's own
// and none shows unsaved work; then waits up to waitLimit for it to go.
RestartResult restart_kicad_for_new_footprint(const DemoProject& project, const RestartHooks& hooks);

// ---- the warm-up ----

struct WarmHooks {
  std::function<Result<windows::LaunchOutcome>(const windows::LaunchRequest&)> launch;
  std::function<Result<windows::OpenDocumentOutcome>(const windows::OpenEditor&, const windows::OpenDocumentRequest&)>
      open;
  std::function<std::optional<kplat::desktop::Hwnd>(std::string_view title)> findWindow;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds schematicPause{6000};
  std::chrono::milliseconds boardPause{8000};
};
// KiCad's own launch and open roads, the tour's title search, a real sleep.
WarmHooks standard_warm_hooks();

struct WarmStep {
  bool present = false;  // the step ran
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> hwnd;
  std::optional<bool> alreadyRunning;  // the launch only
};
struct WarmResult {
  bool warmed = false;
  bool eeschema = false;
  bool pcbnew = false;
  bool reused = false;
  std::optional<std::string> why;
  bool opened = false;  // raw is meaningful
  WarmStep launch, schematic, board;
};

// Launches KiCad (with the project file when it exists) and opens the
// schematic and the board, unless both editors already show the project.
WarmResult warm_demo_project(const DemoProject& project, const WarmHooks& hooks);

}  // namespace kcore::demo
