#pragma once
// A fabricator's capability record document from the maker's publishing
// site, fetched over verified HTTPS within a time and size limit.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace trelvo::verbs_checks_signal {

// The vendor name as the site files it: trimmed, lower case, a space or
// underscore as "-", only ASCII letters, digits and "-" kept.
std::string vendor_slug(std::string_view name);

// The record document's address for a slug on the configured site.
std::string fab_record_address(std::string_view slug);

// The document's body, or "fetch_failed" saying why.
kcore::Result<std::string> fetch_fab_record_document(std::string_view slug);

}  // namespace trelvo::verbs_checks_signal
