#pragma once
// A record of the member names looked up while one call runs on a
// thread: the tests' view of which arguments a verb reads. Off unless a
// trace is installed on the thread, which costs each lookup one load.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

struct LookupTrace {
  const nlohmann::json* watched = nullptr;  // the object whose own lookups are kept apart
  std::vector<std::string> on_watched;      // names looked up on `watched`, in order, once each
  std::vector<std::string> anywhere;        // names looked up on any object (copies too), once each
  const void* work = nullptr;               // the work `watched` belongs to (a call's context)
};

extern constinit thread_local LookupTrace* t_lookup_trace;

void note_traced_lookup(LookupTrace& trace, const nlohmann::json& object, std::string_view key);

// Called by the member readers (arg_ptr and the verb layer's find_arg).
inline void note_lookup(const nlohmann::json& object, std::string_view key) {
  if (LookupTrace* trace = t_lookup_trace) note_traced_lookup(*trace, object, key);
}
// A reading of `key` that another reader made once for `work` (the road
// reads `frame` for every verb): the watched object's when `work` is the
// traced one, else a reading like any other (a step a composite runs).
void note_lookup_for(const void* work, std::string_view key);

// Installs `trace` on this thread for its lifetime (nested scopes restore the outer one).
class LookupTraceScope {
 public:
  explicit LookupTraceScope(LookupTrace& trace) : outer_(t_lookup_trace) { t_lookup_trace = &trace; }
  ~LookupTraceScope() { t_lookup_trace = outer_; }
  LookupTraceScope(const LookupTraceScope&) = delete;
  LookupTraceScope& operator=(const LookupTraceScope&) = delete;

 private:
  LookupTrace* outer_;
};

}  // namespace kcore
