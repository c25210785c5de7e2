#pragma once
// The arguments each verb takes, read once from its catalogue row: the keys
// of its input sketch (with "...edit args" standing for the edit road's), the
// `name:value` forms its summary, hint and pitfalls name, its example call,
// its standard renames and argument notes, and the keys every call may carry.
// The road lists what a call sent beyond them and refuses a flag that would
// have kept the call from changing anything.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

struct VerbSpec;

// Flags whose true asks a verb to change nothing, or to check before it
// does: sent to a verb that does not take them, the call would write anyway.
inline constexpr std::string_view kStaySafeFlags[] = {"dryRun", "dry_run", "diagnoseOnly", "planOnly", "validate"};

// The keys the row takes, sorted.
std::span<const std::string> taken_args(const VerbSpec& spec);

bool takes_arg(const VerbSpec& spec, std::string_view key);

// {key: value sent} for each top-level key of `args` the verb does not take
// (keys beginning with "_" are the road's own); a list, an object or a long
// text is named by its kind ("array", "object", "string") instead. An empty
// object for none.
nlohmann::json ignored_args(const VerbSpec& spec, const nlohmann::json& args);

// The "bad_args" refusal of a call that sends a stay-safe flag other than
// false to a verb that does not take it; none when the call may run.
std::optional<nlohmann::json> refuse_untaken_safety_flag(const VerbSpec& spec, const nlohmann::json& ignored);

// The keys of one input sketch at its top level, in the order written
// ("...edit args" gives "edit").
std::vector<std::string> sketch_keys(std::string_view sketch);

}  // namespace trelvo
