#include "kicad-core/server_state/doc_users.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-core/server_state/state_files.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/utf8.h"

namespace kcore {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

thread_local std::optional<CallerInfo> t_current_caller;
thread_local std::optional<std::pair<std::string, std::string>> t_doc_user_slot;

bool is_blank(std::string_view text) { return trim_ws(text).empty(); }

// The last path component split at its last ".".
struct NameParts {
  std::string stem;
  std::string ext;
};
NameParts last_component_parts(const std::string& slashed) {
  const std::size_t slash = slashed.rfind('/');
  const std::string name = slash == std::string::npos ? slashed : slashed.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool is_design_extension(const std::string& ext) {
  const std::string lower = ascii_lower(ext);
  return lower == "kicad_pcb" || lower == "kicad_sch" || lower == "kicad_pro";
}

std::int64_t age_seconds(std::int64_t seen, std::int64_t now) {
  return seen > now ? 0 : now - seen;  // a time in the future counts as just seen
}

DocumentUsers parse_doc_users(const std::string& text) {
  json doc = kplat::outside_json_or_discarded(text);
  if (doc.is_discarded() || !doc.is_object()) return {};
  DocumentUsers out;
  for (auto d = doc.begin(); d != doc.end(); ++d) {
    if (!d.value().is_object()) return {};
    auto& users = out[d.key()];
    for (auto u = d.value().begin(); u != d.value().end(); ++u) {
      if (!u.value().is_number_integer()) return {};
      users[u.key()] = u.value().get<std::int64_t>();
    }
  }
  return out;
}

}  // namespace

CallerInfo composite_step_caller() {
  return CallerInfo{std::string(kSelfCallerThread), "", std::string(kCompositeStepReason)};
}

void set_current_caller(const CallerInfo& caller) {
  if (is_blank(caller.thread) && is_blank(caller.container) && is_blank(caller.reason)) {
    t_current_caller.reset();
    return;
  }
  t_current_caller = caller;
}

std::optional<CallerInfo> current_caller() { return t_current_caller; }

std::string current_caller_thread() {
  return t_current_caller ? t_current_caller->thread : std::string();
}

std::string caller_name_or_unknown() {
  std::string thread = current_caller_thread();
  return is_blank(thread) ? std::string("unknown") : thread;
}

std::string caller_or_current(const std::optional<std::string>& caller) {
  return caller ? *caller : caller_name_or_unknown();
}

CallerScope::CallerScope(const std::optional<CallerInfo>& caller) : previous_(t_current_caller) {
  if (caller) set_current_caller(*caller);
  else t_current_caller.reset();
}

CallerScope::~CallerScope() { t_current_caller = std::move(previous_); }

std::pair<std::string, std::string> thread_doc_user() {
  if (!t_doc_user_slot) return {};
  return *t_doc_user_slot;
}

DocUserSlotScope::DocUserSlotScope(const CallerInfo& header, const CallerInfo& effective) {
  if (header.thread == kSelfCallerThread) return;
  previous_ = t_doc_user_slot;
  t_doc_user_slot = std::make_pair(effective.thread, effective.reason);
  changed_ = true;
}

DocUserSlotScope::~DocUserSlotScope() {
  if (changed_) t_doc_user_slot = std::move(previous_);
}

bool is_anonymous_caller(std::string_view name) {
  const std::string t = trim_ws(name);
  return t.empty() || t == "?" || ascii_lower(t) == "unknown" || name == "kicad-trelvo" ||
         name == "kicad trelvo (self)";
}

std::string unicode_lower(std::string_view text) { return kplat::unicode_lower(text); }

std::optional<std::string> document_from_path(std::string_view text) {
  std::string t = trim_ws(text);
  std::replace(t.begin(), t.end(), '\\', '/');
  if (t.empty()) return std::nullopt;
  const NameParts parts = last_component_parts(t);
  if (is_design_extension(parts.ext)) {
    if (parts.stem.empty()) return std::nullopt;
    return unicode_lower(parts.stem);
  }
  if (t.find('/') != std::string::npos) return std::nullopt;
  return unicode_lower(t);
}

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// ---- the registry ----

DocUsersRegistry::DocUsersRegistry(std::optional<fs::path> state_dir)
    : state_dir_(std::move(state_dir)) {}

fs::path DocUsersRegistry::file_path() const {
  return (state_dir_ ? *state_dir_ : user_state_dir()) / "kicad-trelvo-doc-users.json";
}

void DocUsersRegistry::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  const std::optional<std::string> text = read_state_file(file_path());
  documents_ = text ? parse_doc_users(*text) : DocumentUsers{};
}

