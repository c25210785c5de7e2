#include "kicad-platform/shortcut_store.h"

namespace kplat {

namespace {
// Reading steps that fail before the property is known.
bool fails_on_read(const std::string& step) {
  return step == "CoCreateInstance(ShellLink)" || step == "IPersistFile" || step == "Load" ||
         step == "IPropertyStore" || step == "GetValue";
}
}  // namespace

void StandInShortcutStore::add(const std::filesystem::path& link, std::string aumid) {
  std::lock_guard lock(mutex_);
  links_[link.generic_string()] = Link{std::move(aumid), std::nullopt};
}

void StandInShortcutStore::fail_step(const std::filesystem::path& link, ShortcutFault fault) {
  std::lock_guard lock(mutex_);
  links_[link.generic_string()].fault = std::move(fault);
}

void StandInShortcutStore::refuse_sessions(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  session_error_ = std::move(error);
}

std::optional<std::string> StandInShortcutStore::aumid_of(const std::filesystem::path& link) {
  std::lock_guard lock(mutex_);
  auto it = links_.find(link.generic_string());
  if (it == links_.end()) return std::nullopt;
  return it->second.aumid;
}

int StandInShortcutStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void StandInShortcutStore::clear() {
  std::lock_guard lock(mutex_);
  links_.clear();
  session_error_.reset();
  writes_ = 0;
}

std::optional<std::string> StandInShortcutStore::begin_session() {
  std::lock_guard lock(mutex_);
  return session_error_;
}

void StandInShortcutStore::end_session() {}

bool StandInShortcutStore::exists(const std::filesystem::path& link) {
  std::lock_guard lock(mutex_);
  return links_.count(link.generic_string()) != 0;
}

AumidRead StandInShortcutStore::read_aumid(const std::filesystem::path& link) {
  std::lock_guard lock(mutex_);
  auto it = links_.find(link.generic_string());
  if (it == links_.end()) return {ShortcutFault{"Load", "The system cannot find the file specified."}, ""};
  if (it->second.fault && fails_on_read(it->second.fault->step)) return {it->second.fault, ""};
  return {std::nullopt, it->second.aumid};
}

std::optional<ShortcutFault> StandInShortcutStore::write_aumid(const std::filesystem::path& link,
                                                               const std::string& aumid) {
  std::lock_guard lock(mutex_);
  auto it = links_.find(link.generic_string());
  if (it == links_.end()) return ShortcutFault{"Load", "The system cannot find the file specified."};
  if (it->second.fault) return it->second.fault;
  it->second.aumid = aumid;
  ++writes_;
  return std::nullopt;
}

#ifndef _WIN32
ShortcutStore& shortcut_store() { return *stand_in_shortcut_store(); }

StandInShortcutStore* stand_in_shortcut_store() {
  static StandInShortcutStore* store = new StandInShortcutStore();
  return store;
}
#endif

}  // namespace kplat
