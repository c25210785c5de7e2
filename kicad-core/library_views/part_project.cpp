#include "kicad-core/library_views/part_project.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-core/kicad_env/maker_parts.h"
#include "kicad-core/library_views/part_export.h"
#include "kicad-core/library_views/residue_removal.h"
#include "kicad-core/project/project_rules.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-platform/files.h"
#include "kicad-platform/utf8.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

// Where the part sits on the sheet and on the board (mm).
constexpr double kSheetX = 127, kSheetY = 80, kRefY = 72.5, kValueY = 87;
constexpr double kBoardX = 108, kBoardY = 68;
constexpr double kStubLength = 6;

double quantize_decimals(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return std::strtod(buf, nullptr);
}

std::string xy(double x, double y) { return coord_text(x) + " " + coord_text(y); }

struct PinPoint {
  double x = 0, y = 0, angle = 0;
};
struct PadPoint {
  double x = 0, y = 0;
};

// The first `limit` pins of the symbol's units, in text order.
void collect_pins(const SexprNode& node, std::vector<PinPoint>& out, std::size_t limit) {
  for (const SexprNode& c : node.children) {
    if (out.size() >= limit) return;
    if (!c.is_list()) continue;
    if (sexpr_head_is(c, "pin")) {
      const SexprNode* at = sexpr_find_child(c, "at");
      if (!at) continue;
      const auto x = sexpr_arg_f64(*at, 0), y = sexpr_arg_f64(*at, 1);
      if (x && y) out.push_back({*x, *y, sexpr_arg_f64(*at, 2).value_or(0)});
    } else if (sexpr_head_is(c, "symbol")) {
      collect_pins(c, out, limit);
    }
  }
}

// The largest |x| and |y| of every start, end, at and center in the footprint.
void footprint_extent(const SexprNode& node, double& ex, double& ey) {
  for (const SexprNode& c : node.children) {
    if (!c.is_list()) continue;
    if (sexpr_head_is(c, "start") || sexpr_head_is(c, "end") || sexpr_head_is(c, "at") ||
        sexpr_head_is(c, "center")) {
      if (const auto x = sexpr_arg_f64(c, 0), y = sexpr_arg_f64(c, 1); x && y) {
        ex = std::max(ex, std::fabs(*x));
        ey = std::max(ey, std::fabs(*y));
      }
    }
    footprint_extent(c, ex, ey);
  }
}

std::string symbol_reference(const SexprNode& symbol) {
  for (const SexprNode& c : symbol.children) {
    if (!c.is_list() || !sexpr_head_is(c, "property") || sexpr_arg(c, 0) != std::optional<std::string>("Reference"))
      continue;
    const std::string prefix = trim_ws(sexpr_arg(c, 1).value_or(""));
    return (prefix.empty() ? "U" : prefix) + "1";
  }
  return "U1";
}

bool replace_first(std::string& text, std::string_view needle, std::string_view replacement) {
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return false;
  text.replace(at, needle.size(), replacement);
  return true;
}

// The footprint as the board holds it: named "Zelk:<name>", placed after its
// first (layer "F.Cu"), its reference filled in; every line indented two
// more blanks. A footprint that lacks one of those texts keeps that part as
// it is; its (model ...) references are left alone.
std::string placed_footprint(std::string text, std::string_view footprint_name, const std::string& reference) {
  replace_first(text, "(footprint " + sexpr_quote(std::string(footprint_name)),
                "(footprint " + sexpr_quote("Zelk:" + std::string(footprint_name)));
  replace_first(text, "(layer \"F.Cu\")", "(layer \"F.Cu\")\n  (at " + xy(kBoardX, kBoardY) + ")");
  replace_first(text, "(fp_text reference \"REF**\"", "(fp_text reference " + sexpr_quote(reference));
  replace_first(text, "(property \"Reference\" \"REF**\"", "(property \"Reference\" " + sexpr_quote(reference));
  std::string out = "  ";
  bool first = true;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out += "\n  ";
    out += line;
    first = false;
    start = end + 1;
  }
  return out;
}

CoreError missing_part(const std::string& what, const std::string& message) {
  return with_detail(core_error("part_not_installed", message), "missing", what);
}

}  // namespace

std::string part_project_uuid(unsigned number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%012u", number);
  return std::string("00000000-0000-4000-8000-") + buf;
}

