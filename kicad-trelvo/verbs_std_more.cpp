// Verbs of the std_more family.
#include "kicad-trelvo/road/families.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"

namespace trelvo {
// Named apart: the folder compiles as one unit.
namespace std_more_family {

using nlohmann::json;

enum class DocumentMode { OpenDocument, OpenProject, ActivateDocument };

struct DocumentLane {
  std::string_view extension;  // lower case, without the dot
  std::string_view stepVerb;
  std::string_view kind;
  std::string_view objectKind;
};

constexpr DocumentLane kLanes[] = {
    {"kicad_pcb", "kicad_open_board", "pcb", "Board"},
    {"kicad_sch", "kicad_open_schematic", "sch", "Schematic"},
    {"kicad_pro", "kicad_launch", "project", "Project"},
};

std::string_view mode_name(DocumentMode mode) {
  switch (mode) {
    case DocumentMode::OpenDocument: return "open_document";
    case DocumentMode::OpenProject: return "open_project";
    case DocumentMode::ActivateDocument: return "activate_document";
  }
  return "";
}

bool mode_takes(DocumentMode mode, std::string_view extension) {
  switch (mode) {
    case DocumentMode::OpenDocument: return true;
    case DocumentMode::OpenProject: return extension == "kicad_pro";
    case DocumentMode::ActivateDocument: return extension != "kicad_pro";
  }
  return false;
}

std::string_view mode_accepts(DocumentMode mode) {
  switch (mode) {
    case DocumentMode::OpenDocument: return "a .kicad_pcb, .kicad_sch or .kicad_pro";
    case DocumentMode::OpenProject: return "a .kicad_pro";
    case DocumentMode::ActivateDocument: return "a .kicad_pcb or .kicad_sch";
  }
  return "";
}

// Opening and activating run the window verb that does the work as a step,
// always in the background; the step reuses a window that shows the document.
json open_or_activate_document(const json& args, DocumentMode mode) {
  const std::optional<std::string> given = first_string_arg(args, {"filePath", "path", "document", "name"});
  if (!given)
    return error_reply("missing_arg", "filePath (or path) is required",
                       "The absolute path of a .kicad_pcb, .kicad_sch or .kicad_pro.");
  std::string path = *given;
  std::replace(path.begin(), path.end(), '\\', '/');
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*given, ec))
    return error_reply("file_not_found", "not found: " + path, "Use the desktop's absolute path.");
  std::string extension = kcore::ascii_lower(std::filesystem::path(*given).extension().string());
  if (!extension.empty()) extension.erase(0, 1);
  const auto lane = std::find_if(std::begin(kLanes), std::end(kLanes),
                                 [&](const DocumentLane& l) { return l.extension == extension; });
  if (lane == std::end(kLanes) || !mode_takes(mode, extension))
    return error_reply("bad_args",
                       std::string(mode_name(mode)) + " takes " + std::string(mode_accepts(mode)) + ", not ." + extension,
                       "Library files open in the Symbol and Footprint Editors (kicad_open_symbol_editor, "
                       "kicad_open_footprint_editor).");
  const json step_args = lane->stepVerb == "kicad_launch" ? json{{"project", path}}
                                                          : json{{"filePath", path}, {"foreground", false}};
  json reply = run_composite_step(std::string(lane->stepVerb), step_args);
  const auto success = reply.find("success");
  if (success == reply.end() || !success->is_boolean() || !success->get<bool>()) return reply;
  reply["data"] = {{"path", path},
                   {"objectKind", lane->objectKind},
                   {"kind", lane->kind},
                   {"shown", true},
                   {"lane", lane->stepVerb}};
  reply["windowEtiquette"] = "background";
  return reply;
}

}  // namespace std_more_family

std::optional<nlohmann::json> dispatch_std_more(std::string_view verb, const nlohmann::json& args) {
  using std_more_family::DocumentMode;
  if (verb == "kicad_open_document") return std_more_family::open_or_activate_document(args, DocumentMode::OpenDocument);
  if (verb == "kicad_open_project") return std_more_family::open_or_activate_document(args, DocumentMode::OpenProject);
  if (verb == "kicad_activate_document") return std_more_family::open_or_activate_document(args, DocumentMode::ActivateDocument);
  return std::nullopt;  // the family's other verbs are not served yet
}

}  // namespace trelvo
