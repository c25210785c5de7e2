// 3D bodies: every part's model as a box on the board, and a footprint
// library's models moved back onto their pads.
#include "kicad-trelvo/families/standard/standard.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/board_model/models3d.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/placement/bodies.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/token_tree.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace verbs_standard_bodies_file {

using nlohmann::json;
namespace fs = std::filesystem;

double r4(double v) { return kcore::round4(v) + 0.0; }  // + 0.0 writes a negative zero as 0

}  // namespace verbs_standard_bodies_file

nlohmann::json bodies_verb(const CallContext& call, const nlohmann::json& args) {
  using namespace verbs_standard_bodies_file;
  std::variant<bool, json> frame = parse_frame_arg(call);
  if (auto* failure = std::get_if<json>(&frame)) return std::move(*failure);
  const bool yup = std::get<bool>(frame);
  std::variant<BoardSource, json> source = resolve_board_source(args);
  if (auto* failure = std::get_if<json>(&source)) return std::move(*failure);
  const BoardSource& board = std::get<BoardSource>(source);

  std::variant<json, std::string> read =
      kcore::read_board_bodies(board.text, fs::path(board.path), yup, kcore::arg_ptr(args, "refs"));
  if (auto* why = std::get_if<std::string>(&read))
    return error_reply("board_unparsable", *why, "A damaged file opens and saves in KiCad to repair it.");
  json reply = std::move(std::get<json>(read));
  const std::size_t no_body = reply["noBody"].size();
  reply_provenance(reply, board);
  reply["_hint"] = source_note(board) +
                   "bodies are boxes in mm, y up (frame:\"kicad\" for y down), z from the surface each part sits on. " +
                   (no_body == 0 ? std::string("Every part has a body.")
                                 : std::to_string(no_body) +
                                       " part(s) in noBody have no readable model: a height or clearance check "
                                       "cannot see them.");
  return reply;
}

namespace verbs_standard_bodies_file {

constexpr std::string_view kLibraryHint = "A .pretty folder or one .kicad_mod.";

// The pads' centre of a footprint record (its y down), or none without pads.
std::optional<std::pair<double, double>> pads_centre(const json& record) {
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  bool any = false;
  for (const json& pad : record.value("pads", json::array())) {
    const json& at = pad.value("at", json());
    if (!at.is_array() || at.size() < 2 || !at[0].is_number() || !at[1].is_number()) continue;
    const json& size = pad.value("size", json());
    const double w = size.is_array() && size.size() >= 1 && size[0].is_number() ? size[0].get<double>() : 0;
    const double h = size.is_array() && size.size() >= 2 && size[1].is_number() ? size[1].get<double>() : w;
    const double x = at[0].get<double>(), y = at[1].get<double>();
    x0 = std::min(x0, x - w / 2);
    x1 = std::max(x1, x + w / 2);
    y0 = std::min(y0, y - h / 2);
    y1 = std::max(y1, y + h / 2);
    any = true;
  }
  if (!any) return std::nullopt;
  return std::pair{(x0 + x1) / 2, (y0 + y1) / 2};
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v + 0.0);
  return buf;
}

// A number as JSON writes it, a whole one without ".0".
std::string number_text(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return json(v).dump();
}

// Replaces the model's (offset (xyz …)) or adds one after its path.
void set_model_offset(kcore::SexprNode& model, const std::array<double, 3>& xyz) {
  const std::string text = "(offset " + kcore::xyz_sexpr(xyz) + ")";
  kcore::Result<kcore::SexprNode> node = kcore::parse_sexpr_snippet(text);
  if (!node) return;
  for (std::size_t i = 1; i < model.children.size(); ++i) {
    kcore::SexprNode& child = model.children[i];
    if (child.is_list() && kcore::sexpr_head_is(child, "offset")) {
      node->leading = child.leading;
      child = std::move(*node);
      return;
    }
  }
  kcore::sexpr_indent(*node, 2);
  model.children.insert(model.children.begin() + std::min<std::size_t>(2, model.children.size()), std::move(*node));
}

}  // namespace verbs_standard_bodies_file

