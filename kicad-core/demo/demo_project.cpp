#include "kicad-core/demo/demo_project.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/models3d.h"
#include "kicad-core/demo/demo_files.h"
#include "kicad-core/demo/featured_part.h"
#include "kicad-core/demo/window_layout.h"
#include "kicad-core/kicad_env/download.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-core/kicad_env/model_paths.h"
#include "kicad-core/kicad_env/pinned_site.h"
#include "kicad-core/library_views/residue_removal.h"
#include "kicad-core/schematic/maker_library_merge.h"
#include "kicad-core/server_state/settings.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/open_document.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-platform/files.h"
#include "kicad-platform/ngspice.h"

namespace kcore::demo {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDemoPinFileName = "demo-project-pins.json";
constexpr std::string_view kDemoUserAgent = "zelk-bridge-kicad demo";
constexpr std::string_view kDemoFetchPrefix = "could not fetch zelk/tarn-m7 from the wiki: ";
constexpr std::string_view kDemoSymbolId = "MCU_ST_STM32G4:STM32G431C_6-8-B_Tx";
constexpr std::string_view kDemoFootprintId = "Package_QFP:LQFP-48_7x7mm_P0.5mm";
constexpr std::size_t kMissingModelsListed = 12;

// "https://name[:port]" with nothing after it; anything else names no host,
// so a setting cannot point the fetch at a path, a query or other credentials.
std::optional<std::string> demo_origin(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (ascii_lower(host.substr(0, 8)) != "https://") return std::nullopt;
  const std::string rest = host.substr(8);
  if (rest.empty() || rest.find_first_of("/?#@\\ \t") != std::string::npos) return std::nullopt;
  return host;
}

std::string slashed(const fs::path& p) { return to_forward_slashes(p); }

std::int64_t system_now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A local copy good for another run: big enough to be the real file and
// written within the last day (a time in the future counts as stale).
bool demo_file_fresh(const fs::path& file, std::int64_t now) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size < kDemoReuseMinBytes) return false;
  const std::optional<std::int64_t> written = file_mtime_unix(file);
  if (!written) return false;
  const std::int64_t age = now - *written;
  return age >= 0 && age < kDemoReuseSeconds;
}

