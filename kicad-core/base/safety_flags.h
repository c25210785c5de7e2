#pragma once
// Flags whose true is the road that changes nothing (a dry run, a diagnosis,
// a plan), read one way by every verb.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

// The request road refuses any value of these but a JSON boolean before a
// verb runs.
inline constexpr std::string_view kSafetyFlags[] = {"dryRun", "dry_run", "diagnoseOnly", "planOnly"};

// Such a flag as a verb reads it: a boolean as given, absent is the
// fallback, and any other value is true, so a verb reached without the
// road's check still stays on the safe road.
bool safety_flag(const nlohmann::json& args, std::string_view key, bool fallback = false);

}  // namespace kcore
