// The two 3D show verbs: the editor the view is rendered from opened first,
// then its 3D Viewer, proved like every show surface, with what the viewer
// itself cannot say: which part it was rendered from, and whether the part
// or board has models that can render at all.
#include "kicad-trelvo/families/show/handlers.h"

#include <array>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/library_views/model_check.h"
#include "kicad-core/windows/surface_proof.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/shared/windows/window_3d.h"
#include "kicad-trelvo/shared/windows/window_frame.h"
#include "kicad-trelvo/shared/windows/window_open.h"

namespace trelvo {

namespace {

namespace kw = kcore::windows;
namespace sf = show_family;
using nlohmann::json;
using kw::WindowKind;
using namespace std::chrono_literals;

constexpr std::string_view kViewerEtiquette = "kicad_open_3d_viewer";

// The viewer's toggles that hide bodies, in the order hints name them.
struct HiddenModelClass {
  const char* key;
  const char* label;
};
constexpr std::array<HiddenModelClass, 5> kHiddenModelClasses = {{
    {"smd", "SMD models"},
    {"throughHole", "through-hole models"},
    {"virtual", "virtual (other) models"},
    {"notInPosFile", "models not in the position file"},
    {"dnp", "models marked DNP"},
}};

kcore::KicadUserPaths primary_user_paths() {
  const kcore::KicadDetection found = kcore::cached_kicad_install();
  return kcore::kicad_user_paths(found.installs.empty() ? std::nullopt
                                                        : std::optional<kcore::KicadInstall>(found.installs.front()));
}

json field_or(const json& object, const char* key, json fallback) {
  const auto at = object.find(key);
  return at == object.end() ? fallback : *at;
}

// The labels of the classes the viewer hides, "dnp" left out.
std::vector<std::string> hidden_class_labels(const json& viewer) {
  std::vector<std::string> labels;
  const json flags = viewer.is_object() ? viewer.value("flags", json::object()) : json::object();
  for (const HiddenModelClass& c : kHiddenModelClasses) {
    if (std::string_view(c.key) == "dnp") continue;
    if (flags.is_object() && flags.contains(c.key) && flags[c.key] == false) labels.emplace_back(c.label);
  }
  return labels;
}

std::string joined_with(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : std::string(sep)) + i;
  return out;
}

// `models` and `_modelHint` of the part the Footprint Editor shows.
void chip_models(json& reply, const std::string& library, const std::string& footprint) {
  const kcore::KicadUserPaths paths = primary_user_paths();
  kcore::Result<json> check = kcore::check_library_footprint_models(paths, library, footprint, std::nullopt);
  if (!check) return;
  const json viewer = kcore::viewer_model_flags(paths);
  const json list = field_or(*check, "models", json::array());
  const json warnings = field_or(*check, "warnings", json::array());
  reply["models"] = {{"ok", field_or(*check, "ok", nullptr)},
                     {"count", list.is_array() ? list.size() : 0},
                     {"warnings", warnings},
                     {"renderVerified", false},
                     {"note", field_or(*check, "note", nullptr)},
                     {"viewer", viewer}};
  if (const std::vector<std::string> hidden = hidden_class_labels(viewer); !hidden.empty()) {
    reply["_modelHint"] = "The 3D viewer settings hide " + joined_with(hidden, ", ") +
                          ": a chip of that class shows pads only even when its model resolves. "
                          "kicad_3d_viewer_settings shows and sets these toggles.";
  } else if (warnings.is_array() && !warnings.empty()) {
    std::vector<std::string> items;
    for (const json& w : warnings) {
      const auto text = [&](const char* key) {
        return w.is_object() && w.contains(key) && w[key].is_string() ? w[key].get<std::string>() : "?";
      };
      items.push_back(text("code") + ": " + text("hint"));
    }
    reply["_modelHint"] = "The 3D view may show pads only: " + joined_with(items, "; ") +
                          " (kicad_model_check has the full list).";
  }
}

void board_models(json& reply, const std::string& board) {
  kcore::Result<json> check = kcore::check_board_models(primary_user_paths(), board, 20);
  if (!check) return;
  reply["models"] = {{"ok", field_or(*check, "ok", nullptr)},
                     {"counts", field_or(*check, "counts", nullptr)},
                     {"renderVerified", false},
                     {"footprintsWithWarnings", field_or(*check, "footprintsWithWarnings", nullptr)},
                     {"viewer", field_or(*check, "viewer", nullptr)},
                     {"footprintsWithModelByViewerClass", field_or(*check, "footprintsWithModelByViewerClass", nullptr)}};
  const json viewer_hint = field_or(*check, "_viewerHint", nullptr);
  const bool has_viewer_hint = viewer_hint.is_string() && !viewer_hint.get<std::string>().empty();
  if (has_viewer_hint) reply["_modelHint"] = viewer_hint;
  if (check->value("ok", false) != true) {
    const json counts = field_or(*check, "counts", json::object());
    const auto n = [&](const char* key) {
      return counts.is_object() && counts.contains(key) ? counts[key].dump() : std::string("0");
    };
    reply["_modelHint"] = n("missingModel") + " footprint(s) have no model and " + n("unresolvedModel") +
                          " reference a file KiCad cannot find; those render as pads only. kicad_model_check "
                          "{boardPath} lists them." +
                          (has_viewer_hint ? " Also: " + viewer_hint.get<std::string>() : std::string());
  }
}

std::optional<kw::Hwnd> reply_hwnd(const json& reply) {
  const auto h = reply.find("hwnd");
  if (h != reply.end() && h->is_number_unsigned()) return h->get<kw::Hwnd>();
  return std::nullopt;
}

}  // namespace

