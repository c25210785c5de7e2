#include "kicad-core/kicad_env/library_install.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

bool install_is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The offset just past the ")" that closes the list opening at `open`
// (quoted strings and their backslash escapes honoured), or none.
std::optional<std::size_t> install_list_end(std::string_view text, std::size_t open) {
  int depth = 0;
  bool quoted = false, escaped = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return std::nullopt;
}

std::string install_model_block(std::string_view model_path) {
  return "\n  (model \"" + std::string(model_path) +
         "\"\n    (offset (xyz 0 0 0))\n    (scale (xyz 1 1 1))\n    (rotate (xyz 0 0 0))\n  )";
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) return true;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> model_file_problem(std::string_view file_name, std::string_view bytes) {
  const std::string ext = ascii_lower(path_to_utf8(std::filesystem::path(std::string(file_name)).extension()));
  // A STEP or VRML text may start with a byte order mark and white space.
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  const bool compressed = bytes.starts_with("\x1F\x8B") || bytes.starts_with(std::string_view("PK\x03\x04", 4));
  if (ext == ".step" || ext == ".stp") {
    if (!text.starts_with("ISO-10303-21;")) return "a STEP model starts with ISO-10303-21;";
  } else if (ext == ".wrl") {
    if (!text.starts_with("#VRML")) return "a VRML model starts with #VRML";
  } else if (ext == ".stpz" || ext == ".wrz") {
    if (!compressed) return "a compressed model is a gzip or zip file";
  } else {
    return "a 3D model ends in .step, .stp, .stpz, .wrl or .wrz";
  }
  return std::nullopt;
}

std::optional<std::string> install_name_problem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  for (const char c : name) {
    if (c == '/' || c == '\\' || c == ':') return std::string("the name holds '") + c + "'";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "the name holds a control character";
  }
  if (name.find("..") != std::string_view::npos) return "the name holds \"..\"";
  return std::nullopt;
}

std::optional<std::string> first_footprint_name(std::string_view text) {
  constexpr std::string_view kHead = "(footprint";
  for (std::size_t hit = text.find(kHead); hit != std::string_view::npos; hit = text.find(kHead, hit + 1)) {
    std::size_t at = hit + kHead.size();
    const std::size_t blank_start = at;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at == blank_start || at >= text.size() || text[at] != '"') continue;
    std::string name;
    bool closed = false;
    for (++at; at < text.size(); ++at) {
      if (text[at] == '\\' && at + 1 < text.size()) {
        name.push_back(text[++at]);
      } else if (text[at] == '"') {
        closed = true;
        break;
      } else {
        name.push_back(text[at]);
      }
    }
    if (closed && !name.empty()) return name;
  }
  return std::nullopt;
}

std::vector<ModelReference> model_references(std::string_view text) {
  constexpr std::string_view kHead = "(model";
  std::vector<ModelReference> found;
  for (std::size_t hit = text.find(kHead); hit != std::string_view::npos; hit = text.find(kHead, hit + 1)) {
    std::size_t at = hit + kHead.size();
    const std::size_t blank_start = at;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at == blank_start || at >= text.size() || text[at] != '"') continue;
    const std::size_t close = text.find('"', at + 1);
    if (close == std::string_view::npos) continue;
    found.push_back({std::string(text.substr(at + 1, close - at - 1)), at});
  }
  return found;
}

std::string point_first_model_at(std::string_view text, std::string_view model_path) {
  const std::vector<ModelReference> refs = model_references(text);
  if (!refs.empty()) {
    const ModelReference& first = refs.front();
    const std::size_t head = text.rfind("(model", first.quote);
    const std::size_t from = head == std::string_view::npos ? first.quote : head;
    const std::size_t to = first.quote + first.path.size() + 2;
    return std::string(text.substr(0, from)) + "(model \"" + std::string(model_path) + "\"" +
           std::string(text.substr(to));
  }
  std::string_view trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  const std::size_t last = trimmed.rfind(')');
  const std::string_view body = last == std::string_view::npos ? trimmed : trimmed.substr(0, last);
  return std::string(body) + "  (model \"" + std::string(model_path) +
         "\"\n    (offset (xyz 0 0 0))\n    (scale (xyz 1 1 1))\n    (rotate (xyz 0 0 0))\n  )\n)\n";
}

std::string replace_models_with(std::string_view text, std::string_view model_path) {
  std::string out(text);
  std::vector<std::size_t> heads;
  for (std::size_t hit = out.find("(model"); hit != std::string::npos; hit = out.find("(model", hit + 1))
    if (hit + 6 < out.size() && install_is_blank(out[hit + 6])) heads.push_back(hit);
  for (auto it = heads.rbegin(); it != heads.rend(); ++it) {
    const std::optional<std::size_t> end = install_list_end(out, *it);
    if (!end) continue;
    std::size_t from = *it;
    while (from > 0 && install_is_blank(out[from - 1])) --from;
    out.erase(from, *end - from);
  }
  std::size_t last = out.rfind(')');
  if (last == std::string::npos) return out;
  std::size_t from = last;
  while (from > 0 && install_is_blank(out[from - 1])) --from;
  out.replace(from, last - from, install_model_block(model_path) + "\n");
  return out;
}

std::string repoint_model_references(std::string_view text, const std::map<std::string, std::string>& installed,
                                     std::size_t& rewritten) {
  std::string out;
  std::size_t copied = 0;
  for (const ModelReference& ref : model_references(text)) {
    std::string slashed = ref.path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::size_t cut = slashed.rfind('/');
    const std::string base = cut == std::string::npos ? slashed : slashed.substr(cut + 1);
    const auto match = installed.find(base);
    if (match == installed.end()) continue;
    out.append(text.substr(copied, ref.quote - copied));
    out += "\"" + match->second + "\"";
    copied = ref.quote + ref.path.size() + 2;
    ++rewritten;
  }
  out.append(text.substr(copied));
  return out;
}

