// Verbs of the build family: whole boards and sheets made from a description.
#include "kicad-trelvo/families/build/boards_and_sheets.h"
#include "kicad-trelvo/families/build/handlers.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/schematic/sheet_edit.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"
#include "kicad-platform/files.h"

namespace trelvo {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace verbs_build_boards {

constexpr std::string_view kPartsHint = "parts: [{ref, footprint, x, y, rotation?}]";
constexpr std::string_view kOutlineHint = "outline: {rect: [x0, y0, w, h], cornerRadius?} or {points: [[x, y], ...]} in mm.";

kcore::KicadPaths build_kicad_paths() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  std::optional<kcore::KicadInstall> first;
  if (!detection.installs.empty()) first = detection.installs.front();
  return kcore::kicad_path_context(first);
}

// net name -> pins, from an object of arrays; other values give no pins.
kcore::BuildNets nets_arg(const json& args) {
  kcore::BuildNets nets;
  const json* given = kcore::arg_ptr(args, "nets");
  if (!given || !given->is_object()) return nets;
  for (const auto& [name, pins] : given->items()) {
    std::vector<std::string>& list = nets[name];
    if (!pins.is_array()) continue;
    for (const json& p : pins)
      if (p.is_string()) list.push_back(p.get<std::string>());
  }
  return nets;
}

json wrong_pins_json(const std::vector<kcore::WrongPin>& pins) {
  json out = json::array();
  for (const kcore::WrongPin& w : pins) out.push_back({{"pin", w.pin}, {"want", w.want}, {"got", w.got}});
  return out;
}

// What stands at the path before a build: nothing, a text, or a reason it
// cannot be read (never taken for "nothing": the file would be lost).
struct ExistingBoard {
  bool exists = false;
  std::optional<std::string> text;
  std::string why;
};

ExistingBoard existing_board(const fs::path& path) {
  ExistingBoard out;
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return out;
  out.exists = true;
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(path, text)) out.why = *why;
  else out.text = std::move(text);
  return out;
}

json write_refused_reply(const std::string& reason) {
  return error_reply("board_write_refused", "Board write refused: " + reason,
                     "No board replacement was performed. Reinspect geometry and the live editor before retrying.");
}

