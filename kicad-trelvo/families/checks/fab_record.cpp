#include "kicad-trelvo/families/checks/fab_record.h"

#include <cctype>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/download.h"
#include "kicad-core/server_state/settings.h"

namespace trelvo::verbs_checks_signal {

namespace {

// The maker's site unless the user's settings name another (designRulesSite)
// and certificates to trust for it (designRulesCaFile).
constexpr std::string_view kDefaultRulesSite = "https://git.zelk.dev";
constexpr std::string_view kRecordPath = "/api/v1/pages/zelk/pcb-design-rules/files/rules/records/";

struct RecordSite {
  std::string root;
  std::optional<std::filesystem::path> ca_file;
};

RecordSite record_site() {
  RecordSite site{std::string(kDefaultRulesSite), std::nullopt};
  const nlohmann::json settings = kcore::read_settings_file();
  if (!settings.is_object()) return site;
  if (const auto it = settings.find("designRulesSite"); it != settings.end() && it->is_string() && !it->empty()) {
    site.root = it->get<std::string>();
    while (!site.root.empty() && site.root.back() == '/') site.root.pop_back();
  }
  if (const auto it = settings.find("designRulesCaFile"); it != settings.end() && it->is_string() && !it->empty())
    site.ca_file = std::filesystem::path(it->get<std::string>());
  return site;
}

}  // namespace

std::string vendor_slug(std::string_view name) {
  std::string slug;
  for (char c : kcore::ascii_lower(kcore::trim_ws(name))) {
    if (c == ' ' || c == '_' || c == '-') slug += '-';
    else if (std::isalnum(static_cast<unsigned char>(c))) slug += c;
  }
  return slug;
}

std::string fab_record_address(std::string_view slug) {
  return record_site().root + std::string(kRecordPath) + std::string(slug) + ".json";
}

kcore::Result<std::string> fetch_fab_record_document(std::string_view slug) {
  const RecordSite site = record_site();
  kcore::FetchOptions options;
  options.ca_file = site.ca_file;
  options.limit = std::chrono::seconds(20);
  options.most_bytes = 50ull << 20;
  const std::string url = site.root + std::string(kRecordPath) + std::string(slug) + ".json";
  // Only https: the fetch would also read a file:// address, which a
  // settings value must not turn this into.
  if (!url.starts_with("https://")) return kcore::core_error("fetch_failed", "the rules site must be an https address");
  auto body = kcore::fetch_pcm_url(url, options);
  if (!body) return kcore::core_error("fetch_failed", body.error().message);
  return *body;
}

}  // namespace trelvo::verbs_checks_signal