nlohmann::json normalize_bodies_verb(const nlohmann::json& args) {
  using namespace verbs_standard_bodies_file;
  const std::optional<std::string> library = first_string_arg(args, {"libraryPath", "filePath"});
  if (!library) return error_reply("missing_arg", "libraryPath is required", kLibraryHint);
  const fs::path lib(*library);
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(lib, ec)) {
    for (fs::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec))
      if (kcore::lowercase_extension(it->path()) == "kicad_mod" && it->path().extension() == ".kicad_mod")
        files.push_back(it->path());
    std::sort(files.begin(), files.end());
  } else if (fs::exists(lib, ec)) {
    files.push_back(lib);
  } else {
    return error_reply("file_not_found", kcore::to_forward_slashes(lib) + " does not exist", kLibraryHint);
  }
  const std::optional<std::string> only = string_arg(args, "footprintName");
  if (only) std::erase_if(files, [&](const fs::path& f) { return kcore::file_stem_string(f) != *only; });
  if (files.empty())
    return error_reply("footprint_not_found",
                       "no footprint " + only.value_or("*") + " in " + kcore::to_forward_slashes(lib),
                       "footprintName is the .kicad_mod's name.");
  double min_shift = 2;
  if (const json* m = kcore::arg_ptr(args, "minShiftMm"); m && m->is_number()) min_shift = std::max(0.0, m->get<double>());
  const bool dry_run = kcore::safety_flag(args, "dryRun");
  const kcore::ModelLookups lookups = kcore::model_lookups();

  // One cache for the call: every file of a library shares its folder.
  kcore::ModelCache cache(lookups, fs::is_directory(lib, ec) ? lib : (lib.has_parent_path() ? lib.parent_path() : fs::path(".")));
  json moved = json::array(), kept = json::array(), written = json::array();
  std::string shifts;
  for (const fs::path& file : files) {
    const std::string name = kcore::file_stem_string(file);
    const std::string shown = kcore::to_forward_slashes(file);
    const kcore::PathLock hold = kcore::lock_path(file);  // from the read to the write
    std::string text;
    if (kplat::read_file(file, text)) continue;  // unreadable: passed over
    kcore::Result<json> record = kcore::read_footprint_file(text);
    if (!record)
      return error_reply("parse_failed", shown + ": " + record.error().message,
                         "kicad_lint_library says what is wrong with the file.");
    const std::optional<std::pair<double, double>> centre = pads_centre(*record);
    if (!centre) {
      kept.push_back({{"why", "the footprint has no pads to centre on"}, {"footprint", name}});
      continue;
    }
    const kcore::TokenDoc tokens = kcore::parse_token_tree_in_place(text);
    kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(text);
    if (!tokens || !doc)
      return error_reply("parse_failed", shown + ": empty footprint text", "kicad_lint_library says what is wrong with the file.");
    const std::vector<kcore::ModelClause> models = kcore::read_model_clauses(tokens.root());
    std::vector<kcore::SexprNode*> model_nodes;
    for (kcore::SexprNode& child : doc->root.children)
      if (child.is_list() && kcore::sexpr_head_is(child, "model")) model_nodes.push_back(&child);
    bool changed = false;
    for (std::size_t i = 0; i < models.size() && i < model_nodes.size(); ++i) {
      const kcore::ModelClause& m = models[i];
      if (m.hidden) {
        kept.push_back({{"index", i}, {"path", m.path}, {"why", "hidden"}, {"footprint", name}});
        continue;
      }
      const std::variant<kcore::ModelBox, std::string>& found = cache.get(m.path);
      if (const auto* reason = std::get_if<std::string>(&found)) {
        kept.push_back({{"index", i}, {"path", m.path}, {"why", *reason}, {"footprint", name}});
        continue;
      }
      const kcore::Box3 b = kcore::model_body_box(std::get<kcore::ModelBox>(found).box, m);
      const double cx = (b.min[0] + b.max[0]) / 2, cy = (b.min[1] + b.max[1]) / 2;
      const double dx = centre->first - cx, dy = -centre->second - cy;
      const double shift = std::hypot(dx, dy);
      if (shift <= min_shift) {
        kept.push_back({{"index", i},
                        {"path", m.path},
                        {"why", "its body is " + fixed(shift, 3) + " mm from the pads' centre (within " +
                                    number_text(min_shift) + " mm)"},
                        {"footprint", name}});
        continue;
      }
      const std::array<double, 3> after = {r4(m.offset[0] + dx), r4(m.offset[1] + dy), m.offset[2]};
      set_model_offset(*model_nodes[i], after);
      changed = true;
      const double shift4 = r4(shift);
      moved.push_back({{"index", i},
                       {"path", m.path},
                       {"shiftMm", shift4},
                       {"offsetBefore", {m.offset[0], m.offset[1], m.offset[2]}},
                       {"offsetAfter", {after[0], after[1], after[2]}},
                       {"footprint", name}});
      shifts += (shifts.empty() ? "" : "; ") + name + ":" + std::to_string(i) + " " + json(shift4).dump() + " mm";
    }
    if (!changed || dry_run) continue;
    const std::string edited = kcore::sexpr_to_text(*doc);
    fs::path backup = file;
    backup.replace_extension(".kicad_mod.bak");
    kplat::ReplaceOptions options;
    options.backup = kplat::FileBackup{backup, std::string_view(text)};
    if (std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(file, edited, options))
      return error_reply("write_failed", shown + ": " + kcore::replace_failure_text(file, *failed),
                         "Check the library is writable; .bak files hold the previous content of any already written.");
    written.push_back(shown);
  }
  const std::size_t n_moved = moved.size();
  std::string output = std::to_string(n_moved) + " model(s) moved onto their pads in " + std::to_string(files.size()) +
                       " footprint(s)";
  if (dry_run) output += " (dry run: nothing written)";
  return {{"success", true},
          {"dryRun", dry_run},
          {"moved", std::move(moved)},
          {"kept", std::move(kept)},
          {"files", std::move(written)},
          {"data", {{"moved", n_moved}, {"shifts", shifts}}},
          {"output", output},
          {"_hint", "Boards already using these footprints take the change through kicad_update_footprints_from_library."}};
}

}  // namespace trelvo
