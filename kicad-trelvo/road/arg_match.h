#pragma once
// A call's arguments against its row's declared list, sorted once on the
// road before the verb runs: the handler gets only what the verb takes, the
// reply lists the rest (ignoredArgs), a flag that asks the verb to change
// nothing is honoured under any spelling of it the verb takes or refused
// before anything runs, and of two names of one argument that name two
// different things the one the verb uses is kept and the other is listed.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

struct ArgDecl;
struct VerbSpec;

// Flags whose true asks a verb to change nothing, or to check before it
// does: sent to a verb that does not take them, the call would write anyway.
inline constexpr std::string_view kStaySafeFlags[] = {"dryRun",   "dry_run",   "diagnoseOnly", "planOnly",
                                                      "validate", "checkOnly", "plan",         "preview",
                                                      "validateOnly"};

// A key as flags are matched: ASCII letters in lower case, and "_", "-" and
// white space left out ("Dry-Run " is "dryrun").
std::string folded_key(std::string_view key);
// Whether `key` spells a stay-safe flag under that folding.
bool spells_stay_safe_flag(std::string_view key);

// The arguments a row takes, in its declared order.
std::span<const ArgDecl> row_args(const VerbSpec& spec);
// The declaration `key` names on the row (as its name or another of its
// names), or null.
const ArgDecl* declared_arg(const VerbSpec& spec, std::string_view key);
bool takes_arg(const VerbSpec& spec, std::string_view key);
// The names of one argument, its own first, then the others in the order
// the verb tries them.
std::vector<std::string_view> arg_names(const ArgDecl& decl);

// Keys any call may carry for the road and the host application (and, with
// the test hooks on, the road's test keys): never the verb's, never listed.
bool road_owned_arg(std::string_view key);

// Sorts `sent` for `spec`. The refusal when the call may not run ("bad_args",
// nothing changed), else none. `ignored` gets {key: value as sent} for each
// key the verb does not take or does not use (a long or nested value is
// named by its kind); `handed` gets the handler's arguments when they are not
// `sent` as it stands.
std::optional<nlohmann::json> sort_call_args(const VerbSpec& spec, const nlohmann::json& sent,
                                             std::optional<nlohmann::json>& handed, nlohmann::json& ignored);

}  // namespace trelvo
