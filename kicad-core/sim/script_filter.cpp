#include "kicad-core/sim/script_filter.h"

#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/sim/circuit_text.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

enum Construct : std::size_t { kControl, kEndc, kCommandComment, kScriptMarker, kProcessModel, kCosimModel };

const std::vector<ScriptConstruct> kConstructs = {
    {".control",
     "a .control ... .endc block holds ngspice commands (shell, source, write, wrdata, codemodel, cd, pre_ "
     "commands) that would run with the circuit"},
    {".endc", "a .endc line belongs to a block of ngspice commands"},
    {"*#", "ngspice runs a line starting with *# as a command"},
    {"*ng_script", "a first line *ng_script makes ngspice read the whole circuit as a command script"},
    {"d_process", "the d_process code model starts the program its model names"},
    {"d_cosim", "the d_cosim code model loads the shared library its model names"},
};

bool is_blank_or_comment(std::string_view line) {
  const std::string_view t = trim_spice_start(line);
  return t.empty() || t.front() == '*';
}

bool is_continuation(std::string_view line) { return trim_spice_start(line).starts_with('+'); }

// The model type of a (joined) .model line, lower case: the word after the
// name, ended by white space or "(".
std::string model_type(std::string_view lower) {
  std::size_t i = lower.find_first_of(" \t");  // past ".model"
  auto skip_space = [&] {
    while (i < lower.size() && (is_spice_space(lower[i]) || lower[i] == '+')) ++i;
  };
  auto word = [&] {
    const std::size_t start = i;
    while (i < lower.size() && !is_spice_space(lower[i]) && lower[i] != '(') ++i;
    return std::string(lower.substr(start, i - start));
  };
  if (i == std::string_view::npos) return {};
  skip_space();
  word();  // the model's name
  skip_space();
  return word();
}

// Which construct a line is, with the model lines after it that continue it
// (so a type on a "+" line counts too). `first` tells the circuit's first line.
std::optional<Construct> construct_of(const std::vector<std::string>& lines, std::size_t i, bool first,
                                      std::vector<std::size_t>* continuation) {
  const std::string_view t = trim_spice_start(lines[i]);
  const std::string lower = ascii_lower(t);
  if (first && lower.starts_with("*ng_script")) return kScriptMarker;
  if (lower.starts_with(".control")) return kControl;
  if (lower.starts_with(".endc")) return kEndc;
  if (t.starts_with("*#")) return kCommandComment;
  if (!lower.starts_with(".model")) return std::nullopt;
  std::string joined = lower;
  for (std::size_t j = i + 1; j < lines.size(); ++j) {
    if (is_continuation(lines[j])) {
      joined += " " + ascii_lower(trim_spice_start(lines[j]).substr(1));
      if (continuation) continuation->push_back(j);
    } else if (!is_blank_or_comment(lines[j])) {
      break;
    }
  }
  const std::string type = model_type(joined);
  if (type == "d_process") return kProcessModel;
  if (type == "d_cosim") return kCosimModel;
  return std::nullopt;
}

struct IncludeRef {
  bool library = false;     // .lib rather than .include
  std::string path;         // as written, without quotes
  std::string section;      // .lib: the section name after the path
};

// A .include / .inc... / .lib line's file word (quoted or not) and, for .lib,
// what follows it.
std::optional<IncludeRef> include_ref(std::string_view line) {
  const std::string_view t = trim_spice_start(line);
  const std::string lower = ascii_lower(t.substr(0, std::min<std::size_t>(t.size(), 4)));
  IncludeRef ref;
  if (lower == ".inc") ref.library = false;
  else if (lower == ".lib") ref.library = true;
  else return std::nullopt;
  std::size_t i = 0;
  while (i < t.size() && !is_spice_space(t[i])) ++i;
  while (i < t.size() && is_spice_space(t[i])) ++i;
  if (i >= t.size()) return ref;  // no file named: ngspice reports it
  if (t[i] == '"' || t[i] == '\'') {
    const char quote = t[i++];
    const std::size_t end = t.find(quote, i);
    ref.path = std::string(t.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    i = end == std::string_view::npos ? t.size() : end + 1;
  } else {
    const std::size_t start = i;
    while (i < t.size() && !is_spice_space(t[i])) ++i;
    ref.path = std::string(t.substr(start, i - start));
  }
  std::string_view rest = trim_spice_start(t.substr(i));
  while (!rest.empty() && is_spice_space(rest.back())) rest.remove_suffix(1);
  ref.section = std::string(rest);
  return ref;
}

fs::path resolve_include(const std::string& written, const fs::path& folder, const fs::path& home) {
  if (written.starts_with("~/")) return home / written.substr(2);
  const fs::path p(written);
  if (p.is_absolute()) return p.lexically_normal();
  return (folder / p).lexically_normal();
}

fs::path server_home() {
  const char* home = std::getenv("HOME");
  return home && *home ? fs::path(home) : fs::path();
}

// A copy's file name: the original's letters, digits, ".", "-" and "_", never
// starting with "." (so never .spiceinit), after a running number.
std::string copy_name(std::size_t index, const fs::path& source) {
  std::string name;
  for (char c : source.filename().string()) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    name += keep ? c : '_';
  }
  return std::to_string(index) + "-" + name;
}