void sweep_lock_files(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (ascii_lower(path_to_utf8(it->path().extension())) != ".lck") continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

struct DemoFetchFailure {
  std::string warning;
  std::string code;
};

// Every stale file fetched into a private folder first; only when all of
// them arrived whole and equal to their pins are they moved into place (the
// old copy kept as a backup), so a failure leaves the demo folder as it was.
std::optional<DemoFetchFailure> fetch_demo_files(const DemoProjectEnv& env, std::vector<std::string>& fetched) {
  const std::int64_t now = env.nowUnix ? env.nowUnix() : system_now_unix();
  std::vector<const DemoFileRow*> stale;
  for (const DemoFileRow& row : demo_file_rows())
    if (!demo_file_fresh(env.dir / std::string(row.localName), now)) stale.push_back(&row);
  if (stale.empty()) return std::nullopt;

  const std::optional<std::string> origin = demo_origin(env.site.host);
  for (const DemoFileRow* row : stale) {
    const std::string url = demo_file_url(env.site, row->sitePath);
    if (!origin)
      return DemoFetchFailure{std::string(kDemoFetchPrefix) + url +
                                  ": no demo host is configured (an https origin in demoProjectHost or " +
                                  std::string(kDemoPinFileName) + ")",
                              std::string(kUnpinnedDownload)};
    if (!env.site.pins.contains(std::string(row->sitePath)))
      return DemoFetchFailure{std::string(kDemoFetchPrefix) + url + ": no SHA-256 pin for " +
                                  std::string(row->sitePath) + " in " + std::string(kDemoPinFileName) +
                                  "; nothing was downloaded",
                              std::string(kUnpinnedDownload)};
  }

  std::string why;
  const fs::path staging = kplat::make_private_dir(env.dir, ".zelk-fetch-", &why);
  if (staging.empty())
    return DemoFetchFailure{std::string(kDemoFetchPrefix) + "cannot write " + slashed(env.dir) + ": " + why,
                            std::string(kDownloadErrorCode)};
  struct StagingGone {
    fs::path dir;
    ~StagingGone() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } gone{staging};

  for (const DemoFileRow* row : stale) {
    const std::string url = demo_file_url(env.site, row->sitePath);
    DownloadOptions options;
    options.expected_sha256 = env.site.pins.at(std::string(row->sitePath));
    options.most_bytes = env.maxBytes;
    options.ca_file = env.site.caFile;
    options.head_limit = env.fetchLimit;
    options.body_limit = env.fetchLimit;
    options.whole_limit = env.fetchLimit;
    options.connect_limit = std::min(env.fetchLimit, std::chrono::seconds(30));
    options.user_agent = std::string(kDemoUserAgent);
    options.progress_step = std::numeric_limits<std::uint64_t>::max();
    const Result<DownloadInfo> got = download_file(url, staging / std::string(row->localName), options);
    if (!got) {
      const bool mismatch = got.error().detail_or_empty().value("sha256Mismatch", false);
      return DemoFetchFailure{std::string(kDemoFetchPrefix) + url + ": " + got.error().message,
                              mismatch ? std::string(kUnpinnedDownload) : std::string(kDownloadErrorCode)};
    }
  }
  for (const DemoFileRow* row : stale) {
    const fs::path target = env.dir / std::string(row->localName);
    std::error_code ec;
    if (fs::is_regular_file(target, ec))
      fs::copy_file(target, backup_path_for(target), fs::copy_options::overwrite_existing, ec);
    if (std::optional<std::string> failed = kplat::move_into_place(staging / std::string(row->localName), target))
      return DemoFetchFailure{std::string(kDemoFetchPrefix) + "cannot write " + slashed(target) + ": " + *failed,
                              std::string(kDownloadErrorCode)};
    fetched.emplace_back(row->localName);
  }
  return std::nullopt;
}

std::string read_text_or_empty(const std::optional<std::string>& path) {
  if (!path) return {};
  return kplat::read_file(fs::path(*path)).value_or("");
}

// KiCad's own 3D model folder for the installation: its KICAD<major>_3DMODEL_DIR
// setting, else 3dmodels beside its libraries.
fs::path installed_model_dir(const KicadInstall& install, const KicadPaths& paths) {
  const std::string major = major_version(install.cliVersion.empty() ? install.version : install.cliVersion);
  if (const auto it = paths.pathVars.find("KICAD" + major + "_3DMODEL_DIR");
      it != paths.pathVars.end() && !it->second.empty())
    return fs::path(it->second);
  const OptPath cli = install.kicadCli.empty() ? OptPath() : OptPath(fs::path(install.kicadCli));
  const std::optional<std::string> base = install.baseDir.empty() ? std::nullopt : std::optional(install.baseDir);
  if (const OptPath stock = kicad_stock_data_dir(base, cli, major)) return *stock / "3dmodels";
  if (!install.baseDir.empty()) return fs::path(install.baseDir) / "share" / "kicad" / "3dmodels";
  return {};
}

std::string part_name_of(std::string_view id) {
  const std::size_t colon = id.find(':');
  return std::string(colon == std::string_view::npos ? id : id.substr(colon + 1));
}

// A featured part's road: cut from the demo's own file, saved beside it, then
// installed; each failure is a warning naming the part.
struct FeaturedPartStep {
  std::string_view name;       // also the saved file's stem
  std::string_view extension;  // of the saved file
  std::string missing;         // what is absent when there is no id
  std::function<PartCut(const std::string& id)> cut;
  // Installs the cut text and records it on the project; the error message.
  std::function<std::optional<std::string>(const std::string& text)> install;
};

void install_featured_part(DemoProject& p, const std::optional<std::string>& id, const FeaturedPartStep& step) {
  const std::string tag = std::string(step.name) + ": ";
  if (!id) {
    p.warnings.push_back(tag + step.missing);
    return;
  }
  const PartCut cut = step.cut(*id);
  if (!cut.text) {
    p.warnings.push_back(tag + cut.message);
    return;
  }
  const fs::path file = fs::path(p.dir) / (std::string(step.name) + std::string(step.extension));
  if (const Result<std::string> written = write_checked_with_backup(file, *cut.text); !written) {
    p.warnings.push_back(tag + written.error().message);
    return;
  }
  if (const std::optional<std::string> failed = step.install(*cut.text)) {
    p.warnings.push_back(tag + (failed->empty() ? "install failed" : *failed));
    return;
  }
  p.installed.emplace_back(step.name);
}

void install_featured_symbol(DemoProject& p, const KicadPaths& paths, bool kicad_found, std::string_view schematic,
                             const std::optional<std::string>& symbol_id, std::string_view chip_ref) {
  install_featured_part(
      p, symbol_id,
      {kFeaturedSymbolName, ".kicad_sym", "no symbol with reference " + std::string(chip_ref) + " in the schematic",
       [&](const std::string& id) { return featured_symbol_library(schematic, id); },
       [&](const std::string& text) -> std::optional<std::string> {
         const Result<SymbolMerge> merged = merge_symbol_into_library(paths, kicad_found, text);
         if (!merged) return merged.error().message;
         const std::string name = merged->added.empty() ? part_name_of(*symbol_id) : merged->added.front();
         p.featuredSymbol = std::string(kMakerLibrary) + ":" + name;
         return std::nullopt;
       }});
}

void install_featured_footprint(DemoProject& p, const KicadPaths& paths, std::string_view board,
                                const std::optional<std::string>& footprint_id, std::string_view chip_ref) {
  install_featured_part(
      p, footprint_id,
      {kFeaturedFootprintName, ".kicad_mod", "no footprint with reference " + std::string(chip_ref) + " on the board",
       [&](const std::string& id) { return featured_footprint_file(board, id, chip_ref); },
       [&](const std::string& text) -> std::optional<std::string> {
         MakerFootprintRequest request;
         request.text = text;
         request.footprintName = std::string(kFeaturedFootprintName);
         const Result<MakerFootprintInstall> done = install_maker_footprint(paths, request);
         if (!done) return done.error().message;
         p.fpNew = !done->existedBefore;
         p.footprintPath = slashed(done->installed);
         return std::nullopt;
       }});
}

void real_sleep(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

}  // namespace

// ---- the site ----

std::optional<fs::path> shipped_demo_pin_file() { return shipped_resource(kDemoPinFileName); }

DemoSite demo_site(const std::optional<fs::path>& pin_file, const json& settings) {
  DemoSite site;
  std::string ca_file;
  // Texts are taken as written: a padded host is refused, not mended.
  read_pinned_site({{{"host", "demoProjectHost", &site.host}, {"", "demoProjectCaFile", &ca_file}}, "pins", "demoProjectPins"},
                   pin_file, settings, site.pins);
  if (!ca_file.empty()) site.caFile = fs::path(ca_file);
  while (!site.host.empty() && site.host.back() == '/') site.host.pop_back();
  return site;
}

const std::vector<DemoFileRow>& demo_file_rows() {
  static const std::vector<DemoFileRow> rows = {{"schematic", "tarn-m7.kicad_sch", "tarn-m7.kicad_sch"},
                                                {"board", "tarn-m7.kicad_pcb", "tarn-m7.kicad_pcb"},
                                                {"project", "src/tarn-m7.kicad_pro", "tarn-m7.kicad_pro"}};
  return rows;
}

std::string demo_file_url(const DemoSite& site, std::string_view site_path) {
  return site.host + "/api/pages/" + std::string(kDemoPage) + "/files/" + std::string(site_path);
}

// ---- the model repair ----

std::string model_dir_variable(std::string_view kicad_version) {
  std::string major = major_version(kicad_version);
  if (major.empty() || !std::all_of(major.begin(), major.end(), [](char c) { return c >= '0' && c <= '9'; }))
    major = "10";
  return "${KICAD" + major + "_3DMODEL_DIR}";
}

ModelTextRepair repair_model_text(std::string_view board_text, const fs::path& model_dir,
                                  std::string_view model_variable, const fs::path& project_dir,
                                  const std::map<std::string, std::string>& path_vars) {
  static const std::map<std::string, std::string, std::less<>> kModelOverrides = {
      {"MOSFET_CDT:TDSON-8-1_BSC016N06NS", "Package_TO_SOT_SMD.3dshapes/TDSON-8-1"}};
  const std::string variable(model_variable);
  // Live: it resolves to a file here as KiCad resolves it (variables
  // expanded, the project folder for relative paths, the other extensions
  // KiCad tries).
  // The reference as it should stand (a stock model folder's variable of
  // another KiCad version that this one does not define becomes this
  // version's; the extension becomes that of the file found), or none when
  // it resolves to no file.
  const auto live_form = [&](const std::string& path) -> std::optional<std::string> {
    const std::optional<std::string> expanded = expand_model_path(path, model_dir, project_dir, path_vars);
    if (!expanded) return std::nullopt;
    const std::optional<fs::path> file = model_file_variants(*expanded, project_dir);
    if (!file) return std::nullopt;
    std::string fixed = path;
    if (fixed.starts_with("${KICAD")) {
      const std::size_t close = fixed.find('}');
      const std::string name = close == std::string::npos ? "" : fixed.substr(2, close - 2);
      if (name.ends_with("_3DMODEL_DIR") && !path_vars.contains(name)) fixed = variable + fixed.substr(close + 1);
    }
    const std::size_t slash = fixed.find_last_of("/\\");
    const std::size_t dot = fixed.rfind('.');
    const std::string found_ext = path_to_utf8(file->extension());
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && fixed.substr(dot) != found_ext)
      fixed = fixed.substr(0, dot) + found_ext;
    return fixed;
  };

  ModelTextRepair out;
  std::string& text = out.text;
  const std::string opener = "(footprint \"";
  std::size_t copied = 0;
  std::size_t at = board_text.find(opener);
  while (at != std::string_view::npos) {
    text.append(board_text.substr(copied, at - copied));
    const std::string_view block = sexpr_block_extent(board_text, at);
    const std::size_t id_start = at + opener.size();
    const std::size_t id_end = board_text.find('"', id_start);
    const std::string id(board_text.substr(id_start, (id_end == std::string_view::npos ? id_start : id_end) - id_start));
    std::string copy(block);

    // Dead references go with the white space before them.
    std::size_t search = 0;
    while (true) {
      const std::size_t model = copy.find("(model \"", search);
      if (model == std::string::npos) break;
      const std::size_t path_start = model + 8;
      const std::size_t path_end = copy.find('"', path_start);
      if (path_end == std::string::npos) break;
      const std::string path = copy.substr(path_start, path_end - path_start);
      if (const std::optional<std::string> fixed = live_form(path)) {
        if (*fixed != path) {
          copy.replace(path_start, path.size(), *fixed);
          ++out.repointed;
        }
        search = path_start + fixed->size();
        continue;
      }
      const std::size_t model_len = sexpr_block_extent(copy, model).size();
      std::size_t from = model;
      while (from > 0 && (copy[from - 1] == ' ' || copy[from - 1] == '\t' || copy[from - 1] == '\n' ||
                          copy[from - 1] == '\r'))
        --from;
      copy.erase(from, model + model_len - from);
      ++out.deadDropped;
      search = from;
    }

    const std::size_t colon = id.find(':');
    if (copy.find("(model ") == std::string::npos && colon != std::string::npos) {
      const auto over = kModelOverrides.find(id);
      const std::string base =
          over != kModelOverrides.end() ? over->second : id.substr(0, colon) + ".3dshapes/" + id.substr(colon + 1);
      std::optional<std::string> found;
      for (const char* ext : {".step", ".wrl"})
        if (joined_path_exists(model_dir, base + ext)) {
          found = base + ext;
          break;
        }
      if (found && !copy.empty() && copy.back() == ')') {
        copy.pop_back();
        while (!copy.empty() && (copy.back() == ' ' || copy.back() == '\t' || copy.back() == '\n' || copy.back() == '\r'))
          copy.pop_back();
        copy += "\n\t\t(model \"" + variable + "/" + *found + "\"";
        copy += "\n\t\t\t(offset (xyz 0 0 0))\n\t\t\t(scale (xyz 1 1 1))\n\t\t\t(rotate (xyz 0 0 0))";
        copy += "\n\t\t)\n\t)";
        ++out.attached;
      } else if (!found) {
        ++out.skipped;
        if (out.missingModels.size() < kMissingModelsListed &&
            std::find(out.missingModels.begin(), out.missingModels.end(), id) == out.missingModels.end())
          out.missingModels.push_back(id);
      }
    }
    text += copy;
    copied = at + block.size();
    at = board_text.find(opener, copied);
  }
  text.append(board_text.substr(copied));
  return out;
}

