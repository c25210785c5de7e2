// Verbs of the maint family over KiCad's Plugin and Content Manager: the
// installed packages with their update check, installs and updates from a
// registered repository or a local package .zip, removal, and the
// repository list in kicad.json.
#include "kicad-trelvo/families/maint/handlers.h"

#include <filesystem>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/host/pcm_wiki_fetch.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/download.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/kicad_upkeep.h"
#include "kicad-core/kicad_env/pcm_install.h"
#include "kicad-core/kicad_env/pcm_packages.h"
#include "kicad-core/kicad_env/pcm_repository.h"
#include "kicad-core/server_state/settings.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace maint_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPcmRestart =
    "KiCad reads pcm.repositories at start: a running KiCad keeps its old list until it is closed and launched again, "
    "and a KiCad that is running NOW will overwrite this edit when it saves its settings on exit, so close KiCad first "
    "when kicadRunning is true or null.";
constexpr std::string_view kPcmIdHint = "A PCM identifier looks like inc.zelk.wiki.<owner>.<page>. Nothing was deleted or written.";

// The detected KiCad's folders for the add-on verbs.
struct PcmContext {
  kcore::KicadUserPaths paths;
  std::optional<kcore::KicadInstall> install;
  std::optional<kcore::PcmFolders> folders;  // with both the settings and the 3rdparty folder
  std::string thirdPartyResolvedBy;
};

PcmContext pcm_context() {
  PcmContext c;
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (!detection.installs.empty()) c.install = detection.installs.front();
  c.paths = kcore::kicad_user_paths(c.install);
  const std::optional<std::pair<std::string, std::string>> third = kcore::third_party_dir(c.paths);
  if (c.paths.configDir && third) {
    c.folders = kcore::PcmFolders{*c.paths.configDir, fs::path(third->first), c.install};
    c.thirdPartyResolvedBy = third->second;
  }
  return c;
}

// KiCad scans the add-on folder at every start: a package that stops it from
// starting is no success. kicad-cli's own start is the proof, as cheap as it
// gets (a crash there is the one its scan makes). None when it starts.
std::optional<kcore::CliRun> cli_start_failure(const PcmContext& c) {
  if (!c.install || c.install->kicadCli.empty()) return std::nullopt;
  kcore::CliRun run = kcore::run_kicad_cli(c.install->kicadCli, {"version"}, std::chrono::seconds(60));
  if (run.exitCode == 0) return std::nullopt;
  return run;
}

// The install reply, or a failure when KiCad no longer starts with the package.
json checked_install_reply(json reply, const PcmContext& c) {
  if (reply.value("success", false) != true || !reply.contains("filesInstalled")) return reply;
  const std::optional<kcore::CliRun> stopped = cli_start_failure(c);
  if (!stopped) {
    reply["kicadStarts"] = true;
    return reply;
  }
  const std::string id = reply.value("identifier", "");
  const std::string said = kcore::trim_ws(stopped->stderr_text);
  reply["success"] = false;
  reply["errorCode"] = "package_stops_kicad";
  reply["kicadStarts"] = false;
  reply["error"] = "kicad-cli " + c.paths.version + " no longer starts now that " + id + " " +
                   reply.value("version", "") + " is installed: " +
                   (stopped->timedOut ? "it ran past 60 s" : said.empty() ? "it exited " + std::to_string(stopped->exitCode) : said);
  reply["_hint"] = "The package is in place (installedTo) but KiCad scans it at every start and no longer starts: "
                   "kicad_pcm_uninstall {\"identifier\": \"" + id + "\"} takes it out again.";
  add_exit_signal(reply, *stopped);
  return reply;
}

// The maker's wiki, whose private pages are fetched through the host
// application when an anonymous fetch is refused (setting pcmWikiOrigin).
std::string pcm_wiki_origin() {
  const json settings = kcore::read_settings_file();
  const json* v = settings.is_object() ? kcore::arg_ptr(settings, "pcmWikiOrigin") : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string("https://wiki.zelk.dev");
}

