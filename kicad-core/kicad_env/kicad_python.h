#pragma once
// Scripts and snippets in KiCad's own Python, where pcbnew imports: the
// interpreter's place, one time-limited run, and the evaluation harness.

#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

inline constexpr std::size_t kKeepChars = 20000;
inline constexpr std::string_view kResultMarker = "@@ZELK_RESULT@@";
inline constexpr std::string_view kBoardUnloadedMarker = "@@ZELK_BOARD_UNLOADED@@";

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
// The Python beside the KiCad that has one (the primary first). Fails with
// "not_installed" without a KiCad, "python_missing" when none has one.
Result<std::filesystem::path> find_kicad_python();

// Runs Python with the arguments in the folder, with a scrubbed environment
// (no tokens or secrets) and the time limit. Fails with "spawn_failed" or
// "timeout".
Result<ScriptRun> run_script_process(const std::filesystem::path& python,
                                     const std::vector<std::string>& args,
                                     const std::filesystem::path& working_dir,
                                     std::uint64_t timeout_seconds);

// The harness that loads the board, runs the snippet and prints its result.
std::string_view eval_harness();

struct ScriptOutcome {
  std::filesystem::path python;
  ScriptRun run;
};
// A script file run with its arguments in KiCad's Python, in the script's own
// folder. Fails as find_kicad_python and run_script_process do.
Result<ScriptOutcome> run_kicad_script(const std::filesystem::path& script,
                                       const std::vector<std::string>& args,
                                       std::uint64_t timeout_seconds);

struct EvalOutcome {
  ScriptRun run;
  std::string printed;                     // stdout before the result marker
  std::optional<std::string> resultText;   // the JSON text after it
};
// A snippet run by the harness, with `board` loaded when given. A board the
// Python cannot load fails with "board_not_loaded" (details kicadVersion, the
// pcbnew build that tried, and boardFileVersion) before the snippet runs.
// `source_name` is the snippet's file name in Python's tracebacks.
Result<EvalOutcome> eval_kicad_python(std::string_view code,
                                      const std::optional<std::filesystem::path>& board,
                                      std::uint64_t timeout_seconds, std::string_view source_name);

}  // namespace kcore
