// Board edit routines over any bytes: never a crash, and every edit that
// succeeds leaves a text that still parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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
    kcore::FootprintAttributesChange attrs;
    attrs.type = std::string("smd");
    attrs.flags.emplace_back("dnp", true);
    must_parse(kcore::set_footprint_attributes(text, attrs));
    must_parse(kcore::set_footprint_locked(text, true));
    must_parse(kcore::set_footprint_placement(text, 1.5, -2, 90));
    must_parse(kcore::library_instance(text, "L:X", 3, 4, 45, true, "R1", std::string("1k"), 4));
  }
  // As a board.
  const std::vector<std::string> refs = {"R1", "U1"};
  kcore::FlipRequest flip;
  flip.refs = refs;
  flip.allowLocked = true;
  must_parse(kcore::flip_footprints(text, flip));
  must_parse(kcore::delete_footprints_routine({refs, true}, text));
  kcore::FootprintFieldChange change;
  change.value = std::string("x");
  change.fields = std::vector<std::pair<std::string, std::optional<std::string>>>{{"A", std::nullopt}};
  kcore::FootprintFieldsRequest fields;
  fields.edits = std::vector<kcore::FootprintFieldEdit>{{"R1", change}};
  must_parse(kcore::edit_footprint_fields(text, fields));
  must_parse(kcore::delete_graphics_routine({{}, std::string("Edge.Cuts"), {}}, text));
  kcore::RemoveItemsRequest removal;
  removal.vias.push_back(kcore::BoardPoint{1, -2});
  removal.tracks.push_back({kcore::BoardPoint{0, 0}, kcore::BoardPoint{1, -1}, std::nullopt});
  must_parse(kcore::remove_items_routine(removal, text));
  kcore::OutlineRequest outline;
  outline.replace = true;
  outline.shape = kcore::OutlineShape{kcore::OutlineRectangle{10, 10, std::nullopt, std::nullopt, std::nullopt, 2}};
  must_parse(kcore::outline_routine(outline, text));
  must_parse(kcore::layer_count_routine(4, text));
  must_parse(kcore::layer_count_routine(2, text));
  return 0;
}
