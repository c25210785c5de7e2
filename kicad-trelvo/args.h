#pragma once
// The rules by which a verb's argument values count as present, true,
// numbers or texts. Only the verb layer reads the agent's arguments.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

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

// timeoutSec of a script run: an unsigned integer, 0 becomes 1, above 290
// becomes 290; the fallback when absent or not such a number.
std::uint64_t script_timeout_arg(const nlohmann::json& args, std::uint64_t fallback);

}  // namespace trelvo
