#pragma once
// The six beats of the guided tour: their texts, how beats are selected from
// the names an agent gives, their kinds and time estimates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kcore::demo {

// The phase a running tour reports, in its reply, its hint and its runner alike.
inline constexpr std::string_view kDemoTourPhase = "demo_tour";

struct Beat {
  std::string_view name;
  std::string_view title;
  std::string_view subject;      // the first caption of the beat
  std::string_view description;  // the second caption
  std::string_view label;        // the progress label
  std::uint32_t captionMs = 0;
  std::uint32_t zoomInA = 0;
  std::uint32_t zoomInB = 0;
  bool threeD = false;
};

// The six beats in tour order.
const std::vector<Beat>& all_beats();

// The named beats in tour order, each once; all six for none or an empty
// list. The first unknown name (compared exactly) gives the error text.
std::variant<std::vector<Beat>, std::string> select_beats(const std::optional<std::vector<std::string>>& names);

// "symbol", "footprint", "part_3d", "schematic", "board_2d", "board_3d" or "step".
std::string_view beat_kind(std::string_view name);
// Whole seconds a beat (or "prepare") is expected to take.
std::uint32_t beat_estimate_seconds(std::string_view name);
// "KiCad tour 2/6: text".
std::string tour_caption_text(std::size_t index, std::size_t count, std::string_view text);

}  // namespace kcore::demo
