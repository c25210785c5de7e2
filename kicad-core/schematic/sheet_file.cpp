#include "kicad-core/schematic/sheet_file.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/frame.h"
#include "kicad-core/schematic/instance_table.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-platform/utf8.h"
#include "kicad-core/base/kicad_limits.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Reads the whole file; the reason when it cannot be read.
std::optional<std::string> read_bytes(const fs::path& path, std::string& out) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::string("is a directory");
  return kplat::read_file(path, out);
}

}  // namespace

// ---- reading ----

Result<SchematicSheet> parse_schematic(std::string_view text) {
  Result<SexprDoc> doc = parse_sexpr_file(text);
  if (!doc) return core_error("sheet_unparsable", doc.error().message);
  const auto head = sexpr_head(doc->root);
  if (!head || *head != "kicad_sch")
    return core_error("sheet_unparsable",
                      "not a schematic: the root list is (" + std::string(head.value_or("")) + ")");
  SchematicSheet sheet;
  sheet.doc = std::move(*doc);
  return sheet;
}

Result<SchematicSheet> read_schematic(const fs::path& path) {
  Result<SchematicSheet> sheet = read_schematic_as_written(path);
  if (sheet) lift_instance_table(*sheet, path);
  return sheet;
}

Result<SchematicSheet> read_schematic_as_written(const fs::path& path) {
  std::string text;
  if (auto why = read_bytes(path, text))
    return core_error("sheet_unreadable", "cannot read " + path.string() + ": " + *why);
  if (!kplat::is_valid_utf8(text))
    return core_error("sheet_unreadable", "cannot read " + path.string() + ": the file is not UTF-8 text");
  Result<SchematicSheet> sheet = parse_schematic(text);
  if (!sheet) return sheet;
  sheet->projectName = project_name_for_schematic(path);
  sheet->readText = std::move(text);
  return sheet;
}

std::optional<std::string> project_name_for_schematic(const fs::path& path) {
  if (!path.has_parent_path()) return std::nullopt;
  const std::string own = file_stem_string(path);
  auto own_or_none = [&]() -> std::optional<std::string> {
    if (own.empty()) return std::nullopt;
    return own;
  };
  std::vector<std::string> stems;
  std::error_code ec;
  fs::directory_iterator it(path.parent_path(), ec);
  if (ec) return own_or_none();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() == ".kicad_pro") stems.push_back(file_stem_string(p));
  }
  for (const std::string& s : stems)
    if (!own.empty() && s == own) return s;
  if (stems.size() == 1) return stems[0];
  return own_or_none();
}

std::string document_project_name(const SchematicSheet& sheet) {
  for (const SexprNode& c : sexpr_children(sheet.doc.root)) {
    if (!sexpr_head_is(c, "symbol") || sexpr_find_child(c, "lib_id") == nullptr) continue;
    const SexprNode* inst = sexpr_find_child(c, "instances");
    if (inst == nullptr) continue;
    const SexprNode* project = sexpr_find_child(*inst, "project");
    if (project == nullptr) continue;
    const auto name = sexpr_arg(*project, 0);
    if (name && !name->empty()) return *name;
  }
  if (sheet.projectName) return *sheet.projectName;
  return "project";
}

// ---- writing ----

fs::path schematic_backup_path(const fs::path& path) {
  fs::path b = path;
  b += ".bak";
  return b;
}

Result<std::string> write_schematic_with_backup(const SexprDoc& doc, const fs::path& path,
                                                std::optional<std::string_view> expected) {
  const fs::path backup = schematic_backup_path(path);
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  std::string old;
  if (exists) {
    if (auto why = read_bytes(path, old))
      return core_error("write_failed", "cannot write backup " + backup.string() + ": " + *why);
    if (expected && old != *expected)
      return core_error("file_changed", path.string() +
                                            " changed on disk since it was read; read it again and redo the edit");
  } else if (expected) {
    return core_error("file_changed", path.string() + " was removed since it was read");
  }
  // A KiCad 6 sheet holding instance blocks would no longer open in KiCad 6,
  // and KiCad 10 would read its table over them.
  if (std::optional<CoreError> refused = instance_form_refusal(doc.root)) return *refused;
  const std::string text = sexpr_to_text(doc);
  // KiCad refuses a whole sheet over one line longer than it reads, or one
  // number it cannot read.
  if (std::optional<CoreError> refused = kicad_text_refusal(text, KicadFileKind::Sheet)) return *refused;
  // The backup (itself replaced atomically, and a link at its name replaced,
  // not followed) is written only once the new text is safely on disk.
  kplat::ReplaceOptions options;
  if (exists) options.backup = kplat::FileBackup{backup, std::string_view(old)};
  if (auto failed = kplat::replace_file_atomic(path, text, options)) {
    if (failed->stage == kplat::ReplaceFailure::Stage::Backup)
      return core_error("write_failed", "cannot write backup " + backup.string() + ": " + failed->reason);
    return core_error("write_failed", replace_failure_text(path, *failed));
  }
  return backup.string();
}

