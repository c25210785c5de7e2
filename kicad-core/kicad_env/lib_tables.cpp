#include "kicad-core/kicad_env/lib_tables.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/sexpr/list_scan.h"
#include "kicad-core/sexpr/scan.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/sexpr/token_tree.h"
#include "kicad-platform/files.h"
#include "kicad-platform/utf8.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnreadable = "lib_table_unreadable";
constexpr std::string_view kNotFound = "footprint_not_found";

CoreError table_error(std::string message) {
  return core_error(std::string(kUnreadable), std::move(message));
}

bool is_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_dir_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Result<std::string> read_whole_file(const fs::path& path) {
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(path, text))
    return table_error("cannot read " + path_to_utf8(path) + ": " + *why);
  return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string major_of(const std::string& version) { return version.substr(0, version.find('.')); }

std::string quote_field(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    piece.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\') flush();
    else piece += c;
  }
  flush();
  return parts;
}

struct VarEntry {
  std::string name;
  std::optional<std::string> value;
};

std::vector<VarEntry> expansion_variables(const KicadPaths& paths, const std::optional<fs::path>& project_dir) {
  std::vector<VarEntry> vars;
  const std::string major = major_of(paths.version);
  std::optional<std::string> share;
  if (OptPath found = kicad_stock_data_dir(paths.installDir, paths.kicadCli, major))
    share = to_forward_slashes(*found);
  else if (paths.installDir) {
    std::string base = *paths.installDir;
    while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    share = base + "/share/kicad";
  }
  if (share) {
    // As KiCad does, a value in the environment wins over the installed folder.
    for (const auto& [suffix, folder] : {std::pair{"_SYMBOL_DIR", "/symbols"}, std::pair{"_FOOTPRINT_DIR", "/footprints"},
                                         std::pair{"_3DMODEL_DIR", "/3dmodels"}, std::pair{"_TEMPLATE_DIR", "/template"}}) {
      const std::string name = "KICAD" + major + suffix;
      const char* env = std::getenv(name.c_str());
      vars.push_back({name, env != nullptr && *env != '\0' ? forward_slashes(env) : *share + folder});
    }
  }
  if (paths.documentsDir)
    vars.push_back({"KICAD_USER_TEMPLATE_DIR", to_forward_slashes(*paths.documentsDir / "template")});

  std::optional<std::string> third_party;
  if (auto it = paths.pathVars.find("KICAD" + major + "_3RD_PARTY"); it != paths.pathVars.end())
    third_party = it->second;
  else if (auto it2 = paths.pathVars.find("KICAD_3RD_PARTY"); it2 != paths.pathVars.end())
    third_party = it2->second;
  else if (paths.thirdPartyDir)
    third_party = to_forward_slashes(*paths.thirdPartyDir);
  else if (paths.documentsDir)
    third_party = to_forward_slashes(*paths.documentsDir / "3rdparty");
  else if (paths.configDir && !paths.version.empty())
    third_party = to_forward_slashes(*paths.configDir / "3rdparty");
  if (third_party) {
    vars.push_back({"KICAD" + major + "_3RD_PARTY", third_party});
    vars.push_back({"KICAD_3RD_PARTY", third_party});
  }

  // std::map iterates names in ascending byte order; the user's value wins.
  for (const auto& [name, value] : paths.pathVars) {
    if (name.size() >= 9 && name.compare(name.size() - 9, 9, "3RD_PARTY") == 0) continue;
    std::erase_if(vars, [&key = name](const VarEntry& e) { return e.name == key; });
    vars.push_back({name, value});
  }
  // The project folder, and only that: never a value from the environment.
  vars.push_back({"KIPRJMOD", project_dir ? std::optional<std::string>(to_forward_slashes(*project_dir))
                                          : std::nullopt});
  return vars;
}

bool is_env_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// ${NAME} that KiCad's own list does not define, taken from the environment
// as KiCad does; the list's names (KIPRJMOD included) never come from here.
void expand_from_environment(std::string& text, const std::vector<VarEntry>& known) {
  std::size_t at = 0;
  while ((at = text.find("${", at)) != std::string::npos) {
    const std::size_t close = text.find('}', at + 2);
    if (close == std::string::npos) return;
    const std::string name = text.substr(at + 2, close - at - 2);
    const bool listed = std::any_of(known.begin(), known.end(),
                                    [&](const VarEntry& e) { return e.name == name; });
    const char* value = (!listed && is_env_name(name)) ? std::getenv(name.c_str()) : nullptr;
    if (value == nullptr || *value == '\0') {
      at = close + 1;
      continue;
    }
    const std::string replacement = forward_slashes(value);
    text.replace(at, close - at + 1, replacement);
    at += replacement.size();
  }
}