// The standard fetch of add-on files, with the wiki behind it.
kcore::PcmFetch pcm_fetch(const kcore::PcmSite& site) {
  return kcore::pcm_fetch_with_wiki_fallback(kcore::standard_pcm_fetch(site), pcm_wiki_origin());
}

// KiCad's default repository and the certificates to trust, from the
// server's settings (pcmOfficialRepository, pcmCaFile).
kcore::PcmSite pcm_site() {
  kcore::PcmSite site;
  const json settings = kcore::read_settings_file();
  if (!settings.is_object()) return site;
  if (const json* v = kcore::arg_ptr(settings, "pcmOfficialRepository"); v && v->is_string() && !v->get<std::string>().empty())
    site.officialUrl = v->get<std::string>();
  if (const json* v = kcore::arg_ptr(settings, "pcmCaFile"); v && v->is_string() && !v->get<std::string>().empty())
    site.caFile = fs::path(v->get<std::string>());
  return site;
}

void add_running_report(json& reply) {
  const kcore::KicadRunningState state = kcore::kicad_running_here();
  reply["kicadRunning"] = state.running ? json(*state.running) : json(nullptr);
  reply["restartNeeded"] = !state.running || *state.running;
}

json invalid_identifier_reply(const std::string& id) {
  json reply = error_reply("invalid_identifier",
                           "'" + id + "' is not a package identifier: only letters, digits, '.', '-' and '_' are allowed",
                           kPcmIdHint);
  reply["identifier"] = id;
  return reply;
}

// The library settings KiCad's own PCM uses when it registers a package's libraries.
struct PcmLibSettings {
  bool autoAdd = true;
  std::string prefix = "PCM_";
};

PcmLibSettings pcm_lib_settings(const PcmContext& c) {
  PcmLibSettings s;
  if (!c.paths.configDir) return s;
  kcore::Result<json> doc = kcore::read_kicad_json(kcore::kicad_json_path(*c.paths.configDir));
  const json* pcm = doc ? kcore::arg_ptr(*doc, "pcm") : nullptr;
  if (!pcm || !pcm->is_object()) return s;
  if (const json* a = kcore::arg_ptr(*pcm, "lib_auto_add"); a && *a == json(false)) s.autoAdd = false;
  if (const json* p = kcore::arg_ptr(*pcm, "lib_prefix"); p && p->is_string() && !p->get<std::string>().empty())
    s.prefix = p->get<std::string>();
  return s;
}

// The install facts as the verb answers them: nicknames with the prefix,
// and the rows KiCad adds on its next start, through its own path variable.
json shape_install_reply(json facts, const PcmContext& c, const PcmLibSettings& lib) {
  if (facts.contains("alreadyInstalled")) {
    facts["success"] = true;
    facts["_hint"] = "Already installed at this version; pass force:true to reinstall.";
    return facts;
  }
  if (facts.contains("upToDate")) {
    facts["success"] = true;
    facts["_hint"] = "Installed version is the newest the repository offers; nothing changed. Pass version to install a specific one, or force:true to reinstall.";
    return facts;
  }
  const std::string folder = kcore::package_folder_name(facts.value("identifier", ""));
  const std::string var = "${KICAD" + kcore::major_version(c.paths.version) + "_3RD_PARTY}";
  json rows = json::array(), symbols = json::array(), footprints = json::array();
  for (const json& name : facts["symbolLibraries"]) {
    symbols.push_back(lib.prefix + name.get<std::string>());
    rows.push_back({{"table", "sym-lib-table"}, {"nickname", symbols.back()},
                    {"uri", var + "/symbols/" + folder + "/" + name.get<std::string>() + ".kicad_sym"}});
  }
  for (const json& name : facts["footprintLibraries"]) {
    footprints.push_back(lib.prefix + name.get<std::string>());
    rows.push_back({{"table", "fp-lib-table"}, {"nickname", footprints.back()},
                    {"uri", var + "/footprints/" + folder + "/" + name.get<std::string>() + ".pretty"}});
  }
  facts["symbolLibraries"] = symbols;
  facts["footprintLibraries"] = footprints;
  facts["libraryRows"] = rows;
  facts["libAutoAdd"] = lib.autoAdd;
  facts["libPrefix"] = lib.prefix;
  facts["thirdPartyDir"] = kcore::to_forward_slashes(c.folders->thirdParty);
  facts["thirdPartyResolvedBy"] = c.thirdPartyResolvedBy;
  add_running_report(facts);
  std::string hint = facts.value("updated", false)
                         ? "Replaced " + facts["previousVersion"].get<std::string>() + " with " + facts.value("version", "") +
                               " exactly as PCM's Update does (old files removed, registry row rewritten; keep_on_update "
                               "patterns are not honoured by the bridge). "
                         : std::string("Installed exactly as PCM would; KiCad's PCM dialog will list it as Installed. ");
  hint += "Library nicknames above are created by KiCad's own PCM scan when the global library table next LOADS, so a "
          "KiCad that is already running must be restarted (never done for you) before the libraries appear.";
  if (!lib.autoAdd)
    hint += " kicad.json pcm.lib_auto_add is OFF on this box, so KiCad will NOT add the rows itself: register the "
            "libraries with kicad_install_library or turn lib_auto_add back on.";
  facts["_hint"] = hint;
  facts["success"] = true;
  return facts;
}

