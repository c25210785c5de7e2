#include "kicad-core/schematic/maker_library_merge.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/schematic/maker_library.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCandidateHead = "(kicad_symbol_lib (version 20231120) (generator \"zelk-parse-check\")\n";
constexpr int kMaxExtendsDepth = 8;

bool is_header_head(std::string_view head) {
  return head == "version" || head == "generator" || head == "generator_version";
}

std::string library_layout(const std::vector<LibraryItem>& items) {
  std::string out = "(kicad_symbol_lib\n";
  for (const LibraryItem& item : items) out += "\t" + trim_ws(item.text) + "\n";
  return out + ")\n";
}

// KiCad 9 loads a library front to back and refuses a derived symbol that
// stands before its parent, so each one is moved to just after its parent.
void parents_first(std::vector<LibraryItem>& items) {
  const std::size_t bound = items.size() * (kMaxExtendsDepth + 1) + 1;
  for (std::size_t pass = 0; pass < bound; ++pass) {
    std::map<std::string, std::size_t, std::less<>> at;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].name) at.emplace(*items[i].name, i);
    bool moved = false;
    for (std::size_t i = 0; i < items.size() && !moved; ++i) {
      if (!items[i].name) continue;
      const std::optional<std::string> parent = extends_parent(items[i].text);
      if (!parent) continue;
      const auto p = at.find(*parent);
      if (p == at.end() || p->second < i) continue;
      LibraryItem child = std::move(items[i]);
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(p->second), std::move(child));
      moved = true;
    }
    if (!moved) return;
  }
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

// Why KiCad did not take these symbols: its own words, or that it loaded the
// file without them.
std::string refusal_text(const ParserVerdict& verdict, const std::vector<std::string>& refused) {
  if (!verdict.error.empty()) return verdict.error;
  return "KiCad loads the file but not " + quoted_names(refused) +
         " (a derived symbol whose parent it cannot find is dropped)";
}

// Library symbols other than `changed` whose extends chain reaches one of them.
std::vector<std::string> descendants_of(const std::vector<SymbolBlock>& library, const std::set<std::string>& changed) {
  std::map<std::string, std::optional<std::string>, std::less<>> parents;
  for (const SymbolBlock& block : library) parents.emplace(block.name, extends_parent(block.text));
  std::vector<std::string> out;
  for (const SymbolBlock& block : library) {
    if (changed.count(block.name)) continue;
    std::optional<std::string> at = parents[block.name];
    for (int depth = 0; at && depth < kMaxExtendsDepth; ++depth) {
      if (changed.count(*at)) {
        out.push_back(block.name);
        break;
      }
      const auto it = parents.find(*at);
      if (it == parents.end()) break;
      at = it->second;
    }
  }
  return out;
}

// KiCad was asked and did not answer yes (a refusal, a timeout, no verdict),
// or it loaded the text without one of `names`.
bool refused_by(const ParserVerdict& verdict, const std::vector<std::string>& names) {
  if (!verdict.available) return false;
  return verdict.ok != std::optional<bool>(true) || !symbols_kicad_refused(verdict, names).empty();
}

CoreError refused(std::string code, std::string message, const ParserVerdict& verdict) {
  return with_detail(core_error(std::move(code), std::move(message)), "kicadParser", parser_verdict_json(verdict));
}

}  // namespace

std::string candidate_library_text(const std::vector<std::string>& blocks) {
  std::string out(kCandidateHead);
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n" : "") + blocks[i];
  return out + "\n)\n";
}

ParserVerdict check_candidate_library(const std::optional<fs::path>& cli, std::string_view text) {
  std::error_code ec;
  if (!cli || !fs::is_regular_file(*cli, ec)) return kicad_parser_check(cli, fs::path());
  std::string why;
  const fs::path folder = kplat::make_temp_dir("zelk-candidate-", &why);
  ParserVerdict verdict;
  if (folder.empty()) {
    verdict.available = true;
    verdict.error = "cannot stage candidate: " + why;
    return verdict;
  }
  const fs::path file = folder / "candidate.kicad_sym";
  if (std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(file, text)) {
    verdict.available = true;
    verdict.error = "cannot stage candidate: " + replace_failure_text(file, *failed);
  } else {
    verdict = kicad_parser_check(cli, file);
  }
  fs::remove_all(folder, ec);
  return verdict;
}

std::vector<std::string> symbols_kicad_refused(const ParserVerdict& verdict, const std::vector<std::string>& names) {
  if (!verdict.ok) return {};
  if (!*verdict.ok) return names;
  std::vector<std::string> missing;
  for (const std::string& name : names)
    if (std::find(verdict.symbols.begin(), verdict.symbols.end(), name) == verdict.symbols.end())
      missing.push_back(name);
  return missing;
}