// A footprint name is a file name inside its library folder: one with a
// path separator (or none at all) could only reach files outside it.
std::pair<std::string, std::string> split_library_id(std::string_view id, bool& ok) {
  const std::size_t colon = id.find(':');
  ok = colon != std::string_view::npos;
  if (!ok) return {};
  std::string name(id.substr(colon + 1));
  ok = !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
  if (!ok) return {};
  return {std::string(id.substr(0, colon)), std::move(name)};
}

std::string folder_text(const fs::path& path) {
  return to_forward_slashes(path);
}

}  // namespace

struct LibTableSource {
  fs::path path;
  std::string text;
  std::string kind;
  std::size_t kind_end = 0;  // just past the kind: where a first item goes
  std::optional<std::uint32_t> version;
  std::vector<ListScan::Child> version_items;  // the last one counts
  struct Row {
    LibTableRow row;
    ListScan::Child span;
  };
  std::vector<Row> rows;
  // The layout new rows copy from the last row as written: its indent, the
  // white space between its items (KiCad 9 writes none, KiCad 10 a blank)
  // and the line break.
  std::string indent = "  ";
  std::string gap;
  std::string newline = "\n";
};

bool operator==(const LibTableRow& a, const LibTableRow& b) {
  return a.name == b.name && a.type == b.type && a.uri == b.uri && a.options == b.options &&
         a.descr == b.descr && a.disabled == b.disabled && a.hidden == b.hidden;
}

