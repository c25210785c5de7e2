#include "kicad-trelvo/families/standard/view_tour.h"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/view.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/windows/window_3d.h"

namespace trelvo {
namespace view_tour_file {

using nlohmann::json;
namespace ipc = kcore::ipc;

// The 3D view verb repeats one step at most this often.
constexpr std::uint32_t kViewStepCountMax = 60;

// The action KiCad refused, named with its answer, after the ones it ran.
json refused_action_reply(const std::vector<TourCommand>& stretch, const kcore::CoreError& error) {
  const json& detail = error.detail_or_empty();
  const std::uint64_t done = detail.value("ran", std::uint64_t{0});
  const std::string status = detail.value("actionStatus", std::string("unknown"));
  json ran = json::array();
  std::string refused;
  for (const TourCommand& c : stretch) {
    for (std::uint32_t i = 0; i < c.count && refused.empty(); ++i) {
      if (ran.size() < done) {
        ran.push_back({{"action", c.name}, {"status", ipc::run_action_status_name(1)}});
      } else {
        refused = c.name;
        ran.push_back({{"action", c.name}, {"status", status}});
      }
    }
  }
  json reply = error_reply("action_failed", "KiCad did not run " + refused + ": " + status,
                           "The PCB editor may be busy with an interactive tool (press Escape in it), or not the "
                           "editor serving the API.");
  reply["ran"] = std::move(ran);
  return reply;
}

std::optional<json> pcb_stretch(std::chrono::milliseconds pause, const json& args,
                                const std::vector<TourCommand>& stretch, std::uint32_t& counter) {
  std::variant<kcore::LiveTarget, json> chosen = board_view_target(args, "animate");
  if (auto* failure = std::get_if<json>(&chosen)) return std::move(*failure);
  std::vector<ipc::ViewActionRun> actions;
  for (const TourCommand& c : stretch) actions.push_back({c.name, c.count});
  kcore::Result<std::uint32_t> ran =
      ipc::run_view_actions_live(std::get<kcore::LiveTarget>(chosen), ipc::current_live_kicad_dirs(), actions,
                                 [pause] { kplat::desktop::desktop_clock().sleep_for(pause); });
  if (!ran) {
    if (ran.error().code == "action_failed") return refused_action_reply(stretch, ran.error());
    return ipc_error_reply(ran.error());
  }
  counter += *ran;
  return std::nullopt;
}

std::optional<json> viewer_stretch(std::chrono::milliseconds pause, const std::vector<TourCommand>& stretch,
                                   std::uint32_t& counter) {
  // Longer repetitions go as several steps so every command still runs.
  json steps = json::array();
  std::uint32_t total = 0;
  for (const TourCommand& c : stretch) {
    for (std::uint32_t left = c.count; left > 0;) {
      const std::uint32_t n = std::min(left, kViewStepCountMax);
      steps.push_back(json::array({c.name, n}));
      left -= n;
      total += n;
    }
  }
  const json reply = view_3d_verb({{"action", "tour"}, {"steps", std::move(steps)}, {"pauseMs", pause.count()}});
  if (reply.value("success", false) != true) return reply;
  counter += total;
  return std::nullopt;
}

}  // namespace view_tour_file

std::optional<nlohmann::json> animate_view_tour(std::chrono::milliseconds pause, const nlohmann::json& args,
                                                TourLane lane, const std::vector<TourCommand>& stretch,
                                                std::uint32_t& counter) {
  if (stretch.empty()) return std::nullopt;
  if (lane == TourLane::PcbEditor) return view_tour_file::pcb_stretch(pause, args, stretch, counter);
  return view_tour_file::viewer_stretch(pause, stretch, counter);
}

}  // namespace trelvo
