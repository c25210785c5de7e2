#pragma once
// Who is calling (the caller record of the verb running on this thread) and
// which agent used which KiCad design lately (the document-users file).

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace kcore {

struct CallerInfo {
  std::string thread;
  std::string container;
  std::string reason;

  bool operator==(const CallerInfo&) const = default;
};

// The thread name of composite steps; never recorded as a document user.
inline constexpr std::string_view kSelfCallerThread = "kicad-trelvo";
inline constexpr std::string_view kCompositeStepReason = "a step of a composite verb";
CallerInfo composite_step_caller();

// The current caller belongs to the thread serving the request: six workers
// serve different agents at once, and one agent's identity must never reach
// another's host-application calls. Threads that a verb starts for its own
// work take the record along (current_caller) and install it with CallerScope.
void set_current_caller(const CallerInfo& caller);  // all blank clears it
std::optional<CallerInfo> current_caller();
std::string current_caller_thread();
std::string caller_name_or_unknown();
std::string caller_or_current(const std::optional<std::string>& caller);

// Installs a caller record on this thread for a scope and puts the previous
// one back afterwards, so a composite step does not leave its identity behind.
class CallerScope {
 public:
  explicit CallerScope(const std::optional<CallerInfo>& caller);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  std::optional<CallerInfo> previous_;
};

// The (thread, reason) of the verb running on this worker, or two empty texts.
std::pair<std::string, std::string> thread_doc_user();

// Fills this worker's document-user slot for one verb, restoring it after.
// A composite step (header thread "kicad-trelvo") leaves the slot alone.
class DocUserSlotScope {
 public:
  DocUserSlotScope(const CallerInfo& header, const CallerInfo& effective);
  ~DocUserSlotScope();
  DocUserSlotScope(const DocUserSlotScope&) = delete;
  DocUserSlotScope& operator=(const DocUserSlotScope&) = delete;

 private:
  bool changed_ = false;
  std::optional<std::pair<std::string, std::string>> previous_;
};

bool is_anonymous_caller(std::string_view name);

// The document key of a design path or a design name from a window title.
std::optional<std::string> document_from_path(std::string_view text);

// Unix time in whole seconds; 0 for a clock before 1970.
std::int64_t unix_now();

inline constexpr std::int64_t kDocUserExpirySeconds = 43'200;

// Document key -> caller thread -> Unix seconds of the last use.
using DocumentUsers = std::map<std::string, std::map<std::string, std::int64_t>>;

class DocUsersRegistry {
 public:
  // Without a folder the user state folder is looked up at each write.
  explicit DocUsersRegistry(std::optional<std::filesystem::path> state_dir = std::nullopt);

  std::filesystem::path file_path() const;
  void record_use(const std::vector<std::string>& keys, const std::string& thread,
                  std::int64_t now);
  void prune(const std::vector<std::string>& open_names);
  std::vector<std::string> other_users(const std::string& key, std::string_view asking_thread,
                                       std::int64_t now);
  DocumentUsers snapshot();

 private:
  void load_locked();
  void write_locked();

  std::optional<std::filesystem::path> state_dir_;
  std::mutex mutex_;
  bool loaded_ = false;
  DocumentUsers documents_;
};

DocUsersRegistry& doc_users_registry();
std::filesystem::path doc_users_path();

// Records `effective` as a user of every design document (.kicad_pcb,
// .kicad_sch, .kicad_pro) among the texts a successful verb named. A composite
// step (header thread "kicad-trelvo") and an anonymous caller record nothing.
void record_document_use(const std::vector<std::string>& named, const CallerInfo& effective,
                         const CallerInfo& header, DocUsersRegistry& registry = doc_users_registry());
void prune_document_users(const std::vector<std::string>& open_names);
std::vector<std::string> other_document_users(const std::string& key,
                                              std::string_view asking_thread);

// Lower-cases every character that has a lower-case form (not only ASCII).
std::string unicode_lower(std::string_view text);

}  // namespace kcore
