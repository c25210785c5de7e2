// The Symbol and Footprint Editor openers: they prove a load by the editor's
// title, and tell a timing problem (retryable) from a library problem.
#include "kicad-trelvo/shared/windows/window_open.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/library_census.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_paths.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/windows/editor_pathways.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/library_tree.h"
#include "kicad-core/windows/placement_memory.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
// Named apart: the folder compiles as one unit.
namespace window_editors {

namespace kw = kcore::windows;
namespace kd = kplat::desktop;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kNotInstalledHint =
    "Report to the user that KiCad is not installed on this machine and ask them to install it from "
    "https://www.kicad.org/download/, then retry.";

// ---- shared pieces ----

void merge_reply_keys(json& reply, const json& keys) {
  if (!reply.is_object() || !keys.is_object()) return;
  for (const auto& [key, value] : keys.items()) reply[key] = value;
}

std::string editors_title_or_unknown(kd::Hwnd hwnd) {
  std::string title = kw::window_title(hwnd);
  return title.empty() ? "unknown" : title;
}

std::string editors_forward(const fs::path& path) {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool editors_iequal(std::string_view a, std::string_view b) { return kcore::ascii_lower(a) == kcore::ascii_lower(b); }

json library_browse_report(bool set, std::string_view title, std::string_view editor, std::string_view library,
                           std::string_view nothing_sentence) {
  const std::string e(editor), l(library);
  if (!set)
    return error_reply("library_filter_failed", "The " + e + " is open but its library filter could not be set to '" + l + "'",
                       "Read navigation.steps. A hidden library tree pane is the usual cause: show it from the "
                       "editor's View menu.");
  json reply = {{"success", true}, {"libraryShown", l}};
  const kw::EditorTitle parsed = kw::parse_editor_title(title, editor);
  if (!parsed.item.empty()) {
    const std::string part = parsed.library.empty() ? parsed.item : parsed.library + ":" + parsed.item;
    reply["canvasPart"] = part;
    reply["canvasFromOtherLibrary"] = !editors_iequal(parsed.library, library);
    reply["output"] = e + " open with the '" + l + "' library filtered. This call loaded nothing; the canvas still shows " +
                      part + " from before.";
  } else {
    reply["output"] = e + " open with the '" + l + "' library filtered. " + std::string(nothing_sentence);
  }
  return reply;
}

struct Installation {
  kcore::KicadInstall install;
  kcore::KicadPaths paths;
};

std::optional<Installation> installation() {
  const kcore::KicadDetection found = kcore::cached_kicad_install();
  if (found.installs.empty()) return std::nullopt;
  return Installation{found.installs.front(), kcore::kicad_path_context(found.installs.front())};
}

// What the pathways answered when they opened nothing, for the caller; an
// editor still coming up names the verb to poll.
json pathway_failure_reply(const kcore::CoreError& error) {
  json reply = core_error_reply(error, kPlatformErrorHint);
  if (const auto starting = reply.find("starting"); starting != reply.end() && *starting == true)
    reply["statusVerb"] = "kicad_state";
  return reply;
}

// The editor was opened (or found): a fresh one gets a moment to settle, and
// is shown without activation.
void settle_editor(const kw::OpenedEditor& opened) {
  if (opened.how != "existing") (void)kw::window_work_sleep(1500ms);
  (void)kd::show_no_activate(opened.hwnd);
}

// What tells the two library editors' openers apart.
struct LibraryEditorOpener {
  std::string_view editor;  // "Symbol Editor"
  std::string_view item;    // "Symbol"
  kw::WindowKind kind;
  kw::TreeItemKind treeKind;
  const kw::EditorPathway& pathway;
  std::string_view nothingLoaded;  // the sentence of a browse with nothing in the canvas
  std::string_view browseHint;
  std::string_view budgetHint;
};

constexpr LibraryEditorOpener kSymbolOpener{
    "Symbol Editor", "Symbol", kw::WindowKind::SymbolEditor, kw::TreeItemKind::Symbol, kw::kSymbolEditorPathway,
    "No symbol was requested, so none was loaded into the canvas.",
    "Library browse mode: the tree is filtered to the library. To load a part into the canvas, call again with "
    "symbolName too.",
    "Re-call with the SAME args: the editor is warm now, so the whole call is the navigation alone (seconds). Read "
    "navigation.steps and navigation.treeCandidates: zero candidates means Enter reached no window (report it with "
    "the trace)."};
constexpr LibraryEditorOpener kFootprintOpener{
    "Footprint Editor", "Footprint", kw::WindowKind::FootprintEditor, kw::TreeItemKind::Footprint,
    kw::kFootprintEditorPathway, "No footprint was requested, so none was loaded into the canvas.",
    "Library browse mode: the tree is filtered to the library. To load a part, call again with footprintName too.",
    "Re-call with the SAME args: the editor is warm now, so the whole call is the navigation alone (seconds)."};

json opener_report_keys(const LibraryEditorOpener& o, kd::Hwnd hwnd, const std::string& library) {
  return kw::symbol_resolution_report(kw::window_title(hwnd), library, o.editor);
}

bool opener_shows(const LibraryEditorOpener& o, std::string_view title, const std::string& item,
                  const std::string& library) {
  return o.treeKind == kw::TreeItemKind::Symbol ? kw::symbol_editor_shows(title, item, library)
                                                : kw::footprint_editor_shows(title, item, library);
}

// An editor that already shows the item answers at once.
std::optional<json> already_loaded_reply(const LibraryEditorOpener& o, const std::string& item,
                                         const std::string& library) {
  for (const kd::WindowInfo& w : kw::windows_of_kind(o.kind)) {
    if (!opener_shows(o, w.title, item, library)) continue;
    (void)kd::show_no_activate(w.hwnd);
    json reply = {{"success", true}, {"hwnd", w.hwnd}, {"mechanism", "existing"},
                  {"output", std::string(o.item) + " '" + item + "' is already loaded in the " + std::string(o.editor) + "."}};
    merge_reply_keys(reply, opener_report_keys(o, w.hwnd, library));
    return reply;
  }
  return std::nullopt;
}

// Up to two navigations to the item; the second only while the budget lasts.
struct ItemNavigation {
  kw::TreeNavigation nav;
  int attempts = 0;
  bool budgetPassed = false;
};

ItemNavigation navigate_to_item(const LibraryEditorOpener& o, kd::Hwnd hwnd, const std::string& item,
                                const std::string& library, const kw::WaitLimit& limit) {
  const std::string search = library.empty() ? item : library + " " + item;
  ItemNavigation out;
  for (out.attempts = 1; out.attempts <= 2; ++out.attempts) {
    out.nav = kw::navigate_library_tree(hwnd, search, {o.treeKind, item, library});
    if (out.nav.confirmed) return out;
    if (out.nav.outOfTime || kw::wait_deadline_passed(limit)) {
      out.budgetPassed = true;
      return out;
    }
  }
  out.attempts = 2;
  return out;
}

json item_loaded_reply(const LibraryEditorOpener& o, kd::Hwnd hwnd, const std::string& how, const ItemNavigation& n,
                       const std::string& item, const std::vector<std::string>& tried) {
  return {{"success", true},
          {"hwnd", hwnd},
          {"mechanism", n.nav.method},
          {"openedVia", how},
          {"via", "win32-background"},
          {"attempts", n.attempts},
          {"output", std::string(o.item) + " '" + item + "' loaded (background " + n.nav.method + " path" +
                         (n.attempts == 2 ? ", 2nd attempt" : "") + "): " + editors_title_or_unknown(hwnd)},
          {"navigation", kw::tree_navigation_report(n.nav)},
          {"pathwaysTried", tried}};
}

json budget_passed_reply(const LibraryEditorOpener& o, kd::Hwnd hwnd, const ItemNavigation& n, const std::string& item,
                         const kw::WaitLimit& limit) {
  json reply = error_reply("navigation_unconfirmed_within_budget",
                           "The " + std::string(o.editor) + " is open and one background navigation ran, but the title "
                               "did not confirm '" + item + "' before this call's time budget ended (title: " +
                               editors_title_or_unknown(hwnd) + ")",
                           o.budgetHint);
  merge_reply_keys(reply, {{"retryable", true}, {"retryAfterMs", 3000}, {"elapsedSec", kw::wait_elapsed_seconds(limit)},
                           {"editorOpened", true}, {"hwnd", hwnd}, {"mechanism", n.nav.method},
                           {"navigation", kw::tree_navigation_report(n.nav)}});
  return reply;
}

json navigation_failed_reply(const LibraryEditorOpener& o, kd::Hwnd hwnd, const ItemNavigation& n,
                             const std::string& item, std::string_view hint) {
  json reply = error_reply("navigation_failed",
                           std::string(o.editor) + " open but '" + item +
                               "' didn't load in the background after two attempts (title: " +
                               editors_title_or_unknown(hwnd) + ")",
                           hint);
  const std::string loaded = kcore::ascii_lower(o.item) + "Loaded";
  merge_reply_keys(reply, {{"editorOpened", true}, {loaded, false}, {"attempts", 2}, {"hwnd", hwnd},
                           {"mechanism", n.nav.method}, {"navigation", kw::tree_navigation_report(n.nav)}});
  return reply;
}

// Only a library: the tree is filtered to it and nothing is loaded.
json library_browse_reply(const LibraryEditorOpener& o, kd::Hwnd hwnd, const std::string& how, const std::string& library) {
  const kw::TreeNavigation nav =
      kw::navigate_library_tree(hwnd, kw::library_filter_text(library), {kw::TreeItemKind::Browse, "", library});
  json reply = library_browse_report(nav.confirmed, kw::window_title(hwnd), o.editor, library, o.nothingLoaded);
  if (nav.outOfTime) {
    reply = error_reply("navigation_unconfirmed_within_budget",
                        "The " + std::string(o.editor) + " is open but its library filter was not set to '" + library +
                            "' before this call's time budget ended (title: " + editors_title_or_unknown(hwnd) + ")",
                        o.budgetHint);
    merge_reply_keys(reply, {{"retryable", true}, {"retryAfterMs", 3000}, {"editorOpened", true}});
  }
  merge_reply_keys(reply, {{"hwnd", hwnd}, {"mechanism", nav.method}, {"openedVia", how},
                           {"navigation", kw::tree_navigation_report(nav)}, {"via", "win32-library-browse"}});
  if (nav.confirmed) reply["_hint"] = o.browseHint;
  return reply;
}

json editor_opened_reply(const LibraryEditorOpener& o, kd::Hwnd hwnd, const std::string& how,
                         const std::vector<std::string>& tried) {
  const std::string e(o.editor);
  return {{"success", true},
          {"hwnd", hwnd},
          {"mechanism", how},
          {"pathwaysTried", tried},
          {"output", how == "existing" ? e + " is already open." : e + " opened successfully (" + how + ")."}};
}

// ---- the Symbol Editor ----

struct SymbolOpenRequest {
  std::string symbol;   // empty: none asked
  std::string library;  // empty: none given
  bool rescan = false;
  bool waitInline = false;
};

SymbolOpenRequest symbol_request(const json& args) {
  return {string_arg(args, "symbolName").value_or(""), first_string_arg(args, {"libraryName", "library"}).value_or(""),
          bool_arg(args, "rescan"), bool_arg(args, "waitInline")};
}

// The maker's library file and its symbol names, when the file is there.
struct MakerLibrary {
  std::optional<kcore::MakerLibraryLocation> location;
  bool exists = false;
  std::vector<std::string> names;
};

MakerLibrary maker_library(const kcore::KicadPaths& paths) {
  MakerLibrary lib;
  lib.location = kcore::zelk_library_location(paths);
  if (!lib.location) return lib;
  std::error_code ec;
  lib.exists = fs::is_regular_file(lib.location->file, ec);
  if (!lib.exists) return lib;
  if (std::optional<std::string> text = kplat::read_file(lib.location->file))
    if (kcore::Result<std::vector<std::string>> names = kcore::library_symbol_names(*text)) lib.names = *names;
  return lib;
}

// rescan:true asked the stale editor to close, and it was still open when
// this call's time ran out.
json rescan_close_unfinished_reply(kd::Hwnd stale, const std::vector<std::string>& tried) {
  json reply = error_reply(
      "rescan_close_unfinished",
      "The Symbol Editor was asked to close for the rescan but was still open when this call's time ran out (title: " +
          editors_title_or_unknown(stale) + ")",
      "A save prompt or a busy KiCad holds the editor: kicad_check_dialogs shows a prompt to answer. Then re-call with "
      "the SAME args.");
  merge_reply_keys(reply, {{"retryable", true}, {"retryAfterMs", 3000}, {"editorOpened", true}, {"hwnd", stale},
                           {"rescanned", false}, {"symbolLoaded", false}, {"pathwaysTried", tried}});
  return reply;
}

json open_symbol_editor_verb(const Installation& kicad, const SymbolOpenRequest& r) {
  const LibraryEditorOpener& o = kSymbolOpener;
  const kw::WaitLimit limit = kw::inline_wait_limit(r.waitInline);
  std::vector<std::string> tried;
  kw::invalidate_window_cache();
  if (!r.symbol.empty() && !r.rescan)
    if (std::optional<json> loaded = already_loaded_reply(o, r.symbol, r.library)) return *loaded;

  bool rescanned = false;
  json close_via = nullptr;
  if (r.rescan) {
    if (std::optional<kd::Hwnd> stale = kw::first_window_of_kind(kw::WindowKind::SymbolEditor)) {
      const kw::CloseOutcome closed = kw::close_window_and_wait(
          *stale, "Close the Symbol Editor so its next open re-indexes the symbol libraries", 12s);
      if (closed.closed) {
        tried.push_back("rescan-closed-stale-editor");
        rescanned = true;
        close_via = closed.method;
      } else {
        tried.push_back("rescan-close-failed");
        // Nothing of this call's time is left to open and navigate.
        if (kw::window_work_deadline_reached()) return rescan_close_unfinished_reply(*stale, tried);
      }
    }
  }

  kcore::Result<kw::OpenedEditor> opened = kw::open_editor_by_pathways(kicad.install.binDir, o.pathway, limit, tried);
  if (!opened) return pathway_failure_reply(opened.error());
  settle_editor(*opened);
  const kd::Hwnd hwnd = opened->hwnd;
  const std::string& how = opened->how;
  if (r.symbol.empty()) {
    if (!r.library.empty()) return library_browse_reply(o, hwnd, how, r.library);
    return editor_opened_reply(o, hwnd, how, tried);
  }

  const ItemNavigation n = navigate_to_item(o, hwnd, r.symbol, r.library, limit);
  if (n.nav.confirmed || n.budgetPassed) {
    json reply = n.nav.confirmed ? item_loaded_reply(o, hwnd, how, n, r.symbol, tried)
                                 : budget_passed_reply(o, hwnd, n, r.symbol, limit);
    reply["rescanned"] = rescanned;
    if (n.nav.confirmed) reply["editorCloseVia"] = close_via;
    merge_reply_keys(reply, opener_report_keys(o, hwnd, r.library));
    return reply;
  }
  kw::invalidate_window_cache();
  if (!kw::first_window_of_kind(kw::WindowKind::SymbolEditor)) {
    json reply = error_reply(
        "symbol_editor_not_open",
        "No Symbol Editor is open, so '" + r.symbol +
            "' could not be loaded (it was open earlier in this call if rescan was requested).",
        "The editor is gone rather than confused: nothing to navigate. Call again without rescan to open a fresh "
        "one. If this followed rescan:true, the close succeeded and the reopen did not - that is a bridge bug worth "
        "reporting, not a library problem.");
    reply["editorOpened"] = false;
    reply["symbolLoaded"] = false;
    return reply;
  }
  // The verdict rests on three facts: the symbol is in the maker's file, the
  // editor was open before this call, and no rescan was asked for.
  const MakerLibrary maker = maker_library(kicad.paths);
  const bool in_file = maker.exists && std::any_of(maker.names.begin(), maker.names.end(), [&](const std::string& n) {
                         return editors_iequal(n, r.symbol);
                       });
  const bool opened_now = how != "existing";
  if (!in_file || r.rescan || opened_now) {
    json reply = navigation_failed_reply(
        o, hwnd, n, r.symbol,
        "Two background attempts did not confirm, so a third is unlikely to help - check that the symbol really "
        "exists in this library. The keystroke fallback (allowFocusSteal) is not in the native build; pass "
        "foreground:true with a foregroundReason to bring the editor to the user and let them load it.");
    reply["pathwaysTried"] = tried;
    if (in_file && opened_now) {
      reply["symbolInLibraryFile"] = true;
      reply["staleVeto"] = "this call opened the Symbol Editor itself (" + how +
                           "), so it indexed the libraries after the library file was last written: the index cannot "
                           "be stale, and rescan:true would close and reopen an already fresh editor";
      reply["_hint"] =
          "The symbol IS in the Zelk library file and this call opened the editor itself, so the index is fresh: "
          "this is a navigation failure, not a stale cache, and rescan:true cannot help. Read navigation.steps and "
          "navigation.treeCandidates (zero candidates means Enter reached no window, worth reporting with the "
          "trace), then pass foreground:true with a foregroundReason to hand the editor to the user.";
    }
    merge_reply_keys(reply, opener_report_keys(o, hwnd, r.library));
    return reply;
  }
  json reply = navigation_failed_reply(o, hwnd, n, r.symbol, "");
  reply["errorCode"] = "library_cache_stale";
  reply["error"] = "'" + r.symbol + "' is in the Zelk library file on disk, but two background navigations did not "
                   "load it (title: " + editors_title_or_unknown(hwnd) + ")";
  reply["_hint"] =
      "The verdict is only 'navigation failed while the symbol is in the Zelk file'. Check the sym-lib-table row "
      "points at libraryFile (a OneDrive-redirected Documents folder is the classic split), then re-call with "
      "rescan:true to close and reopen the editor so it re-indexes; kicad_rescan_libraries force:true restarts KiCad "
      "when a reopen is not enough.";
  reply["symbolInLibraryFile"] = true;
  reply["symLibTable"] = maker.location && maker.location->table ? json(editors_forward(*maker.location->table)) : json(nullptr);
  reply["libraryFile"] = maker.location ? json(editors_forward(maker.location->file)) : json(nullptr);
  return reply;
}

json open_symbol_editor_arm(const json& args) {
  const std::optional<Installation> kicad = installation();
  if (!kicad) return error_reply("not_installed", "KiCad not installed", kNotInstalledHint);
  SymbolOpenRequest request = symbol_request(args);
  json alias = json::object();
  if (!request.symbol.empty() && (request.library.empty() || editors_iequal(request.library, "Zelk"))) {
    const MakerLibrary maker = maker_library(kicad->paths);
    if (maker.exists) {
      const std::string asked = request.symbol;
      const std::string lower = kcore::ascii_lower(asked);
      std::optional<std::pair<std::string, std::string>> resolved;  // name, how
      if (std::find(maker.names.begin(), maker.names.end(), asked) != maker.names.end()) {
        resolved = {{asked, "exact"}};
      } else if (const auto ci = std::find_if(maker.names.begin(), maker.names.end(),
                                              [&](const std::string& n) { return kcore::ascii_lower(n) == lower; });
                 ci != maker.names.end()) {
        resolved = {{*ci, "case-insensitive"}};
      } else {
        std::vector<std::string> prefixed;
        for (const std::string& n : maker.names)
          if (kcore::ascii_lower(n).starts_with(lower)) prefixed.push_back(n);
        if (prefixed.size() == 1) {
          resolved = {{prefixed.front(), "unique prefix match"}};
        } else if (prefixed.empty()) {
          alias["aliasNote"] = "'" + asked + "' is not a symbol name in the Zelk library (no exact, case-insensitive or prefix match)";
        } else {
          std::string list;
          for (std::size_t i = 0; i < prefixed.size() && i < 5; ++i) list += (i ? ", \"" : "\"") + prefixed[i] + "\"";
          alias["aliasNote"] = "'" + asked + "' is not in the library and the prefix match is ambiguous: [" + list + "]";
        }
      }
      if (resolved && resolved->first != asked) {
        request.symbol = resolved->first;
        alias["aliasedFrom"] = asked;
        alias["aliasHow"] = resolved->second;
      }
    }
  }
  json reply = open_symbol_editor_verb(*kicad, request);
  merge_reply_keys(reply, alias);
  if (alias.contains("aliasedFrom"))
    reply["_hint"] = "Resolved '" + alias["aliasedFrom"].get<std::string>() + "' to symbol '" + request.symbol + "' (" +
                     alias["aliasHow"].get<std::string>() + "). " + reply.value("_hint", "");
  return reply;
}

// ---- the Footprint Editor ----

struct FootprintOpenRequest {
  std::string footprint;
  std::string library;
  bool waitInline = false;
  bool allowCursorClick = false;
  // The project whose fp-lib-table KiCad reads before the global one.
  std::optional<std::filesystem::path> projectDir;
};

FootprintOpenRequest footprint_request(const json& args) {
  FootprintOpenRequest r{first_string_arg(args, {"footprintName", "footprint"}).value_or(""),
                         first_string_arg(args, {"libraryName", "library"}).value_or(""), bool_arg(args, "waitInline"),
                         bool_arg(args, "allowCursorClick"), std::nullopt};
  if (std::optional<std::string> project = first_string_arg(args, {"projectPath", "project"})) {
    const std::filesystem::path p(kcore::trim_ws(*project));
    std::error_code ec;
    r.projectDir = std::filesystem::is_directory(p, ec) ? p : p.parent_path();
  }
  return r;
}

// Why a footprint did not load, told from the library tables and the disk:
// the base reply refined, or left as it is when the tables say nothing more.
void diagnose_footprint_load(json& reply, const Installation& kicad, const FootprintOpenRequest& r,
                             const std::string& title) {
  const std::optional<kcore::FoundFootprintLibrary> lib =
      kcore::find_footprint_library(kicad.paths, r.projectDir, r.library);
  if (!lib) {
    reply["errorCode"] = "library_not_registered";
    reply["error"] = "No footprint library named '" + r.library + "' in the " +
                     (r.projectDir ? "project's or the " : std::string()) + "fp-lib-table of KiCad " +
                     kicad.install.version + " (or its folder is missing), so the Footprint Editor cannot load '" +
                     r.footprint + "'";
    reply["_hint"] =
        "kicad_list_footprints lists the registered libraries (names are case-sensitive in KiCad). Register one with "
        "kicad_install_library {libraryPath, libraryType:\"footprint\"}.";
    return;
  }
  const bool holds = std::any_of(lib->footprints.begin(), lib->footprints.end(),
                                 [&](const std::string& f) { return editors_iequal(f, r.footprint); });
  if (!holds) {
    const std::string registration =
        lib->scope == "user folder" ? "user footprints folder " + lib->path
                                    : lib->scope + " fp-lib-table" +
                                          (lib->table ? " " + editors_forward(*lib->table) : std::string()) +
                                          ", folder " + lib->path;
    reply["errorCode"] = "footprint_not_in_library";
    reply["error"] = "Library '" + r.library + "' is registered (" + registration + "), but it holds no footprint named '" +
                     r.footprint + "'";
    const std::size_t shown = std::min<std::size_t>(lib->footprints.size(), 40);
    reply["availableFootprints"] = std::vector<std::string>(lib->footprints.begin(), lib->footprints.begin() + shown);
    reply["_hint"] = "Pick a name from availableFootprints (kicad_list_footprints {library} has the full list).";
    return;
  }
  // Only a table's own row with exactly this nickname: a nested table KiCad
  // reads through its own row, so a library there proves nothing about the
  // running KiCad.
  if (!lib->table || lib->nickname != r.library) return;
  reply["errorCode"] = "library_not_loaded_by_running_kicad";
  reply["libraryOnDisk"] = lib->path;
  reply["error"] = "'" + r.library + ":" + r.footprint +
                   "' exists on disk and the library is in fp-lib-table, but the running KiCad did not load it (title: " +
                   title + "). KiCad reads its library tables when it starts, so a library registered after launch is "
                   "unknown to it";
  reply["_hint"] = "kicad_rescan_libraries {\"footprints\":[\"" + r.library + ":" + r.footprint +
                   "\"],\"force\":true,\"confirmRestart\":true} restarts KiCad so it re-reads the tables (windows go back "
                   "where they were; ask the user first if they have unsaved work), then call this verb again. Retrying "
                   "without that will fail the same way.";
}

json open_footprint_editor_verb(const Installation& kicad, const FootprintOpenRequest& r) {
  const LibraryEditorOpener& o = kFootprintOpener;
  const kw::WaitLimit limit = kw::inline_wait_limit(r.waitInline);
  std::vector<std::string> tried;
  kw::invalidate_window_cache();
  if (!r.footprint.empty())
    if (std::optional<json> loaded = already_loaded_reply(o, r.footprint, r.library)) return *loaded;
  tried.push_back(r.allowCursorClick ? "icon_click_not_in_native_build" : "icon_click_skipped_background_mode");
  kcore::Result<kw::OpenedEditor> opened = kw::open_editor_by_pathways(kicad.install.binDir, o.pathway, limit, tried);
  if (!opened) {
    json reply = pathway_failure_reply(opened.error());
    if (opened.error().code == "footprint_editor_did_not_open") {
      reply["error"] = "Could not open the Footprint Editor via the background path.";
      reply["_hint"] =
          "The background rungs (the host frame's native menu, then UI Automation) fired without a Footprint Editor "
          "appearing. Open a board first (kicad_open_board) so a PCB Editor hosts the launcher, check "
          "kicad_screenshot_all for a modal dialog, then retry. The mouse-moving launcher click (allowCursorClick) is "
          "not in the native build.";
    }
    return reply;
  }
  settle_editor(*opened);
  const kd::Hwnd hwnd = opened->hwnd;
  const std::string& how = opened->how;
  if (r.footprint.empty()) {
    if (!r.library.empty()) return library_browse_reply(o, hwnd, how, r.library);
    return editor_opened_reply(o, hwnd, how, tried);
  }

  const ItemNavigation n = navigate_to_item(o, hwnd, r.footprint, r.library, limit);
  if (n.budgetPassed) return budget_passed_reply(o, hwnd, n, r.footprint, limit);
  json reply;
  if (n.nav.confirmed) {
    reply = item_loaded_reply(o, hwnd, how, n, r.footprint, tried);
  } else {
    reply = navigation_failed_reply(
        o, hwnd, n, r.footprint,
        "Two background attempts did not confirm - check that the footprint really exists in this library "
        "(kicad_list_footprints). If it was installed after the editor opened, KiCad's library index predates it: "
        "kicad_close_footprint_editor and re-call, or kicad_rescan_libraries force:true. The keystroke fallback "
        "(allowFocusSteal) is not in the native build.");
    reply["pathwaysTried"] = tried;
    if (!r.library.empty()) diagnose_footprint_load(reply, kicad, r, editors_title_or_unknown(hwnd));
  }
  merge_reply_keys(reply, opener_report_keys(o, hwnd, r.library));
  return reply;
}

json open_footprint_editor_arm(const json& args) {
  const std::optional<Installation> kicad = installation();
  if (!kicad) return error_reply("not_installed", "KiCad not installed", kNotInstalledHint);
  return open_footprint_editor_verb(*kicad, footprint_request(args));
}

}  // namespace window_editors

nlohmann::json resolve_symbol_in_library(const nlohmann::json& args) {
  return window_editors::open_symbol_editor_arm(args);
}
nlohmann::json open_footprint_editor_verb(const nlohmann::json& args) {
  return window_editors::open_footprint_editor_arm(args);
}

}  // namespace trelvo