std::string include_text(bool library, const fs::path& copy, const std::string& section) {
  std::string line = library ? ".lib \"" : ".include \"";
  line += to_forward_slashes(copy) + "\"";
  if (library && !section.empty()) line += " " + section;
  return line;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

CoreError unsafe(std::string message) { return core_error("unsafe_circuit", std::move(message)); }

class CircuitFilter {
 public:
  CircuitFilter(fs::path run_folder, const IncludeLimits& limits)
      : include_folder_(std::move(run_folder) / "include"), limits_(limits), home_(server_home()) {}
  // No run folder: include lines are kept as written.
  CircuitFilter() : copy_includes_(false) {}

  Result<std::vector<std::string>> filter(const std::vector<std::string>& lines, const fs::path& folder,
                                          const std::string& file, std::size_t depth) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    std::map<std::size_t, Construct> pending;  // continuation lines of a refused model
    bool in_block = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (in_block) {
        in_block = !ascii_lower(trim_spice_start(line)).starts_with(".endc");
        out.push_back(remove(file, line, kControl));
        continue;
      }
      if (auto it = pending.find(i); it != pending.end()) {
        out.push_back(remove(file, line, it->second));
        continue;
      }
      std::vector<std::size_t> continuation;
      if (std::optional<Construct> c = construct_of(lines, i, depth == 0 && i == 0, &continuation)) {
        if (*c == kControl) in_block = true;
        for (std::size_t j : continuation) pending[j] = *c;
        out.push_back(remove(file, line, *c));
        continue;
      }
      std::optional<IncludeRef> ref = copy_includes_ ? include_ref(line) : std::nullopt;
      if (!ref || ref->path.empty()) {
        out.push_back(line);
        continue;
      }
      const fs::path source = resolve_include(ref->path, folder, home_);
      std::error_code ec;
      // A one-word .lib that names no file starts a section of a library file.
      if (ref->library && ref->section.empty() && !fs::is_regular_file(source, ec)) {
        out.push_back(line);
        continue;
      }
      Result<fs::path> copy = copy_include(source, depth + 1);
      if (!copy) return copy.error();
      out.push_back(include_text(ref->library, *copy, ref->section));
    }
    return out;
  }

  FilteredCircuit result;

 private:
  std::string remove(const std::string& file, const std::string& line, Construct c) {
    result.removed.push_back({file, line, std::string(kConstructs[c].why)});
    // "* " keeps the line a comment that no rule above recognises again.
    return "* " + std::string(trim_spice_start(line));
  }

  Result<fs::path> copy_include(const fs::path& source, std::size_t depth) {
    const std::string shown = to_forward_slashes(source);
    if (depth > limits_.max_depth)
      return unsafe("includes nest deeper than " + std::to_string(limits_.max_depth) + " files at " + shown);
    std::error_code ec;
    const fs::path key = fs::weakly_canonical(source, ec);
    const std::string key_text = ec ? source.string() : key.string();
    if (open_.contains(key_text)) return unsafe(shown + " includes itself");
    if (auto it = copies_.find(key_text); it != copies_.end()) return it->second;
    if (copies_.size() >= limits_.max_files)
      return unsafe("the circuit includes more than " + std::to_string(limits_.max_files) + " files");
    if (!fs::exists(source, ec)) return unsafe("the include file " + shown + " cannot be read: no such file");
    if (!fs::is_regular_file(source, ec)) return unsafe("the include file " + shown + " cannot be read: not a file");
    const std::uintmax_t size = fs::file_size(source, ec);
    if (ec) return unsafe("the include file " + shown + " cannot be read: " + ec.message());
    if (size > limits_.max_file_bytes)
      return unsafe("the include file " + shown + " is larger than " + size_text(limits_.max_file_bytes));
    if (total_bytes_ + size > limits_.max_total_bytes)
      return unsafe("the included files exceed " + size_text(limits_.max_total_bytes) + " together");
    std::string text;
    if (std::optional<std::string> why = kplat::read_file(source, text))
      return unsafe("the include file " + shown + " cannot be read: " + *why);
    total_bytes_ += text.size();

    const fs::path copy = include_folder_ / copy_name(copies_.size() + 1, source);
    if (to_forward_slashes(copy).find('"') != std::string::npos)
      return unsafe("the run folder " + to_forward_slashes(include_folder_) + " cannot be named in an include line");
    copies_.emplace(key_text, copy);
    open_.insert(key_text);
    std::vector<std::string> lines = circuit_lines(text);
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();  // the last line's line feed
    Result<std::vector<std::string>> filtered = filter(lines, source.parent_path(), shown, depth);
    open_.erase(key_text);
    if (!filtered) return filtered.error();

    std::string body;
    for (const std::string& l : *filtered) body += l + "\n";
    kplat::ReplaceOptions options;
    options.create_folder = true;
    options.follow_links = false;
    if (std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(copy, body, options))
      return unsafe("cannot write the filtered copy of " + shown + ": " + failed->reason);
    result.copies.push_back(copy);
    return copy;
  }

  bool copy_includes_ = true;
  fs::path include_folder_;
  IncludeLimits limits_;
  fs::path home_;
  std::map<std::string, fs::path> copies_;  // source file -> its copy
  std::set<std::string> open_;              // files being filtered: a cycle
  std::uint64_t total_bytes_ = 0;
};

