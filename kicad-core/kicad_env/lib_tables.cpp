#include "kicad-core/kicad_env/lib_tables.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "kicad-core/base/file_write.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnreadable = "lib_table_unreadable";
constexpr std::string_view kNotFound = "footprint_not_found";
// Tables nest three lists deep; a cap keeps hostile files from exhausting the
// stack when the tree is destroyed.
constexpr std::size_t kMaxDepth = 10000;

CoreError table_error(std::string message) {
  return core_error(std::string(kUnreadable), std::move(message));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool ends_bare_atom(char c) { return is_space(c) || c == '"' || c == '(' || c == ')'; }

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

// The first argument of the row's first (head ...) child, when it is an atom.
std::string row_field(const PlainSexpr& lib, std::string_view head) {
  for (std::size_t i = 1; i < lib.items.size(); ++i) {
    const PlainSexpr& child = lib.items[i];
    if (!child.is_list) continue;
    const std::string* h = child.head();
    if (h == nullptr || *h != head) continue;
    if (child.items.size() < 2 || child.items[1].is_list) return {};
    return child.items[1].atom;
  }
  return {};
}

bool row_has_item(const PlainSexpr& lib, std::string_view head) {
  for (std::size_t i = 1; i < lib.items.size(); ++i) {
    const PlainSexpr& child = lib.items[i];
    const std::string* h = child.is_list ? child.head() : nullptr;
    if (h != nullptr && *h == head) return true;
  }
  return false;
}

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

std::vector<VarEntry> expansion_variables(const KicadPaths& paths) {
  std::vector<VarEntry> vars;
  const std::string major = major_of(paths.version);
  if (paths.installDir) {
    std::string base = *paths.installDir;
    while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    const std::string share = base + "/share/kicad";
    vars.push_back({"KICAD" + major + "_SYMBOL_DIR", share + "/symbols"});
    vars.push_back({"KICAD" + major + "_FOOTPRINT_DIR", share + "/footprints"});
    vars.push_back({"KICAD" + major + "_3DMODEL_DIR", share + "/3dmodels"});
    vars.push_back({"KICAD" + major + "_TEMPLATE_DIR", share + "/template"});
  }
  if (paths.documentsDir)
    vars.push_back({"KICAD_USER_TEMPLATE_DIR", to_forward_slashes(*paths.documentsDir / "template")});

  std::optional<std::string> third_party;
  if (auto it = paths.pathVars.find("KICAD" + major + "_3RD_PARTY"); it != paths.pathVars.end())
    third_party = it->second;
  else if (auto it2 = paths.pathVars.find("KICAD_3RD_PARTY"); it2 != paths.pathVars.end())
    third_party = it2->second;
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
  vars.push_back({"KIPRJMOD", std::nullopt});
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

const std::string* PlainSexpr::head() const {
  if (!is_list || items.empty() || items.front().is_list) return nullptr;
  return &items.front().atom;
}

Result<PlainSexpr> parse_first_sexpr(std::string_view text) {
  std::size_t pos = 0;
  auto skip_ws = [&] {
    while (pos < text.size() && is_space(text[pos])) ++pos;
  };
  skip_ws();
  if (pos >= text.size()) return table_error("no s-expression found");

  struct Open {
    PlainSexpr node;
    std::size_t offset;
  };
  std::vector<Open> stack;
  std::optional<PlainSexpr> done;
  auto finish = [&](PlainSexpr node) {
    if (stack.empty()) done = std::move(node);
    else stack.back().node.items.push_back(std::move(node));
  };

  while (!done) {
    skip_ws();
    if (pos >= text.size()) {
      if (stack.empty()) return table_error("unexpected end of input");
      return table_error("unbalanced s-expression: the list opened at offset " +
                         std::to_string(stack.back().offset) + " never closes");
    }
    const char c = text[pos];
    if (c == '(') {
      if (stack.size() >= kMaxDepth)
        return table_error("s-expression nested deeper than " + std::to_string(kMaxDepth) +
                           " lists at offset " + std::to_string(pos));
      PlainSexpr list;
      list.is_list = true;
      stack.push_back({std::move(list), pos});
      ++pos;
    } else if (c == ')') {
      if (stack.empty())
        return table_error("unbalanced s-expression: extra ')' at offset " + std::to_string(pos));
      PlainSexpr list = std::move(stack.back().node);
      stack.pop_back();
      ++pos;
      finish(std::move(list));
    } else if (c == '"') {
      ++pos;
      std::string atom;
      bool closed = false;
      while (pos < text.size()) {
        const char q = text[pos];
        if (q == '\\' && pos + 1 < text.size()) {
          const char e = text[pos + 1];
          atom += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
          pos += 2;
          continue;
        }
        ++pos;
        if (q == '"') {
          closed = true;
          break;
        }
        atom += q;
      }
      if (!closed) return table_error("unterminated quoted string");
      PlainSexpr node;
      node.atom = std::move(atom);
      finish(std::move(node));
    } else {
      const std::size_t start = pos;
      while (pos < text.size() && !ends_bare_atom(text[pos])) ++pos;
      PlainSexpr node;
      node.atom = std::string(text.substr(start, pos - start));
      finish(std::move(node));
    }
  }
  return std::move(*done);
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
  const std::string where = path_to_utf8(table_path) + ": ";
  Result<PlainSexpr> root = parse_first_sexpr(*text);
  if (!root) return table_error(where + "Cannot parse lib table: " + root.error().message);
  const std::string* kind = root->head();
  if (kind == nullptr)
    return table_error(where + "Cannot parse lib table: no root expression found");

  LibTable table;
  table.kind = *kind;
  for (std::size_t i = 1; i < root->items.size(); ++i) {
    const PlainSexpr& item = root->items[i];
    const std::string* head = item.head();
    if (head == nullptr) continue;
    if (*head == "version") {
      table.version = std::nullopt;
      if (item.items.size() >= 2 && !item.items[1].is_list)
        table.version = parse_u32_decimal(item.items[1].atom);
    } else if (*head == "lib") {
      LibTableRow row;
      row.name = row_field(item, "name");
      row.type = row_field(item, "type");
      row.uri = row_field(item, "uri");
      row.options = row_field(item, "options");
      row.descr = row_field(item, "descr");
      row.disabled = row_has_item(item, "disabled");
      row.hidden = row_has_item(item, "hidden");
      table.rows.push_back(std::move(row));
    }
  }
  return table;
}

std::string lib_table_text(const LibTable& table) {
  std::string out = "(" + table.kind + "\n";
  if (table.version) out += "  (version " + std::to_string(*table.version) + ")\n";
  for (const LibTableRow& row : table.rows) {
    out += "  (lib (name " + quote_field(row.name) + ")(type " + quote_field(row.type) + ")(uri " +
           quote_field(row.uri) + ")(options " + quote_field(row.options) + ")(descr " +
           quote_field(row.descr) + ")";
    if (row.disabled) out += "(disabled)";
    if (row.hidden) out += "(hidden)";
    out += ")\n";
  }
  out += ")\n";
  return out;
}

Status write_lib_table(const LibTable& table, const fs::path& table_path) {
  const fs::path folder = table_path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return table_error("cannot create " + path_to_utf8(folder) + ": " + ec.message());
  }
  if (std::optional<std::string> err = write_file_atomic(table_path, lib_table_text(table)))
    return table_error(*err);
  return ok_status();
}

Result<LibTable> load_lib_table_rows(const fs::path& table_path) {
  Result<LibTable> top = parse_lib_table(table_path);
  if (!top) return top;
  LibTable table = std::move(*top);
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
    Result<LibTable> mine = parse_lib_table(target);
    Result<LibTable> theirs = parse_lib_table(stock);
    if (!mine || !theirs) continue;
    bool added = false;
    for (const LibTableRow& row : theirs->rows) {
      if (lib_table_has(mine->rows, row.name)) continue;
      mine->rows.push_back(row);
      added = true;
    }
    if (added) (void)write_lib_table(*mine, target);
  }
  return std::pair{config, documents};
}

