#include "kicad-platform/shortcut_store.h"

namespace kplat {

namespace shortcut_store_standin {
// The steps of opening a link, before its property is known.
bool fails_on_open(const std::string& step) {
  return step == "CoCreateInstance(ShellLink)" || step == "IPersistFile" || step == "Load" ||
         step == "IPropertyStore";
}
}  // namespace shortcut_store_standin

// A loaded stand-in link: it reads and writes its store's entry by path.
class StandInShortcutStore::Link : public OpenShortcut {
 public:
  Link(StandInShortcutStore& store, std::string key) : store_(store), key_(std::move(key)) {}

  AumidRead read_aumid() override {
    std::lock_guard lock(store_.mutex_);
    const Entry& e = store_.links_[key_];
    if (e.fault && e.fault->step == "GetValue") return {e.fault, ""};
    return {std::nullopt, e.aumid};
  }

  std::optional<ShortcutFault> write_aumid(const std::string& aumid) override {
    std::lock_guard lock(store_.mutex_);
    Entry& e = store_.links_[key_];
    if (e.fault) return e.fault;
    e.aumid = aumid;
    ++store_.writes_;
    return std::nullopt;
  }

 private:
  StandInShortcutStore& store_;
  std::string key_;
};

void StandInShortcutStore::add(const std::filesystem::path& link, std::string aumid) {
  std::lock_guard lock(mutex_);
  links_[link.generic_string()] = Entry{std::move(aumid), std::nullopt};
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

int StandInShortcutStore::open_sessions() const {
  std::lock_guard lock(mutex_);
  return open_sessions_;
}

void StandInShortcutStore::clear() {
  std::lock_guard lock(mutex_);
  links_.clear();
  session_error_.reset();
  writes_ = 0;
  open_sessions_ = 0;
}

ShortcutSession StandInShortcutStore::begin_session() {
  std::lock_guard lock(mutex_);
  if (session_error_) return {session_error_, false};
  ++open_sessions_;
  return {std::nullopt, true};
}

void StandInShortcutStore::end_session(const ShortcutSession& session) {
  std::lock_guard lock(mutex_);
  if (session.initialised) --open_sessions_;
}

bool StandInShortcutStore::exists(const std::filesystem::path& link) {
  std::lock_guard lock(mutex_);
  return links_.count(link.generic_string()) != 0;
}

OpenedShortcut StandInShortcutStore::open(const std::filesystem::path& link) {
  std::lock_guard lock(mutex_);
  auto it = links_.find(link.generic_string());
  if (it == links_.end()) return {nullptr, ShortcutFault{"Load", "The system cannot find the file specified"}};
  if (it->second.fault && shortcut_store_standin::fails_on_open(it->second.fault->step))
    return {nullptr, it->second.fault};
  return {std::make_unique<Link>(*this, it->first), std::nullopt};
}

#ifndef _WIN32
ShortcutStore& shortcut_store() { return *stand_in_shortcut_store(); }

StandInShortcutStore* stand_in_shortcut_store() {
  static StandInShortcutStore* store = new StandInShortcutStore();
  return store;
}
#endif

}  // namespace kplat
