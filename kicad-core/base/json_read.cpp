#include "kicad-core/base/json_read.h"

#include <nlohmann/json.hpp>

#include "kicad-core/base/structure_checks.h"

namespace kcore {

namespace {

// Thrown from the parser's callback to stop at the first level too deep.
struct JsonTooDeep {};

}  // namespace

std::optional<std::string> json_too_deep_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0, line = 1, column = 0;
  QuotedTextScan scan;
  for (const char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (!scan.outside(c)) continue;
    if (c == '[' || c == '{') {
      if (++depth > max_depth) return "line " + std::to_string(line) + ", column " + std::to_string(column);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::variant<nlohmann::json, std::string> read_outside_json(std::string_view text, const JsonKeyWatch& keys,
                                                            std::size_t max_depth) {
  using nlohmann::json;
  const auto limit = static_cast<int>(max_depth);
  try {
    return json::parse(text, [&](int depth, json::parse_event_t event, json& value) {
      // The callback sees a new array or object with the levels around it.
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth >= limit)
        throw JsonTooDeep{};
      if (keys && event == json::parse_event_t::key && value.is_string())
        keys(depth, value.get_ref<const std::string&>());
      return true;
    });
  } catch (const JsonTooDeep&) {
    const std::optional<std::string> where = json_too_deep_at(text, max_depth);
    return "parse error at " + where.value_or("the end") + ": arrays and objects nest deeper than " +
           std::to_string(max_depth) + " levels";
  } catch (const json::exception& e) {
    std::string what = e.what();
    if (const auto end = what.find("] "); what.rfind("[json.exception.", 0) == 0 && end != std::string::npos)
      what = what.substr(end + 2);
    return what;
  }
}

}  // namespace kcore
