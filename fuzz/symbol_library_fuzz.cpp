// A user's .kicad_sym over any bytes: every symbol it names flattens (its
// ancestors folded in) to a definition or a message, never a crash, and a
// definition's units and pins read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/schematic/symbols.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The names the text spells after `(symbol "`, a few of them.
  constexpr std::string_view kOpen = "(symbol \"";
  std::size_t at = 0;
  for (int n = 0; n < 8 && (at = text.find(kOpen, at)) != std::string::npos; ++n) {
    at += kOpen.size();
    const std::string name = text.substr(at, text.find('"', at) - at);
    kcore::Result<kcore::SexprNode> symbol = kcore::load_symbol_flattened(text, name);
    if (!symbol) continue;
    const std::string item = kcore::lib_id_item_name(name);
    const std::uint32_t units = kcore::lib_symbol_unit_count(*symbol, item);
    for (std::uint32_t unit = 0; unit <= units && unit < 4; ++unit)
      for (std::uint32_t style = 1; style <= 2; ++style) (void)kcore::lib_symbol_pins(*symbol, item, unit, style);
  }
  (void)kcore::load_symbol_flattened(text, "R");
  return 0;
}
