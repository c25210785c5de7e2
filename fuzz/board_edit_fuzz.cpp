// Board edit routines over any bytes: never a crash, and every edit that
// succeeds leaves a text that still parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"

namespace {

void must_parse(const kcore::Result<std::string>& out) {
  if (out && !kcore::parse_span_tree(*out)) std::abort();
}

void must_parse(const kcore::Result<kcore::BoardEditResult>& out) {
  if (out && !out->text.empty() && !kcore::parse_span_tree(out->text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // As one footprint.
  if (kcore::parse_span_tree(text)) {
    must_parse(kcore::mirror_footprint_text(text, true, 4));
    must_parse(kcore::mirror_footprint_text(text, false, 2));
    must_parse(kcore::set_footprint_property(text, "Value", "v\"\\\n"));
    must_parse(kcore::set_footprint_attributes(text, {{"dnp", true}, {"type", "smd"}}));
    must_parse(kcore::set_footprint_locked(text, true));
    must_parse(kcore::set_footprint_placement(text, 1.5, -2, 90));
    must_parse(kcore::library_instance(text, "L:X", 3, 4, 45, true, "R1", std::string("1k"), 4));
  }
  // As a board.
  const nlohmann::json refs = {{"refs", {"R1", "U1"}}, {"allowLocked", true}};
  must_parse(kcore::flip_footprints(text, refs));
  must_parse(kcore::delete_footprints_routine(refs, text));
  must_parse(kcore::edit_footprint_fields(text, {{"ref", "R1"}, {"value", "x"}, {"fields", {{"A", nullptr}}}}));
  must_parse(kcore::delete_graphics_routine({{"layer", "Edge.Cuts"}}, text));
  must_parse(kcore::remove_items_routine({{"vias", {{1, 2}}}, {"tracks", {{{"start", {0, 0}}, {"end", {1, 1}}}}}}, text));
  must_parse(kcore::outline_routine({{"width", 10}, {"height", 10}, {"replace", true}, {"radius", 2}}, text));
  must_parse(kcore::layer_count_routine({{"count", 4}}, text));
  must_parse(kcore::layer_count_routine({{"count", 2}}, text));
  return 0;
}
