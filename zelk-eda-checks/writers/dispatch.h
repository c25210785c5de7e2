#pragma once
// The gate to the engine's five writer tools (DXF, GenCAD, IPC-2581, STEP
// bodies, SVG import). The engine entry offers every call here first.

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace edachecks::writers {

// The writer names in table order.
std::span<const std::string_view> writer_names();

// The writer's answer, or nothing when `tool` is not a writer.
std::optional<nlohmann::json> run(std::string_view tool, const nlohmann::json& input);

// Current UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string utc_timestamp_z();

}  // namespace edachecks::writers
