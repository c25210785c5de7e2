// Verbs of the maint family: KiCad's Plugin and Content Manager packages
// installed from a local .zip, listed and removed.
#include "kicad-trelvo/families/maint/handlers.h"

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/pcm_packages.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace maint_family {

using nlohmann::json;
namespace fs = std::filesystem;

// The primary installation's settings and 3rdparty folders, or the refusal.
std::variant<kcore::PcmFolders, json> pcm_folders() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty())
    return error_reply("not_installed", "KiCad is not installed", "kicad_upgrade installs it with the official installer.");
  const kcore::KicadUserPaths paths = kcore::kicad_user_paths(detection.installs.front());
  const std::optional<std::pair<std::string, std::string>> third = kcore::third_party_dir(paths);
  if (!paths.configDir || !third)
    return error_reply("not_installed", "KiCad's settings or add-on folder was not found",
                       "Start KiCad once so it makes its folders.");
  return kcore::PcmFolders{*paths.configDir, fs::path(third->first)};
}

json pcm_list(const json&) {
  std::variant<kcore::PcmFolders, json> folders = pcm_folders();
  if (auto* refused = std::get_if<json>(&folders)) return std::move(*refused);
  kcore::Result<json> packages = kcore::pcm_installed_packages(std::get<kcore::PcmFolders>(folders));
  if (!packages) return core_error_reply(packages.error(), "Repair or delete KiCad's installed_packages.json.");
  return {{"success", true}, {"count", packages->size()}, {"packages", std::move(*packages)}};
}

json pcm_install(const json& args) {
  const std::optional<std::string> zip = string_arg(args, "zipPath");
  if (!zip) {
    if (string_arg(args, "repositoryUrl"))
      return error_reply("not_implemented", "installing from a repository is not available yet",
                         "Download the package .zip and pass it as zipPath.");
    return error_reply("missing_arg", "zipPath or repositoryUrl is required", "A local package .zip.");
  }
  std::variant<kcore::PcmFolders, json> folders = pcm_folders();
  if (auto* refused = std::get_if<json>(&folders)) return std::move(*refused);
  kcore::Result<json> installed = kcore::pcm_install_zip(std::get<kcore::PcmFolders>(folders), fs::path(*zip));
  if (!installed) return core_error_reply(installed.error(), "Pass a package .zip as KiCad's Plugin and Content Manager makes them.");
  json reply = std::move(*installed);
  reply["success"] = true;
  reply["_hint"] = "KiCad loads add-ons when it starts: restart it to use this one.";
  return reply;
}

json pcm_uninstall(const json& args) {
  const std::optional<std::string> id = string_arg(args, "identifier");
  if (!id) return error_reply("missing_arg", "identifier is required", "kicad_pcm_list names the installed packages.");
  std::variant<kcore::PcmFolders, json> folders = pcm_folders();
  if (auto* refused = std::get_if<json>(&folders)) return std::move(*refused);
  kcore::Result<json> removed = kcore::pcm_uninstall(std::get<kcore::PcmFolders>(folders), *id);
  if (!removed) return core_error_reply(removed.error(), "kicad_pcm_list names the installed packages.");
  json reply = std::move(*removed);
  reply["success"] = true;
  return reply;
}

}  // namespace maint_family

}  // namespace trelvo
