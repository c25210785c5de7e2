#pragma once
// Words searched across symbol and footprint libraries: each library's items
// (name, description, keywords) are read once and kept in a process-wide
// cache keyed by the library's path and modification time, so a later search
// reads only the libraries that changed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/kicad_env/lib_tables.h"

namespace kcore {

struct LibrarySearchItem {
  std::string name, description, keywords;
};

struct LibrarySearchHit {
  double score = 0;  // unrounded, for sorting
  std::string kind, libId, library, name, description, keywords, scope, libraryPath;
};

struct LibrarySearchResult {
  std::vector<LibrarySearchHit> hits;  // best first, at most the limit
  std::size_t librariesSearched = 0, itemsSearched = 0;
};

// Every row whose path exists is searched (its items from the cache while
// the file's time stamp is unchanged); every word of the query must match.
LibrarySearchResult search_libraries(const std::vector<ResolvedLibrary>& rows, std::string_view query,
                                     std::size_t limit);

// Higher score first; equal scores by libId (bytewise).
bool search_hit_order(const LibrarySearchHit& a, const LibrarySearchHit& b);

// The score of one item for the lowercased words and whole query; none
// when a word matches nothing.
std::optional<double> search_item_score(const LibrarySearchItem& item, std::string_view nickname,
                         const std::vector<std::string>& words, std::string_view whole_query);
// The query lowercased, split at white space and commas.
std::vector<std::string> search_words(std::string_view query);

// The value of (property "<name>" "…") in a symbol's text; "" when none.
std::string symbol_property_value(std::string_view text, std::string_view name);
// The quoted value after "(<key> \"" in a footprint's head; "" when none.
std::string header_field_value(std::string_view text, std::string_view key);

// How many library files the search has read since the process started.
std::uint64_t library_search_reads();

}  // namespace kcore
