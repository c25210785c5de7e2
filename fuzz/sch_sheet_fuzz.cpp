// A user's .kicad_sch over any bytes: the sheet reads to a model or a
// message, and every reading of it (review model, nets, checks, listings,
// pins, annotation, the loaded hierarchy and its netlist) answers without a
// crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/designators.h"
#include "kicad-core/schematic/listings.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_check.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_model.h"
#include "kicad-core/schematic/sch_review.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/schematic/wiring.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/machine.h"

namespace fs = std::filesystem;

namespace {

// As the server writes replies: texts from the file may be any bytes.
void dump(const nlohmann::json& value) { (void)kcore::json_text(value); }

// The hierarchy loader reads files: one private folder for this process.
const fs::path& sheet_path() {
  static const fs::path path = [] {
    const fs::path dir = fs::temp_directory_path() / ("sch-sheet-fuzz-" + std::to_string(kplat::process_id()));
    fs::create_directories(dir);
    return dir / "root.kicad_sch";
  }();
  return path;
}

void read_root(const kcore::SexprNode& root) {
  const kcore::SchReviewModel review = kcore::read_review_model(root);
  const kcore::NetModel nets = kcore::build_net_model(review);
  for (std::size_t n = 0; n < nets.nets.size(); ++n) (void)kcore::net_display_name(nets, review, n);
  (void)kcore::find_dangling_wire_ends(review);
  if (!review.wires.empty()) {
    const kcore::ReviewWire& w = review.wires.front();
    (void)kcore::nearest_connection_target(review, w.x1, w.y1, 5, w.uuid);
    (void)kcore::point_is_connected(review, w.x2, w.y2, true);
    dump(kcore::check_connectivity(review, nets, w.x1, w.y1, 0.5));
  }
  dump(kcore::symbol_boxes_json(review));

  for (const char* kind : {"wire", "bus"}) dump(kcore::segment_items_json(root, kind));
  for (const char* kind : {"junction", "no_connect"}) dump(kcore::point_items_json(root, kind));
  dump(kcore::labels_json(root));
  dump(kcore::bus_entries_json(root));
  dump(kcore::power_symbols_json(root));
  dump(kcore::texts_json(root));
  dump(kcore::sheets_json(root));
  (void)kcore::collect_labels(root);
  (void)kcore::collect_connection_geometry(root);
  (void)kcore::collect_symbol_pins(root);
  (void)kcore::collect_used_references(root);
  std::size_t cursor = 0;
  while (kcore::next_symbol_annotation(root, cursor)) {
  }
  cursor = 0;
  while (kcore::next_sheet_file(root, cursor)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kcore::Result<kcore::SchematicSheet> sheet = kcore::parse_schematic(text);
  if (!sheet) return 0;
  read_root(sheet->doc.root);

  {
    std::ofstream out(sheet_path(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  kcore::Result<kcore::SheetTree> tree = kcore::load_sheet_tree(sheet_path());
  if (!tree) return 0;
  dump(kcore::sheet_tree_json(*tree, 0));
  // Each sheet symbol also placed as a child that uses the same file, so
  // hierarchical labels meet sheet pins.
  for (const kcore::SheetRecord& rec : kcore::sheet_records(tree->files[0].sheet.doc.root)) {
    if (tree->entries.size() > 16) break;
    kcore::SheetEntry child;
    child.parent = 0;
    child.file_index = 0;
    child.path = tree->entries[0].path + "/" + rec.uuid;
    child.uuid = rec.uuid;
    child.sheet = rec;
    child.depth = 1;
    tree->entries.push_back(std::move(child));
  }
  dump(kcore::compiled_netlist_json(kcore::compile_netlist_from_files(*tree)));
  return 0;
}
