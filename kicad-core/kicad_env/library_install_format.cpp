// KiCad 10 symbol libraries and footprints rewritten for KiCad 9. What KiCad
// 9.0.8 refuses in a KiCad 10.0.6 file was found by plotting KiCad 10's
// upgrade of KiCad 9's own libraries with kicad-cli 9 (`sym export svg`,
// `fp export svg`) and taking items out one by one: the version stamp,
// (in_pos_files …) and (duplicate_pin_numbers_are_jumpers …) in symbols,
// (duplicate_pad_numbers_are_jumpers …) in footprints, and the jumper groups
// and named body styles that come with them. Everything else KiCad 10 writes
// in these files (show_name, do_not_autoplace, a field's own hide) KiCad 9
// reads, and plots the same.
#include "kicad-core/kicad_env/library_install_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/base/reasons.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

namespace {

// One KiCad 10 item and what becomes of it for KiCad 9: dropped when its
// value is the one KiCad 9 behaves as, else it cannot be written.
struct Kicad10Item {
  std::string_view head;
  std::optional<std::string_view> droppable;  // the value that may go; none: never
  std::string_view meaning;                    // why KiCad 9 cannot hold another value
};

constexpr Kicad10Item kSymbolItems[] = {
    {"in_pos_files", "yes", "a symbol left out of position files"},
    {"duplicate_pin_numbers_are_jumpers", "no", "pins of one number joined as a jumper"},
    {"jumper_pin_groups", std::nullopt, "groups of pins joined as a jumper"},
    {"body_styles", "demorgan", "body styles with names of their own (KiCad 9 has only the De Morgan pair)"},
};
constexpr Kicad10Item kFootprintItems[] = {
    {"duplicate_pad_numbers_are_jumpers", "no", "pads of one number joined as a jumper"},
    {"jumper_pad_groups", std::nullopt, "groups of pads joined as a jumper"},
};

struct FormatWalk {
  const Kicad10Item* items = nullptr;
  std::size_t count = 0;
  bool tilde_is_literal = false;  // KiCad 10 reads a lone "~" as the character, KiCad 9 as an empty text
  std::vector<std::string> problems;
};

std::string format_quoted_name(const SexprNode& node) {
  return sexpr_arg(node, 0).value_or("");
}

void format_walk(SexprNode& node, const std::string& owner, FormatWalk& walk) {
  const std::string here =
      (sexpr_head_is(node, "symbol") || sexpr_head_is(node, "footprint")) && node.children.size() > 1
          ? std::string(*sexpr_head(node)) + " \"" + format_quoted_name(node) + "\""
          : owner;
  for (std::size_t i = 1; i < node.children.size();) {
    SexprNode& child = node.children[i];
    if (child.is_atom()) {
      if (walk.tilde_is_literal && child.token == "\"~\"")
        walk.problems.push_back("a text that is only \"~\" in " + here + " (KiCad 9 reads it as an empty text)");
      ++i;
      continue;
    }
    const Kicad10Item* item = nullptr;
    for (std::size_t k = 0; k < walk.count; ++k)
      if (sexpr_head_is(child, walk.items[k].head)) item = &walk.items[k];
    if (item == nullptr) {
      format_walk(child, here, walk);
      ++i;
      continue;
    }
    const bool only_value = child.children.size() == 2 && child.children[1].is_atom();
    if (item->droppable && only_value && sexpr_atom_unquoted(child.children[1]) == std::string(*item->droppable)) {
      node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    walk.problems.push_back("(" + std::string(item->head) + " …) in " + here + ": " + std::string(item->meaning));
    ++i;
  }
}

void format_set_arg(SexprNode& root, std::string_view head, std::string_view token) {
  if (SexprNode* child = sexpr_find_child(root, head))
    if (child->children.size() > 1) sexpr_set_child(*child, 0, sexpr_atom(token));
}

Result<std::string> format_rewrite(LibraryFormat format, std::string_view text, std::string_view root_head,
                                   std::int64_t last_kicad9, const Kicad10Item* items, std::size_t count,
                                   bool tilde_is_literal, std::string_view what) {
  if (format == LibraryFormat::Kicad10) return std::string(text);
  const std::optional<std::int64_t> version = kicad_file_version(text);
  if (!version || *version <= last_kicad9) return std::string(text);
  Result<SexprDoc> doc = parse_sexpr_file(text);
  if (!doc || !sexpr_head_is(doc->root, root_head)) return std::string(text);

  FormatWalk walk{items, count, tilde_is_literal, {}};
  format_walk(doc->root, std::string(what), walk);
  if (!walk.problems.empty()) {
    std::string listed;
    for (const std::string& problem : walk.problems) listed += (listed.empty() ? "" : "; ") + problem;
    CoreError refused = core_error(
        "kicad9_cannot_express",
        "The " + std::string(what) + " is in KiCad 10's format and holds what KiCad 9 cannot express: " + listed +
            ". The primary KiCad is 9, so nothing was written");
    refused = with_detail(std::move(refused), "constructs", walk.problems);
    return with_reason(std::move(refused), FileReason::kicad9_cannot_express);
  }
  format_set_arg(doc->root, "version", std::to_string(last_kicad9));
  format_set_arg(doc->root, "generator_version", "\"9.0\"");
  return sexpr_to_text(*doc);
}

}  // namespace

LibraryFormat library_format_for(std::string_view kicad_version) {
  const std::string major = major_version(kicad_version);
  if (major.empty() || major.find_first_not_of("0123456789") != std::string::npos) return LibraryFormat::Kicad10;
  return version_triple(major)[0] < 10 ? LibraryFormat::Kicad9 : LibraryFormat::Kicad10;
}

LibraryFormat install_library_format(const KicadPaths& paths) { return library_format_for(paths.version); }

Result<std::string> symbol_library_in_format(LibraryFormat format, std::string_view text) {
  return format_rewrite(format, text, "kicad_symbol_lib", kLastKicad9SymbolLibraryVersion, kSymbolItems,
                        std::size(kSymbolItems), true, "symbol library");
}

Result<std::string> footprint_in_format(LibraryFormat format, std::string_view text) {
  return format_rewrite(format, text, "footprint", kLastKicad9BoardVersion, kFootprintItems, std::size(kFootprintItems), false,
                        "footprint");
}

}  // namespace kcore