// Whether `path`, made absolute against `folder`, stays inside it.
bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path base = folder.lexically_normal();
  const fs::path full = (path.is_absolute() ? path : base / path).lexically_normal();
  const fs::path rel = full.lexically_relative(base);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

const std::vector<ScriptConstruct>& script_constructs() { return kConstructs; }

nlohmann::json removed_lines_json(const std::vector<RemovedLine>& removed) {
  nlohmann::json out = nlohmann::json::array();
  for (const RemovedLine& r : removed) {
    nlohmann::json row = {{"line", r.line}, {"why", r.why}};
    if (!r.file.empty()) row["file"] = r.file;
    out.push_back(std::move(row));
  }
  return out;
}

Result<FilteredCircuit> filter_circuit(const std::vector<std::string>& lines, const fs::path& source_folder,
                                       const fs::path& run_folder, const IncludeLimits& limits) {
  CircuitFilter filter(run_folder, limits);
  Result<std::vector<std::string>> out = filter.filter(lines, source_folder, "", 0);
  if (!out) return out.error();
  filter.result.lines = std::move(*out);
  return std::move(filter.result);
}

std::vector<fs::path> included_files(const std::vector<std::string>& lines, const fs::path& source_folder) {
  std::vector<fs::path> out;
  const fs::path home = server_home();
  for (const std::string& line : lines)
    if (std::optional<IncludeRef> ref = include_ref(line); ref && !ref->path.empty())
      out.push_back(resolve_include(ref->path, source_folder, home));
  return out;
}

FilteredCircuit filter_script_lines(const std::vector<std::string>& lines) {
  CircuitFilter filter;
  Result<std::vector<std::string>> out = filter.filter(lines, fs::path(), "", 0);
  // Without includes nothing can fail.
  if (out) filter.result.lines = std::move(*out);
  return std::move(filter.result);
}

std::optional<std::string> unsafe_circuit_line(const std::vector<std::string>& lines, const fs::path& folder) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return "line " + std::to_string(i + 1) + " holds a line break or a NUL character";
    if (std::optional<Construct> c = construct_of(lines, i, i == 0, nullptr))
      return std::string(kConstructs[*c].why) + ": " + line;
    std::optional<IncludeRef> ref = include_ref(line);
    if (!ref || ref->path.empty()) continue;
    // The worker's home is its folder, so "~/" stays inside it too.
    const fs::path target = ref->path.starts_with("~/") ? folder / ref->path.substr(2) : fs::path(ref->path);
    if (!inside(target, folder)) return "an include outside the run folder " + to_forward_slashes(folder) + ": " + line;
  }
  return std::nullopt;
}

}  // namespace kcore