namespace {

// The first argument of the row's first (head ...) child, when it is an atom.
std::string row_field(TokenTree lib, std::string_view head) {
  const TokenTree child = token_tree_find(lib, head);
  if (!child) return {};
  return std::string(token_tree_atom_at(child, 1).value_or(std::string_view()));
}

LibTableRow read_row(TokenTree lib) {
  LibTableRow row;
  row.name = row_field(lib, "name");
  row.type = row_field(lib, "type");
  row.uri = row_field(lib, "uri");
  row.options = row_field(lib, "options");
  row.descr = row_field(lib, "descr");
  row.disabled = static_cast<bool>(token_tree_find(lib, "disabled"));
  row.hidden = static_cast<bool>(token_tree_find(lib, "hidden"));
  return row;
}

std::string_view span_text(std::string_view text, ListScan::Child span) {
  return text.substr(span.begin, span.end - span.begin);
}

// The layout of new rows, copied from the last row as it is written.
void learn_row_layout(LibTableSource& source) {
  const std::string_view text = source.text;
  if (const std::size_t lf = text.find('\n'); lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r')
    source.newline = "\r\n";
  if (source.rows.empty()) return;
  const ListScan::Child last = source.rows.back().span;
  std::size_t line = last.begin;
  while (line > 0 && (text[line - 1] == ' ' || text[line - 1] == '\t')) --line;
  if (line == 0 || text[line - 1] == '\n') source.indent = std::string(text.substr(line, last.begin - line));
  const ListScan items = scan_list_children(text, last.begin);
  if (items.children.size() >= 2 && items.children[1].begin > items.children[0].end) source.gap = " ";
}

Result<LibTable> read_table_text(const fs::path& table_path, std::string text) {
  const std::string where = path_to_utf8(table_path) + ": ";
  auto fail = [&](const std::string& why) { return table_error(where + "Cannot parse lib table: " + why); };
  const std::size_t open = sexpr_scan::skip_strict_ws(text, 0);
  if (open >= text.size()) return fail("unexpected end of input");
  if (text[open] == ')') return fail("unbalanced s-expression: extra ')' at offset " + std::to_string(open));
  if (text[open] == '"' && sexpr_scan::scan_quoted(text, open).close == sexpr_scan::npos)
    return fail("unterminated quoted string");
  if (text[open] != '(') return fail("no root expression found");
  const ListScan scan = scan_list_children(text, open);
  if (scan.unterminated_string) return fail("unterminated quoted string");
  if (scan.close == ListScan::npos)
    return fail("unbalanced s-expression: the list opened at offset " + std::to_string(scan.innermost_open) +
                " never closes");

  // The kind stands before the first item: read the root up to there.
  const std::size_t head_end = scan.children.empty() ? scan.close : scan.children.front().begin;
  const TokenDoc head_doc = parse_token_tree_in_place(std::string_view(text).substr(open, head_end - open));
  const TokenTree kind = head_doc.root().child(0);
  if (!kind.is_atom()) return fail("no root expression found");

  auto source = std::make_shared<LibTableSource>();
  source->path = table_path;
  source->kind = std::string(kind.text());
  source->kind_end = std::string_view(text).find_last_not_of(" \t\r\n\f", head_end - 1) + 1;
  for (const ListScan::Child& span : scan.children) {
    const TokenDoc item_doc = parse_token_tree_in_place(span_text(text, span));
    const TokenTree item = item_doc.root();
    const std::optional<std::string_view> head = token_tree_head(item);
    if (!head) continue;
    if (*head == "version") {
      const std::optional<std::string_view> number = token_tree_atom_at(item, 1);
      source->version = number ? parse_u32_decimal(*number) : std::nullopt;
      source->version_items.push_back(span);
    } else if (*head == "lib") {
      source->rows.push_back({read_row(item), span});
    }
  }
  source->text = std::move(text);
  learn_row_layout(*source);

  LibTable table;
  table.kind = source->kind;
  table.version = source->version;
  for (const LibTableSource::Row& r : source->rows) table.rows.push_back(r.row);
  table.source = std::move(source);
  return table;
}

std::string row_text(const LibTableRow& row, std::string_view gap) {
  std::string out = "(lib (name " + quote_field(row.name) + ")";
  out.append(gap).append("(type " + quote_field(row.type) + ")");
  out.append(gap).append("(uri " + quote_field(row.uri) + ")");
  out.append(gap).append("(options " + quote_field(row.options) + ")");
  out.append(gap).append("(descr " + quote_field(row.descr) + ")");
  if (row.disabled) out.append(gap).append("(disabled)");
  if (row.hidden) out.append(gap).append("(hidden)");
  return out + ")";
}

// KiCad's layout for a table written from scratch.
std::string fresh_table_text(const LibTable& table) {
  std::string out = "(" + table.kind + "\n";
  if (table.version) out += "  (version " + std::to_string(*table.version) + ")\n";
  for (const LibTableRow& row : table.rows) out += "  " + row_text(row, "") + "\n";
  out += ")\n";
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The bytes to delete with an item: its whole line when it stands alone on
// it, else the item with the blanks before it (and the line break before it
// when it starts its line), so that an added and then removed row leaves no
// trace.
TextEdit delete_item(std::string_view text, ListScan::Child span) {
  std::size_t from = span.begin;
  while (from > 0 && is_blank(text[from - 1])) --from;
  std::size_t to = span.end;
  while (to < text.size() && is_blank(text[to])) ++to;
  const bool starts_line = from == 0 || text[from - 1] == '\n';
  const bool ends_line = to == text.size() || text[to] == '\n';
  if (starts_line && ends_line) return {from, std::min(to + 1, text.size()), ""};
  if (starts_line && from > 0) {
    std::size_t before = from - 1;  // the line feed, and a carriage return before it
    if (before > 0 && text[before - 1] == '\r') --before;
    return {before, span.end, ""};
  }
  return {from, span.end, ""};
}

// Where an item goes after `anchor`, and the text around it: on a line of its
// own after the anchor's line when nothing else follows the anchor there,
// else on a new line right after the anchor.
std::pair<std::size_t, std::string> insert_after(const LibTableSource& source, std::size_t anchor,
                                                 std::string_view item) {
  const std::string_view text = source.text;
  std::size_t at = anchor;
  while (at < text.size() && is_blank(text[at])) ++at;
  if (at < text.size() && text[at] == '\n')
    return {at + 1, source.indent + std::string(item) + source.newline};
  return {anchor, source.newline + source.indent + std::string(item)};
}

// The source with the table's differences applied: rows that still stand in
// the same order keep their bytes, the others are deleted or added.
std::string edited_table_text(const LibTable& table) {
  const LibTableSource& source = *table.source;
  const std::string_view text = source.text;
  std::vector<TextEdit> edits;
  std::vector<std::pair<std::size_t, std::string>> inserts;
  auto insert = [&](std::size_t anchor, std::string_view item) {
    auto [at, piece] = insert_after(source, anchor, item);
    if (!inserts.empty() && inserts.back().first == at) inserts.back().second += piece;
    else inserts.emplace_back(at, std::move(piece));
  };

  std::size_t anchor = source.kind_end;
  if (table.version != source.version) {
    // The last item counts; earlier ones go so that none can take over.
    const std::size_t keep = table.version ? 1 : 0;
    const std::size_t count = source.version_items.size();
    for (std::size_t i = 0; i + keep < count; ++i) edits.push_back(delete_item(text, source.version_items[i]));
    const std::string item = table.version ? "(version " + std::to_string(*table.version) + ")" : "";
    if (table.version && count > 0) {
      const ListScan::Child last = source.version_items.back();
      edits.push_back({last.begin, last.end, item});
      if (source.rows.empty() || last.begin < source.rows.front().span.begin) anchor = last.end;
    } else if (table.version) {
      insert(anchor, item);
    }
  } else if (!source.version_items.empty() &&
             (source.rows.empty() || source.version_items.back().begin < source.rows.front().span.begin)) {
    anchor = source.version_items.back().end;
  }

  std::vector<bool> kept(source.rows.size(), false);
  std::size_t next = 0;  // rows before this one in the source are passed
  for (const LibTableRow& row : table.rows) {
    std::size_t j = next;
    while (j < source.rows.size() && !(source.rows[j].row == row)) ++j;
    if (j < source.rows.size()) {
      kept[j] = true;
      next = j + 1;
      anchor = source.rows[j].span.end;
      continue;
    }
    insert(anchor, row_text(row, source.gap));
  }
  for (std::size_t j = 0; j < source.rows.size(); ++j)
    if (!kept[j]) edits.push_back(delete_item(text, source.rows[j].span));
  for (auto& [at, piece] : inserts) edits.push_back({at, at, std::move(piece)});
  Result<std::string> out = apply_text_edits(text, std::move(edits));
  // The edits are built not to overlap; should that ever fail, KiCad's own
  // layout of the rows is still a faithful table.
  return out ? std::move(*out) : fresh_table_text(table);
}

std::recursive_mutex& library_files_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

bool same_file_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

LibraryFilesLock::LibraryFilesLock() { library_files_mutex().lock(); }
LibraryFilesLock::~LibraryFilesLock() { library_files_mutex().unlock(); }

std::optional<std::string> library_nickname_problem(std::string_view nickname) {
  if (nickname.empty()) return "a nickname cannot be empty";
  if (nickname.find(':') != std::string_view::npos)
    return "a nickname cannot hold ':' (it separates the library from the item in Library:Item)";
  if (nickname.find_first_of("\r\n") != std::string_view::npos) return "a nickname cannot hold a line break";
  return std::nullopt;
}

Result<LibTable> parse_lib_table(const fs::path& table_path) {
  if (!exists_at(table_path)) {
    LibTable empty;
    empty.version = 7;
    empty.kind = file_name_string(table_path).find("sym") != std::string::npos ? "sym_lib_table"
                                                                               : "fp_lib_table";
    return empty;
  }
  Result<std::string> text = read_whole_file(table_path);
  if (!text) return text.error();
  return read_table_text(table_path, std::move(*text));
}

std::string lib_table_text(const LibTable& table) {
  if (!table.source || table.source->kind != table.kind) return fresh_table_text(table);
  return edited_table_text(table);
}

Status write_lib_table(const LibTable& table, const fs::path& table_path) {
  const bool in_place = table.source && same_file_path(table.source->path, table_path);
  for (const LibTableRow& row : table.rows) {
    const bool known = table.source && std::any_of(table.source->rows.begin(), table.source->rows.end(),
                                                   [&](const LibTableSource::Row& r) { return r.row == row; });
    if (known) continue;
    if (std::optional<std::string> why = library_nickname_problem(row.name))
      return core_error("invalid_nickname", "invalid library nickname '" + row.name + "': " + *why);
  }
  const std::string text = lib_table_text(table);
  if (in_place && text == table.source->text) return ok_status();

  LibraryFilesLock lock;
  const fs::path folder = table_path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return table_error("cannot create " + path_to_utf8(folder) + ": " + ec.message());
  }
  // A table read from this file is written only over the text it was read
  // from: KiCad (or another program) may have changed it since.
  std::optional<std::string_view> expected;
  if (in_place) expected = table.source->text;
  Result<std::string> written = write_checked_with_backup(table_path, text, expected);
  if (!written) return written.error();  // "file_changed" or "write_failed", nothing written
  return ok_status();
}

Result<bool> update_lib_table(const fs::path& table_path, const std::function<void(LibTable&)>& edit) {
  LibraryFilesLock lock;
  Result<LibTable> table = parse_lib_table(table_path);
  if (!table) return table.error();
  const std::string before = lib_table_text(*table);
  edit(*table);
  const std::string after = lib_table_text(*table);
  if (after == before && exists_at(table_path)) return false;
  if (Status written = write_lib_table(*table, table_path); !written) return written.error();
  return true;
}

Result<LibTable> load_lib_table_rows(const fs::path& table_path) {
  Result<LibTable> top = parse_lib_table(table_path);
  if (!top) return top;
  LibTable table = std::move(*top);
  table.source.reset();
  std::vector<std::string> visited{path_to_utf8(table_path)};
  auto has_nested = [](const std::vector<LibTableRow>& rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const LibTableRow& r) { return !lib_row_is_not_table(r.type); });
  };

