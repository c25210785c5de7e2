// Removing a library the user's tables carry: its rows, and with deleteFiles
// the copy an install made under KiCad's documents folder. Its advice goes
// under `Hint` on every reply (and `_hint` too on a failure).
#include "kicad-trelvo/families/install/handlers.h"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-core/kicad_env/library_uninstall.h"
#include "kicad-core/windows/kicad_presence.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace install_family {

using nlohmann::json;

namespace {

json uninstall_failure(std::string_view code, const std::string& message, const std::string& hint) {
  json reply = error_reply(code, message, hint);
  reply["Hint"] = hint;
  return reply;
}

// The advice each refusal of the core gives.
std::string uninstall_hint(std::string_view code, const std::string& version) {
  if (code == "zelk_library_protected")
    return "remove one part with the Symbol/Footprint Editor, or repair the library with kicad_zelk_library_heal";
  if (code == "lib_table_unreadable") return "kicad_zelk_library_heal repairs a damaged lib table";
  if (code == "lib_table_write_failed") return "close KiCad's Manage Libraries dialog if it is open, then retry";
  if (code == "stock_library_protected")
    return "disable a stock library in Preferences > Manage Libraries instead (the Active checkbox)";
  if (code == "library_not_registered")
    return "names are case-sensitive, and this server works on the tables of KiCad " + version +
           " (its primary installation); kicad_list_installed_libraries lists the rows they hold";
  return "kicad_list_installed_libraries lists the rows the tables hold";
}


std::string uninstall_text(const json& args, std::string_view key) {
  const json* v = find_arg(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

json uninstall_library(const json& args) {
  const std::string name = uninstall_text(args, "libraryName");
  if (name.empty())
    return uninstall_failure("library_name_required", "libraryName is required",
                             "kicad_uninstall_library {\"libraryName\":\"MyParts\"}; the name is the row name in "
                             "Preferences > Manage Symbol/Footprint Libraries (kicad_install_library returned it as "
                             "data.name).");
  const std::string type = kcore::ascii_lower(uninstall_text(args, "libraryType"));
  if (type != "" && type != "both" && type != "symbol" && type != "footprint")
    return uninstall_failure("bad_library_type",
                             "libraryType must be symbol, footprint or both (default), got '" + type + "'",
                             "omit libraryType to remove the name from both tables");
  kcore::UninstallRequest request;
  request.libraryName = name;
  request.kinds = type == "symbol"      ? kcore::UninstallKinds::Symbol
                  : type == "footprint" ? kcore::UninstallKinds::Footprint
                                        : kcore::UninstallKinds::Both;
  request.deleteFiles = bool_arg(args, "deleteFiles");
  if (kcore::ascii_lower(name) == "zelk")
    return uninstall_failure("zelk_library_protected",
                             "the shared 'Zelk' library is not removed by this verb: every part installed with "
                             "kicad_install_symbol / kicad_install_footprint lives in it",
                             uninstall_hint("zelk_library_protected", ""));

  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty())
    return uninstall_failure("not_installed", "KiCad not installed",
                             "Install KiCad first (kicad_upgrade can do it): its library tables are what this verb "
                             "edits.");
  const kcore::KicadPaths paths = kcore::kicad_path_context(detection.installs.front());
  kcore::Result<kcore::UninstallOutcome> done = kcore::uninstall_library(paths, request);
  if (!done) {
    json reply = uninstall_failure(done.error().code, done.error().message,
                                   uninstall_hint(done.error().code, paths.version));
    const std::string& code = done.error().code;
    if (code == "stock_library_protected" || code == "library_not_registered") reply["libraryName"] = name;
    if (code == "stock_library_protected") reply["stock"] = done.error().detail_or_empty().value("stock", json::array());
    return reply;
  }
  // Whether a KiCad that reads these tables runs: it keeps them in memory.
  // A scan that fails counts as running, the careful reading.
  const bool running = kcore::windows::kicad_over_settings_running().value_or(true);
  json removed = json::array();
  for (const kcore::RemovedLibraryRow& r : done->removed) removed.push_back({{"table", r.table}, {"uri", r.uri}});
  json kept = json::array();
  for (const kcore::KeptLibraryCopy& k : done->filesKept) kept.push_back({{"path", k.path}, {"why", k.why}});
  json reply = {{"success", true},
                {"libraryName", name},
                {"kicadVersion", paths.version},
                {"removed", removed},
                {"filesDeleted", done->filesDeleted},
                {"filesKept", kept},
                {"deleteFiles", request.deleteFiles},
                {"kicadRunning", running},
                {"tableReloadNeeded", running},
                {"mutated", true}};
  if (!done->stockRowsLeft.empty()) reply["stockRowsLeft"] = done->stockRowsLeft;
  if (running)
    reply["Hint"] =
        "Removed from the table on disk. KiCad is RUNNING and holds its lib tables in memory: the library stays listed "
        "(and usable) in this session until KiCad restarts or the user presses OK in Preferences > Manage Libraries. "
        "If KiCad then saves its tables it can write the row back: prefer uninstalling with KiCad closed.";
  else if (request.deleteFiles)
    reply["Hint"] = "Removed from the lib table(s) and the installed copy deleted. kicad_install_library puts it back.";
  else
    reply["Hint"] =
        "Removed from the lib table(s); the library files were left in place. Pass deleteFiles:true to also delete the "
        "copy under Documents/KiCad/<ver>/ (never files outside it).";
  return reply;
}

}  // namespace install_family
}  // namespace trelvo
