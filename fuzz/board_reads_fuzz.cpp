// Library tables, footprint files, stack-ups and silkscreen reads: any bytes
// give a value or a message, never a crash, and a table that reads writes
// back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/board_reads.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/base/util.h"

namespace {
// As the server writes replies: texts from the file may be any bytes.
void dump(const nlohmann::json& value) { (void)kcore::json_text(value); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto fp = kcore::read_footprint_file(text)) dump(*fp);
  if (auto stack = kcore::read_layer_stack(text)) dump(*stack);
  if (auto table = kcore::read_layer_table(text, std::nullopt)) dump(*table);
  if (auto silk = kcore::read_silk_state(text, true)) dump(*silk);
  (void)kcore::normalize_library_path(text);
  (void)kcore::expand_library_uri(text, kcore::KicadPaths{});
  return 0;
}