json model_repair_json(const ModelRepair& report) {
  if (report.why) return {{"attached", 0}, {"skipped", 0}, {"why", *report.why}};
  json out = {{"attached", report.attached},   {"skipped", report.skipped},
              {"deadDropped", report.deadDropped}, {"repointed", report.repointed},
              {"missingModels", report.missingModels},
              {"root", report.root},           {"variable", report.variable}};
  if (report.writeError) out["writeError"] = *report.writeError;
  if (report.backup) out["backup"] = *report.backup;
  if (report.boardReloaded == BoardReload::AfterRewrite) out["boardReloaded"] = true;
  else if (report.boardReloaded == BoardReload::FileNewerThanKicad)
    out["boardReloaded"] = "file newer than the running KiCad";
  return out;
}

ModelRepairOutcome repair_board_models(const ModelRepairRequest& request, const DemoWindowCloser& close) {
  ModelRepairOutcome out;
  out.boardText = request.boardText;
  std::error_code ec;
  if (request.modelDir.empty() || !fs::is_directory(request.modelDir, ec)) {
    out.report.why = "no 3dmodels dir under " + request.installDir;
    return out;
  }
  ModelRepair& report = out.report;
  report.variable = model_dir_variable(request.kicadVersion);
  report.root = slashed(request.modelDir);
  ModelTextRepair pass = repair_model_text(request.boardText, request.modelDir, report.variable,
                                           request.board.parent_path(), request.pathVars);
  report.attached = pass.attached;
  report.skipped = pass.skipped;
  report.deadDropped = pass.deadDropped;
  report.repointed = pass.repointed;
  report.missingModels = std::move(pass.missingModels);

  const std::vector<std::string> titles = demo_window_titles(request.stem);
  const auto close_board_windows = [&](std::string_view viewer_note, std::string_view board_note) -> bool {
    for (const kplat::desktop::Hwnd viewer : demo_viewer_windows()) close(viewer, viewer_note);
    if (const std::optional<kplat::desktop::Hwnd> board = find_window_by_title(titles[1])) {
      close(*board, board_note);
      return true;
    }
    return false;
  };

  if ((report.attached != 0 || report.deadDropped != 0 || report.repointed != 0) && pass.text != request.boardText) {
    const Result<std::string> written = write_checked_with_backup(request.board, pass.text, request.boardText);
    if (!written) {
      report.writeError = written.error().message;
    } else {
      report.rewritten = true;
      report.backup = *written;
      out.boardText = std::move(pass.text);
      if (close && close_board_windows("KiCad tour: close the 3D viewer so the board reloads with its 3D bodies",
                                       "KiCad tour: close the board so it reloads with its 3D bodies"))
        report.boardReloaded = BoardReload::AfterRewrite;
    }
  }
  if (close && report.boardReloaded == BoardReload::None) {
    const std::optional<std::uint64_t> started = earliest_kicad_start();
    const std::optional<std::int64_t> written = file_mtime_unix(request.board);
    if (started && written && static_cast<std::int64_t>(*started) < *written &&
        close_board_windows("KiCad tour: close the 3D viewer so the board reloads from disk",
                            "KiCad tour: close the board so it reloads from disk"))
      report.boardReloaded = BoardReload::FileNewerThanKicad;
  }
  return out;
}

