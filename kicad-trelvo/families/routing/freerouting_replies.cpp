#include "kicad-trelvo/families/routing/freerouting_replies.h"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kicad-core/freerouting/freerouting_install.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

namespace {

using json = nlohmann::json;

// The advice of each failure of the install routine.
std::string_view freerouting_failure_hint(std::string_view code) {
  if (code == "install_failed") return "Check that the folder is writable; nothing was downloaded.";
  if (code == "install_unsupported")
    return "This system cannot unpack the Windows package. To use a Freerouting you have, set ZELK_FREEROUTING_EXE "
           "in the server's environment to its launcher (for example the bin/freerouting of a Freerouting build with "
           "its Java) and restart the server; kicad_freerouting {\"action\":\"status\"} then shows it. Engine ai "
           "needs nothing installed.";
  if (code == "unsafe_install_folder")
    return "The installer's command line cannot carry that folder. Point LOCALAPPDATA at a folder whose path has no "
           "double quote and restart the server, or set ZELK_FREEROUTING_EXE to a Freerouting the user installed. "
           "Nothing was downloaded.";
  if (code == "package_not_pinned")
    return "This build carries no SHA-256 for the release, and the bridge never runs a download it cannot check. "
           "Tell the user; ZELK_FREEROUTING_EXE can name a Freerouting they installed, and engine ai needs nothing.";
  if (code == "download_failed")
    return "Nothing was installed. Check the box's internet access and retry kicad_freerouting "
           "{\"action\":\"install\"}; engine ai needs no download.";
  if (code == "download_truncated")
    return "Retry kicad_freerouting {\"action\":\"install\"}. A repeat means a flaky link or a changed release asset.";
  if (code == "download_hash_mismatch")
    return "The download is not the pinned Freerouting release, so it was deleted unopened. Do not retry in a loop: "
           "tell the user; engine ai routes without it.";
  if (code == "extract_failed")
    return "The archive was deleted. Retry the install; if it repeats, the release asset layout changed and the "
           "bridge needs an update.";
  if (code == "verify_failed")
    return "The folder is left in place for inspection; kicad_freerouting {\"action\":\"uninstall\"} removes it. "
           "Engine ai routes without it.";
  return "Engine ai routes without Freerouting.";
}

}  // namespace

json freerouting_not_installed_reply(const kcore::FreeroutingLocation& location) {
  const kcore::CoreError error = kcore::freerouting_not_installed_error(location);
  const std::string dir = kcore::to_forward_slashes(location.home);
  const std::string hint =
      "ASK THE USER BEFORE INSTALLING: Freerouting " + std::string(kcore::kFreeroutingVersion) + " is a " +
      std::to_string(kcore::freerouting_mb_whole(location.bytes)) + " MB download and " +
      std::to_string(kcore::kFreeroutingOnDiskMb) + " MB on disk (its own Java runtime, no UAC, into " + dir +
      "). If they say yes, call kicad_freerouting {\"action\":\"install\"} (about a minute), then this autoroute "
      "call again. If they would rather not install anything, engine ai routes now with kicad_route_net: "
      "kicad_autoroute {\"engine\":\"ai\"}.";
  json reply = core_error_reply(error, hint);
  reply["install"] = {{"call", "kicad_freerouting {\"action\":\"install\"}"}, {"elevation", "none"}};
  return reply;
}

json freerouting_install_reply(const kcore::Result<kcore::FreeroutingInstalled>& outcome) {
  if (!outcome) return core_error_reply(outcome.error(), freerouting_failure_hint(outcome.error().code));
  const kcore::FreeroutingInstalled& done = *outcome;
  json reply = {{"success", true},
                {"installed", true},
                {"version", done.version},
                {"exe", kcore::to_forward_slashes(done.exe)},
                {"dir", kcore::to_forward_slashes(done.home)},
                {"diskMb", kcore::freerouting_mb_one_decimal(done.disk_bytes)}};
  if (done.already_installed) {
    reply["alreadyInstalled"] = true;
    reply["_hint"] =
        "Already installed and answering --help; nothing downloaded. Pass force:true to re-download. "
        "kicad_autoroute {\"engine\":\"freerouting\"} routes with it.";
    return reply;
  }
  reply["downloadedBytes"] = done.downloaded_bytes;
  reply["kind"] = kcore::kFreeroutingPackageKind;
  reply["timings"] = kcore::freerouting_timings_json(done.timings);
  reply["_hint"] =
      "Freerouting is installed and answered --help. kicad_autoroute {\"engine\":\"freerouting\",\"filePath\":"
      "\"...\"} routes with it; kicad_freerouting {\"action\":\"uninstall\"} removes it again. Report to the user "
      "what was installed and where.";
  return reply;
}

json autoroute_drc_reply(json drc, bool live) {
  if (!drc.is_object() || drc.value("available", json()) != json(false)) return drc;
  if (live)
    drc["_hint"] = "kicad_routing_validate needs kicad-cli beside KiCad; the copper is committed regardless.";
  else if (drc.value("reason", json()) == json("no local kicad-cli"))
    drc["_hint"] = "Run kicad_run_drc through the service backend, or open the board and call kicad_routing_validate.";
  return drc;
}

}  // namespace trelvo
