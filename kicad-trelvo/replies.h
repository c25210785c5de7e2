#pragma once
// The failure replies every verb shares: the error reply, a CoreError as a
// reply, and the ways to work without a local KiCad.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {
struct KicadInstall;
struct ErcRun;
struct CliRun;
}

namespace trelvo {

// The hint of every failure of the platform layer.
inline constexpr std::string_view kPlatformErrorHint =
    "The OS layer refused. kicad_diagnostics shows the platform capabilities; kicad_screenshot_all shows what is "
    "on screen.";

// Why a sheet's ERC did not run, as the agent reads it; none when it ran.
inline constexpr std::string_view kNoCliReason =
    "kicad-cli not installed on this box; the edit is unvalidated (kicad_readiness lists the alternatives, e.g. "
    "kicad-orlin)";
std::optional<std::string> erc_reason(const kcore::ErcRun& run);
// Words a failure reply of `error` by its reason: the message, and the hint
// unless the error's detail carries one of the verb's own.
void word_core_reason(const kcore::CoreError& error, nlohmann::json& reply);

// The line on standard error that tells a download's progress, the same
// whoever downloads: "[kicad-trelvo] kicad_upgrade: downloaded 25 MB...".
std::string download_progress_line(std::uint64_t mib);

// {"success": false, "errorCode": code, "error": message, "_hint": hint}.
nlohmann::json error_reply(std::string_view code, std::string_view message, std::string_view hint);

// A failed kicad-cli run's reply gets `exitSignal` when kicad-cli died of a
// signal (its message already says "kicad-cli crashed (...)").
void add_exit_signal(nlohmann::json& reply, const kcore::CliRun& run);

// A CoreError as a failure reply: its detail entries become keys, and `_hint`
// comes from the detail when it holds one, else the default hint.
nlohmann::json core_error_reply(const kcore::CoreError& error, std::string_view default_hint);

// The ways to work without a local KiCad, for "not_installed" replies.
nlohmann::json kicad_alternatives();

// The primary KiCad installation, or the "not_installed" reply.
std::variant<kcore::KicadInstall, nlohmann::json> kicad_install_or_reply();
// The detected KiCad whose kicad-cli exists, or the "not_installed" reply
// (with alternatives) of a verb that runs kicad-cli.
std::variant<kcore::KicadInstall, nlohmann::json> require_kicad_cli();

// {"success": false, "errorCode", "error"} and the error's detail keys, with
// no `_hint` unless the detail holds one.
nlohmann::json bare_error_reply(const kcore::CoreError& error);

// A live road's failure: the error's details and its own `_hint`, or the
// advice on reaching KiCad's IPC API.
nlohmann::json ipc_error_reply(const kcore::CoreError& error);

// A planner's refusal: its own `_hint`, else the advice to read the board's
// refs, pads and nets first.
nlohmann::json placement_error_reply(const kcore::CoreError& error);

// A board edit the file road refused: `mutated` false unless the error says
// otherwise, and the advice its code needs unless it brings its own.
nlohmann::json board_edit_error_reply(const kcore::CoreError& error);

// The advice beside a live edit's closingVerticesDroppedByKiCad: KiCad stored a
// rebuilt footprint's closed polygons without their repeated closing point.
std::string_view library_parity_hint();

}  // namespace trelvo