json pcm_install_error(const kcore::CoreError& e, std::string_view kicad_version = {}) {
  std::string hint = "Nothing was changed: the installed package and its record are as they were.";
  if (kcore::reason_of<kcore::PcmInstallReason>(e) == kcore::PcmInstallReason::NoCompatibleVersion)
    hint = "No version with a download_url is compatible with KiCad " + std::string(kicad_version) + ".";
  else if (e.code == "repository_not_registered" && !e.detail_or_empty().contains("repositoryUrl"))
    hint = "Pass repositoryUrl, or kicad_pcm_add_repository {url} first so KiCad's PCM can see it too.";
  else if (e.code == "repository_not_registered")
    hint = "Only repositories in kicad.json pcm.repositories are fetched: kicad_pcm_add_repository {url} first (KiCad's PCM sees it too).";
  else if (e.code == "not_installed")
    hint = "repositoryUrl is required for a first install; update:true on an installed package finds its repository itself.";
  else if (e.code == "hash_mismatch")
    hint = "The repository is mid-update or corrupted; retry in a minute.";
  else if (e.code == "sha256_mismatch")
    hint = "Refusing to install a package whose bytes do not match the repository's digest.";
  else if (e.code == "unverified_package")
    hint = "A package version without download_sha256 cannot be checked, so it is never installed; ask the repository to publish its digest.";
  else if (e.code == "insecure_url")
    hint = "Repositories and packages are fetched only over https:// (or file:// for a local repository).";
  else if (e.code == "not_a_pcm_package")
    hint = "A PCM package zip carries metadata.json beside its symbols/, footprints/ and 3dmodels/ folders.";
  else if (e.code == "invalid_identifier")
    hint = std::string(kPcmIdHint);
  return core_error_reply(e, hint);
}

}  // namespace

json pcm_list(const json& args) {
  const PcmContext c = pcm_context();
  if (!c.folders) return error_reply("settings_not_found", "KiCad config directory unknown", "kicad_readiness first; the bridge needs a detected KiCad to know 3rdparty and settings paths.");
  const json* check_updates = find_arg(args, "checkUpdates");
  const bool check = !(check_updates && *check_updates == json(false));
  const kcore::PcmSite site = pcm_site();
  const std::vector<kcore::PcmRepository> repos = kcore::registered_repositories(c.folders->settings, site);
  const kcore::PcmListing listing =
      kcore::pcm_installed_rows(*c.folders, repos, check, pcm_fetch(site), c.paths.version);
  json reply = {{"success", true},
                {"count", listing.rows.size()},
                {"packages", listing.rows},
                {"updatesAvailable", listing.updatesAvailable},
                {"repositories", kcore::repositories_reply(repos)},
                {"thirdPartyDir", kcore::to_forward_slashes(c.folders->thirdParty)},
                {"thirdPartyResolvedBy", c.thirdPartyResolvedBy},
                {"kicadVersion", c.paths.version}};
  if (!check) reply["_hint"] = "checkUpdates:false: no repository was fetched.";
  else if (listing.updatesAvailable == 0)
    reply["_hint"] = "Every installed package is at the newest version its repository offers (updateCheck says why when a check could not run).";
  else
    reply["_hint"] = std::to_string(listing.updatesAvailable) +
                     " package(s) have a newer version in their repository: kicad_pcm_install {\"identifier\": ..., \"update\": true}"
                     " applies it (KiCad's own PCM dialog shows the same Update button after a restart).";
  return reply;
}

