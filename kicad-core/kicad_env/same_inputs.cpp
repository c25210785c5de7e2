#include "kicad-core/kicad_env/same_inputs.h"

#include <algorithm>
#include <vector>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace same_inputs_file {

// Where the global table of the KiCad behind the tool is: the settings folder
// of the version this process knows for it, else every version folder of
// KiCad's settings that holds such a table, since which one it reads is
// unknown here.
std::vector<KicadPaths> library_contexts(const fs::path& program, const std::string& version,
                                         std::string_view table) {
  if (!version.empty())
    if (const OptPath dir = kicad_config_dir(version)) return {kicad_path_context(*dir, program)};
  std::vector<KicadPaths> out;
  const OptPath root = kicad_config_root();
  if (!root) return out;
  std::error_code ec;
  std::vector<fs::path> folders;
  for (const fs::directory_entry& entry : fs::directory_iterator(*root, ec))
    if (entry.is_directory(ec) && fs::is_regular_file(entry.path() / table, ec)) folders.push_back(entry.path());
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) out.push_back(kicad_path_context(folder, program));
  return out;
}

}  // namespace same_inputs_file

std::string_view library_table_name(LibraryKind kind) {
  return kind == LibraryKind::symbols ? "sym-lib-table" : "fp-lib-table";
}

const Result<LibTable>& LibTableReads::rows(const fs::path& table, const std::optional<std::string>& text) {
  const std::string key = table.generic_string();
  const auto found = tables_.find(key);
  if (text && found != tables_.end() && found->second.first == *text) return found->second.second;
  auto& kept =
      tables_.insert_or_assign(key, std::pair{text.value_or(std::string()), load_lib_table_rows(table)}).first->second;
  if (!text) kept.first = std::string("\0missing", 8);  // never the text of a table read later
  return kept.second;
}

void InputsDigest::separator() { digest_.update(std::string_view("\0", 1)); }

void InputsDigest::tool(const fs::path& cli) {
  std::error_code ec;
  const fs::path program = fs::canonical(cli, ec);
  program_ = ec ? cli : program;
  digest_.update(program_.generic_string());
  if (!ec) {
    const auto size = fs::file_size(program, ec);
    digest_.update("|" + std::to_string(ec ? 0 : size));
    const auto stamp = fs::last_write_time(program, ec);
    digest_.update("|" + std::to_string(ec ? 0 : stamp.time_since_epoch().count()));
  }
  version_ = known_cli_version(program_);
  digest_.update("|" + version_);
  separator();
}

std::optional<std::string> InputsDigest::file(const fs::path& file) {
  std::string text;
  const bool missing = kplat::read_file(file, text).has_value();
  digest_.update(file.lexically_normal().generic_string());
  separator();
  if (missing) {
    digest_.update("missing");
    separator();
    return std::nullopt;
  }
  digest_.update(std::to_string(text.size()));
  separator();
  digest_.update(text);
  return text;
}

void InputsDigest::text(std::string_view label, std::string_view bytes) {
  digest_.update(label);
  separator();
  digest_.update(std::to_string(bytes.size()) + "|" + sha256_hex(bytes));
  separator();
}

void InputsDigest::stamp(const fs::path& file) {
  std::error_code ec;
  const auto stamp_one = [&](const fs::path& p) {
    std::error_code e;
    const auto size = fs::file_size(p, e);
    const std::string bytes = e ? std::string("?") : std::to_string(size);
    const auto time = fs::last_write_time(p, e);
    digest_.update(p.lexically_normal().generic_string() + "|" + bytes + "|" +
                   (e ? std::string("?") : std::to_string(time.time_since_epoch().count())));
    separator();
  };
  if (fs::is_directory(file, ec)) {
    std::vector<fs::path> inside;
    for (const fs::directory_entry& entry : fs::directory_iterator(file, ec)) inside.push_back(entry.path());
    std::sort(inside.begin(), inside.end());
    digest_.update(file.lexically_normal().generic_string() + "|folder");
    separator();
    for (const fs::path& p : inside) stamp_one(p);
  } else if (fs::exists(file, ec)) {
    stamp_one(file);
  } else {
    digest_.update(file.lexically_normal().generic_string() + "|missing");
    separator();
  }
}

void InputsDigest::libraries(LibraryKind kind, const fs::path& project_dir, const std::set<std::string>& nicknames,
                             const std::optional<std::string>& project_table_text, LibTableReads& reads) {
  const std::string_view table_name = library_table_name(kind);
  std::vector<KicadPaths> contexts = same_inputs_file::library_contexts(program_, version_, table_name);
  // With no global table found, the project's own table still names
  // libraries KiCad reads.
  if (contexts.empty()) contexts.emplace_back();
  for (const KicadPaths& paths : contexts) {
    digest_.update(std::string(table_name) + " libraries of " + paths.version);
    separator();
    std::vector<std::pair<fs::path, std::optional<std::string>>> tables{
        {project_dir / table_name, project_table_text}};
    if (const OptPath global = kind == LibraryKind::symbols ? sym_lib_table_path(paths) : fp_lib_table_path(paths)) {
      std::optional<std::string> text = file(*global);
      tables.emplace_back(*global, std::move(text));
    }
    if (nicknames.empty()) continue;
    for (const auto& [table, text] : tables) {
      const Result<LibTable>& rows = reads.rows(table, text);
      if (!rows) continue;  // its bytes are in the digest already
      for (const LibTableRow& row : rows->rows) {
        if (!nicknames.count(row.name)) continue;
        digest_.update(row.name);
        separator();
        if (const std::optional<std::string> found = expand_library_uri(row.uri, paths, project_dir))
          stamp(fs::path(*found));
        else
          digest_.update("unexpanded " + row.uri);
      }
    }
  }
}

std::string InputsDigest::finish() { return digest_.finish_hex(); }

}  // namespace kcore
