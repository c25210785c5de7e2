#pragma once
// Footprints' 3D models as KiCad finds and places them: a model path with its
// ${VARIABLES} expanded, the file KiCad would take for it (a .step shipped in
// place of a named .wrl), the model file's bounding box, and that box under
// the model's own scale, rotation and offset. Read-only; no model is cached
// here (a verb keeps its own per-call cache).

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/model_paths.h"

namespace kcore {

struct Box3 {
  double min[3] = {0, 0, 0};
  double max[3] = {0, 0, 0};
};

// The eight corners of a box.
std::array<std::array<double, 3>, 8> box_corners(const Box3& box);

// The first existing regular file among the path (joined to the project
// folder when relative) and the same path with the other extensions KiCad
// ships ("step", "stp", "STEP", "STP" for .wrl/.wrz; "wrl", "WRL" for
// .step/.stp; else "step", "stp", "wrl").
std::optional<std::filesystem::path> model_file_variants(const std::string& expanded,
                                                         const std::filesystem::path& project_dir);

// A model file's axis-aligned box in mm: a STEP file's (.step, .stp)
// vertices and the arcs of its circular edges sampled every 2 degrees (the
// box of all its points when it has no vertex; INCH, CENTI and METRE lengths
// converted), or a VRML file's (.wrl) point lists at 2.54 mm per unit. Fails
// with "could not read {}: {}", "a .{} model is not read (STEP and VRML
// are)" or "no geometry found in {}". Files above `max_bytes` are refused
// rather than read.
inline constexpr std::uint64_t kMaxModelFileBytes = 256ull << 20;
Result<Box3> step_body_box(const std::filesystem::path& file, std::uint64_t max_bytes = kMaxModelFileBytes);
// The same over a text already in memory; `vrml` picks the reader and `name`
// is the file named in the no-geometry message.
Result<Box3> model_text_box(std::string_view text, bool vrml, std::string_view name = "the model");

// The box of the eight corners scaled, rotated by the given angles negated
// (x, then y, then z, degrees) and moved by the offset (mm).
Box3 model_body_box(const Box3& box, const ModelClause& model);

}  // namespace kcore