std::string coord_text(double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e16) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", value == 0 ? 0.0 : value);
    return buf;
  }
  char buf[64];
  const auto done = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, done.ptr);
}

std::string part_project_name(std::string_view part_name) {
  const std::string lower = kplat::unicode_lower(part_name);
  std::string out;
  bool previous_other = false;
  for (char c : lower) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) out += c;
    else if (!previous_other) out += '-';
    previous_other = !keep;
  }
  const std::size_t first = out.find_first_not_of('-');
  out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of('-') - first + 1);
  return out + "-demo";
}

Result<PartProjectTexts> part_project_texts(std::string_view symbol_block, std::string_view footprint_text,
                                            std::string_view part_name, std::string_view footprint_name,
                                            std::string_view project_name) {
  Result<SexprNode> symbol = parse_sexpr_snippet(symbol_block);
  if (!symbol) return core_error("symbol_library_invalid", symbol.error().message);
  PartProjectTexts out;
  out.reference = symbol_reference(*symbol);
  const std::string part(part_name);
  const std::string reference = sexpr_quote(out.reference);
  const std::string sheet_uuid = part_project_uuid(1);

  // The sheet: the library symbol under its library-qualified name, two
  // wire stubs leading away from the first two pins, and the placed part.
  std::string lib_symbol(symbol_block);
  replace_first(lib_symbol, "(symbol " + sexpr_quote(part), "(symbol " + sexpr_quote("Zelk:" + part));
  std::vector<PinPoint> pins;
  collect_pins(*symbol, pins, 2);
  std::string& sch = out.schematic;
  sch = "(kicad_sch (version 20231120) (generator \"eeschema\") (generator_version \"8.0\")\n";
  sch += "  (uuid \"" + sheet_uuid + "\") (paper \"A4\")\n";
  sch += "  (title_block (title " + sexpr_quote(part + " demo - generated by the Zelk KiCad Trelvo") +
         ") (company \"Zelk\"))\n";
  sch += "  (lib_symbols\n  " + lib_symbol + "\n  )\n";
  for (std::size_t i = 0; i < pins.size(); ++i) {
    const double a = pins[i].angle * 3.14159265358979323846 / 180.0;
    const double x1 = quantize_decimals(kSheetX + pins[i].x, 3), y1 = quantize_decimals(kSheetY - pins[i].y, 3);
    const double x2 = quantize_decimals(kSheetX + pins[i].x - kStubLength * std::cos(a), 3);
    const double y2 = quantize_decimals(kSheetY - pins[i].y + kStubLength * std::sin(a), 3);
    sch += "  (wire (pts (xy " + xy(x1, y1) + ") (xy " + xy(x2, y2) + ")) (stroke (width 0) (type default)) (uuid \"" +
           part_project_uuid(300 + static_cast<unsigned>(i)) + "\"))\n";
  }
  const std::string at = xy(kSheetX, kSheetY);
  const std::string font = " (effects (font (size 1.27 1.27))";
  sch += "  (symbol (lib_id " + sexpr_quote("Zelk:" + part) + ") (at " + at + " 0) (unit 1)\n";
  sch += "    (exclude_from_sim no) (in_bom yes) (on_board yes) (dnp no) (uuid \"" + part_project_uuid(201) + "\")\n";
  sch += "    (property \"Reference\" " + reference + " (at " + xy(kSheetX, kRefY) + " 0)" + font + "))\n";
  sch += "    (property \"Value\" " + sexpr_quote(part) + " (at " + xy(kSheetX, kValueY) + " 0)" + font + "))\n";
  sch += "    (property \"Footprint\" " + sexpr_quote("Zelk:" + std::string(footprint_name)) + " (at " + at + " 0)" +
         font + " (hide yes)))\n";
  sch += "    (instances (project " + sexpr_quote(std::string(project_name)) + " (path \"/" + sheet_uuid +
         "\" (reference " + reference + ") (unit 1))))\n";
  sch += "  )\n  (sheet_instances (path \"/\" (page \"1\")))\n)\n";

  // The board: an outline around the footprint's extent, the footprint, and
  // two copper stubs from its first two pads to the outline when they sit on one row.
  double ex = 0, ey = 0;
  std::vector<PadPoint> pads;
  if (Result<SexprNode> fp = parse_sexpr_snippet(footprint_text)) {
    footprint_extent(*fp, ex, ey);
    for (const SexprNode& c : fp->children)
      if (c.is_list() && sexpr_head_is(c, "pad"))
        if (const SexprNode* pad_at = sexpr_find_child(c, "at"))
          if (const auto x = sexpr_arg_f64(*pad_at, 0), y = sexpr_arg_f64(*pad_at, 1); x && y)
            pads.push_back({*x, *y});
  }
  ex = std::max(ex, 1.0);
  ey = std::max(ey, 1.0);
  const double margin = std::max(0.8 * ey, 2.0);
  const double left = quantize_decimals(kBoardX - ex - margin, 2), top = quantize_decimals(kBoardY - ey - margin, 2);
  const double right = quantize_decimals(kBoardX + ex + margin, 2), bottom = quantize_decimals(kBoardY + ey + margin, 2);
  const std::pair<double, double> corners[] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
  std::string& pcb = out.board;
  pcb = "(kicad_pcb (version 20240108) (generator \"pcbnew\") (generator_version \"8.0\")\n";
  pcb += "  (general (thickness 1.6)) (paper \"A4\")\n";
  pcb += "  (layers\n";
  pcb += "    (0 \"F.Cu\" signal) (31 \"B.Cu\" signal)\n";
  pcb += "    (36 \"B.SilkS\" user \"B.Silkscreen\") (37 \"F.SilkS\" user \"F.Silkscreen\")\n";
  pcb += "    (38 \"B.Mask\" user) (39 \"F.Mask\" user) (40 \"B.Paste\" user) (41 \"F.Paste\" user)\n";
  pcb += "    (44 \"Edge.Cuts\" user) (45 \"Margin\" user) (49 \"F.Fab\" user) (50 \"B.Fab\" user)\n";
  pcb += "    (46 \"B.CrtYd\" user \"B.Courtyard\") (47 \"F.CrtYd\" user \"F.Courtyard\")\n";
  pcb += "  )\n  (setup (pad_to_mask_clearance 0))\n";
  for (unsigned i = 0; i < 4; ++i) {
    const auto [x1, y1] = corners[i];
    const auto [x2, y2] = corners[(i + 1) % 4];
    pcb += "  (gr_line (start " + xy(x1, y1) + ") (end " + xy(x2, y2) +
           ") (stroke (width 0.15) (type solid)) (layer \"Edge.Cuts\") (uuid \"" + part_project_uuid(400 + i) + "\"))\n";
  }
  pcb += placed_footprint(std::string(footprint_text), footprint_name, out.reference) + "\n";
  if (pads.size() >= 2 && std::fabs(pads[0].y - pads[1].y) < 0.01) {
    PadPoint a = pads[0], b = pads[1];
    if (b.x < a.x || (b.x == a.x && b.y < a.y)) std::swap(a, b);
    const std::string y = coord_text(quantize_decimals(a.y + kBoardY, 3));
    pcb += "  (segment (start " + coord_text(quantize_decimals(kBoardX + a.x, 3)) + " " + y + ") (end " +
           coord_text(quantize_decimals(left + 0.8, 3)) + " " + y + ") (width 0.3) (layer \"F.Cu\"))\n";
    pcb += "  (segment (start " + coord_text(quantize_decimals(kBoardX + b.x, 3)) + " " + y + ") (end " +
           coord_text(quantize_decimals(right - 0.8, 3)) + " " + y + ") (width 0.3) (layer \"F.Cu\"))\n";
  }
  pcb += ")\n";
  return out;
}

