#include "kicad-platform/json_read.h"

#include <nlohmann/json.hpp>

namespace kplat {

namespace json_read {

// Thrown from the parser's callback to stop at the first level too deep.
struct JsonTooDeep {};

std::string without_exception_prefix(std::string what) {
  if (const auto end = what.find("] "); what.rfind("[json.exception.", 0) == 0 && end != std::string::npos)
    what = what.substr(end + 2);
  return what;
}

template <class Json>
std::variant<Json, std::string> read_bounded(std::string_view text, const JsonKeyWatch& keys, std::size_t max_depth) {
  try {
    // Text that never goes too deep needs no watch on every event: the
    // plain parser is the faster one, and its stack is its own.
    if (!keys && !json_too_deep_at(text, max_depth)) return Json::parse(text);
    const auto limit = static_cast<int>(max_depth);
    return Json::parse(text, [&](int depth, typename Json::parse_event_t event, Json& value) {
      // The callback sees a new array or object with the levels around it.
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          depth >= limit)
        throw JsonTooDeep{};
      if (keys && event == Json::parse_event_t::key && value.is_string())
        keys(depth, value.template get_ref<const std::string&>());
      return true;
    });
  } catch (const JsonTooDeep&) {
    const std::optional<std::string> where = json_too_deep_at(text, max_depth);
    return "parse error at " + where.value_or("the end") + ": arrays and objects nest deeper than " +
           std::to_string(max_depth) + " levels";
  } catch (const nlohmann::json::exception& e) {
    return without_exception_prefix(e.what());
  }
}

}  // namespace json_read

std::optional<std::string> json_too_deep_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return "line " + std::to_string(line) + ", column " + std::to_string(column);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::variant<nlohmann::json, std::string> read_outside_json(std::string_view text, const JsonKeyWatch& keys,
                                                            std::size_t max_depth) {
  return json_read::read_bounded<nlohmann::json>(text, keys, max_depth);
}

std::variant<nlohmann::ordered_json, std::string> read_outside_ordered_json(std::string_view text) {
  return json_read::read_bounded<nlohmann::ordered_json>(text, {}, kMaxJsonDepth);
}

nlohmann::json outside_json_or_discarded(std::string_view text) {
  std::variant<nlohmann::json, std::string> read = read_outside_json(text);
  if (nlohmann::json* value = std::get_if<nlohmann::json>(&read)) return std::move(*value);
  return nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace kplat
