#include "kicad-core/demo/demo_beats.h"

namespace kcore::demo {

const std::vector<Beat>& all_beats() {
  static const std::vector<Beat> beats = {
      {"symbol", "1/6 \xC2\xB7 The MCU symbol", "the STM32G431 symbol, lifted from the board's schematic",
       "Zooming in on the STM32 pins, then back out to the whole symbol", "The MCU symbol", 30000, 1, 0, false},
      {"footprint", "2/6 \xC2\xB7 Its footprint", "its LQFP-48 footprint",
       "48 pads on 0.5 mm pitch: zooming in, then back out", "Its footprint", 30000, 1, 0, false},
      {"footprint3d", "3/6 \xC2\xB7 The chip in 3D", "the chip in 3D",
       "The LQFP body on its pads, tilted to isometric and orbited", "The chip in 3D", 35000, 2, 1, true},
      {"schematic", "4/6 \xC2\xB7 The TARN schematic", "the TARN schematic, 227 symbols",
       "Zooming in on the microcontroller block, then back out to the sheet", "The TARN schematic", 25000, 2, 1,
       false},
      {"board", "5/6 \xC2\xB7 The board in 2D", "the board in 2D, 149 footprints",
       "Zooming in on the MCU and its decoupling, then back out", "The board in 2D", 25000, 2, 1, false},
      {"board3d", "6/6 \xC2\xB7 The board in 3D", "the board in 3D", "Isometric orbit around the MOSFETs and the MCU",
       "The board in 3D", 40000, 2, 1, true},
  };
  return beats;
}

std::variant<std::vector<Beat>, std::string> select_beats(const std::optional<std::vector<std::string>>& names) {
  const std::vector<Beat>& beats = all_beats();
  if (!names || names->empty()) return beats;
  std::vector<bool> wanted(beats.size(), false);
  for (const std::string& name : *names) {
    std::size_t i = 0;
    while (i < beats.size() && beats[i].name != name) ++i;
    if (i == beats.size()) {
      std::string valid;
      for (const Beat& b : beats) valid += (valid.empty() ? "" : ", ") + std::string(b.name);
      return "unknown step '" + name + "'; valid steps: " + valid;
    }
    wanted[i] = true;
  }
  std::vector<Beat> chosen;
  for (std::size_t i = 0; i < beats.size(); ++i)
    if (wanted[i]) chosen.push_back(beats[i]);
  return chosen;
}

std::string_view beat_kind(std::string_view name) {
  if (name == "symbol") return "symbol";
  if (name == "footprint") return "footprint";
  if (name == "footprint3d") return "part_3d";
  if (name == "schematic") return "schematic";
  if (name == "board") return "board_2d";
  if (name == "board3d") return "board_3d";
  return "step";
}

std::uint32_t beat_estimate_seconds(std::string_view name) {
  if (name == "prepare") return 25;
  const std::string_view kind = beat_kind(name);
  if (kind == "symbol" || kind == "footprint") return 12;
  if (kind == "part_3d") return 16;
  if (kind == "schematic" || kind == "board_2d") return 15;
  if (kind == "board_3d") return 30;
  return 10;
}

std::string tour_caption_text(std::size_t index, std::size_t count, std::string_view text) {
  return "KiCad tour " + std::to_string(index) + "/" + std::to_string(count) + ": " + std::string(text);
}

}  // namespace kcore::demo