json build_board(const CallContext& call, const json& args) {
  const std::optional<std::string> pcb_path = first_string_arg(args, {"pcbPath", "filePath"});
  if (!pcb_path) return error_reply("missing_arg", "pcbPath is required", "The .kicad_pcb to write (a new board each call).");
  const bool flip_y = frame_is_y_up(call);
  const json* outline_arg = kcore::arg_ptr(args, "outline");
  auto outline = parse_outline_spec(outline_arg ? *outline_arg : json(nullptr), flip_y);
  if (const std::string* why = std::get_if<std::string>(&outline)) return error_reply("bad_args", *why, kOutlineHint);
  const kcore::OutlineSpec& spec = std::get<kcore::OutlineSpec>(outline);

  const json* layers = kcore::arg_ptr(args, "layers");
  const std::uint64_t copper = layers && layers->is_number_unsigned() ? layers->get<std::uint64_t>() : 2;
  kcore::Result<std::string> templ =
      kcore::blank_board_template(std::nullopt, static_cast<int>(std::min<std::uint64_t>(copper, 1000)));
  if (!templ) return error_reply("bad_args", templ.error().message, "layers is an even number from 2 to 32.");

  const fs::path board(*pcb_path);
  const kcore::PartFootprintResolver resolver(build_kicad_paths(), board, string_arg(args, "libraryPath"));
  std::vector<kcore::PartSpec> parts;
  json missing = json::array();
  const json* parts_arg = kcore::arg_ptr(args, "parts");
  if (parts_arg && parts_arg->is_array()) {
    for (const json& p : *parts_arg) {
      const json* ref = p.is_object() ? kcore::arg_ptr(p, "ref") : nullptr;
      const json* footprint = p.is_object() ? kcore::arg_ptr(p, "footprint") : nullptr;
      if (!ref || !ref->is_string() || !footprint || !footprint->is_string())
        return error_reply("bad_args", "every part needs ref and footprint", kPartsHint);
      kcore::Result<kcore::ResolvedFootprint> found = resolver.resolve(footprint->get<std::string>());
      if (!found) {
        missing.push_back({{"ref", *ref}, {"footprint", *footprint}, {"why", found.error().message}});
        continue;
      }
      const std::string label = "part " + ref->get<std::string>() + " ";
      kcore::Result<double> x = length_arg_or(p, "x", 0), y = length_arg_or(p, "y", 0);
      for (kcore::Result<double>* r : {&x, &y})
        if (!*r) return error_reply("bad_args", label + r->error().message, kPartsHint);
      const json* turn = kcore::arg_ptr(p, "rotation");
      double rotation = 0;
      if (turn && !turn->is_null()) {
        if (!turn->is_number() || !(std::fabs(turn->get<double>()) <= 360))
          return error_reply("bad_args", label + "rotation must be a number of degrees from -360 to 360", kPartsHint);
        rotation = turn->get<double>();
      }
      kcore::PartSpec part;
      part.ref = ref->get<std::string>();
      part.libId = std::move(found->libId);
      part.footprintText = std::move(found->text);
      part.x = *x;
      part.y = flip_y ? -*y : *y;
      part.rotation = rotation;
      part.bottom = opt_string_arg(p, "side") == std::optional<std::string>("bottom");
      part.value = opt_string_arg(p, "comment");
      parts.push_back(std::move(part));
    }
  }
  if (!missing.empty()) {
    json reply = error_reply("footprint_not_found",
                             std::to_string(missing.size()) + " footprint(s) not found; nothing written",
                             "Check the names: Library:Footprint as KiCad's table lists them (kicad_search_library), "
                             "or a name in libraryPath.");
    reply["missingParts"] = std::move(missing);
    return reply;
  }
  if (parts.empty()) return error_reply("bad_args", "parts is empty", "parts: [{ref, footprint, x, y}]");

  kcore::Result<kcore::BuiltBoard> built = kcore::build_board_from_parts(*templ, spec.segments, parts, nets_arg(args));
  if (!built)
    return error_reply("build_failed", built.error().message,
                       "A footprint file KiCad cannot parse refuses the build: kicad_lint_library checks one.");

  // A build never destroys the only copy of a board that stands there.
  const ExistingBoard existing = existing_board(board);
  const std::string shown = kcore::to_forward_slashes(board);
  if (existing.exists && !bool_arg(args, "overwrite"))
    return error_reply("file_exists", shown + " already exists",
                       "Pass overwrite:true to replace it (the old board is kept as a .zelk-bak backup beside it), "
                       "or another pcbPath.");
  if (existing.exists && !existing.text) return write_refused_reply("cannot read " + shown + ": " + existing.why);
  kcore::Result<kcore::BuiltBoardWrite> written = kcore::write_built_board(board, built->text, existing.text);
  if (!written) return core_error_reply(written.error(), "");

  json counts = nullptr, unconnected = nullptr, revision = nullptr;
  auto snapshot = kcore::read_board_snapshot(built->text, shown, true);
  if (const json* snap = std::get_if<json>(&snapshot)) {
    counts = snap->value("counts", json(nullptr));
    unconnected = snap->value("unconnected", json(nullptr));
    revision = snap->value("revision", json(nullptr));
  }
  const kcore::BuildReport& report = built->report;
  return {{"success", true},
          {"pcbPath", shown},
          {"backupPath", written->backupPath ? json(*written->backupPath) : json(nullptr)},
          {"missingParts", json::array()},
          {"placed", report.placed},
          {"padsWired", report.padsWired},
          {"wrongPins", wrong_pins_json(report.wrongPins)},
          {"counts", counts},
          {"unconnected", unconnected},
          {"revision", revision},
          {"output", std::to_string(report.placed) + " part(s), " + std::to_string(report.padsWired) +
                         " pad(s) wired, " + unconnected.dump() + " unconnected: " + shown},
          {"_hint", "Route the ratsnest (kicad_autoroute, kicad_route_net on the open board), look at it "
                    "(kicad_render_board), or open it in KiCad (kicad_open_board)."}};
}

