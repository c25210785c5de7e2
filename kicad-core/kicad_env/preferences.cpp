#include "kicad-core/kicad_env/preferences.h"

#include <map>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-platform/files.h"

namespace kcore {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool prefs_file_part_ok(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> prefs_split_key(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string prefs_first_part_message(std::string_view key) {
  return std::string(key) + ": the first part must name a settings file, such as pcbnew";
}

struct PrefsFile {
  std::string text;
  json doc;
};

// The file's text and parsed document, or the message of the failure.
std::variant<PrefsFile, std::string> prefs_load(const fs::path& folder, const std::string& part) {
  PrefsFile file;
  if (kplat::read_file(folder / (part + ".json"), file.text))
    return "KiCad has no settings file " + part + ".json";
  std::variant<json, std::string> read = kplat::read_outside_json(file.text);
  if (const std::string* why = std::get_if<std::string>(&read)) return part + ".json: " + *why;
  file.doc = std::move(std::get<json>(read));
  return file;
}

}  // namespace

Result<json> read_all_kicad_settings(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return core_error("key_not_found", ec.message());
  json all = json::object();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (lowercase_extension(p) != "json") continue;
    std::string text;
    if (kplat::read_file(p, text)) continue;
    json doc = kplat::outside_json_or_discarded(text);
    if (doc.is_discarded()) continue;
    all[file_stem_string(p)] = std::move(doc);
  }
  return all;
}

Result<json> read_kicad_setting(const fs::path& folder, std::string_view key) {
  const std::vector<std::string> parts = prefs_split_key(key);
  if (!prefs_file_part_ok(parts.front())) return core_error("key_not_found", prefs_first_part_message(key));
  std::variant<PrefsFile, std::string> file = prefs_load(folder, parts.front());
  if (auto* message = std::get_if<std::string>(&file)) return core_error("key_not_found", *message);
  const json* at = &std::get<PrefsFile>(file).doc;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const json* next = at->is_object() ? arg_ptr(*at, parts[i]) : nullptr;
    if (!next) return core_error("key_not_found", std::string(key) + ": no " + parts[i] + " there");
    at = next;
  }
  return *at;
}

json set_kicad_settings(const fs::path& folder, const json& changes) {
  json applied = json::object();
  std::map<std::string, bool> backed_up;  // file part -> its pre-call text is in the backup
  for (const auto& item : changes.items()) {
    // Named references, not a structured binding: the lambda below captures
    // them, which clang before 16 refuses.
    const std::string& key = item.key();
    const json& value = item.value();
    json entry = {{"ok", false}, {"requested", value}};
    auto fail = [&](std::string message) {
      entry["error"] = std::move(message);
      applied[key] = entry;
    };
    const std::vector<std::string> parts = prefs_split_key(key);
    if (!prefs_file_part_ok(parts.front())) {
      fail(prefs_first_part_message(key));
      continue;
    }
    if (parts.size() < 2) {
      fail("name a setting inside the file");
      continue;
    }
    const PathLock hold = lock_path(folder / (parts.front() + ".json"));  // from the read to the write
    std::variant<PrefsFile, std::string> loaded = prefs_load(folder, parts.front());
    if (auto* message = std::get_if<std::string>(&loaded)) {
      fail(*message);
      continue;
    }
    PrefsFile& file = std::get<PrefsFile>(loaded);
    json* at = &file.doc;
    std::string missing;
    for (std::size_t i = 1; i + 1 < parts.size() && missing.empty(); ++i) {
      if (!at->is_object() || !at->contains(parts[i])) {
        missing = "no " + parts[i] + " there";
        break;
      }
      at = &(*at)[parts[i]];
    }
    if (!missing.empty()) {
      fail(missing);
      continue;
    }
    if (!at->is_object()) {
      fail("the parent is not a group of settings");
      continue;
    }
    (*at)[parts.back()] = value;
    const fs::path target = folder / (parts.front() + ".json");
    kplat::ReplaceOptions options;
    // The first change of a file in this call keeps its pre-call text; later
    // ones leave that backup alone.
    if (!backed_up[parts.front()])
      options.backup = kplat::FileBackup{fs::path(target.string() + ".bak"), std::string_view(file.text)};
    // nlohmann's object is a sorted map: the dump has KiCad's members in key order.
    if (std::optional<kplat::ReplaceFailure> failed =
            kplat::replace_file_atomic(target, file.doc.dump(2) + "\n", options)) {
      fail(replace_failure_text(target, *failed));
      continue;
    }
    backed_up[parts.front()] = true;
    entry["ok"] = true;
    applied[key] = entry;
  }
  return applied;
}

}  // namespace kcore
