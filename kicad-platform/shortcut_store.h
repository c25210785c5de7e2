#pragma once
// Start Menu shortcuts and their AppUserModelID property. On Windows this is
// the shell link object with its property store; elsewhere an in-memory
// stand-in that tests fill and inspect.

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

class ShortcutStore {
 public:
  virtual ~ShortcutStore() = default;
  // Per-thread set-up (COM on Windows); the error text when refused.
  virtual std::optional<std::string> begin_session() = 0;
  virtual void end_session() = 0;
  virtual bool exists(const std::filesystem::path& link) = 0;
  virtual AumidRead read_aumid(const std::filesystem::path& link) = 0;
  // Sets the property, commits and saves the link, and tells the shell.
  virtual std::optional<ShortcutFault> write_aumid(const std::filesystem::path& link,
                                                   const std::string& aumid) = 0;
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
  void clear();

  std::optional<std::string> begin_session() override;
  void end_session() override;
  bool exists(const std::filesystem::path& link) override;
  AumidRead read_aumid(const std::filesystem::path& link) override;
  std::optional<ShortcutFault> write_aumid(const std::filesystem::path& link,
                                           const std::string& aumid) override;

 private:
  struct Link {
    std::string aumid;
    std::optional<ShortcutFault> fault;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Link> links_;
  std::optional<std::string> session_error_;
  int writes_ = 0;
};

// The process's store (the stand-in off Windows).
ShortcutStore& shortcut_store();
// The stand-in itself, for tests; null on Windows.
StandInShortcutStore* stand_in_shortcut_store();

}  // namespace kplat
