#pragma once
// KiCad library parts as the library lint reads them: one plain record per
// footprint (from the footprint file reader) and per symbol (from the
// flattened library symbol), the way the lint verb hands them over.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/sexpr/lossless_tree.h"

namespace trelvo_test {

// {name, pads, courtyard, silk, bodies, description} from the record of
// kcore::read_footprint_file. Pads: number, x, y, w and h of the pad's box
// (rotation applied), hole, plated (false for an NPTH), mechanical (a pad
// with no copper layer: a paste or mask aperture, not a land). courtyard:
// [x0, y0, x1, y1] or null when the footprint draws none; silk: the kinds of
// silkscreen graphics; bodies: the 3D model paths.
nlohmann::json footprint_lint_record(const std::string& name, const nlohmann::json& footprint);

// {name, pins, footprint, partNumber} of a flattened library symbol. Pins
// (number, name, electrical type) of every unit in the first body style,
// those common to all units once. partNumber is the MPN property's value,
// empty when the symbol has none.
nlohmann::json symbol_lint_record(const std::string& name, const kcore::SexprNode& symbol);

// Records of whole libraries; parts that fail to read go to `unread`
// ({file, part?, error}). Names are "Library:Part".
struct LibraryRecords {
  nlohmann::json footprints = nlohmann::json::array();
  nlohmann::json symbols = nlohmann::json::array();
  nlohmann::json unread = nlohmann::json::array();
};
// The .kicad_mod files of one .pretty folder.
void add_footprint_library(const std::filesystem::path& pretty, LibraryRecords& out);
// The symbols of one .kicad_sym file.
void add_symbol_library(const std::filesystem::path& file, LibraryRecords& out);
// Every .pretty folder / .kicad_sym file directly under `folder`, in name order.
std::vector<std::filesystem::path> library_entries(const std::filesystem::path& folder, const std::string& extension);

}  // namespace trelvo_test