json pcm_install(const json& args) {
  const PcmContext c = pcm_context();
  const std::optional<std::string> zip = nonempty_str_arg(args, "zipPath");
  const bool force = bool_arg(args, "force"), update = bool_arg(args, "update");
  auto with_lib_prefix = [&](PcmLibSettings lib) {
    if (std::optional<std::string> p = nonempty_str_arg(args, "libPrefix")) lib.prefix = *p;
    return lib;
  };
  if (zip) {
    const fs::path path = kcore::file_url_path(*zip).value_or(fs::path(*zip));
    auto local_note = [&](json reply) {
      reply["zipPath"] = kcore::to_forward_slashes(path);
      reply["_note"] = "Installed from a local zip: KiCad's PCM shows it as installed but cannot check it for updates (no repository URL). Install from the repository instead when it is reachable.";
      return reply;
    };
    kcore::Result<kcore::PcmLocalPackage> local = kcore::pcm_open_local_zip(path);
    if (!local) return local_note(pcm_install_error(local.error()));
    const std::string id = kcore::json_str_or_empty(kcore::arg_ptr(local->source.package, "identifier"));
    if (!kcore::is_valid_package_id(id)) return local_note(invalid_identifier_reply(id));
    if (!c.folders)
      return local_note(error_reply("settings_not_found", "KiCad user/config directories unknown",
                                    "kicad_readiness first; the bridge needs a detected KiCad to know 3rdparty and settings paths."));
    const std::string version = kcore::json_str_or_empty(kcore::arg_ptr(local->source.version, "version"));
    const std::optional<std::string> installed = kcore::pcm_installed_version(*c.folders, id);
    json facts;
    if (installed && update && !force && kcore::compare_pcm_versions(version, *installed) <= 0)
      facts = {{"upToDate", true}, {"identifier", id}, {"version", *installed}, {"latestVersion", version},
               {"repositoryUrl", std::string(kcore::kPcmLocalRepositoryUrl)}};
    else if (installed && *installed == version && !force && !update)
      facts = {{"alreadyInstalled", true}, {"identifier", id}, {"version", version}};
    else {
      kcore::Result<json> done = kcore::pcm_install_archive(*c.folders, local->archive, local->source);
      if (!done) return local_note(pcm_install_error(done.error()));
      facts = std::move(*done);
      facts["repositoryUrl"] = std::string(kcore::kPcmLocalRepositoryUrl);
      facts["sha256"] = local->source.version["download_sha256"];
    }
    return local_note(checked_install_reply(shape_install_reply(std::move(facts), c, with_lib_prefix(pcm_lib_settings(c))), c));
  }
  const std::optional<std::string> id = nonempty_str_arg(args, "identifier");
  if (!id)
    return error_reply("missing_identifier", "identifier is required",
                       "identifier like com.zelk.kicad-trelvo.sample-lib; repositoryUrl is the repository.json URL (optional for an installed package: its own repository is used).");
  if (!kcore::is_valid_package_id(*id)) return invalid_identifier_reply(*id);
  if (!c.folders)
    return error_reply("settings_not_found", "KiCad user/config directories unknown",
                       "kicad_readiness first; the bridge needs a detected KiCad to know 3rdparty and settings paths.");
  const kcore::PcmSite site = pcm_site();
  kcore::PcmInstallRequest request;
  request.identifier = *id;
  request.repositoryUrl = nonempty_str_arg(args, "repositoryUrl");
  request.version = nonempty_str_arg(args, "version");
  request.update = update;
  request.force = force;
  kcore::Result<json> done = kcore::pcm_install_from_repository(
      *c.folders, c.paths.version, kcore::registered_repositories(c.folders->settings, site), pcm_fetch(site),
      kcore::pcm_save_with_wiki_fallback(kcore::standard_pcm_save(site), pcm_wiki_origin()), request);
  if (!done) return pcm_install_error(done.error(), c.paths.version);
  return checked_install_reply(shape_install_reply(std::move(*done), c, with_lib_prefix(pcm_lib_settings(c))), c);
}