std::string part_project_file_text(std::string_view project_name) {
  return "{\"board\":{},\"meta\":{\"filename\":" + nlohmann::json(std::string(project_name) + ".kicad_pro").dump() +
         ",\"version\":1},\"schematic\":{},\"sheets\":[]}";
}

Result<PartProject> make_part_project(const KicadPaths& paths, const PartProjectRequest& request) {
  if (!paths.documentsDir) return core_error("kicad_user_dir_not_found", "KiCad user directory not found");
  const fs::path library = maker_symbol_library_file(paths).value_or(fs::path());
  std::error_code ec;
  if (!fs::is_regular_file(library, ec))
    return missing_part("library", "Zelk library not found at " + to_forward_slashes(library));
  std::string library_text;
  (void)kplat::read_file(library, library_text);
  bool flattened = false;
  Result<std::string> single = single_symbol_library_text(library_text, request.partName, &flattened);
  if (!single && single.error().code == "part_not_installed")
    return missing_part("symbol", "Symbol '" + request.partName + "' not in the Zelk library");
  if (!single)
    return core_error("symbol_library_invalid", "Zelk library at " + to_forward_slashes(library) +
                                                    " does not parse: " + single.error().message);
  // The one symbol, flattened, as the sheet's library copy.
  Result<std::vector<SymbolBlock>> blocks = validate_symbol_library_text(*single);
  if (!blocks || blocks->empty()) return core_error("internal", "the part's symbol could not be cut out again");

  const fs::path footprint_file =
      zelk_footprint_library_dir(paths, *paths.documentsDir) / (request.footprintName + ".kicad_mod");
  if (!fs::is_regular_file(footprint_file, ec))
    return missing_part("footprint", "Footprint '" + request.footprintName + "' not in Zelk.pretty");
  std::string footprint_text;
  (void)kplat::read_file(footprint_file, footprint_text);

  const fs::path project_file = request.outputDir / (request.projectName + ".kicad_pro");
  const std::string out_text = to_forward_slashes(request.outputDir);
  if (request.refuseExisting && fs::exists(project_file, ec))
    return core_error("project_exists",
                      "A project named " + request.projectName + " already exists in " + out_text);
  const ProjectLocks locks = project_open_locks(project_file);
  if (!locks.live.empty())
    return with_detail(core_error("project_locked", "the project " + request.projectName + " in " + out_text +
                                                        " is open in a KiCad (its lock files are held): "
                                                        "nothing was written"),
                       "locks", locks.live);

  Result<PartProjectTexts> texts = part_project_texts(blocks->front().text, footprint_text, request.partName,
                                                      request.footprintName, request.projectName);
  if (!texts) return texts.error();
  const std::string project = part_project_file_text(request.projectName);
  const std::pair<std::string, const std::string*> files[] = {
      {request.projectName + ".kicad_pro", &project},
      {request.projectName + ".kicad_sch", &texts->schematic},
      {request.projectName + ".kicad_pcb", &texts->board},
  };
  // Nothing is written unless KiCad would read all three: a text that does
  // not read would otherwise replace a project that did.
  for (const auto& [name, text] : files) {
    if (name.ends_with(".kicad_pro")) continue;
    if (Result<SexprDoc> doc = parse_sexpr_file(*text); !doc)
      return core_error("internal", "internal: unbalanced s-expression in " + name);
    if (std::optional<KicadFileKind> kind = kicad_file_kind(fs::path(name)))
      if (std::optional<CoreError> refused = kicad_text_refusal(*text, *kind))
        return core_error("internal", "internal: generated " + name + " would be refused: " + refused->message);
  }
  if (request.residueRoot && !make_residue_folder(*request.residueRoot, "part projects"))
    return core_error("output_dir", "Failed to write project files: cannot create " +
                                        to_forward_slashes(*request.residueRoot));
  fs::create_directories(request.outputDir, ec);
  if (ec || !fs::is_directory(request.outputDir))
    return core_error("output_dir", "Failed to write project files: cannot create " + out_text + ": " +
                                        (ec ? ec.message() : std::string("a file stands there")));
  PartProject out;
  out.projectName = request.projectName;
  out.reference = texts->reference;
  for (const auto& [name, text] : files) {
    const fs::path target = request.outputDir / name;
    const bool existed = fs::exists(target, ec);
    Result<std::string> written = write_checked_with_backup(target, *text);
    if (!written) return core_error("write_failed", "Failed to write project files: " + written.error().message);
    if (existed) out.backups.push_back(*written);
  }
  for (const std::string& lock : locks.stale)
    if (fs::remove(fs::path(lock), ec)) out.locksRemoved.push_back(lock);
  out.projectFile = to_forward_slashes(request.outputDir / files[0].first);
  out.schematicFile = to_forward_slashes(request.outputDir / files[1].first);
  out.boardFile = to_forward_slashes(request.outputDir / files[2].first);
  return out;
}

}  // namespace kcore
