// Request bodies over any bytes, as the command road reads them: a value
// comes back only within the nesting bound (and then copies and writes as a
// reply would), anything deeper is refused with where it went too deep, and
// any text under a pile of brackets past the bound is refused however deep;
// inside a text long enough to be read apart from the parser, the input
// reads exactly as the parser reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/util.h"

namespace {

using nlohmann::json;

// Levels of arrays and objects, counted without recursing.
std::size_t value_depth(const json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    const auto [value, above] = stack.back();
    stack.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    for (const json& child : *value) stack.emplace_back(&child, above + 1);
  }
  return deepest;
}

void check(const std::string& text) {
  std::variant<json, std::string> read = kplat::read_outside_json(text);
  const bool too_deep_text = kplat::json_too_deep_at(text).has_value();
  if (const json* value = std::get_if<json>(&read)) {
    if (value_depth(*value) > kplat::kMaxJsonDepth || too_deep_text) std::abort();
    const json copy = *value;  // copies and writes recurse per level
    const std::string written = kcore::json_text(copy);
    std::variant<json, std::string> again = kplat::read_outside_json(written);
    if (!std::holds_alternative<json>(again)) std::abort();
  } else {
    // The reader's own refusal ends so; the parser's messages end with what
    // it read or expected (the text may hold these words too).
    const std::string& message = std::get<std::string>(read);
    const std::string refusal = ": arrays and objects nest deeper than " + std::to_string(kplat::kMaxJsonDepth) + " levels";
    const bool refused_deep =
        message.size() >= refusal.size() && message.compare(message.size() - refusal.size(), refusal.size(), refusal) == 0;
    if (refused_deep && !too_deep_text) std::abort();
  }
}

// The input inside a text of a MB: read apart from the parser, it must come
// out as the parser's own reading, value or message.
void check_long_text(const std::string& text) {
  const std::string whole = "[\"" + std::string(std::size_t{1} << 20, 'x') + text + "\"]";
  std::variant<json, std::string> read = kplat::read_outside_json(whole);
  std::variant<json, std::string> want;
  try {
    want = json::parse(whole);
  } catch (const json::parse_error& e) {
    const std::string what = e.what();
    want = what.substr(what.find("] ") + 2);
  }
  if (read != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check(text);
  // The same text as an argument under the bound, just past it, and (for
  // one input in eight) a hundred thousand levels down: the last two never
  // read as a value.
  const std::size_t first = size == 0 ? 0 : data[0];
  if (first % 16 == 1) check_long_text(text);
  const std::size_t deepest = first % 8 == 0 ? 100000 : kplat::kMaxJsonDepth + 1;
  for (const std::size_t levels : {kplat::kMaxJsonDepth - 2 - first % 8, kplat::kMaxJsonDepth + 1, deepest}) {
    const std::string wrapped = "{\"command\":\"kicad_x\",\"args\":" + std::string(levels, '[') + text +
                                std::string(levels, ']') + "}";
    check(wrapped);
    if (levels > kplat::kMaxJsonDepth && std::holds_alternative<json>(kplat::read_outside_json(wrapped))) std::abort();
  }
  return 0;
}
