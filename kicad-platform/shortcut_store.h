#pragma once
// Start Menu shortcuts and their AppUserModelID property. On Windows this is
// the shell link object with its property store (win/shortcut_store_win.cpp);
// elsewhere an in-memory stand-in that tests fill and inspect.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kplat {

// A failed step: the step's name as the report shows it ("Load",
// "SetValue", ...) and the system's error text.
struct ShortcutFault {
  std::string step;
  std::string text;
};

struct AumidRead {
  std::optional<ShortcutFault> fault;
  std::string aumid;  // empty when the property is unset or not a wide string
};

// The per-thread set-up (COM on Windows). `refused` holds the system's error
// text; `initialised` says whether end_session must undo it (COM already
// running otherwise on the thread is used as it is).
struct ShortcutSession {
  std::optional<std::string> refused;
  bool initialised = false;
};

// One shortcut loaded read-write, with its property store taken. Releasing
// it releases every interface, also after a failed step.
class OpenShortcut {
 public:
  virtual ~OpenShortcut() = default;
  virtual AumidRead read_aumid() = 0;
  // Sets the property, commits the store, saves the link to the path it was
  // loaded from and tells the shell the item changed.
  virtual std::optional<ShortcutFault> write_aumid(const std::string& aumid) = 0;
};

struct OpenedShortcut {
  std::unique_ptr<OpenShortcut> link;  // null when `fault` says why
  std::optional<ShortcutFault> fault;
};

class ShortcutStore {
 public:
  virtual ~ShortcutStore() = default;
  virtual ShortcutSession begin_session() = 0;
  virtual void end_session(const ShortcutSession& session) = 0;
  virtual bool exists(const std::filesystem::path& link) = 0;
  // Creates the link object, takes its persist-file interface, loads the
  // file read-write and takes its property store, in that order.
  virtual OpenedShortcut open(const std::filesystem::path& link) = 0;
};

// The in-memory store: shortcuts by path, each with its AUMID and an
// optional step that fails on it.
class StandInShortcutStore : public ShortcutStore {
 public:
  void add(const std::filesystem::path& link, std::string aumid = "");
  void fail_step(const std::filesystem::path& link, ShortcutFault fault);
  void refuse_sessions(std::optional<std::string> error);
  std::optional<std::string> aumid_of(const std::filesystem::path& link);
  int writes() const;
  // Sessions begun and not yet ended.
  int open_sessions() const;
  void clear();

  ShortcutSession begin_session() override;
  void end_session(const ShortcutSession& session) override;
  bool exists(const std::filesystem::path& link) override;
  OpenedShortcut open(const std::filesystem::path& link) override;

 private:
  class Link;
  struct Entry {
    std::string aumid;
    std::optional<ShortcutFault> fault;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> links_;
  std::optional<std::string> session_error_;
  int writes_ = 0;
  int open_sessions_ = 0;
};

// The process's store: the shell's on Windows, the stand-in elsewhere.
ShortcutStore& shortcut_store();
// The stand-in itself, for tests; null on Windows.
StandInShortcutStore* stand_in_shortcut_store();

}  // namespace kplat
