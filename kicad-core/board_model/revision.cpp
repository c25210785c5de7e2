#include "kicad-core/board_model/revision.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/records.h"

namespace kcore {
namespace {

void append_part(std::string& out, const nlohmann::json& records) {
  std::vector<std::string> texts;
  texts.reserve(records.size());
  // dump() is compact and an object's keys come out sorted.
  for (const nlohmann::json& r : records) texts.push_back(r.dump());
  std::sort(texts.begin(), texts.end());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += texts[i];
  }
  out += '|';
}

}  // namespace

std::string fnv1a64_hex(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string standard_revision_text(const BoardModel& m) {
  std::string text;
  append_part(text, model_tracks_json(m.tracks, true));
  append_part(text, model_arcs_json(m.arcs, true));
  append_part(text, model_vias_json(m.vias, true));
  append_part(text, model_pads_json(m.pads, m.copper_layers.size(), true));
  append_part(text, model_components_json(m.footprints, true));
  append_part(text, model_polygons_json(m.zones, true, false));
  append_part(text, m.outline.empty() ? nlohmann::json::array() : outline_edges_json(m.outline.front(), true));
  return text;
}

std::string standard_revision(const BoardModel& model) {
  return fnv1a64_hex(standard_revision_text(model));
}

bool looks_like_standard_revision(std::string_view value) {
  return value.size() == 16 && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

CoreError stale_live_revision(const std::string& current_revision) {
  CoreError e = core_error("stale_board",
                           "expectedRevision must match the current live board: its copper, parts or outline "
                           "changed since it was read");
  e = with_detail(std::move(e), "currentRevision", current_revision);
  return with_detail(std::move(e), "mutated", false);
}

}  // namespace kcore