  for (int round = 0; round < 4 && has_nested(table.rows); ++round) {
    std::vector<LibTableRow> rows;
    std::vector<LibTableRow> nested;
    for (LibTableRow& row : table.rows) {
      if (lib_row_is_not_table(row.type)) {
        rows.push_back(std::move(row));
        continue;
      }
      if (row.disabled) continue;
      const std::string nested_path = forward_slashes(row.uri);
      if (!is_file_at(nested_path) || matches_any_path(nested_path, visited)) continue;
      Result<LibTable> inner = parse_lib_table(nested_path);
      if (!inner) continue;  // an unreadable nested table only loses its own rows
      visited.push_back(nested_path);
      for (LibTableRow& r : inner->rows) nested.push_back(std::move(r));
    }
    for (LibTableRow& row : nested)
      if (!lib_table_has(rows, row.name)) rows.push_back(std::move(row));
    table.rows = std::move(rows);
  }
  std::erase_if(table.rows, [](const LibTableRow& r) { return !lib_row_is_not_table(r.type); });
  return table;
}

bool lib_table_has(const std::vector<LibTableRow>& rows, std::string_view nickname) {
  return lib_table_find(rows, nickname) != nullptr;
}

const LibTableRow* lib_table_find(const std::vector<LibTableRow>& rows, std::string_view nickname) {
  for (const LibTableRow& row : rows)
    if (row.name == nickname) return &row;
  return nullptr;
}

