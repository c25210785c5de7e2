#include "kicad-core/part_rules/bom_groups.h"

#include <algorithm>
#include <map>

namespace kcore::part_rules {

namespace bom_groups_file {

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace bom_groups_file

std::string bom_line_key(BomLineKey rule, const BomKeyFields& part) {
  using bom_groups_file::upper_ascii;
  if (rule == BomLineKey::PartNumberOrValue)
    return !part.mpn.empty() ? upper_ascii(part.mpn) + "|" + upper_ascii(part.manufacturer)
                             : "~" + upper_ascii(part.value) + "|" + upper_ascii(part.footprint);
  // NUL between the fields keeps the byte order of the keys the order of the
  // fields taken one after another.
  std::string key(part.value);
  for (std::string_view field : {part.footprint, part.mpn}) {
    key += '\0';
    key += field;
  }
  key += '\0';
  key += part.fitted ? '0' : '1';
  return key;
}

BomPartLines group_bom_parts(const std::vector<std::optional<std::string>>& keys,
                             const std::function<bool(std::size_t, std::size_t)>& before) {
  std::map<std::string_view, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i]) groups[*keys[i]].push_back(i);
  BomPartLines out;
  out.lines.reserve(groups.size());
  for (auto& [key, members] : groups) {
    std::stable_sort(members.begin(), members.end(), before);
    out.order.push_back(out.lines.size());
    out.lines.push_back(std::move(members));
  }
  std::stable_sort(out.order.begin(), out.order.end(),
                   [&](std::size_t a, std::size_t b) { return before(out.lines[a].front(), out.lines[b].front()); });
  return out;
}

std::vector<std::string> distinct_field_values(std::vector<std::string> values) {
  std::erase(values, std::string());
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace kcore::part_rules
