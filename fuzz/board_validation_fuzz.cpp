// Board text validation and the typed board reader on arbitrary bytes: any
// input gets a board or a message, never a crash, a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/board_model/pcb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto validated = kcore::validate_board_text(text);
  if (auto* board = std::get_if<kcore::ValidatedBoard>(&validated)) {
    // The repaired text must leave a root that closes only at the end.
    if (!kcore::token_tree_has_head(board->root(), "kicad_pcb")) __builtin_trap();
  }
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "fuzz.kicad_pcb");
  if (pcb.ok()) {
    (void)kcore::collect_board_pads(*pcb);
    (void)kcore::copper_layer_names(pcb->layers);
    (void)kcore::resolve_net_name(*pcb, kcore::net_named("GND"));
    std::vector<double> widths;
    for (const auto& s : pcb->segments)
      if (s.width) widths.push_back(*s.width);
    (void)kcore::most_common_value(std::move(widths));
  }
  return 0;
}