json show_3d_chip(const CallContext& call, const json& args) {
  return sf::run_show(call, args, [&](sf::ShowCall& show) -> ShownSurface {
    std::optional<std::string> footprint = first_string_arg(args, {"footprintName", "footprint"});
    if (footprint) footprint = kcore::trim_ws(*footprint);
    const std::optional<std::string> library = first_string_arg(args, {"library", "libraryName"});
    if (footprint || library) {
      sf::progress_step(show, "loading " + (footprint ? *footprint : *library) + " in the Footprint Editor", 10);
      const json editor = open_footprint_editor_verb(args);
      const bool opened = editor.is_object() &&
                          (editor.value("success", false) == true || editor.value("editorOpened", false) == true);
      if (!opened) {
        json failed = editor;
        if (failed.is_object()) failed["surface"] = "3d_chip";
        return {failed, std::string(kViewerEtiquette)};
      }
      const kw::SurfaceWait wait{.kind = WindowKind::FootprintEditor, .hwnd = reply_hwnd(editor), .attempts = 20};
      (void)kw::wait_for_surface_window(wait, show.deadline);
    }
    sf::progress_step(show, "opening the 3D Viewer from the Footprint Editor", 40);
    json viewer_args = args.is_object() ? args : json::object();
    viewer_args["editor"] = "fp";
    json reply = sf::surface_proof(open_3d_viewer_verb(viewer_args), show, WindowKind::Viewer3d, "3D Viewer", "");
    if (!reply.is_object()) return {reply, std::string(kViewerEtiquette)};
    reply["surface"] = "3d_chip";
    if (reply.value("success", false) == true) {
      kw::invalidate_window_cache();
      const std::vector<kw::WindowInfo> editors = kw::windows_of_kind(WindowKind::FootprintEditor);
      const kw::WindowInfo* source = editors.empty() ? nullptr : &editors.front();
      const kw::EditorTitle shown =
          source ? kw::parse_editor_title(source->title, "Footprint Editor") : kw::EditorTitle{};
      const bool verified = footprint && !shown.item.empty() && kcore::ascii_lower(*footprint) == kcore::ascii_lower(shown.item);
      const auto or_null = [](const std::string& text) { return text.empty() ? json(nullptr) : json(text); };
      reply["shows"] = {{"requested", footprint ? json(*footprint) : json(nullptr)},
                        {"footprint", or_null(shown.item)},
                        {"library", or_null(shown.library)},
                        {"sourceWindow", source ? json(source->title) : json(nullptr)},
                        {"verified", verified},
                        {"_hint", "The 3D Viewer's own title carries no part identity, so this is read from the "
                                  "Footprint Editor the view was rendered from. verified:true means that editor is on "
                                  "the part you asked for; false means it is not, and the 3D view is therefore of "
                                  "something else."}};
      if (!shown.library.empty() && !shown.item.empty()) chip_models(reply, shown.library, shown.item);
      if (footprint && !verified) {
        reply["success"] = false;
        reply["errorCode"] = "wrong_part_in_3d_view";
        reply["error"] = "3D Viewer opened, but it was rendered from '" +
                         (shown.item.empty() ? std::string("unknown") : shown.item) + "' rather than the requested '" +
                         *footprint + "'.";
      }
    }
    return {reply, std::string(kViewerEtiquette)};
  });
}

json show_3d_board(const CallContext& call, const json& args) {
  return sf::run_show(call, args, [&](sf::ShowCall& show) -> ShownSurface {
    const std::optional<std::string> board = string_arg(args, "filePath");
    std::optional<kw::Hwnd> pcb;
    if (board) {
      sf::progress_step(show, "opening the board in pcbnew", 10);
      json opener = {{"filePath", *board},
                     {"reason", first_string_arg(args, {"reason"}).value_or("show 3D board")},
                     {"waitSeconds", find_arg(args, "waitSeconds") ? *find_arg(args, "waitSeconds") : json(nullptr)}};
      json opened = open_board_verb(opener);
      if (!opened.is_object() || opened.value("success", false) != true) {
        if (opened.is_object()) opened["surface"] = "3d_board";
        return {opened, std::string(kViewerEtiquette)};
      }
      sf::progress_step(show, "waiting for the PCB Editor window", 30);
      const std::optional<kw::Hwnd> hwnd = reply_hwnd(opened);
      const kw::SurfaceWait wait{.kind = WindowKind::PcbEditor,
                                 .hwnd = hwnd,
                                 .needle = hwnd ? "" : kcore::ascii_lower(std::filesystem::path(*board).stem().string()),
                                 .attempts = 40,
                                 .interval = 750ms};
      const std::optional<kw::WindowInfo> editor = kw::wait_for_surface_window(wait, show.deadline);
      if (!editor)
        return {error_reply("requested_board_not_open", "The requested PCB editor did not appear.",
                            "Inspect kicad_open_editors and dialogs; resolve any file lock before retrying "
                            "kicad_show_3d_board with the same filePath."),
                std::string(kViewerEtiquette)};
      pcb = editor->hwnd;
    }
    sf::progress_step(show, "opening the 3D Viewer from the PCB Editor", 40);
    json viewer_args = args.is_object() ? args : json::object();
    viewer_args["editor"] = "pcb";
    if (pcb) viewer_args["pcbHwnd"] = *pcb;
    json reply = sf::surface_proof(open_3d_viewer_verb(viewer_args), show, WindowKind::Viewer3d, "3D Viewer", "");
    if (!reply.is_object()) return {reply, std::string(kViewerEtiquette)};
    reply["surface"] = "3d_board";
    if (board && reply.value("success", false) == true) board_models(reply, *board);
    return {reply, std::string(kViewerEtiquette)};
  });
}

}  // namespace trelvo