// ---- the project ----

json demo_project_json(const DemoProject& p) {
  const auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  json focus = json::object();
  for (const auto& [surface, point] : p.focus) focus[surface] = {{"x", point.first}, {"y", point.second}};
  json out = {{"installedParts", p.installed},
              {"warnings", p.warnings},
              {"dir", p.dir},
              {"stem", p.stem},
              {"board", opt(p.board)},
              {"schematic", opt(p.schematic)},
              {"project", opt(p.project)},
              {"footprintPath", opt(p.footprintPath)},
              {"models", p.models ? model_repair_json(*p.models) : json(nullptr)},
              {"focus", focus},
              {"fpNew", p.fpNew},
              {"modelsPresent", p.modelsPresent},
              {"custom", p.custom},
              {"partInstalled", p.partInstalled},
              {"featuredSymbol", p.featuredSymbol},
              {"featuredFootprint", p.featuredFootprint},
              {"downloaded", p.downloaded}};
  if (p.fetchErrorCode) out["errorCode"] = *p.fetchErrorCode;
  return out;
}

DemoProjectEnv standard_demo_env() {
  DemoProjectEnv env;
  env.site = demo_site(shipped_demo_pin_file(), read_settings_file());
  env.dir = demo_project_dir();
  env.nowUnix = system_now_unix;
  env.closeWindow = [](kplat::desktop::Hwnd hwnd, std::string_view note) { close_demo_window(hwnd, note); };
  return env;
}

