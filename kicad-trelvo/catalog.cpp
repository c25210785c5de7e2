#include "kicad-trelvo/catalog.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/shared/board/verbs_live.h"

namespace trelvo {
namespace {


template <std::size_t N>
std::span<const std::string_view> filled(const std::array<std::string_view, N>& list) {
  const auto end = std::find(list.begin(), list.end(), std::string_view{});
  return {list.data(), static_cast<std::size_t>(end - list.begin())};
}

// The texts an alias record points into; kept for the life of the process.
struct AliasTexts {
  std::string name;
  std::string summary;
  std::string example;
  std::string hint;
  std::string related;
};

struct AliasRecords {
  std::vector<AliasTexts> texts;
  std::vector<VerbSpec> specs;
};

std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos || from.empty()) return text;
  text.replace(at, from.size(), to);
  return text;
}

const VerbSpec* find_in(const std::vector<const VerbSpec*>& view, std::string_view name) {
  for (const VerbSpec* spec : view)
    if (spec->name == name) return spec;
  return nullptr;
}

AliasRecords* make_alias_specs() {
  auto* records = new AliasRecords;  // never freed: records point into it for good
  const std::vector<const VerbSpec*> statics = build_verb_catalogue();
  std::vector<std::pair<const VerbAlias*, const VerbSpec*>> found;
  for (const VerbAlias& alias : alias_table()) {
    if (!alias.listed) continue;
    const VerbSpec* target = find_in(statics, alias.verb);
    if (target == nullptr) continue;  // a missing target makes no record, silently
    found.emplace_back(&alias, target);
  }
  // Reserve first: the specs hold views into these strings.
  records->texts.reserve(found.size());
  records->specs.reserve(found.size());
  for (const auto& [alias, target] : found) {
    const std::string current(alias->verb);
    AliasTexts& t = records->texts.emplace_back();
    t.name = std::string(alias->alias);
    t.summary = "The Morvane Standard's name for " + current + ": " + std::string(target->summary);
    t.example = replace_first(std::string(target->example), current, alias->alias);
    t.hint = "Same verb as " + current +
             " (same arguments, same reply), under the standard's name so one AI calls the "
             "same name on Altium, KiCad and Fusion. " +
             std::string(target->hint);
    t.related = current;
    records->specs.push_back(VerbSpec{.name = t.name,
                                      .summary = t.summary,
                                      .risk = target->risk,
                                      .input = target->input,
                                      .example = t.example,
                                      .hint = t.hint,
                                      .related = {t.related},
                                      .pitfalls = target->pitfalls,
                                      .timeoutSeconds = target->timeoutSeconds,
                                      .mechanism = target->mechanism,
                                      .args = target->args});
  }
  return records;
}

const AliasRecords& init_verb_catalogue() {
  static const AliasRecords* const records = make_alias_specs();  // once-guarded
  return *records;
}

}  // namespace

std::string_view mechanism_name(Mechanism mechanism) {
  switch (mechanism) {
    case Mechanism::Local: return "local";
    case Mechanism::Cli: return "cli";
    case Mechanism::File: return "file";
    case Mechanism::Ipc: return "ipc";
    case Mechanism::Window: return "window";
  }
  return "local";
}

std::span<const std::string_view> related_of(const VerbSpec& spec) { return filled(spec.related); }
std::span<const std::string_view> pitfalls_of(const VerbSpec& spec) { return filled(spec.pitfalls); }

std::vector<const VerbSpec*> build_verb_catalogue() {
  std::vector<const VerbSpec*> view;
  view.reserve(335);
  for (const VerbFamily& family : family_table())
    for (const VerbSpec& spec : family.catalogue()) view.push_back(&spec);
  return view;
}

std::span<const VerbSpec> alias_specs() { return init_verb_catalogue().specs; }

std::vector<const VerbSpec*> verb_catalogue() {
  std::vector<const VerbSpec*> view = build_verb_catalogue();
  for (const VerbSpec& spec : alias_specs()) view.push_back(&spec);
  return view;
}

namespace {

// Name -> row over the whole view, made once at start-up (the server's table
// check makes it first); the first record of a name wins. Every road to a
// verb passes here first, so the core gets the verb layer's words here too.
const std::unordered_map<std::string_view, const VerbSpec*>& rows_by_name() {
  static const auto* const rows = [] {
    install_core_wording();
    auto* map = new std::unordered_map<std::string_view, const VerbSpec*>;  // lives as long as the process
    for (const VerbSpec* spec : verb_catalogue()) map->emplace(spec->name, spec);
    return map;
  }();
  return *rows;
}

}  // namespace

const VerbSpec* find_verb(std::string_view name) {
  const auto& rows = rows_by_name();
  const auto it = rows.find(name);
  return it == rows.end() ? nullptr : it->second;
}

}  // namespace trelvo