// "U" and an unsigned decimal (a leading '+' taken), else none.
std::optional<std::uint64_t> u_reference_number(const json& component) {
  const json* ref = component.is_object() ? kcore::arg_ptr(component, "ref") : nullptr;
  if (!ref || !ref->is_string()) return std::nullopt;
  std::string_view s = ref->get_ref<const std::string&>();
  if (s.empty() || s[0] != 'U') return std::nullopt;
  s.remove_prefix(1);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

json test_board(const json& args) {
  const std::optional<std::string> pcb_path = first_string_arg(args, {"pcbPath", "filePath"});
  if (!pcb_path) return error_reply("missing_arg", "pcbPath is required", "The board to make, or to add the parts to.");
  std::vector<std::string> names;
  if (auto given = first_string_arg(args, {"footprintName", "footprint"})) {
    for (std::string_view rest = *given;;) {
      const std::size_t cut = rest.find(';');
      std::string piece = kcore::trim_ws(rest.substr(0, cut));
      if (!piece.empty()) names.push_back(std::move(piece));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  if (names.empty()) return error_reply("missing_arg", "footprintName is required", "One name, or several separated by ';'.");

  const fs::path board(*pcb_path);
  const std::string shown = kcore::to_forward_slashes(board);
  const ExistingBoard existing = existing_board(board);
  // A file that is there but cannot be read is never taken for a new board.
  if (existing.exists && !existing.text) return write_refused_reply("cannot read " + shown + ": " + existing.why);
  const bool appended = existing.text.has_value();

  std::string templ;
  std::vector<std::string> segments;
  double cursor = 5, row_y = 0;
  std::uint64_t designator = 1;
  std::size_t existing_parts = 0;  // the parts the existing board already holds
  bool counted = false;
  if (!appended) {
    kcore::Result<std::string> blank = kcore::blank_board_template(std::nullopt, 2);
    if (!blank) return error_reply("build_failed", blank.error().message, "");
    templ = std::move(*blank);
    constexpr const char* kSizeHint = "wMm and hMm are the new board's size in mm.";
    kcore::Result<double> wide = length_arg_or(args, "wMm", 30), high = length_arg_or(args, "hMm", 20);
    for (kcore::Result<double>* r : {&wide, &high})
      if (!*r) return core_error_reply(r->error(), kSizeHint);
    const double w = *wide, h = *high;
    // A size of 0 or less is the outline's own refusal; one above 0 that
    // KiCad's nanometre cannot hold is refused after it.
    auto outline = parse_outline_spec(json{{"rect", {0, 0, w, h}}}, false);
    if (const std::string* why = std::get_if<std::string>(&outline)) return error_reply("bad_args", *why, kSizeHint);
    for (const auto& [key, v] : {std::pair{"wMm", w}, {"hMm", h}})
      if (!kcore::length_in_range(v, true))
        return core_error_reply(kcore::length_range_error("bad_args", key, v, true), kSizeHint);
    segments = std::move(std::get<kcore::OutlineSpec>(outline).segments);
    cursor = 3;
    row_y = h / 2;
  } else {
    templ = *existing.text;
    kcore::Pcb pcb;
    auto snapshot = kcore::read_board_snapshot_and_pcb(templ, shown, false, pcb);
    if (const json* snap = std::get_if<json>(&snapshot)) {
      existing_parts = pcb.footprints.size();
      counted = true;
      std::optional<double> right;
      for (const json& pad : snap->value("pads", json::array()))
        if (const json* x = pad.is_object() ? kcore::arg_ptr(pad, "x") : nullptr; x && x->is_number())
          right = std::max(right.value_or(x->get<double>()), x->get<double>());
      cursor = right ? *right + 5 : 5;
      std::optional<double> lo, hi;
      for (const json& p : snap->value("outline", json::array()))
        if (p.is_array() && p.size() > 1 && p[1].is_number()) {
          const double y = p[1].get<double>();
          lo = std::min(lo.value_or(y), y);
          hi = std::max(hi.value_or(y), y);
        }
      row_y = lo ? (*lo + *hi) / 2 : 0;
      std::optional<std::uint64_t> top;
      for (const json& c : snap->value("components", json::array()))
        if (auto n = u_reference_number(c)) top = std::max(top.value_or(*n), *n);
      designator = top ? *top + 1 : 1;
    }
  }

  const kcore::PartFootprintResolver resolver(build_kicad_paths(), board, string_arg(args, "libraryPath"));
  std::vector<kcore::PartSpec> parts;
  json designators = json::array();
  std::string last_text;
  for (const std::string& name : names) {
    kcore::Result<kcore::ResolvedFootprint> found = resolver.resolve(name);
    if (!found)
      return error_reply("footprint_not_found", found.error().message,
                         "libraryPath is the .pretty folder holding it; kicad_fp_info lists one.");
    double w = 5;
    if (kcore::Result<json> record = kcore::read_footprint_file(found->text)) {
      const json court = record->value("courtyard", json(nullptr));
      if (court.is_object() && court.value("widthMm", json(nullptr)).is_number()) w = court["widthMm"].get<double>();
    }
    kcore::PartSpec part;
    part.ref = "U" + std::to_string(designator++);
    part.libId = std::move(found->libId);
    part.footprintText = std::move(found->text);
    part.x = cursor + w / 2;
    part.y = row_y;
    cursor += w + 3;
    designators.push_back(part.ref);
    last_text = part.footprintText;
    parts.push_back(std::move(part));
  }

  kcore::BuildNets nets;
  if (auto assigns = string_arg(args, "assigns"); assigns && !parts.empty()) {
    for (std::string_view rest = *assigns;;) {
      const std::size_t cut = rest.find(';');
      const std::string piece = kcore::trim_ws(rest.substr(0, cut));
      if (const std::size_t eq = piece.find('='); eq != std::string::npos)
        nets[kcore::trim_ws(piece.substr(eq + 1))].push_back(parts.back().ref + "." +
                                                             kcore::trim_ws(piece.substr(0, eq)));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }

  kcore::Result<kcore::BuiltBoard> built = kcore::build_board_from_parts(templ, segments, parts, nets);
  if (!built) return error_reply("build_failed", built.error().message, "kicad_lint_library checks a footprint file.");
  kcore::Result<kcore::BuiltBoardWrite> written = kcore::write_built_board(board, built->text, existing.text);
  if (!written) return core_error_reply(written.error(), "");

  const bool saved = kplat::read_file(board) == std::optional<std::string>(built->text);
  const auto occurrences = [&](std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = last_text.find(needle); at != std::string::npos; at = last_text.find(needle, at + 1)) ++n;
    return n;
  };
  // A board the snapshot could not read is counted by the lenient reader.
  if (appended && !counted)
    if (kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(*existing.text, shown)) existing_parts = pcb->footprints.size();
  std::string placed;
  for (const std::string& n : names) placed += (placed.empty() ? "" : ";") + n;
  return {{"success", true},
          {"pcb", shown},
          {"appended", appended},
          {"count", parts.size()},
          {"existingParts", existing_parts},
          {"placed", placed},
          {"designators", std::move(designators)},
          {"padsOnComp", occurrences("(pad ")},
          {"bodiesOnComp", occurrences("(model ")},
          {"saved", saved},
          {"backupPath", written->backupPath ? json(*written->backupPath) : json(nullptr)},
          {"wrongPins", wrong_pins_json(built->report.wrongPins)},
          {"output", std::to_string(parts.size()) + " part(s) " + (appended ? "added to" : "on a new board") + " " + shown},
          {"_hint", "Look with kicad_render_board {filePath: pcb} or kicad_show_3d_board; run again with the same "
                    "pcbPath to add more parts."}};
}

}  // namespace verbs_build_boards

namespace verbs_build_sheet {

json step_error(const json& reply) {
  const json* e = reply.is_object() ? kcore::arg_ptr(reply, "error") : nullptr;
  return e ? *e : json("the step failed");
}

bool step_ok(const json& reply) { return reply.is_object() && reply.value("success", json(false)) == json(true); }

// The pins of one placed symbol as kicad_sch_pins lists them.
json symbol_pins(const std::string& sch, const std::string& ref) {
  const json reply = run_composite_step("kicad_sch_pins", {{"filePath", sch}, {"references", {ref}}});
  json pins = json::array();
  if (!step_ok(reply)) return pins;
  if (const json* direct = kcore::arg_ptr(reply, "pins"); direct && direct->is_array()) return *direct;
  for (const json& symbol : reply.value("symbols", json::array()))
    if (symbol.is_object())
      for (const json& pin : symbol.value("pins", json::array())) pins.push_back(pin);
  return pins;
}

// Keeps the sheet that stands at the path as "<name>.kicad_sch.bak" and only
// then removes it; none on success, else why nothing was replaced.
std::optional<std::string> set_aside_sheet(const fs::path& sch) {
  const fs::path bak = fs::path(sch).replace_extension("kicad_sch.bak");
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(sch, text))
    return "cannot read " + kcore::to_forward_slashes(sch) + ": " + *why;
  kplat::ReplaceOptions options;
  options.follow_links = false;
  if (auto failed = kplat::replace_file_atomic(bak, text, options))
    return "cannot keep it as " + kcore::to_forward_slashes(bak) + ": " + failed->reason;
  if (kplat::read_file(bak) != std::optional<std::string>(text))
    return kcore::to_forward_slashes(bak) + " does not read back as the sheet";
  std::error_code ec;
  if (!fs::remove(sch, ec) || ec) return "cannot remove " + kcore::to_forward_slashes(sch) + ": " + ec.message();
  return std::nullopt;
}

json build_schematic(const json& args) {
  const std::optional<std::string> given = first_string_arg(args, {"schPath", "filePath"});
  if (!given)
    return error_reply("missing_arg", "schPath is required",
                       "The .kicad_sch to write; its folder becomes the project when no .kicad_pro is there.");
  const json* parts = kcore::arg_ptr(args, "parts");
  if (!parts || !parts->is_array() || parts->empty())
    return error_reply("bad_args", "parts is empty", "parts: [{ref, symbol, block?, comment?, footprint?}]");
  const kcore::BuildNets nets = verbs_build_boards::nets_arg(args);
  const fs::path path(*given);
  const std::string sch = kcore::to_forward_slashes(path);

  std::error_code ec;
  // A mistyped folder is refused rather than made: the sheet's folder is its project.
  if (const fs::path folder = path.parent_path(); !folder.empty() && !fs::is_directory(folder, ec))
    return error_reply("bad_args", "the folder " + kcore::to_forward_slashes(folder) + " does not exist",
                       "Pass a schPath in an existing folder (kicad_project_create makes a project folder).");
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
    if (!bool_arg(args, "overwrite"))
      return error_reply("file_exists", sch + " already exists",
                         "Pass overwrite:true to replace it (it is kept as .bak), or another schPath.");
    if (std::optional<std::string> why = set_aside_sheet(path))
      return error_reply("write_failed", "the old sheet was left in place: " + *why,
                         "Nothing was replaced. Make the folder writable, or pass another schPath.");
  }
  const fs::path project = fs::path(path).replace_extension("kicad_pro");
  const bool create_project = fs::symlink_status(project, ec).type() == fs::file_type::not_found;
  json comments = json::array();
  if (auto drawn = string_arg(args, "drawnBy")) comments.push_back("Drawn by " + *drawn);
  if (auto number = string_arg(args, "number")) comments.push_back("Number " + *number);
  json create = {{"filePath", sch}, {"paper", "A3"}, {"createProject", create_project}, {"comments", comments}};
  if (auto title = string_arg(args, "title")) create["title"] = *title;
  if (auto rev = string_arg(args, "revision")) create["rev"] = *rev;
  // The steps edit one sheet many times; ERC checks it once, at the end.
  const kcore::SheetErcDeferred one_erc("the build runs ERC once, on the finished sheet");
  const json created = run_composite_step("kicad_sch_create", create);
  if (!step_ok(created)) return created;

  const std::optional<std::string> library = string_arg(args, "libraryPath");
  const std::string library_name = library ? kcore::file_stem_string(fs::path(*library)) : std::string();
  std::size_t longest = 0;
  for (const auto& [name, pins] : nets) longest = std::max(longest, name.size());
  const double gap = nets.empty() ? 27.94 : 2.54 * static_cast<double>(longest) + 17.78;

  std::vector<std::string> blocks;
  std::vector<double> next_y;
  json problems = json::array();
  std::size_t placed = 0;
  for (const json& part : *parts) {
    const std::optional<std::string> ref = part.is_object() ? opt_string_arg(part, "ref") : std::nullopt;
    const std::optional<std::string> symbol = part.is_object() ? opt_string_arg(part, "symbol") : std::nullopt;
    if (!ref || !symbol) {
      problems.push_back({{"part", part}, {"why", "needs ref and symbol"}});
      continue;
    }
    const std::string block = opt_string_arg(part, "block").value_or("");
    std::size_t column = std::find(blocks.begin(), blocks.end(), block) - blocks.begin();
    if (column == blocks.size()) {
      blocks.push_back(block);
      next_y.push_back(40);
    }
    const bool qualified = symbol->find(':') != std::string::npos;
    const double x = 50.8 + 63.5 * static_cast<double>(column), y = next_y[column];
    json place = {{"filePath", sch},
                  {"libId", qualified ? *symbol : library_name + ":" + *symbol},
                  {"reference", *ref},
                  {"at", {x, y}}};
    if (auto comment = opt_string_arg(part, "comment")) place["value"] = *comment;
    if (auto footprint = opt_string_arg(part, "footprint")) place["footprint"] = *footprint;
    if (library && !qualified) place["libraryPath"] = *library;
    const json reply = run_composite_step("kicad_sch_place_symbol", place);
    if (!step_ok(reply)) {
      problems.push_back({{"ref", *ref}, {"why", step_error(reply)}});
      continue;
    }
    ++placed;
    double lowest = y;
    for (const json& pin : symbol_pins(sch, *ref))
      if (const json* at = pin.is_object() ? kcore::arg_ptr(pin, "at") : nullptr;
          at && at->is_array() && at->size() > 1 && (*at)[1].is_number())
        lowest = std::max(lowest, (*at)[1].get<double>());
    next_y[column] = std::ceil((lowest + gap) / 2.54) * 2.54;
  }
  if (placed == 0) {
    json reply = error_reply("nothing_placed", "no part could be placed",
                             "Check the symbol names: Library:Symbol as KiCad's tables list them, or a name in "
                             "libraryPath.");
    reply["problems"] = std::move(problems);
    return reply;
  }

  std::size_t connections = 0;
  for (const auto& [net, pins] : nets) {
    const json reply = run_composite_step("kicad_sch_connect_to_net", {{"filePath", sch}, {"pins", pins}, {"net", net}, {"kind", "local"}});
    if (step_ok(reply)) connections += reply.value("connected", json::array()).size();
    else problems.push_back({{"net", net}, {"why", step_error(reply)}});
  }

  const json netlist = run_composite_step("kicad_netlist", {{"filePath", sch}});
  std::map<std::string, std::vector<std::string>> drawn;
  std::size_t netlist_nets = 0;
  if (const json* got = netlist.is_object() ? kcore::arg_ptr(netlist, "nets") : nullptr; got && got->is_object()) {
    netlist_nets = got->size();
    for (const auto& [name, pins] : got->items()) {
      const std::size_t start = name.find_first_not_of('/');
      std::vector<std::string>& list = drawn[start == std::string::npos ? std::string() : name.substr(start)];
      if (pins.is_array())
        for (const json& p : pins)
          if (p.is_string()) list.push_back(p.get<std::string>());
    }
  } else {
    problems.push_back({{"step", "kicad_netlist"}, {"why", step_error(netlist)}});
  }
  const auto has = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  json mismatches = json::array();
  std::vector<std::string> given_pins;
  for (const auto& [net, pins] : nets) {
    given_pins.insert(given_pins.end(), pins.begin(), pins.end());
    const auto found = drawn.find(net);
    const std::vector<std::string> none;
    const std::vector<std::string>& have = found == drawn.end() ? none : found->second;
    json missing = json::array(), extra = json::array();
    for (const std::string& p : pins)
      if (!has(have, p)) missing.push_back(p);
    for (const std::string& p : have)
      if (!has(pins, p)) extra.push_back(p);
    if (!missing.empty() || !extra.empty()) mismatches.push_back({{"net", net}, {"missing", missing}, {"extra", extra}});
  }

  std::string without_net;
  for (const json& part : *parts) {
    const std::optional<std::string> ref = part.is_object() ? opt_string_arg(part, "ref") : std::nullopt;
    if (!ref) continue;
    for (const json& pin : symbol_pins(sch, *ref)) {
      if (!pin.is_object()) continue;
      const json number = pin.value("number", json(""));
      const std::string name = *ref + "." + (number.is_string() ? number.get<std::string>() : std::string());
      if (has(given_pins, name) || pin.value("type", json("")) == json("no_connect") || pin.value("hidden", json(false)) == json(true))
        continue;
      without_net += (without_net.empty() ? "" : ";") + name;
    }
  }

  // The one ERC of the finished sheet, kept like a sheet edit's, so the
  // first edit after the build takes its ERC before from here.
  json compile_errors = json::array();
  const kcore::KicadDetection kicad = kcore::cached_kicad_install();
  std::optional<fs::path> cli;
  if (!kicad.installs.empty() && !kicad.installs.front().kicadCli.empty()) cli = kicad.installs.front().kicadCli;
  const kcore::ErcRun erc = kcore::sheet_erc(cli, kcore::erc_target_of(path).sheet);
  if (erc.violations) {
    json violations = *erc.violations;
    kcore::erc_positions_to_mm(violations);
    for (const json& v : violations)
      if (compile_errors.size() < 20 && v.is_object() && v.value("severity", json("")) == json("error"))
        compile_errors.push_back(v);
  }

  const bool success = mismatches.empty() && problems.empty();
  const std::size_t mismatch_count = mismatches.size();
  const std::string output = std::to_string(placed) + " part(s), " + std::to_string(connections) + " label(s); " +
                             std::to_string(mismatch_count) + " net mismatch(es)";
  json reply = {{"success", success},
          {"sch", sch},
          {"project", kcore::to_forward_slashes(project)},
          {"placed", placed},
          {"wires", connections},
          {"labels", connections},
          {"mismatches", std::move(mismatches)},
          {"pinsWithoutNet", without_net},
          {"compileErrors", std::move(compile_errors)},
          {"problems", std::move(problems)},
          {"netlistNets", netlist_nets},
          {"errorCode", success ? json(nullptr) : json("schematic_mismatch")},
          {"output", output},
          {"_hint", success ? "The drawn sheet's netlist matches the nets. kicad_update_pcb_from_schematic brings it to a "
                              "board; kicad_render_schematic shows it."
                            : "Read mismatches and problems: a pin number the symbol does not have, or a symbol that did "
                              "not resolve. Fix and run again with overwrite:true."}};
  if (!success) reply["error"] = "the drawn sheet differs from the nets given: " + output;
  return reply;
}

}  // namespace verbs_build_sheet