DemoProject prepare_demo_project(const KicadDetection& detection, const TourOptions& options,
                                 const DemoProjectEnv& env) {
  DemoProject p;
  p.dir = slashed(env.dir);
  p.featuredSymbol = std::string(kMakerLibrary) + ":" + std::string(kFeaturedSymbolName);
  p.featuredFootprint = std::string(kMakerLibrary) + ":" + std::string(kFeaturedFootprintName);
  std::error_code ec;
  fs::create_directories(env.dir, ec);
  // The demo folder is the server's own: the manifest lets the uninstall remove it.
  if (!has_residue_manifest(env.dir)) (void)write_residue_manifest(env.dir, "demo project");
  sweep_lock_files(env.dir);

  fs::path schematic_path, board_path, project_path;
  if (options.project && !trim_ws(*options.project).empty()) {
    // The caller's project is used where it lies and never written to.
    // Absolute, so KiCad's launch takes the project file and the editors the same files.
    const fs::path given = fs::absolute(fs::path(trim_ws(*options.project)), ec);
    const fs::path folder = given.parent_path();
    const std::string stem = file_stem_string(given);
    schematic_path = folder / (stem + ".kicad_sch");
    board_path = folder / (stem + ".kicad_pcb");
    project_path = path_to_utf8(given.extension()) == ".kicad_pro" ? given : folder / (stem + ".kicad_pro");
    p.custom = true;
  } else {
    if (std::optional<DemoFetchFailure> failed = fetch_demo_files(env, p.downloaded)) {
      p.warnings.push_back(failed->warning);
      p.fetchErrorCode = failed->code;
      p.featuredSymbol.clear();
      p.featuredFootprint.clear();
      return p;
    }
    for (const DemoFileRow& row : demo_file_rows()) {
      const fs::path local = env.dir / std::string(row.localName);
      if (row.key == "schematic") schematic_path = local;
      else if (row.key == "board") board_path = local;
      else project_path = local;
    }
  }
  p.board = slashed(board_path);
  p.schematic = slashed(schematic_path);
  if (fs::exists(project_path, ec)) p.project = slashed(project_path);
  p.stem = file_stem_string(board_path);
  if (p.stem.empty()) p.stem = "tarn-m7";

  const std::string schematic = read_text_or_empty(p.schematic);
  std::string board = read_text_or_empty(p.board);
  if (schematic.empty() || board.empty())
    p.warnings.push_back("schematic or board unreadable: " + *p.schematic + " / " + *p.board);

  const std::optional<KicadInstall> install =
      detection.installs.empty() ? std::nullopt : std::optional(detection.installs.front());
  const KicadPaths paths = kicad_path_context(install);
  fs::path model_dir;
  if (env.modelDir) model_dir = *env.modelDir;
  else if (install) model_dir = installed_model_dir(*install, paths);

  if (!p.custom && !board.empty()) {
    ModelRepairRequest request;
    request.boardText = board;
    request.board = board_path;
    request.stem = p.stem;
    request.modelDir = model_dir;
    request.installDir = install ? install->baseDir : "";
    request.kicadVersion = install ? (install->cliVersion.empty() ? install->version : install->cliVersion) : "";
    request.pathVars = paths.pathVars;
    ModelRepairOutcome repaired = repair_board_models(request, env.closeWindow);
    p.models = std::move(repaired.report);
    board = std::move(repaired.boardText);
  }

  FeaturedIds ids;
  if (p.custom) ids = featured_part_ids(schematic, board, options.chipRef);
  else ids = FeaturedIds{std::string(kDemoSymbolId), std::string(kDemoFootprintId)};
  p.focus = focus_points(schematic, board, ids.symbol, options.chipRef);

  if (env.installPart) {
    install_featured_symbol(p, paths, detection.found, schematic, ids.symbol, options.chipRef);
    install_featured_footprint(p, paths, board, ids.footprint, options.chipRef);
  }
  p.partInstalled = p.installed.size() == 2;
  p.modelsPresent = !model_dir.empty() && (joined_path_exists(model_dir, "Package_QFP.3dshapes/LQFP-48_7x7mm_P0.5mm.wrl") ||
                                           joined_path_exists(model_dir, "Package_QFP.3dshapes/LQFP-48_7x7mm_P0.5mm.step"));
  if (!p.modelsPresent)
    p.warnings.emplace_back(
        "KiCad's bundled 3D model library is not installed on this machine: the 3D views show pads and board, not "
        "component bodies.");
  return p;
}

