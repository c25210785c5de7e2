#pragma once
// The design-checks engine: one entry that runs a named tool over JSON input
// and answers JSON. It reads no file, touches neither KiCad nor the network,
// starts no thread and keeps nothing between calls.

#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace edachecks {

inline constexpr std::string_view kEngineName = "zelk-eda-checks";
inline constexpr std::string_view kEngineVersion = "0.24.0";
inline constexpr std::string_view kEngineStamp = "zelk-eda-checks 0.24.0";

// The engine's failure value: success false, errorCode, error (no _hint).
nlohmann::json fail(std::string_view code, std::string_view message);

// True for an object whose `success` is exactly false.
bool is_failed_reply(const nlohmann::json& v);

// The board of the engine input, or a failure value (test with is_failed_reply):
// no board gives "bad_args"; a failed verb reply passed as board comes back as is.
nlohmann::json board_of(const nlohmann::json& input);

using ToolFn = nlohmann::json (*)(const nlohmann::json& input);

// One name of the engine's chain. A tool not built into this engine yet has no
// function and answers "not_supported"; its owner fills the slot in engine.cpp.
struct ChainTool {
  std::string_view name;
  ToolFn fn;
};

// The 32 chain tools in chain order.
std::span<const ChainTool> chain_tools();

namespace engine {
// Runs `tool` over `input`; every object answer carries the `engine` stamp.
nlohmann::json run(std::string_view tool, const nlohmann::json& input);
}  // namespace engine

// Same as engine::run.
nlohmann::json run_tool(std::string_view tool, const nlohmann::json& input);

}  // namespace edachecks
