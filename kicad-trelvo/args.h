#pragma once
// The rules by which a verb's argument values count as present, true,
// numbers or texts. Only the verb layer reads the agent's arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {
struct BoardQueryArgs;
}

namespace trelvo {

using kcore::arg_present;
using kcore::bool_arg;
using kcore::bool_arg_or;
using kcore::first_string_arg;
using kcore::flag_arg_default_true;
using kcore::json_num_or_str;
using kcore::nonempty_str_arg;
using kcore::opt_string_arg;
using kcore::string_arg;
using kcore::string_list_arg;
using kcore::strip_common_args;
using kcore::u64_arg_or;

// A number argument, or a text holding an unsigned decimal; none when absent
// or unusable. Negative numbers and false count as 0, true as 1.
std::optional<std::uint64_t> u64_or_numeric_string_arg(const nlohmann::json& args, const char* key);

// A length in mm under `key`: absent or null is no value; otherwise finite,
// |v| <= 2000, rounded to 1 nm ("invalid_geometry" naming the key).
kcore::Result<std::optional<double>> opt_mm_arg(const nlohmann::json& args, std::string_view key);
// As opt_mm_arg, but absent or null fails with "missing_arg" and mutated=false.
kcore::Result<double> mm_arg(const nlohmann::json& args, std::string_view key);

// The point under `key` ({x, y} or [x, y, …]), or
// "{context}: {key} [x, y] is required".
kcore::Result<std::pair<double, double>> point_arg(const nlohmann::json& args, std::string_view context,
                                                   std::string_view key);

// What the standard board queries read: `net` (a text), `designator` (else
// `ref`, a text) and `limit` (a whole number from 0).
kcore::BoardQueryArgs standard_query_args(const nlohmann::json& args);

// A copy of a live-edit verb's arguments sent in the standard frame, turned
// into KiCad's frame: `frame` removed, y negated in every point the live-edit
// verbs take.
nlohmann::json standard_args_to_kicad_frame(const nlohmann::json& args);

// timeoutSec of a script run: an unsigned integer, 0 becomes 1, above 290
// becomes 290; the fallback when absent or not such a number.
std::uint64_t script_timeout_arg(const nlohmann::json& args, std::uint64_t fallback);

}  // namespace trelvo