// ---- the restart ----

RestartHooks standard_restart_hooks() {
  RestartHooks hooks;
  hooks.restoreWindows = [] { (void)restore_saved_windows("restart"); };
  hooks.listWindows = [] {
    windows::invalidate_window_cache();
    return windows::window_list_or_empty();
  };
  hooks.owned = [](const kplat::desktop::WindowInfo& w) {
    return kplat::etiquette::focus_etiquette().is_bridge_owned(w.hwnd);
  };
  hooks.kicadStart = earliest_kicad_start;
  hooks.sleep = real_sleep;
  hooks.now = [] { return std::chrono::steady_clock::now(); };
  return hooks;
}

json restart_json(const RestartResult& r) {
  json out = {{"restarted", r.restarted}, {"reason", r.reason}};
  if (r.why) out["why"] = *r.why;
  if (!r.userWindows.empty()) out["userWindows"] = r.userWindows;
  if (!r.unsavedWindows.empty()) out["unsavedWindows"] = r.unsavedWindows;
  if (r.closeRan) {
    out["close"] = r.close ? json(*r.close) : json(nullptr);
    out["errorCode"] = r.errorCode ? json(*r.errorCode) : json(nullptr);
  }
  return out;
}

RestartResult restart_kicad_for_new_footprint(const DemoProject& project, const RestartHooks& hooks) {
  RestartResult r;
  if (project.fpNew) r.why = "footprint is new";
  if (project.footprintPath && hooks.kicadStart) {
    const std::optional<std::uint64_t> started = hooks.kicadStart();
    const std::optional<std::int64_t> written = file_mtime_unix(fs::path(*project.footprintPath));
    if (started && written && *written > static_cast<std::int64_t>(*started))
      r.why = "footprint file is newer than the running KiCad";
  }
  if (!r.why) {
    r.reason = kRestartNotWanted;
    return r;
  }
  const auto list = [&] { return hooks.listWindows ? hooks.listWindows() : std::vector<kplat::desktop::WindowInfo>(); };
  const std::vector<kplat::desktop::WindowInfo> windows_now = list();
  if (windows_now.empty()) {
    r.reason = kRestartNotRunning;
    return r;
  }
  for (const kplat::desktop::WindowInfo& w : windows_now)
    if (!hooks.owned || !hooks.owned(w)) r.userWindows.push_back(w.title);
  if (!r.userWindows.empty()) {
    r.reason = kRestartUserOwned;
    return r;
  }
  // A close now would stop at KiCad's save prompt or lose the work: never.
  for (const kplat::desktop::WindowInfo& w : windows_now)
    if (windows::is_unsaved_title(w.title)) r.unsavedWindows.push_back(w.title);
  if (!r.unsavedWindows.empty()) {
    r.reason = kRestartUnsaved;
    return r;
  }

  if (hooks.caption) hooks.caption("KiCad tour 1/7: restarting KiCad so it sees the new footprint", 40000);
  if (hooks.restoreWindows) hooks.restoreWindows();
  const KicadCloseReply reply = hooks.close ? hooks.close().value_or(KicadCloseReply{}) : KicadCloseReply{};
  if (hooks.restoreCaller) hooks.restoreCaller();
  r.closeRan = true;
  if (!reply.output.empty()) r.close = reply.output;
  else if (!reply.error.empty()) r.close = reply.error;
  if (!reply.errorCode.empty()) r.errorCode = reply.errorCode;

  const auto now = [&] { return hooks.now ? hooks.now() : std::chrono::steady_clock::now(); };
  if (reply.errorCode != "documents_in_use") {
    const auto closed_at = now();
    while (std::chrono::duration_cast<std::chrono::seconds>(now() - closed_at) < hooks.waitLimit) {
      if (list().empty()) break;
      (hooks.sleep ? hooks.sleep : real_sleep)(std::chrono::milliseconds(1000));
    }
  }
  r.restarted = list().empty();
  r.reason = r.restarted ? kRestartDone : kRestartStuck;
  return r;
}

