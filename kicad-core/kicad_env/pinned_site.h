#pragma once
// A download site's texts and SHA-256 pins, read from a pin file shipped
// beside the server and then from the user's settings, where a setting wins.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

struct PinnedSiteText {
  std::string_view fileKey;     // empty: a setting only
  std::string_view settingKey;
  std::string* into;            // left as it is when neither names a text
};

struct PinnedSiteReader {
  std::vector<PinnedSiteText> texts;
  std::string_view filePinsKey;
  std::string_view settingPinsKey;
  // Which pin keys count (every key when unset).
  bool (*pinKeyOk)(std::string_view) = nullptr;
  // Texts lose their surrounding white space first.
  bool trimTexts = false;
};

// Fills `reader`'s texts and `pins`: a non-empty text replaces what is there;
// a pins object replaces the pins wholesale with its entries whose key counts
// and whose value is a SHA-256 digest (kept in lower case). A missing or
// unreadable pin file is passed over.
void read_pinned_site(const PinnedSiteReader& reader, const std::optional<std::filesystem::path>& pin_file,
                      const nlohmann::json& settings, std::map<std::string, std::string>& pins);

// The pins object's entries as above, into `out` (cleared first when `pins`
// is an object).
void read_digest_pins(const nlohmann::json& pins, std::map<std::string, std::string>& out,
                      bool (*key_ok)(std::string_view) = nullptr);

}  // namespace kcore