std::vector<std::string> blocks_with_ancestors(const std::vector<SymbolBlock>& library,
                                               const std::vector<std::string>& names) {
  std::map<std::string, const SymbolBlock*, std::less<>> by_name;
  for (const SymbolBlock& block : library) by_name.emplace(block.name, &block);
  std::vector<std::string> order;  // names, parents first
  std::set<std::string> taken;
  for (const std::string& name : names) {
    std::vector<std::string> chain;
    std::optional<std::string> at = name;
    for (int depth = 0; at && depth <= kMaxExtendsDepth; ++depth) {
      const auto it = by_name.find(*at);
      if (it == by_name.end()) break;
      chain.push_back(*at);
      at = extends_parent(it->second->text);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      if (taken.insert(*it).second) order.push_back(*it);
  }
  std::vector<std::string> blocks;
  for (const std::string& name : order) blocks.push_back(by_name[name]->text);
  return blocks;
}

Result<std::string> merged_library_text(std::string_view library_text, const std::vector<SymbolBlock>& upload) {
  Result<std::vector<LibraryItem>> items = scan_symbol_library_items(library_text);
  if (!items) return items.error();
  std::map<std::string, std::string> incoming;  // byte order; a later block of a name wins
  for (const SymbolBlock& block : upload) incoming[block.name] = block.text;

  std::set<std::string> placed;
  std::optional<std::size_t> last_symbol;
  std::size_t header_end = 0;
  bool in_header = true;
  for (std::size_t i = 0; i < items->size(); ++i) {
    LibraryItem& item = (*items)[i];
    if (in_header && is_header_head(item.head)) header_end = i + 1;
    else in_header = false;
    if (!item.name) continue;
    last_symbol = i;
    const auto it = incoming.find(*item.name);
    if (it == incoming.end()) continue;
    item.text = it->second;
    placed.insert(it->first);
  }
  std::vector<LibraryItem> fresh;
  for (const auto& [name, text] : incoming)
    if (!placed.count(name)) fresh.push_back({text, "symbol", name});
  const std::size_t at = last_symbol ? *last_symbol + 1 : header_end;
  items->insert(items->begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(fresh.begin()),
                std::make_move_iterator(fresh.end()));
  parents_first(*items);
  const std::size_t before_count = items->size() - fresh.size();

  const std::string rebuilt = library_layout(*items);
  Result<std::vector<LibraryItem>> again = scan_symbol_library_items(rebuilt);
  if (!again)
    return core_error("merge_internal_error",
                      "internal merge error: the rebuilt library failed its own balance check (" +
                          again.error().message + "); the library on disk was NOT touched. This is a bridge bug - report it with the input file.");
  if (again->size() < before_count)
    return core_error("merge_internal_error", "internal merge error: the rebuilt library lost nodes (" +
                                                  std::to_string(again->size()) + " < " +
                                                  std::to_string(before_count) +
                                                  "); the library on disk was NOT touched. This is a bridge bug - report it.");
  return rebuilt;
}

Result<SymbolMerge> merge_symbol_into_library(const KicadPaths& paths, bool kicad_installed, std::string_view upload) {
  if (Result<std::pair<fs::path, fs::path>> seeded = seed_lib_tables(paths); !seeded) return seeded.error();
  const MakerLibraryState state = ensure_zelk_symbol_library(paths, kicad_installed);
  if (state.error)
    return core_error(kicad_installed ? "maker_library_unavailable" : "not_installed", *state.error);
  const std::optional<MakerLibraryLocation> where = zelk_library_location(paths);
  if (!where) return core_error("kicad_user_dir_not_found", "KiCad paths not found");

  Result<std::vector<SymbolBlock>> uploaded = validate_symbol_library_text(upload);
  if (!uploaded)
    return core_error("symbol_library_invalid",
                      "The provided .kicad_sym is not a valid symbol library: " + uploaded.error().message);
  if (uploaded->empty()) return core_error("no_symbols", "No symbols found in the provided file content");

  SymbolMerge merge;
  merge.library = where->file;
  merge.backup = where->file;
  merge.backup.replace_extension("kicad_sym.bak");
  for (const SymbolBlock& block : *uploaded) merge.added.push_back(block.name);

  // One merge at a time into the maker's library, and no table edit between
  // its read and its write.
  LibraryFilesLock lock;
  // The file's own lock too, which the editing verbs take on any library.
  const PathLock file_hold = lock_path(where->file);
  std::string old_text;
  if (std::optional<std::string> why = kplat::read_file(where->file, old_text))
    return core_error("library_unreadable", "cannot read " + to_forward_slashes(where->file) + ": " + *why);
  if (Result<std::vector<LibraryItem>> scanned = scan_symbol_library_items(old_text); !scanned)
    return core_error("library_corrupt", "REFUSING to merge: the existing library at " +
                                             to_forward_slashes(where->file) + " is corrupt (" +
                                             scanned.error().message +
                                             "). Repair or restore it first - merging into a broken file can only "
                                             "spread the damage.");
  Result<std::string> rebuilt = merged_library_text(old_text, *uploaded);
  if (!rebuilt) return rebuilt.error();
  Result<std::vector<SymbolBlock>> rebuilt_blocks = validate_symbol_library_text(*rebuilt);
  if (!rebuilt_blocks) return core_error("merge_internal_error", rebuilt_blocks.error().message);

  // KiCad first judges the upload alone (each changed symbol with the
  // ancestors it extends, so a symbol derived from one already in the library
  // is not refused for its missing parent), then the whole merged library: a
  // library KiCad already refuses is never rewritten by a merge that answers
  // success.
  std::vector<std::string> changed;
  std::set<std::string> changed_set;
  for (const std::string& name : merge.added)
    if (changed_set.insert(name).second) changed.push_back(name);
  const ParserVerdict alone =
      check_candidate_library(paths.kicadCli, candidate_library_text(blocks_with_ancestors(*rebuilt_blocks, changed)));
  if (refused_by(alone, changed))
    return refused("kicad_refuses_symbol",
                   "KiCad's own parser refuses the uploaded symbol(s) " + quoted_names(changed) + ": " +
                       refusal_text(alone, symbols_kicad_refused(alone, changed)) +
                       ". The library on disk was NOT touched, because one refused symbol makes KiCad drop the whole "
                       "library.",
                   alone);
  // Symbols of the library that extend a replaced one must still load.
  const std::vector<std::string> heirs = descendants_of(*rebuilt_blocks, changed_set);
  merge.verdict = check_candidate_library(paths.kicadCli, *rebuilt);
  if (refused_by(merge.verdict, heirs))
    return refused("kicad_refuses_merged_library",
                   "KiCad's parser accepts the upload alone but refuses the merged library: " +
                       refusal_text(merge.verdict, symbols_kicad_refused(merge.verdict, heirs)) +
                       ". Nothing was written. The existing library is probably already refused by KiCad.",
                   merge.verdict);
  if (Result<std::vector<SymbolBlock>> checked = check_symbol_library(*rebuilt); !checked)
    return core_error("merged_library_invalid",
                      "The merged library fails the structure check: " + checked.error().message +
                          ". Nothing was written.");

  merge.backupWritten = !kplat::replace_file_atomic(merge.backup, old_text);
  if (std::optional<std::string> why = write_file_atomic(where->file, *rebuilt))
    return core_error("write_failed", *why);
  return merge;
}

PruneJudgement judge_symbols_for_prune(const std::optional<fs::path>& cli, const std::vector<SymbolBlock>& blocks) {
  PruneJudgement judged;
  std::error_code ec;
  if (!cli || !fs::is_regular_file(*cli, ec)) return judged;
  std::map<std::string, std::string> reasons;
  std::set<std::string> accepted;
  // Halves of a refused group are judged again, so one bad symbol among many
  // costs a few runs, not one per symbol.
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> all;
  for (const SymbolBlock& block : blocks) all.push_back(block.name);
  if (!all.empty()) groups.push_back(all);
  while (!groups.empty()) {
    std::vector<std::string> group = std::move(groups.back());
    groups.pop_back();
    const ParserVerdict verdict = check_candidate_library(cli, candidate_library_text(blocks_with_ancestors(blocks, group)));
    const std::vector<std::string> no = symbols_kicad_refused(verdict, group);
    if (verdict.ok && *verdict.ok) {
      for (const std::string& name : group)
        if (std::find(no.begin(), no.end(), name) == no.end()) accepted.insert(name);
      for (const std::string& name : no) reasons[name] = refusal_text(verdict, {name});
      continue;
    }
    if (group.size() == 1) {
      reasons[group.front()] = verdict.error.empty() ? "refused" : verdict.error;
      continue;
    }
    const auto half = group.begin() + static_cast<std::ptrdiff_t>(group.size() / 2);
    groups.emplace_back(half, group.end());
    groups.emplace_back(group.begin(), half);
  }
  for (const SymbolBlock& block : blocks) {
    if (accepted.count(block.name)) {
      judged.kept.push_back(block);
    } else if (const auto it = reasons.find(block.name); it != reasons.end()) {
      judged.dropped.emplace_back(block.name, it->second);
    }
  }
  return judged;
}

}  // namespace kcore