void lib_table_add_unique(LibTable& table, LibTableRow row) {
  if (lib_table_has(table.rows, row.name)) return;
  table.rows.push_back(std::move(row));
}

void lib_table_remove(LibTable& table, std::string_view nickname) {
  std::erase_if(table.rows, [&](const LibTableRow& r) { return r.name == nickname; });
}

LibTableRow lib_table_row(std::string nickname, std::string uri, std::string description) {
  LibTableRow row;
  row.name = std::move(nickname);
  row.type = "KiCad";
  row.uri = std::move(uri);
  row.descr = std::move(description);
  return row;
}

bool lib_row_is_not_table(std::string_view type) { return ascii_lower(type) != "table"; }

bool matches_any_path(std::string_view path, const std::vector<std::string>& paths) {
  const std::vector<std::string> wanted = path_components(path);
  const bool absolute = !path.empty() && (path.front() == '/' || path.front() == '\\');
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& other) {
    const bool other_absolute = !other.empty() && (other.front() == '/' || other.front() == '\\');
    return absolute == other_absolute && path_components(other) == wanted;
  });
}

Status create_lib_table_file(const fs::path& target, std::string_view kind,
                             const std::optional<std::string>& install_dir) {
  LibraryFilesLock lock;
  if (exists_at(target)) return ok_status();
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return table_error("cannot create " + path_to_utf8(folder) + ": " + ec.message());
  }
  std::string text = "(" + std::string(kind) + "\n  (version 7)\n)\n";
  if (install_dir) {
    const fs::path stock = fs::path(*install_dir) / "share" / "kicad" / "template" / target.filename();
    if (is_file_at(stock))
      if (Result<std::string> stock_text = read_whole_file(stock)) text = std::move(*stock_text);
  }
  if (std::optional<std::string> err = write_file_atomic(target, text)) return table_error(*err);
  return ok_status();
}

Result<std::pair<fs::path, fs::path>> seed_lib_tables(const KicadPaths& paths) {
  if (!paths.configDir || !paths.documentsDir)
    return table_error("KiCad config/user directory not found");
  const fs::path& config = *paths.configDir;
  const fs::path& documents = *paths.documentsDir;
  const bool fresh = !is_dir_at(config) || !is_dir_at(documents);
  std::error_code ec;
  fs::create_directories(config, ec);
  if (ec) return table_error("cannot create " + path_to_utf8(config) + ": " + ec.message());
  for (const char* sub : {"symbols", "footprints"}) {
    fs::create_directories(documents / sub, ec);
    if (ec) return table_error("cannot create " + path_to_utf8(documents) + ": " + ec.message());
  }
  if (!fresh) return std::pair{config, documents};

  for (const auto& [file, kind] : {std::pair{"sym-lib-table", "sym_lib_table"},
                                   std::pair{"fp-lib-table", "fp_lib_table"}}) {
    const fs::path target = config / file;
    if (!exists_at(target)) {
      (void)create_lib_table_file(target, kind, paths.installDir);
      continue;
    }
    if (!paths.installDir) continue;
    const fs::path stock = fs::path(*paths.installDir) / "share" / "kicad" / "template" / file;
    if (!is_file_at(stock)) continue;
    Result<LibTable> theirs = parse_lib_table(stock);
    if (!theirs) continue;
    (void)update_lib_table(target, [&](LibTable& mine) {
      for (const LibTableRow& row : theirs->rows)
        if (!lib_table_has(mine.rows, row.name)) mine.rows.push_back(row);
    });
  }
  return std::pair{config, documents};
}

