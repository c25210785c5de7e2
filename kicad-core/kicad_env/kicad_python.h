#pragma once
// Scripts and snippets in KiCad's own Python, where pcbnew imports: the
// interpreter's place, one time-limited run, and the evaluation harness.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

inline constexpr std::size_t kKeepChars = 20000;
inline constexpr std::string_view kResultMarker = "@@ZELK_RESULT@@";

struct ScriptRun {
  std::string stdout_text;
  std::string stderr_text;
  int exitCode = 0;
  double seconds = 0;  // rounded to 0.01
};

// The last 20,000 characters (Unicode scalar values) of the text.
std::string keep_last_chars(std::string_view text, std::size_t limit = kKeepChars);
// Drops the lines holding "Adding duplicate image handler".
std::string clean_python_stderr(std::string_view text);
// timeoutSec: unsigned integer, 0 becomes 1, above 290 becomes 290.
std::uint64_t script_timeout(const nlohmann::json& args, std::uint64_t fallback);

// The Python beside the KiCad that has one (the primary first), or the
// complete failure reply.
std::variant<std::filesystem::path, nlohmann::json> find_kicad_python();

// Runs Python with the arguments in the folder, with a scrubbed environment
// (no tokens or secrets) and the time limit; or the complete failure reply.
std::variant<ScriptRun, nlohmann::json> run_script_process(const std::filesystem::path& python,
                                                           const std::vector<std::string>& args,
                                                           const std::filesystem::path& working_dir,
                                                           std::uint64_t timeout_seconds);

// The harness that loads the board, runs the snippet and prints its result.
std::string_view eval_harness();

// The replies of the app family's verbs.
nlohmann::json run_script_reply(const nlohmann::json& args);
nlohmann::json eval_reply(const nlohmann::json& args);
nlohmann::json license_status_reply();

}  // namespace kcore
