#include "kicad-core/schematic/designators.h"

#include <algorithm>
#include <cwctype>
#include <locale>

#include "kicad-core/schematic/symbols.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/utf8.h"

namespace kcore {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Upper-cases letters beyond ASCII with the C library's wide mapping (one
// code point to one; the few one-to-many mappings such as ß stay as written).
std::string unicode_upper(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cb & 0x3F);
    }
    if (!ok) {
      out.push_back(s[i++]);
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp));
    } else {
      static const std::locale loc = [] {
        try {
          return std::locale("C.UTF-8");
        } catch (...) {
          return std::locale::classic();
        }
      }();
      kplat::append_utf8(out, static_cast<char32_t>(std::toupper(static_cast<wchar_t>(cp), loc)));
    }
    i += len;
  }
  return out;
}

}  // namespace

DesignatorKey designator_sort_key(std::string_view text) {
  DesignatorKey key;
  std::size_t i = 0;
  while (i < text.size() && !is_digit(text[i])) ++i;
  key.prefix = std::string(text.substr(0, i));
  std::size_t j = i;
  bool overflow = false;
  std::uint64_t n = 0;
  while (j < text.size() && is_digit(text[j])) {
    const auto d = static_cast<std::uint64_t>(text[j] - '0');
    if (n > (UINT64_MAX - d) / 10) overflow = true;
    else n = n * 10 + d;
    ++j;
  }
  key.number = overflow ? 0 : n;
  key.rest = std::string(text.substr(j));
  return key;
}

DesignatorKey upper_designator_sort_key(std::string_view text) { return designator_sort_key(ascii_upper(text)); }

DesignatorKey split_reference(std::string_view text) {
  DesignatorKey key = designator_sort_key(text);
  key.prefix = unicode_upper(key.prefix);
  return key;
}

bool designator_order(const DesignatorKey& a, const DesignatorKey& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;  // std::string compares bytes unsigned
  if (a.number != b.number) return a.number < b.number;
  return a.rest < b.rest;
}

bool reference_pin_order(std::string_view ref_a, std::string_view pin_a, std::string_view ref_b,
                         std::string_view pin_b) {
  const DesignatorKey ka = designator_sort_key(ref_a);
  const DesignatorKey kb = designator_sort_key(ref_b);
  if (designator_order(ka, kb)) return true;
  if (designator_order(kb, ka)) return false;
  return pin_a < pin_b;
}

void sort_designators(std::vector<std::string>& refs) {
  std::stable_sort(refs.begin(), refs.end(), [](const std::string& a, const std::string& b) {
    return designator_order(designator_sort_key(a), designator_sort_key(b));
  });
}

ReferenceParts split_reference_number(std::string_view reference) {
  const std::string t = trim_ws(reference);
  ReferenceParts parts;
  if (!t.empty() && t.back() == '?') {
    parts.prefix = t.substr(0, t.size() - 1);
    return parts;
  }
  std::size_t i = t.size();
  while (i > 0 && is_digit(t[i - 1])) --i;
  if (i == t.size()) {
    parts.prefix = t;
    return parts;
  }
  parts.prefix = t.substr(0, i);
  std::uint64_t n = 0;
  for (std::size_t k = i; k < t.size(); ++k) {
    n = n * 10 + static_cast<std::uint64_t>(t[k] - '0');
    if (n > 0xffffffffull) return parts;
  }
  parts.number = static_cast<std::uint32_t>(n);
  return parts;
}

std::vector<std::string> collect_used_references(const SexprNode& root) {
  std::vector<std::string> out;
  for (const SexprNode& c : sexpr_children(root)) {
    if (!is_placed_symbol(c)) continue;
    if (auto r = property_value(c, "Reference")) out.push_back(*r);
    const SexprNode* inst = sexpr_find_child(c, "instances");
    if (inst == nullptr) continue;
    for (const SexprNode& project : sexpr_children(*inst)) {
      if (!sexpr_head_is(project, "project")) continue;
      for (const SexprNode& path : sexpr_children(project)) {
        if (!sexpr_head_is(path, "path")) continue;
        if (auto r = sexpr_child_value(path, "reference")) out.push_back(*r);
      }
    }
  }
  return out;
}

std::uint32_t next_free_reference_number(const std::string& prefix, UsedNumbers& used) {
  std::set<std::uint32_t>& taken = used[prefix];
  std::uint32_t n = 1;
  while (taken.count(n) != 0 && n != 0xffffffffu) ++n;
  taken.insert(n);
  return n;
}

std::optional<UnannotatedSymbol> next_symbol_annotation(const SexprNode& root, std::size_t& cursor) {
  const auto& kids = sexpr_children(root);
  while (cursor < kids.size()) {
    const std::size_t i = cursor++;
    const SexprNode& c = kids[i];
    if (!is_placed_symbol(c)) continue;
    const auto ref = property_value(c, "Reference");
    if (!ref) continue;
    const std::string trimmed = trim_ws(*ref);
    if (trimmed.empty() || trimmed.back() != '?') continue;
    return unannotated_symbol(root, i, *ref);
  }
  return std::nullopt;
}

UnannotatedSymbol unannotated_symbol(const SexprNode& root, std::size_t index, std::string_view reference) {
  const SexprNode& c = sexpr_children(root)[index];
  UnannotatedSymbol u;
  u.index = index;
  u.prefix = split_reference_number(reference).prefix;
  u.lib_id = sexpr_child_value(c, "lib_id").value_or("");
  u.value = property_value(c, "Value").value_or("");
  u.unit = symbol_unit(c);
  const SymbolPlacement p = symbol_placement(c);
  u.x = p.x;
  u.y = p.y;
  return u;
}

}  // namespace kcore