namespace {

// KiCad also reads the older $(NAME) form of a variable.
std::string braced_variables(std::string text) {
  std::size_t at = 0;
  while ((at = text.find("$(", at)) != std::string::npos) {
    const std::size_t close = text.find(')', at + 2);
    if (close == std::string::npos) break;
    if (is_env_name(std::string_view(text).substr(at + 2, close - at - 2))) {
      text[at + 1] = '{';
      text[close] = '}';
    }
    at = close + 1;
  }
  return text;
}

}  // namespace

std::optional<std::string> expand_library_uri(std::string_view uri, const KicadPaths& paths,
                                              const std::optional<fs::path>& project_dir) {
  const std::vector<VarEntry> vars = expansion_variables(paths, project_dir);
  std::string text = braced_variables(forward_slashes(std::string(uri)));
  for (const VarEntry& var : vars) {
    const std::string token = "${" + var.name + "}";
    if (text.find(token) == std::string::npos) continue;
    if (!var.value) return std::nullopt;
    replace_all(text, token, forward_slashes(*var.value));
  }
  expand_from_environment(text, vars);
  if (text.find("${") != std::string::npos) return std::nullopt;
  return normalize_library_path(text);
}

std::string normalize_library_path(std::string_view path) {
  const std::string text = forward_slashes(std::string(path));
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece != "..") {
      kept.push_back(std::move(piece));
      continue;
    }
    const bool drive_only = kept.size() == 1 && !kept[0].empty() && kept[0].back() == ':';
    if (!kept.empty() && kept.back() != ".." && !drive_only) {
      kept.pop_back();
      continue;
    }
    if (absolute && !kept.empty()) continue;
    kept.push_back("..");
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '/';
    joined += kept[i];
  }
  if (absolute) return "/" + joined;
  if (kept.size() == 1 && kept[0].back() == ':') return joined + "/";
  if (joined.empty()) return ".";
  return joined;
}

Result<fs::path> load_library_footprint(std::string_view library_id, const fs::path& project_dir,
                                        const KicadPaths& paths) {
  bool ok = false;
  const auto [library, name] = split_library_id(library_id, ok);
  if (!ok)
    return core_error(std::string(kNotFound), std::string(library_id) + " is not Library:Footprint");
  std::vector<fs::path> tables{project_dir / "fp-lib-table"};
  if (auto global = fp_lib_table_path(paths)) tables.push_back(*global);

  for (const fs::path& table_path : tables) {
    if (!is_file_at(table_path)) continue;
    Result<LibTable> table = parse_lib_table(table_path);
    if (!table) continue;
    const LibTableRow* row = lib_table_find(table->rows, library);
    if (row == nullptr || row->disabled) continue;
    std::optional<std::string> folder = expand_library_uri(row->uri, paths, project_dir);
    if (!folder)
      return core_error(std::string(kNotFound), library + ": cannot expand " + row->uri);
    const fs::path file = fs::path(*folder) / (name + ".kicad_mod");
    if (is_file_at(file)) return file;
    return core_error(std::string(kNotFound), name + ".kicad_mod is not in " + *folder);
  }
  return core_error(std::string(kNotFound),
                    "no library named " + library + " in the project or global fp-lib-table");
}

std::vector<std::string> footprint_names_in_folder(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const fs::path& p = it->path();
    if (p.extension() != ".kicad_mod") continue;
    names.push_back(file_stem_string(p));
  }
  std::sort(names.begin(), names.end());
  return names;
}