json pcm_uninstall(const json& args) {
  const std::optional<std::string> id = nonempty_str_arg(args, "identifier");
  if (!id) return error_reply("missing_identifier", "identifier is required", "kicad_pcm_list names the installed packages.");
  if (!kcore::is_valid_package_id(*id)) return invalid_identifier_reply(*id);
  const PcmContext c = pcm_context();
  if (!c.folders)
    return error_reply("settings_not_found", "KiCad user/config directories unknown", "kicad_readiness first; the bridge needs a detected KiCad.");
  kcore::Result<json> removed = kcore::pcm_uninstall(*c.folders, *id);
  if (!removed) return core_error_reply(removed.error(), "The package's files are untouched; check the settings folder is writable.");
  json reply = std::move(*removed);
  reply["success"] = true;
  add_running_report(reply);
  reply["_hint"] = "KiCad drops the PCM_ library rows itself on next load when pcm.lib_auto_remove is on.";
  return reply;
}

json pcm_add_repository(const json& args) {
  const std::optional<std::string> url = nonempty_str_arg(args, "url");
  if (!url)
    return error_reply("invalid_arg", "url is required",
                       "url is the repository.json URL, e.g. https://wiki.zelk.dev/api/pages/zelk/kicad-trelvo/files/pcm/repository.json");
  if (!kcore::pcm_url_allowed(*url))
    return error_reply("invalid_arg", "not a repository URL: " + *url,
                       "PCM repositories are registered only as https:// or file:// URLs that point at a repository.json (plain http:// is refused).");
  const PcmContext c = pcm_context();
  if (!c.paths.configDir)
    return error_reply("settings_not_found", "KiCad config directory unknown",
                       "kicad_readiness first; the bridge needs a detected KiCad to know where kicad.json lives.");
  const kcore::PcmSite site = pcm_site();
  std::string problem;
  std::optional<std::string> own_name;
  bool verified = false;
  kcore::Result<std::string> body = pcm_fetch(site)(*url, 30, kcore::kPcmIndexCap);
  // A body past the cap is no repository: never registered, even unverified.
  if (!body && kcore::arg_ptr(body.error().detail_or_empty(), kcore::kOverCapDetail)) {
    json reply = error_reply("repository_too_large",
                             "could not read the repository: " + body.error().message +
                                 "; a repository.json is far smaller. Nothing was written",
                             "Check the URL names a repository.json; a server that sends without end is no repository.");
    reply["url"] = *url;
    return reply;
  }
  // The parser's own words say where a page that is no JSON went wrong.
  json served;
  if (!body) {
    problem = body.error().message;
  } else {
    std::variant<json, std::string> read = kplat::read_outside_json(*body);
    if (const std::string* why = std::get_if<std::string>(&read))
      problem = "the URL does not serve JSON: " + *why;
    else
      served = std::move(std::get<json>(read));
  }
  if (body && problem.empty()) {
    if (!served.is_object() || !served.contains("packages") || !served["packages"].is_object() ||
        !served["packages"].contains("url"))
      problem = "the URL serves JSON, but not a PCM repository (no packages.url)";
    else {
      verified = true;
      if (served.contains("name") && served["name"].is_string()) own_name = served["name"].get<std::string>();
    }
  }
  const std::optional<std::string> name = nonempty_str_arg(args, "name") ? nonempty_str_arg(args, "name") : own_name;
  if (!name) {
    json reply = error_reply("repository_unreachable", "could not read the repository and no name was given: " + problem,
                             "Check the URL serves a repository.json anonymously (curl it), or pass name to register it unverified.");
    reply["url"] = *url;
    return reply;
  }
  const fs::path file = kcore::kicad_json_path(*c.paths.configDir);
  // Held from the read to the write (the fetch above runs outside it).
  const kcore::PathLock hold = kcore::lock_path(file);
  kcore::Result<json> doc = kcore::read_kicad_json(file);
  if (!doc) return core_error_reply(doc.error(), "Repair kicad.json or start KiCad once so it writes a fresh one.");
  std::vector<kcore::PcmRepository> repos = kcore::pcm_repository_list(*doc, site);
  json reply = {{"success", true}, {"url", *url}, {"repositoryId", kcore::repository_id_for_url(*url)},
                {"file", kcore::to_forward_slashes(file)}, {"verified", verified}, {"kicadRunning", nullptr},
                {"restartNeeded", true}};
  if (!problem.empty() || !verified) reply["warning"] = "registered unverified: " + problem;
  for (const kcore::PcmRepository& r : repos)
    if (r.url == *url) {
      reply["name"] = r.name;
      reply["added"] = false;
      reply["alreadyRegistered"] = true;
      reply["repositories"] = kcore::repositories_reply(repos);
      reply["_hint"] = "Already in pcm.repositories as '" + r.name + "'; nothing written. " + std::string(kPcmRestart);
      return reply;
    }
  repos.push_back({*name, *url});
  kcore::Result<std::optional<std::string>> written = kcore::write_pcm_repositories(file, *doc, repos);
  if (!written)
    return core_error_reply(written.error(), "The original kicad.json is intact (atomic replace). Check the directory is writable.");
  reply["name"] = *name;
  reply["added"] = true;
  reply["alreadyRegistered"] = false;
  reply["backup"] = *written ? json(**written) : json(nullptr);
  reply["repositories"] = kcore::repositories_reply(repos);
  reply["_hint"] = "Written to kicad.json pcm.repositories (KiCad's own default list was kept in front of it). " +
                   std::string(kPcmRestart) + " Then kicad_pcm_install {\"repositoryUrl\": \"" + *url +
                   "\", \"identifier\": ...} installs from it without the dialog.";
  return reply;
}