std::vector<fs::path> list_kicad_mod_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    std::string ext = it->path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".kicad_mod") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

fs::path zelk_footprint_library_dir(const KicadPaths& paths, const fs::path& user_dir) {
  const fs::path fallback = user_dir / "footprints" / "Zelk.pretty";
  const OptPath table_path = fp_lib_table_path(paths);
  if (!table_path) return fallback;
  const Result<LibTable> table = parse_lib_table(*table_path);
  if (!table) return fallback;
  const LibTableRow* row = lib_table_find(table->rows, kMakerFootprintNickname);
  if (row == nullptr || row->uri.empty()) return fallback;
  const std::optional<std::string> expanded = expand_library_uri(row->uri, paths);
  return expanded ? fs::path(*expanded) : fallback;
}

fs::path zelk_model_dir(const fs::path& user_dir) { return user_dir / "3dmodels" / "Zelk"; }

Status check_source_is_not_target(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::path from = fs::weakly_canonical(source, ec);
  if (ec) return ok_status();
  const fs::path to = fs::weakly_canonical(target, ec);
  if (ec) return ok_status();
  if (path_within(from, to) || path_within(to, from))
    return core_error("source_is_target", "the source " + to_forward_slashes(source) + " is the install target " +
                                              to_forward_slashes(target) + " or lies inside it (or it inside the source)");
  return ok_status();
}

// Paths in these texts are written as the platform writes them.
Status copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return core_error("copy_failed", "cannot create " + path_to_utf8(target) + ": " + ec.message());
  fs::directory_iterator it(source, ec), end;
  if (ec) return core_error("copy_failed", "cannot read " + path_to_utf8(source) + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return core_error("copy_failed", ec.message());
    const fs::path to = target / it->path().filename();
    std::error_code kind;
    if (it->is_directory(kind)) {
      if (Status copied = copy_dir_recursive(it->path(), to); !copied) return copied;
      continue;
    }
    fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return core_error("copy_failed", "cannot copy " + path_to_utf8(it->path()) + " to " + path_to_utf8(to) + ": " +
                                           ec.message());
  }
  return ok_status();
}

ParserVerdict judge_footprint_library(const std::optional<fs::path>& cli, const fs::path& pretty) {
  ParserCheckOptions options;
  options.footprints = true;
  return kicad_parser_check(cli, pretty, options);
}

ParserVerdict judge_footprint_text(const std::optional<fs::path>& cli, std::string_view text, std::string_view name) {
  std::error_code ec;
  if (!cli || !fs::is_regular_file(*cli, ec)) return kicad_parser_check(std::nullopt, {});
  std::string why;
  const fs::path scratch = kplat::make_temp_dir("zelk-candidate-", &why);
  ParserVerdict verdict;
  verdict.available = true;
  if (scratch.empty()) {
    verdict.error = "no scratch folder for kicad-cli: " + why;
    return verdict;
  }
  const fs::path pretty = scratch / "candidate.pretty";
  kplat::ReplaceOptions options;
  options.create_folder = true;
  if (std::optional<kplat::ReplaceFailure> failed =
          kplat::replace_file_atomic(pretty / (std::string(name) + ".kicad_mod"), text, options)) {
    verdict.error = "cannot stage candidate: " + failed->reason;
  } else {
    ParserCheckOptions check;
    check.footprints = true;
    check.symbol = std::string(name);
    verdict = kicad_parser_check(cli, pretty, check);
  }
  fs::remove_all(scratch, ec);
  return verdict;
}

Status footprint_refusal(const ParserVerdict& verdict, std::string_view what) {
  if (verdict.ok != std::optional<bool>(false)) return ok_status();
  return with_detail(core_error("kicad_refuses_footprint", "KiCad's own parser refuses " + std::string(what) + ": " +
                                                               verdict.error + ". Nothing was installed."),
                     "kicadParser", parser_verdict_json(verdict));
}

Result<StagedFolder> StagedFolder::open(const fs::path& target) {
  std::string why;
  const fs::path staging = kplat::make_private_dir(target.parent_path(), "." + file_name_string(target) + ".zelk-stage-", &why);
  if (staging.empty())
    return core_error("copy_failed", "cannot make a staging folder beside " + to_forward_slashes(target) + ": " + why);
  // A library folder is as readable as the folders KiCad makes itself.
  std::error_code ec;
  fs::permissions(staging,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  return StagedFolder(target, staging);
}

StagedFolder::StagedFolder(StagedFolder&& other) noexcept
    : target_(std::move(other.target_)), staging_(std::exchange(other.staging_, fs::path())) {}

StagedFolder::~StagedFolder() {
  std::error_code ec;
  if (!staging_.empty()) fs::remove_all(staging_, ec);
}

Status StagedFolder::commit() {
  std::error_code ec;
  const fs::path backup = fs::path(target_.string() + ".zelk-bak");
  const bool had_old = fs::exists(fs::symlink_status(target_, ec));
  if (had_old) {
    fs::remove_all(backup, ec);
    fs::rename(target_, backup, ec);
    if (ec) return core_error("write_failed", "cannot move " + to_forward_slashes(target_) + " aside: " + ec.message());
  }
  fs::rename(staging_, target_, ec);
  if (ec) {
    const std::string why = ec.message();
    if (had_old) fs::rename(backup, target_, ec);
    return core_error("write_failed", "cannot put " + to_forward_slashes(target_) + " in place: " + why);
  }
  staging_.clear();
  return ok_status();
}

}  // namespace kcore
