// kicad_uninstall: the system's own residue removed, or only the verb test
// runs' residue, each with a dry run that lists exactly what a real run
// removes.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/safety_flags.h"
#include "kicad-core/freerouting/freerouting_install.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/library_views/residue_removal.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/core/exports.h"

namespace trelvo {

using nlohmann::json;

namespace {

bool residue_flag(const json& args, const char* key) {
  return bool_arg(args, key);
}

std::vector<kcore::KicadInstall> installs_from_json(const json& installs) {
  std::vector<kcore::KicadInstall> out;
  if (!installs.is_array()) return out;
  for (const json& i : installs) {
    if (!i.is_object()) continue;
    kcore::KicadInstall install;
    install.version = i.value("version", "");
    install.binDir = i.value("binDir", "");
    install.baseDir = i.value("baseDir", "");
    out.push_back(std::move(install));
  }
  return out;
}

}  // namespace

json uninstall_residue(const json& installs, const json& args) {
  const bool dry = kcore::safety_flag(args, "dryRun");
  const bool tests_only = residue_flag(args, "testResidue");
  kcore::ResiduePlaces places = kcore::residue_places(installs_from_json(installs));
  places.freeroutingDir = kcore::freerouting_home_dir();
  places.freeroutingLabel = "Freerouting engine (kicad_freerouting install)";
  const kcore::RemovalReport report =
      tests_only ? kcore::remove_test_residue(places, dry) : kcore::remove_residue(places, dry);

  json failed = json::array();
  for (const kcore::ResidueFailure& f : report.failed) failed.push_back({{"item", f.item}, {"error", f.error}});
  json skipped = json::array();
  for (const kcore::ResidueSkip& s : report.skipped) skipped.push_back({{"item", s.item}, {"reason", s.reason}});
  const std::string verb = dry ? "would remove" : "removed";
  std::string summary = tests_only ? verb + " " + std::to_string(report.removed.size()) + " test-residue item(s), " +
                                         std::to_string(report.failed.size()) + " failed"
                                   : verb + " " + std::to_string(report.removed.size()) + " item(s), " +
                                         std::to_string(report.failed.size()) + " failed, " +
                                         std::to_string(report.absent) + " already absent";
  if (!report.skipped.empty())
    summary += ", " + std::to_string(report.skipped.size()) + " left alone (not the system's)";

  json reply = {{"success", report.failed.empty()},
                {"dryRun", dry},
                {"removed", report.removed},
                {"failed", failed},
                {"skipped", skipped},
                {"alreadyClean", report.removed.empty() && report.failed.empty()},
                {"summary", summary}};
  if (tests_only) {
    reply["testResidue"] = true;
    reply["_hint"] =
        "Suite residue only: plugin, Zelk libraries, KiCad and user files untouched. Run after every verb-suite "
        "pass; idempotent.";
  } else {
    reply["cascade"] = residue_flag(args, "cascade");
    reply["_hint"] =
        "Bridge-created artifacts only: KiCad itself, user projects, and other bridges are untouched. Idempotent: "
        "safe to re-run. A running KiCad may hold the plugin's .pyc open; re-run after KiCad exits if anything "
        "failed. Bridge removes its own bridges-cache during the cascade.";
  }
  return reply;
}

}  // namespace trelvo
