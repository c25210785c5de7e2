#pragma once
// One autoroute with the Freerouting autorouter: the board (closed file or
// live editor) as a Specctra design file in a private work folder, the
// router as a child process under a time limit with its output followed for
// progress and a cancellation honoured, its session read back and the new
// copper listed (dry run) or landed, then KiCad's DRC.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/ipc/connection.h"

namespace kcore {

namespace ipc {
class DriveLock;
}  // namespace ipc

class ProgressGuard;

inline constexpr std::size_t kRouterTailLines = 40;
// A tail line is kept to this many characters; the runner keeps this many of
// the router's last bytes of each stream, whatever it prints in a long run.
inline constexpr std::size_t kRouterTailLineChars = 1000;
inline constexpr std::size_t kRouterKeptBytes = 16 * 1024;

struct FreeroutingRunArgs {
  LoadedBoard board;
  std::filesystem::path exe;
  std::optional<std::vector<std::string>> nets;
  std::optional<int> threads;  // 1..64; none: no -mt
  LiveTarget liveTarget;
  int timeoutSec = 600;  // 10..3600
  int passes = 20;       // 1..999
  bool live = false;
  bool backup = true;
  bool dryRun = false;
  bool reservePlanes = false;
};

// The pass number of a router progress line: the first "pass" (any case) not
// followed by a letter, then the first run of digits after it.
std::optional<std::uint32_t> parse_pass_number(std::string_view line);

// What the router's output said.
struct RouterOutput {
  std::vector<std::string> tail;  // the last 40 lines, each cut to 1000 characters
  std::optional<std::string> version;
  std::optional<std::uint32_t> unrouted, violations;
  std::uint32_t highestPass = 0;

  // Takes one line; gives the pass number it carried, if any.
  std::optional<std::uint32_t> take_line(const std::string& line);
};

struct FreeroutingRunReport {
  enum class Outcome { Failed, DryRun, NoCopper, Applied };
  Outcome outcome = Outcome::Failed;
  // The failure (its detail carries the keys a reply adds), on Failed.
  std::optional<CoreError> failure;
  nlohmann::json freerouting;  // null until the router was started
  nlohmann::json dsn;          // null until the design file was written
  std::optional<std::string> workDir;  // "/" separators, when kept
  nlohmann::json routed, copper, applyResult, drc;
  double seconds = 0;
  std::uint32_t highestPass = 0;
};

struct FreeroutingRunHooks {
  // Taken around every step that talks to KiCad, when given.
  ipc::DriveLock* driveLock = nullptr;
};

// Never throws; steps go to `progress`. A run is stopped by an entry equal
// to its thread's name in cancel_requests().
FreeroutingRunReport run_freerouting(const FreeroutingRunArgs& args, ProgressGuard& progress,
                                     const FreeroutingRunHooks& hooks);

}  // namespace kcore