std::variant<kcore::OutlineSpec, std::string> parse_outline_spec(const json& outline, bool flip_y) {
  using Out = std::variant<kcore::OutlineSpec, std::string>;
  const json* rect = outline.is_object() ? kcore::arg_ptr(outline, "rect") : nullptr;
  if (rect && rect->is_array()) {
    if (rect->size() != 4) return Out(std::in_place_index<1>, "outline.rect is [x0, y0, width, height] in mm");
    for (const json& v : *rect)
      if (!v.is_number()) return Out(std::in_place_index<1>, "outline numbers must be numbers (mm)");
    const double x0 = (*rect)[0].get<double>(), y0 = (*rect)[1].get<double>(), w = (*rect)[2].get<double>(),
                 h = (*rect)[3].get<double>();
    if (!(w > 0) || !(h > 0)) return Out(std::in_place_index<1>, "the outline's width and height must be positive");
    for (const double v : {x0, y0, x0 + w, y0 + h})
      if (!kcore::length_in_range(v)) return Out(std::in_place_index<1>, kcore::length_range_problem("outline.rect", v));
    const double ya = flip_y ? -y0 : y0, yb = flip_y ? -(y0 + h) : y0 + h;
    const json* radius = kcore::arg_ptr(outline, "cornerRadius");
    double r = radius && radius->is_number() ? radius->get<double>() : 0;
    r = std::clamp(r, 0.0, std::min(w, h) * 0.5);
    return Out(std::in_place_index<0>,
               kcore::outline_spec(kcore::BuildRect{x0, std::min(ya, yb), x0 + w, std::max(ya, yb), r}));
  }
  const json* points = outline.is_object() ? kcore::arg_ptr(outline, "points") : nullptr;
  if (points && points->is_array()) {
    kcore::BuildPolygon polygon;
    for (const json& p : *points) {
      if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number())
        return Out(std::in_place_index<1>, "outline numbers must be numbers (mm)");
      const double y = p[1].get<double>();
      for (const double v : {p[0].get<double>(), y})
        if (!kcore::length_in_range(v))
          return Out(std::in_place_index<1>, kcore::length_range_problem("outline.points", v));
      polygon.emplace_back(p[0].get<double>(), flip_y ? -y : y);
    }
    if (polygon.size() < 3) return Out(std::in_place_index<1>, "outline.points needs 3 points or more");
    return Out(std::in_place_index<0>, kcore::outline_spec(polygon));
  }
  return Out(std::in_place_index<1>, "outline is {rect: [x0, y0, w, h], cornerRadius?} or {points: [[x, y], ...]} (mm)");
}

}  // namespace trelvo
