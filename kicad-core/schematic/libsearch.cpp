#include "kicad-core/schematic/libsearch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

using SearchItems = std::shared_ptr<const std::vector<LibrarySearchItem>>;

struct SearchCacheEntry {
  fs::file_time_type stamp;
  SearchItems items;
};

// One per process, never emptied; the mutex is held for one lookup or one store.
struct SearchItemCache {
  std::mutex mutex;
  std::map<std::string, SearchCacheEntry> entries;
};
SearchItemCache& search_cache() {
  static SearchItemCache cache;
  return cache;
}
std::atomic<std::uint64_t> g_library_reads{0};

std::string search_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<LibrarySearchItem> read_symbol_items(const fs::path& file) {
  std::string text;
  if (kplat::read_file(file, text)) return {};
  std::vector<LibrarySearchItem> items;
  for (SymbolBlock& block : split_symbol_library_text(text).blocks)
    items.push_back({std::move(block.name), lossy_utf8(symbol_property_value(block.text, "Description")),
                     lossy_utf8(symbol_property_value(block.text, "ki_keywords"))});
  return items;
}

std::vector<LibrarySearchItem> read_footprint_items(const fs::path& folder) {
  std::vector<LibrarySearchItem> items;
  for (std::string& name : footprint_names_in_folder(folder)) {
    std::string head;
    LibrarySearchItem item;
    item.name = std::move(name);
    if (!kplat::read_file_head(folder / (item.name + ".kicad_mod"), 4096, head)) {
      const std::string text = lossy_utf8(head);
      item.description = header_field_value(text, "descr");
      item.keywords = header_field_value(text, "tags");
    }
    items.push_back(std::move(item));
  }
  return items;
}

SearchItems library_items(const ResolvedLibrary& row) {
  std::error_code ec;
  const fs::path path(row.path);
  const fs::file_time_type stamp = fs::last_write_time(path, ec);
  const bool stamped = !ec;
  if (stamped) {
    std::lock_guard lock(search_cache().mutex);
    auto it = search_cache().entries.find(row.path);
    if (it != search_cache().entries.end() && it->second.stamp == stamp) return it->second.items;
  }
  // Read outside the lock: two searches missing on one library both read it.
  ++g_library_reads;
  auto items = std::make_shared<const std::vector<LibrarySearchItem>>(row.kind == "symbol" ? read_symbol_items(path)
                                                                                           : read_footprint_items(path));
  if (stamped) {
    std::lock_guard lock(search_cache().mutex);
    search_cache().entries[row.path] = SearchCacheEntry{stamp, items};
  }
  return items;
}

}  // namespace

std::vector<std::string> search_words(std::string_view query) {
  std::vector<std::string> words;
  std::string current;
  for (const char c : search_lower(query)) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::optional<double> search_item_score(const LibrarySearchItem& item, std::string_view nickname,
                         const std::vector<std::string>& words, std::string_view whole_query) {
  const std::string name = search_lower(item.name), keywords = search_lower(item.keywords),
                    description = search_lower(item.description), nick = search_lower(nickname);
  std::vector<std::string_view> tokens;
  {
    std::size_t i = 0;
    while (i < keywords.size()) {
      while (i < keywords.size() && std::isspace(static_cast<unsigned char>(keywords[i]))) ++i;
      std::size_t j = i;
      while (j < keywords.size() && !std::isspace(static_cast<unsigned char>(keywords[j]))) ++j;
      if (j > i) tokens.push_back(std::string_view(keywords).substr(i, j - i));
      i = j;
    }
  }
  double score = 0;
  for (const std::string& w : words) {
    const bool in_name = contains_text(name, w), in_keywords = contains_text(keywords, w),
               in_description = contains_text(description, w), in_nick = contains_text(nick, w);
    // A lib id typed whole ("device:r") is one word: it matches the item it
    // names, which then earns the exact bonus below.
    if (!in_name && !in_keywords && !in_description && !in_nick && !contains_text(nick + ":" + name, w))
      return std::nullopt;
    if (in_name) score += 15;
    if (std::find(tokens.begin(), tokens.end(), w) != tokens.end()) score += 10;
    else if (in_keywords) score += 6;
    if (in_description) score += 4;
    if (in_nick) score += 3;
  }
  const std::string q = search_lower(whole_query);
  if (name == q || nick + ":" + name == q) score += 100;
  else if (name.starts_with(q)) score += 50;
  else if (contains_text(name, q)) score += 25;
  return score - 0.01 * static_cast<double>(name.size());
}

bool search_hit_order(const LibrarySearchHit& a, const LibrarySearchHit& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.libId < b.libId;
}

LibrarySearchResult search_libraries(const std::vector<ResolvedLibrary>& rows, std::string_view query,
                                     std::size_t limit) {
  LibrarySearchResult out;
  const std::vector<std::string> words = search_words(query);
  for (const ResolvedLibrary& row : rows) {
    std::error_code ec;
    if (!fs::exists(fs::path(row.path), ec)) continue;
    const SearchItems items = library_items(row);
    ++out.librariesSearched;
    out.itemsSearched += items->size();
    for (const LibrarySearchItem& item : *items) {
      const std::optional<double> score = search_item_score(item, row.nickname, words, query);
      if (!score) continue;
      out.hits.push_back({.score = *score,
                          .kind = row.kind == "symbol" ? "symbol" : "footprint",
                          .libId = row.nickname + ":" + item.name,
                          .library = row.nickname,
                          .name = item.name,
                          .description = item.description,
                          .keywords = item.keywords,
                          .scope = row.scope,
                          .libraryPath = to_forward_slashes(fs::path(row.path))});
    }
  }
  std::stable_sort(out.hits.begin(), out.hits.end(), search_hit_order);
  if (out.hits.size() > limit) out.hits.resize(limit);
  return out;
}

std::string symbol_property_value(std::string_view text, std::string_view name) {
  const std::string needle = "(property \"" + std::string(name) + "\" \"";
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return "";
  std::string value;
  for (std::size_t i = at + needle.size(); i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i < text.size()) value.push_back(text[i]);
      continue;
    }
    if (text[i] == '"') break;
    value.push_back(text[i]);
  }
  return value;
}

std::string header_field_value(std::string_view text, std::string_view key) {
  const std::string needle = "(" + std::string(key) + " \"";
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return "";
  const std::size_t start = at + needle.size();
  const std::size_t end = text.find('"', start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::uint64_t library_search_reads() { return g_library_reads.load(); }

}  // namespace kcore