FootprintLibraryListing list_library_footprints(const KicadPaths& paths,
                                                const std::optional<std::string>& filter) {
  FootprintLibraryListing listing;
  const std::optional<std::string> wanted =
      filter ? std::optional<std::string>(kplat::unicode_lower(*filter)) : std::nullopt;
  auto add = [&](const std::string& nickname, const fs::path& folder) {
    for (const FootprintLibrary& lib : listing.libraries)
      if (lib.nickname == nickname) return;
    if (!is_dir_at(folder)) return;
    if (wanted && kplat::unicode_lower(nickname) != *wanted) return;
    FootprintLibrary lib{nickname, folder_text(folder), footprint_names_in_folder(folder)};
    listing.total += lib.footprints.size();
    listing.libraries.push_back(std::move(lib));
  };

  if (auto global = fp_lib_table_path(paths); global && is_file_at(*global)) {
    if (Result<LibTable> table = load_lib_table_rows(*global)) {
      for (const LibTableRow& row : table->rows) {
        if (row.disabled) continue;
        if (std::optional<std::string> folder = expand_library_uri(row.uri, paths))
          add(row.name, *folder);
      }
    }
  }
  if (paths.documentsDir && is_dir_at(*paths.documentsDir / "footprints")) {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(*paths.documentsDir / "footprints", ec), end;
         !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".pretty") folders.push_back(it->path());
    std::sort(folders.begin(), folders.end());
    for (const fs::path& folder : folders) add(file_stem_string(folder), folder);
  }
  return listing;
}

LibraryResolution resolve_library_nickname(const KicadPaths& paths,
                                           const std::optional<fs::path>& project_dir,
                                           std::string_view kind) {
  LibraryResolution result;
  const bool symbols = kind == "symbol";
  const char* file = symbols ? "sym-lib-table" : "fp-lib-table";
  std::vector<std::pair<fs::path, std::string>> tables;
  if (project_dir) tables.emplace_back(*project_dir / file, "project");
  if (auto global = symbols ? sym_lib_table_path(paths) : fp_lib_table_path(paths))
    tables.emplace_back(*global, "global");

  for (const auto& [table_path, scope] : tables) {
    if (!is_file_at(table_path)) continue;
    Result<LibTable> table = load_lib_table_rows(table_path);
    if (!table) {
      result.problems.push_back(to_forward_slashes(table_path) + " (unreadable)");
      continue;
    }
    for (const LibTableRow& row : table->rows) {
      if (row.disabled) continue;
      const bool known = std::any_of(result.libraries.begin(), result.libraries.end(),
                                     [&](const ResolvedLibrary& r) { return r.nickname == row.name; });
      if (known) continue;
      std::optional<std::string> path = expand_library_uri(row.uri, paths, project_dir);
      if (!path) {
        result.problems.push_back(row.name + " (" + row.uri + ")");
        continue;
      }
      result.libraries.push_back({row.name, *path, std::string(kind), scope});
    }
  }
  return result;
}

std::optional<FoundFootprintLibrary> find_footprint_library(const KicadPaths& paths,
                                                            const std::optional<fs::path>& project_dir,
                                                            std::string_view nickname) {
  const LibraryResolution resolved = resolve_library_nickname(paths, project_dir, "footprint");
  const std::string wanted = kplat::unicode_lower(nickname);
  const ResolvedLibrary* hit = nullptr;
  for (const ResolvedLibrary& lib : resolved.libraries) {
    if (!is_dir_at(fs::path(lib.path))) continue;
    if (lib.nickname == nickname) {
      hit = &lib;
      break;
    }
    if (!hit && kplat::unicode_lower(lib.nickname) == wanted) hit = &lib;
  }
  if (hit) {
    FoundFootprintLibrary found{hit->nickname, to_forward_slashes(fs::path(hit->path)),
                                footprint_names_in_folder(fs::path(hit->path)), hit->scope, std::nullopt};
    const OptPath table = hit->scope == "project" ? OptPath(*project_dir / "fp-lib-table") : fp_lib_table_path(paths);
    if (table)
      if (Result<LibTable> own = parse_lib_table(*table))
        if (const LibTableRow* row = lib_table_find(own->rows, hit->nickname); row && lib_row_is_not_table(row->type))
          found.table = *table;
    return found;
  }
  if (!paths.documentsDir) return std::nullopt;
  const fs::path exact = *paths.documentsDir / "footprints" / (std::string(nickname) + ".pretty");
  std::optional<fs::path> folder;
  if (is_dir_at(exact)) folder = exact;
  std::error_code ec;
  for (fs::directory_iterator it(*paths.documentsDir / "footprints", ec), end; !folder && !ec && it != end;
       it.increment(ec))
    if (it->path().extension() == ".pretty" && is_dir_at(it->path()) &&
        kplat::unicode_lower(file_stem_string(it->path())) == wanted)
      folder = it->path();
  if (!folder) return std::nullopt;
  return FoundFootprintLibrary{file_stem_string(*folder), to_forward_slashes(*folder), footprint_names_in_folder(*folder),
                               "user folder", std::nullopt};
}