std::optional<std::string> expand_library_uri(std::string_view uri, const KicadPaths& paths) {
  const std::vector<VarEntry> vars = expansion_variables(paths);
  std::string text = forward_slashes(std::string(uri));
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
  const std::string project_text = to_forward_slashes(project_dir);

  for (const fs::path& table_path : tables) {
    if (!is_file_at(table_path)) continue;
    Result<LibTable> table = parse_lib_table(table_path);
    if (!table) continue;
    const LibTableRow* row = lib_table_find(table->rows, library);
    if (row == nullptr || row->disabled) continue;
    std::string uri = row->uri;
    replace_all(uri, "${KIPRJMOD}", project_text);
    std::optional<std::string> folder = expand_library_uri(uri, paths);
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
      filter ? std::optional<std::string>(ascii_lower(*filter)) : std::nullopt;
  auto add = [&](const std::string& nickname, const fs::path& folder) {
    for (const FootprintLibrary& lib : listing.libraries)
      if (lib.nickname == nickname) return;
    if (!is_dir_at(folder)) return;
    if (wanted && ascii_lower(nickname) != *wanted) return;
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
      std::string uri = row.uri;
      if (project_dir) replace_all(uri, "${KIPRJMOD}", to_forward_slashes(*project_dir));
      std::optional<std::string> path = expand_library_uri(uri, paths);
      if (!path) {
        result.problems.push_back(row.name + " (" + row.uri + ")");
        continue;
      }
      result.libraries.push_back({row.name, *path, std::string(kind), scope});
    }
  }
  return result;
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
    std::string uri = row->uri;
    replace_all(uri, "${KIPRJMOD}", to_forward_slashes(board_dir_));
    std::optional<std::string> folder = expand_library_uri(uri, paths_);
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
  if (table && is_file_at(*table)) {
    if (Result<LibTable> rows = parse_lib_table(*table)) {
      if (const LibTableRow* row = lib_table_find(rows->rows, "Zelk"))
        if (std::optional<std::string> file = expand_library_uri(row->uri, paths))
          return MakerLibraryLocation{table, fs::path(*file)};
    }
  }
  if (!paths.documentsDir) return std::nullopt;
  return MakerLibraryLocation{table, *paths.documentsDir / "symbols" / "Zelk.kicad_sym"};
}

}  // namespace kcore