// ---- per-path locks ----

std::string sheet_lock_key(const fs::path& path) { return path_lock_key(path); }

SheetFileLock lock_sheet_file(const fs::path& path) { return lock_path(path); }

std::vector<SheetFileLock> lock_sheet_files(std::vector<fs::path> paths) { return lock_paths(std::move(paths)); }

// ---- inserting ----

void insert_schematic_item(SexprNode& root, SexprNode item) {
  sexpr_indent(item, 1);
  auto& kids = root.children;
  for (std::size_t i = 1; i < kids.size(); ++i) {
    if (sexpr_head_is(kids[i], "sheet_instances") || sexpr_head_is(kids[i], "symbol_instances") ||
        sexpr_head_is(kids[i], "embedded_fonts")) {
      kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(i), std::move(item));
      return;
    }
  }
  kids.push_back(std::move(item));
}

void insert_schematic_item(SexprDoc& doc, SexprNode item) { insert_schematic_item(doc.root, std::move(item)); }

void insert_before_instances(SexprNode& list, SexprNode child) {
  sexpr_indent(child, 2);
  auto& kids = list.children;
  for (std::size_t i = 1; i < kids.size(); ++i) {
    if (sexpr_head_is(kids[i], "instances")) {
      kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(i), std::move(child));
      return;
    }
  }
  kids.push_back(std::move(child));
}

SexprNode default_font_node() {
  std::vector<SexprNode> size;
  size.push_back(sexpr_atom("1.27"));
  size.push_back(sexpr_atom("1.27"));
  std::vector<SexprNode> font;
  font.push_back(sexpr_list("size", std::move(size)));
  return sexpr_list("font", std::move(font));
}

std::pair<std::string, std::string> blank_sheet_text(const SheetFileFormat& format) {
  const std::string uuid = new_uuid();
  return {blank_sheet_text(format, uuid, std::nullopt), uuid};
}

std::string blank_sheet_text(const SheetFileFormat& format, const std::string& uuid,
                             const std::optional<std::string>& title) {
  std::string t;
  t += "(kicad_sch\n";
  t += "\t(version " + format.version + ")\n";
  t += "\t(generator \"eeschema\")\n";
  // Files older than KiCad 8 have no generator version, and their KiCad
  // refuses the token.
  if (!format.generator_version.empty())
    t += "\t(generator_version " + sexpr_quote(format.generator_version) + ")\n";
  t += "\t(uuid \"" + uuid + "\")\n";
  t += "\t(paper \"A4\")\n";
  if (title) {
    t += "\t(title_block\n";
    t += "\t\t(title " + sexpr_quote(*title) + ")\n";
    t += "\t)\n";
  }
  t += "\t(lib_symbols)\n";
  t += "\t(sheet_instances\n";
  t += "\t\t(path \"/\"\n";
  t += "\t\t\t(page \"1\")\n";
  t += "\t\t)\n";
  t += "\t)\n";
  if (format.embedded_fonts) t += "\t(embedded_fonts no)\n";
  t += ")\n";
  return t;
}

// ---- numbers and texts ----

std::pair<double, double> round_point4(double x, double y) { return {round4(x), round4(y)}; }

namespace {
json finite_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return round4(v);
}
}  // namespace

json json_point(double x, double y) { return json::array({finite_or_null(x), finite_or_null(y)}); }

json optional_json_point(const std::optional<std::pair<double, double>>& p) {
  if (!p) return nullptr;
  return json_point(p->first, p->second);
}

json json_box(double a, double b, double c, double d) {
  return json::array({finite_or_null(a), finite_or_null(b), finite_or_null(c), finite_or_null(d)});
}

std::string point_text(double x, double y) { return "(" + format_decimal4(x) + ", " + format_decimal4(y) + ")"; }

std::string point_text_rounded(double x, double y) {
  const auto [rx, ry] = round_point4(x, y);
  return point_text(rx, ry);
}

std::string direction_text(double x, double y) {
  constexpr double kTol = 0.001;
  if (std::fabs(x - 1) < kTol && std::fabs(y) < kTol) return "right";
  if (std::fabs(x + 1) < kTol && std::fabs(y) < kTol) return "left";
  if (std::fabs(x) < kTol && std::fabs(y + 1) < kTol) return "up";
  if (std::fabs(x) < kTol && std::fabs(y - 1) < kTol) return "down";
  return format_decimal4(std::atan2(-y, x) * 57.29577951308232) + "deg";
}

}  // namespace kcore