FootprintLibraryLookup::FootprintLibraryLookup(const KicadPaths& paths, const fs::path& board_path)
    : paths_(paths), board_dir_(board_path.parent_path()) {
  if (board_dir_.empty()) board_dir_ = ".";
  std::vector<std::pair<std::string, fs::path>> tables{{"project", board_dir_ / "fp-lib-table"}};
  if (auto global = fp_lib_table_path(paths)) tables.emplace_back("global", *global);
  for (const auto& [scope, table_path] : tables) {
    if (!is_file_at(table_path)) continue;
    Result<LibTable> table = load_lib_table_rows(table_path);
    if (table) scopes_.push_back({scope, std::move(*table)});
  }
}

Result<std::string> FootprintLibraryLookup::resolve(std::string_view library_id) const {
  bool ok = false;
  const auto [nickname, name] = split_library_id(library_id, ok);
  if (!ok)
    return core_error(std::string(kNotFound),
                      "'" + std::string(library_id) + "' is not a Library:Footprint id");
  std::vector<std::string> notes;
  for (const Scope& scope : scopes_) {
    const LibTableRow* row = nullptr;
    for (const LibTableRow& r : scope.table.rows)
      if (r.name == nickname && !r.disabled) {
        row = &r;
        break;
      }
    if (row == nullptr) continue;
    std::optional<std::string> folder = expand_library_uri(row->uri, paths_, board_dir_);
    if (!folder) {
      notes.push_back(scope.name + " table: " + nickname + " -> " + row->uri + " (a path variable is not set)");
      continue;
    }
    const fs::path file = fs::path(*folder) / (name + ".kicad_mod");
    if (is_file_at(file)) {
      if (Result<std::string> text = read_whole_file(file)) return std::move(*text);
    }
    notes.push_back(scope.name + " table: " + to_forward_slashes(file));
  }
  if (notes.empty())
    return core_error(std::string(kNotFound),
                      "no library named " + nickname + " in the project or global fp-lib-table");
  std::string joined;
  for (const std::string& note : notes) joined += (joined.empty() ? "" : "; ") + note;
  return core_error(std::string(kNotFound), name + " not found (" + joined + ")");
}

Result<std::string> resolve_footprint_lib_id(const KicadPaths& paths, const fs::path& board_path,
                                             std::string_view library_id) {
  return FootprintLibraryLookup(paths, board_path).resolve(library_id);
}

std::optional<MakerLibraryLocation> zelk_library_location(const KicadPaths& paths) {
  const OptPath table = sym_lib_table_path(paths);
  if (!table || !paths.documentsDir) return std::nullopt;
  if (is_file_at(*table)) {
    if (Result<LibTable> rows = parse_lib_table(*table)) {
      if (const LibTableRow* row = lib_table_find(rows->rows, "Zelk"); row && !row->uri.empty())
        if (std::optional<std::string> file = expand_library_uri(row->uri, paths))
          return MakerLibraryLocation{table, fs::path(*file)};
    }
  }
  return MakerLibraryLocation{table, *paths.documentsDir / "symbols" / "Zelk.kicad_sym"};
}

Result<SymbolLibraryChoice> locate_symbol_library(const KicadPaths& paths, std::string_view nickname) {
  if (ascii_lower(nickname) == "zelk") {
    std::optional<MakerLibraryLocation> maker = zelk_library_location(paths);
    if (!maker)
      return core_error("kicad_user_dir_not_found",
                        "Could not resolve the Zelk library: KiCad config/user directory not found");
    return SymbolLibraryChoice{maker->file, true, {}};
  }
  LibTable table;
  if (const OptPath global = sym_lib_table_path(paths)) {
    Result<LibTable> read = load_lib_table_rows(*global);
    if (!read) return table_error("Could not read sym-lib-table: " + read.error().message);
    table = std::move(*read);
  }
  const LibTableRow* row = lib_table_find(table.rows, nickname);
  if (!row) {
    nlohmann::json names = nlohmann::json::array();
    for (std::size_t i = 0; i < table.rows.size() && i < 60; ++i) names.push_back(table.rows[i].name);
    return with_detail(core_error("library_not_registered", "No '" + std::string(nickname) + "' row in sym-lib-table"),
                       "registeredLibraries", std::move(names));
  }
  SymbolLibraryChoice choice{std::nullopt, false, row->uri};
  if (std::optional<std::string> file = expand_library_uri(row->uri, paths)) choice.file = fs::path(*file);
  return choice;
}

}  // namespace kcore