void DocUsersRegistry::write_locked() {
  json doc = json::object();
  for (const auto& [key, users] : documents_) {
    json u = json::object();
    for (const auto& [thread, at] : users) u[thread] = at;
    doc[key] = std::move(u);
  }
  (void)write_state_file(file_path(), json_text(doc));
}

void DocUsersRegistry::record_use(const std::vector<std::string>& keys, const std::string& thread,
                                  std::int64_t now) {
  std::lock_guard lock(mutex_);
  load_locked();
  for (const std::string& key : keys) documents_[key][thread] = now;
  for (auto d = documents_.begin(); d != documents_.end();) {
    auto& users = d->second;
    std::erase_if(users, [&](const auto& u) { return age_seconds(u.second, now) >= kDocUserExpirySeconds; });
    d = users.empty() ? documents_.erase(d) : std::next(d);
  }
  write_locked();
}

void DocUsersRegistry::prune(const std::vector<std::string>& open_names) {
  std::vector<std::string> keep;
  for (const std::string& name : open_names)
    if (auto key = document_from_path(name)) keep.push_back(*key);
  std::lock_guard lock(mutex_);
  load_locked();
  std::erase_if(documents_, [&](const auto& d) {
    return std::find(keep.begin(), keep.end(), d.first) == keep.end();
  });
  write_locked();
}

std::vector<std::string> DocUsersRegistry::other_users(const std::string& key,
                                                       std::string_view asking_thread,
                                                       std::int64_t now) {
  std::vector<std::pair<std::int64_t, std::string>> found;
  {
    std::lock_guard lock(mutex_);
    load_locked();
    auto it = documents_.find(key);
    if (it == documents_.end()) return {};
    for (const auto& [thread, at] : it->second) {
      if (thread == asking_thread || is_anonymous_caller(thread)) continue;
      if (age_seconds(at, now) >= kDocUserExpirySeconds) continue;
      found.emplace_back(at, thread);
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

DocumentUsers DocUsersRegistry::snapshot() {
  std::lock_guard lock(mutex_);
  load_locked();
  return documents_;
}

DocUsersRegistry& doc_users_registry() {
  static DocUsersRegistry* registry = new DocUsersRegistry();  // lives as long as the process
  return *registry;
}

fs::path doc_users_path() { return doc_users_registry().file_path(); }

void record_document_use(const std::vector<std::string>& named, const CallerInfo& effective,
                         const CallerInfo& header, DocUsersRegistry& registry) {
  if (header.thread == kSelfCallerThread) return;
  std::vector<std::string> keys;
  for (const std::string& text : named) {
    std::string slashed = trim_ws(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (!is_design_extension(last_component_parts(slashed).ext)) continue;
    std::optional<std::string> key = document_from_path(slashed);
    if (key && std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
  }
  if (keys.empty() || is_anonymous_caller(effective.thread)) return;
  registry.record_use(keys, effective.thread, unix_now());
}

void prune_document_users(const std::vector<std::string>& open_names) {
  doc_users_registry().prune(open_names);
}

std::vector<std::string> other_document_users(const std::string& key,
                                              std::string_view asking_thread) {
  return doc_users_registry().other_users(key, asking_thread, unix_now());
}

}  // namespace kcore
