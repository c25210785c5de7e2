#include "kicad-core/kicad_env/kicad_upgrade.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/base/safety_flags.h"
#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/download.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/kicad_env/pinned_site.h"
#include "kicad-core/kicad_env/software_gl.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/ngspice.h"

namespace kcore {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::optional<std::string> upgrade_text(const json& object, const char* key) {
  const json* v = arg_ptr(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string text = trim_ws(v->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

// Pins keyed by plain versions only, digests as 64 lower-case hex digits.
void read_pins(const json& pins, std::map<std::string, std::string>& out) { read_digest_pins(pins, out, is_plain_version); }

// The quoted form of an unknown scope text in its error: JSON string notation.
std::string quoted_scope(const std::string& text) { return json(text).dump(); }

}  // namespace

std::optional<std::string> file_sha256_hex(const fs::path& path) {
  Sha256 digest;
  if (kplat::read_file_pieces(path, [&](std::string_view piece) {
        digest.update(piece);
        return true;
      }))
    return std::nullopt;
  return digest.finish_hex();
}

bool is_plain_version(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.') return false;
    ++i;
  }
  return parts >= 2 && parts <= 4;
}

std::optional<fs::path> shipped_pin_file() { return shipped_resource("kicad-installer-pins.json"); }

UpgradeSites upgrade_sites(const std::optional<fs::path>& pin_file, const json& settings) {
  UpgradeSites sites;
  std::string ca_file;
  PinnedSiteReader reader{{{"codeHost", "kicadCodeHost", &sites.codeHost},
                           {"downloadServer", "kicadDownloadServer", &sites.downloadServer},
                           {"", "kicadUpgradeCaFile", &ca_file}},
                          "pins",
                          "kicadInstallerPins",
                          is_plain_version,
                          true};
  read_pinned_site(reader, pin_file, settings, sites.pins);
  if (!ca_file.empty()) sites.caFile = fs::path(ca_file);
  while (!sites.codeHost.empty() && sites.codeHost.back() == '/') sites.codeHost.pop_back();
  while (!sites.downloadServer.empty() && sites.downloadServer.back() == '/') sites.downloadServer.pop_back();
  return sites;
}

SoftwareGlPin software_gl_pin(const std::optional<fs::path>& pin_file) {
  SoftwareGlPin pin{std::string(kMesaPackageSite), std::string(kMesaPackageSha256)};
  if (!pin_file) return pin;
  const std::optional<std::string> text = kplat::read_file(*pin_file);
  if (!text) return pin;
  const json file = kplat::outside_json_or_discarded(*text);
  const json* gl = arg_ptr(file, "softwareGl");
  if (!gl) return pin;
  if (std::optional<std::string> v = upgrade_text(*gl, "site")) pin.site = *v;
  std::map<std::string, std::string> digest;
  if (const json* sha = arg_ptr(*gl, "sha256"); sha && sha->is_string())
    read_pins(json{{"1.0", *sha}}, digest);  // the same digest rule as the installers'
  if (!digest.empty()) pin.sha256 = digest.begin()->second;
  return pin;
}

std::vector<std::string> stable_tag_versions(const json& tags) {
  std::vector<std::string> out;
  if (!tags.is_array()) return out;
  for (const json& tag : tags) {
    const json* name = arg_ptr(tag, "name");
    if (!name || !name->is_string()) continue;
    const std::string text = name->get<std::string>();
    if (!is_plain_version(text)) continue;
    const std::size_t first = text.find('.');
    const std::size_t second = text.find('.', first + 1);
    if (text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1) == "99") continue;
    out.push_back(text);
  }
  return out;
}

KicadRelease latest_kicad_release(const UpgradeSites& sites) {
  const KicadRelease fallback{std::string(kFallbackKicadVersion), "fallback"};
  FetchOptions options;
  options.limit = std::chrono::seconds(10);
  options.whole_limit = std::chrono::seconds(10);
  options.most_bytes = 8u << 20;
  options.user_agent = "kicad-trelvo";
  options.ca_file = sites.caFile;
  // Only https: the listing decides what the upgrade downloads next.
  if (sites.codeHost.rfind("https://", 0) != 0) return fallback;
  const Result<std::string> body =
      fetch_pcm_url(sites.codeHost + "/api/v4/projects/kicad%2Fcode%2Fkicad/repository/tags?per_page=30", options);
  if (!body) return fallback;
  std::vector<std::string> names = stable_tag_versions(kplat::outside_json_or_discarded(*body));
  if (names.empty()) return fallback;
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return version_newer(a, b); });
  return {names.front(), "gitlab"};
}

std::string installer_url(const UpgradeSites& sites, std::string_view version) {
  return sites.downloadServer + "/kicad/windows/explore/stable/download/kicad-" + std::string(version) + "-x86_64.exe";
}

