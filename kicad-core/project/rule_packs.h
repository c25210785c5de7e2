#pragma once
// Fabricators' design-rule packs on the maker's publishing site: the index
// of records (one per fab, process and layer count, each naming a .kicad_dru),
// the fab capability records, choosing the record that fits a board, and
// installing a rules file beside a board. Every request is one verified HTTPS
// GET, limited in time and size, and nothing is cached.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

// Where the packs are published and how they are fetched.
struct RulePackSite {
  // The site's root, e.g. "https://example.org"; the paths below are appended.
  std::string root;
  // Certificates to trust in place of the system's store (tests).
  std::optional<std::filesystem::path> ca_file;
  std::chrono::seconds limit{20};
  std::uint64_t most_bytes = 52428800;  // 50 MiB
};

// The site from the user's settings ("designRulesSite", "designRulesCaFile"),
// else the maker's default host.
RulePackSite rule_pack_site();

// The host name of the site's root ("example.org").
std::string rule_pack_host(const RulePackSite& site);

// root + "/zelk/pcb-design-rules/render/rules/index.json"
std::string rules_index_url(const RulePackSite& site);
// root + "/zelk/pcb-design-rules/render/" + name
std::string rules_file_url(const RulePackSite& site, std::string_view name);
// root + "/api/v1/pages/zelk/pcb-design-rules/files/rules/records/{slug}.json"
std::string fab_record_url(const RulePackSite& site, std::string_view slug);

// One GET with the User-Agent "zelk-bridge-kicad design_rules": the body,
// or "fetch_failed" (a status outside 2xx, an untrusted certificate, a body
// over the size cap, the time limit), or "hash_mismatch" when `sha256` is
// given and the body's digest differs. Nothing of a refused body is kept.
Result<std::string> fetch_rules_page(const std::string& url, const RulePackSite& site,
                                     const std::optional<std::string>& sha256 = std::nullopt);

// The index's records (a JSON array) in index order, the baseline fab's
// ("zelk-brevix") moved in front. Fails as fetch_rules_page does, or
// "index_unparsable" ("index is not JSON: ...").
Result<nlohmann::json> fetch_rules_index(const RulePackSite& site);

// A fab's capability record (a JSON object), or the fetch failure, or
// "record_unparsable".
Result<nlohmann::json> fetch_fab_record(const RulePackSite& site, std::string_view slug);

// Letters and digits only, lower case: "PCB-Way" gives "pcbway".
std::string normalise_fab_name(std::string_view name);

// The records of a fab (a JSON array): those whose normalised vendorSlug or
// vendor equals the normalised fab, else those that contain it.
nlohmann::json match_vendor_rules(const nlohmann::json& records, std::string_view fab);

// The copper layer count the board's (layers ...) table lists in its first
// 20,000 characters; 2 when it lists none or cannot be read.
int board_copper_layer_count(const std::filesystem::path& board);

struct InstallRulesRequest {
  std::optional<std::filesystem::path> druPath;  // a local file instead of the site
  std::string fab = "zelk-brevix";
  // A JSON integer, a number (cut toward zero) or a string holding an
  // integer; null takes the board's layer count.
  std::shared_ptr<const nlohmann::json> layers;
  std::optional<std::string> process;
  bool keepExisting = false;
};


}  // namespace kcore
