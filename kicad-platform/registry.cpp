#include "kicad-platform/registry.h"

#include <map>
#include <mutex>
#include <utility>

namespace kplat {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Key {
  std::vector<std::string> subkeys;            // as first written
  std::map<std::string, std::string> values;   // lower-cased name -> text
};

struct StandIn {
  std::mutex mutex;
  std::map<std::pair<int, std::string>, Key> keys;  // (root, lower-cased path)
};

StandIn& stand_in() {
  static StandIn* s = new StandIn;
  return *s;
}

std::string trim_slashes(std::string_view key) {
  std::string out(key);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> registry_subkeys(RegistryRoot root, std::string_view key) {
  std::lock_guard lock(stand_in().mutex);
  auto it = stand_in().keys.find({static_cast<int>(root), lower(trim_slashes(key))});
  if (it == stand_in().keys.end()) return std::nullopt;
  return it->second.subkeys;
}

std::optional<std::string> registry_text(RegistryRoot root, std::string_view key,
                                         std::string_view value) {
  std::lock_guard lock(stand_in().mutex);
  auto it = stand_in().keys.find({static_cast<int>(root), lower(trim_slashes(key))});
  if (it == stand_in().keys.end()) return std::nullopt;
  auto v = it->second.values.find(lower(value));
  if (v == it->second.values.end()) return std::nullopt;
  return v->second;
}

void stand_in_registry_set(RegistryRoot root, std::string_view key, std::string_view value,
                           std::string_view text) {
  std::lock_guard lock(stand_in().mutex);
  const std::string path = trim_slashes(key);
  stand_in().keys[{static_cast<int>(root), lower(path)}].values[lower(value)] = std::string(text);
  // Every parent learns its child, so enumeration finds the new key.
  std::string child = path;
  for (std::size_t cut = child.rfind('\\'); cut != std::string::npos; cut = child.rfind('\\')) {
    const std::string parent = child.substr(0, cut);
    const std::string name = child.substr(cut + 1);
    Key& p = stand_in().keys[{static_cast<int>(root), lower(parent)}];
    bool known = false;
    for (const std::string& s : p.subkeys) known = known || lower(s) == lower(name);
    if (!known) p.subkeys.push_back(name);
    child = parent;
  }
}

void stand_in_registry_clear() {
  std::lock_guard lock(stand_in().mutex);
  stand_in().keys.clear();
}

}  // namespace kplat