std::string download_host(const UpgradeSites& sites) {
  std::string host = sites.downloadServer;
  if (const std::size_t scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
  if (const std::size_t slash = host.find('/'); slash != std::string::npos) host = host.substr(0, slash);
  return host;
}

std::string install_version_text(const KicadInstall& install) {
  return install.cliVersion.empty() ? install.version : install.cliVersion;
}

std::optional<fs::path> installer_cache_dir() {
  const std::optional<fs::path> base = kplat::local_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "Zelk Bridge" / "kicad-installers";
}

std::string installer_file_name(std::string_view url, std::string_view version) {
  std::string_view u = url;
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  const std::size_t slash = u.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? u : u.substr(slash + 1);
  if (!last.empty() && last.find('.') != std::string_view::npos) return std::string(last);
  return "kicad-" + std::string(version) + "-x86_64.exe";
}

bool is_windows_executable(const fs::path& path) {
  std::string head;
  if (kplat::read_file_head(path, 2, head)) return false;
  return head.size() == 2 && head[0] == 'M' && head[1] == 'Z';
}

std::vector<CachedInstaller> cached_installer_candidates(const std::vector<fs::path>& paths,
                                                         std::optional<std::uint64_t> server_size) {
  std::vector<CachedInstaller> out;
  for (const fs::path& p : paths) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || !fs::is_regular_file(st)) continue;  // a link is never taken for an installer
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec || size < kInstallerFloorBytes) continue;
    if (!is_windows_executable(p)) continue;
    const std::uintmax_t again = fs::file_size(p, ec);
    if (ec) continue;
    CachedInstaller c{p, static_cast<std::uint64_t>(again), std::nullopt};
    if (server_size) c.truncated = *server_size != c.bytes;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const CachedInstaller& a, const CachedInstaller& b) {
    return !a.truncated.value_or(false) && b.truncated.value_or(false);
  });
  return out;
}

bool elevation_is_admin(const kplat::ElevationFacts& facts) {
  if (facts.tokenElevated) return *facts.tokenElevated != 0;
  return facts.isUserAnAdmin;
}

json elevation_facts_json(const kplat::ElevationFacts& facts) {
  json out = {{"platform", facts.platform}, {"user", facts.user}, {"isUserAnAdmin", facts.isUserAnAdmin}};
  if (facts.platform == "win32") {
    if (facts.tokenElevationType && facts.tokenElevated) {
      out["tokenElevationType"] = *facts.tokenElevationType;
      out["tokenElevated"] = *facts.tokenElevated;
      const std::uint32_t t = *facts.tokenElevationType;
      out["tokenElevationTypeMeaning"] =
          t == 1   ? "Default: no split token (UAC disabled machine-wide, or built-in Administrator): full admin, NO UAC prompt ever"
          : t == 2 ? "Full: elevated via an approved UAC prompt (or elevated parent)"
          : t == 3 ? "Limited: standard filtered token, NOT admin"
                   : "unknown";
    } else {
      out["tokenError"] = facts.tokenError;
    }
    out["uacEnableLUA"] = facts.enableLua ? json(*facts.enableLua) : json("error: " + facts.enableLuaError);
    out["uacConsentPromptBehaviorAdmin"] = !facts.policyKeyOpened              ? json(nullptr)
                                           : facts.consentPromptBehaviorAdmin ? json(*facts.consentPromptBehaviorAdmin)
                                                                              : json("not set (default 5: prompt)");
    out["uacEnabled"] = facts.enableLua ? json(*facts.enableLua != 0) : json(nullptr);
    out["consentPrompt"] = facts.consentPromptBehaviorAdmin ? json(*facts.consentPromptBehaviorAdmin) : json(nullptr);
  } else {
    // No UAC here: elevation is the effective user id.
    if (facts.effectiveUid) out["effectiveUid"] = *facts.effectiveUid;
    out["uacEnabled"] = nullptr;
    out["consentPrompt"] = nullptr;
  }
  const bool admin = elevation_is_admin(facts);
  out["isAdmin"] = admin;
  out["canInstallAllUsersSilently"] = admin;
  return out;
}

std::variant<InstallScope, std::string> parse_install_scope(const json* scope, bool is_admin) {
  if (!scope || !scope->is_string()) return InstallScope{is_admin};
  const std::string given = scope->get<std::string>();
  std::string word;
  for (const char c : ascii_lower(trim_ws(given)))
    if (c != ' ' && c != '\t' && c != '-' && c != '_') word += c;
  if (word == "allusers" || word == "machine" || word == "permachine" || word == "system") return InstallScope{true};
  if (word == "currentuser" || word == "user" || word == "peruser") return InstallScope{false};
  return "unknown scope " + quoted_scope(given) +
         ": use \"allusers\" (Program Files, needs elevation) or \"currentuser\" (per-user, no UAC)";
}

json seed_upgraded_install(const KicadInstall& install) {
  const std::string v = install_version_text(install);
  const KicadPaths paths = kicad_path_context(install);
  json lib_tables;
  const auto seeded = seed_lib_tables(paths);
  if (seeded) {
    lib_tables = {{"ok", true}, {"configDir", to_forward_slashes(seeded->first)}, {"userDir", to_forward_slashes(seeded->second)}};
  } else {
    lib_tables = {{"ok", false}, {"error", seeded.error().message}};
  }
  const std::optional<fs::path> config = kicad_config_dir(v);
  if (!config) return json{{"version", v}, {"configDir", nullptr}, {"libTables", lib_tables}, {"error", "no config dir for this version on this OS"}};
  json record = seed_report_json(seed_kicad_settings(*config));
  record["version"] = v;
  record["configDir"] = to_forward_slashes(*config);
  record["libTables"] = lib_tables;
  return record;
}

UpgradeEnv standard_upgrade_env(const json& settings) {
  UpgradeEnv env;
  env.sites = upgrade_sites(shipped_pin_file(), settings);
  env.facts = kplat::elevation_facts();
  env.detect = [] { return find_kicad_installs(); };
  env.running = [] { return kicad_running_state(); };
  env.runner = kplat::system_installer_runner();
  env.seed = seed_upgraded_install;
  env.cacheDir = installer_cache_dir();
  return env;
}

}  // namespace kcore