json pcm_remove_repository(const json& args) {
  const std::optional<std::string> url = nonempty_str_arg(args, "url");
  if (!url) return error_reply("invalid_arg", "url is required", "kicad_pcm_list lists the registered repositories.");
  const PcmContext c = pcm_context();
  if (!c.paths.configDir)
    return error_reply("settings_not_found", "KiCad config directory unknown", "kicad_readiness first; the bridge needs a detected KiCad.");
  const fs::path file = kcore::kicad_json_path(*c.paths.configDir);
  const kcore::PathLock hold = kcore::lock_path(file);  // from the read to the write
  kcore::Result<json> doc = kcore::read_kicad_json(file);
  if (!doc) return core_error_reply(doc.error(), "Repair kicad.json or start KiCad once so it writes a fresh one.");
  const kcore::PcmSite site = pcm_site();
  const std::vector<kcore::PcmRepository> before = kcore::pcm_repository_list(*doc, site);
  std::vector<kcore::PcmRepository> kept;
  for (const kcore::PcmRepository& r : before)
    if (r.url != *url) kept.push_back(r);
  json reply = {{"success", true}, {"url", *url}, {"file", kcore::to_forward_slashes(file)}, {"kicadRunning", nullptr}};
  if (kept.size() == before.size()) {
    reply["removed"] = false;
    reply["restartNeeded"] = false;
    reply["repositories"] = kcore::repositories_reply(before);
    reply["_hint"] = "That URL is not in pcm.repositories; nothing written.";
    return reply;
  }
  kcore::Result<std::optional<std::string>> written = kcore::write_pcm_repositories(file, *doc, kept);
  if (!written)
    return core_error_reply(written.error(), "The original kicad.json is intact (atomic replace). Check the directory is writable.");
  reply["removed"] = true;
  reply["backup"] = *written ? json(**written) : json(nullptr);
  reply["restartNeeded"] = true;
  reply["repositories"] = kcore::repositories_reply(kept);
  reply["_hint"] = "Removed from kicad.json pcm.repositories. Packages installed from it stay installed. " + std::string(kPcmRestart);
  return reply;
}

}  // namespace maint_family

}  // namespace trelvo
