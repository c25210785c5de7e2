#pragma once
// JSON text that comes from outside the server (a request body, a file of
// KiCad's, the server's own state files, a page a download fetched, a child's
// report) read with its nesting bounded. The parser itself keeps its own
// stack, but copying, writing and walking a value recurse once per level: a
// value nested a hundred thousand deep would end the process on a worker's
// stack, so such text is refused as it is read. Every JSON text the server
// reads goes through here.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace kplat {

// Arrays and objects inside one another, the outermost counting as one.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Called for every object key as it is read, with the number of objects and
// arrays around it (1 for a key of the outermost object).
using JsonKeyWatch = std::function<void(int depth, const std::string& key)>;

// The value, or the reader's message: what was wrong and where ("parse error
// at line 1, column 7: ..."), without the parser's exception prefix.
std::variant<nlohmann::json, std::string> read_outside_json(std::string_view text, const JsonKeyWatch& keys = {},
                                                            std::size_t max_depth = kMaxJsonDepth);

// The same for a file whose key order is kept when it is written back.
std::variant<nlohmann::ordered_json, std::string> read_outside_ordered_json(std::string_view text);

// The value, or a discarded one (`is_discarded()`) for text that is no JSON
// or nests past the bound: for readers where every fault means "nothing
// there".
nlohmann::json outside_json_or_discarded(std::string_view text);

// Where the text first opens an array or object past `max_depth` levels, as
// "line L, column C" (strings skipped); none when it never does.
std::optional<std::string> json_too_deep_at(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace kplat