// ---- the warm-up ----

WarmHooks standard_warm_hooks() {
  WarmHooks hooks;
  hooks.launch = [](const windows::LaunchRequest& request) {
    return windows::launch_kicad(request, []() -> std::optional<fs::path> {
      const KicadDetection found = cached_kicad_install();
      if (found.installs.empty()) return std::nullopt;
      return windows::kicad_program_path(found.installs.front().binDir, "kicad");
    });
  };
  hooks.open = [](const windows::OpenEditor& editor, const windows::OpenDocumentRequest& request) {
    return windows::open_document(editor, request, [] { return cached_kicad_install().installs; });
  };
  hooks.findWindow = [](std::string_view title) { return find_window_by_title(title); };
  hooks.sleep = real_sleep;
  return hooks;
}

WarmResult warm_demo_project(const DemoProject& project, const WarmHooks& hooks) {
  WarmResult r;
  const std::vector<std::string> titles = demo_window_titles(project.stem);
  if (hooks.findWindow && hooks.findWindow(titles[0]) && hooks.findWindow(titles[1])) {
    r.warmed = r.eeschema = r.pcbnew = r.reused = true;
    return r;
  }
  if (!project.schematic || !project.board) {
    r.why = "no schematic or board to open";
    return r;
  }
  r.opened = true;
  const auto sleep = hooks.sleep ? hooks.sleep : real_sleep;

  windows::LaunchRequest launch;
  launch.waitSeconds = 15;
  if (project.project) launch.project = *project.project;
  r.launch.present = true;
  if (hooks.launch) {
    const Result<windows::LaunchOutcome> launched = hooks.launch(launch);
    r.launch.success = launched.ok() && (launched->alreadyRunning || launched->windowSeen);
    if (launched) r.launch.alreadyRunning = launched->alreadyRunning;
    else r.launch.error = launched.error().message;
  }

  const auto open_one = [&](const windows::OpenEditor& editor, const std::string& path, WarmStep& step) {
    step.present = true;
    if (!hooks.open) return;
    windows::OpenDocumentRequest request;
    request.filePath = path;
    const Result<windows::OpenDocumentOutcome> opened = hooks.open(editor, request);
    if (!opened) {
      step.error = opened.error().message;
      return;
    }
    // As the open verbs answer: a start that is still loading counts, one
    // whose program ended before its window came does not.
    step.success = opened->reused || opened->window || !opened->exited;
    if (opened->window) step.hwnd = static_cast<std::uint64_t>(opened->window->hwnd);
    if (!step.success)
      step.error = std::string(editor.program) + " exited before a " + std::string(editor.label) + " window appeared";
  };
  open_one(windows::kSchematicEditor, *project.schematic, r.schematic);
  sleep(hooks.schematicPause);
  open_one(windows::kBoardEditor, *project.board, r.board);
  sleep(hooks.boardPause);

  r.eeschema = r.schematic.success;
  r.pcbnew = r.board.success;
  r.warmed = r.eeschema && r.pcbnew;
  return r;
}

}  // namespace kcore::demo
