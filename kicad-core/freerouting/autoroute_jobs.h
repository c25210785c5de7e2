#pragma once
// Background autoroute jobs: one table per process, at most one running job
// per board, a finished job kept for an hour; and the list through which a
// running job's router is asked to stop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

inline constexpr std::int64_t kJobKeptSeconds = 3600;

using JobClock = std::chrono::steady_clock;

// The job table's monotonic clock: the steady clock, moved ahead by what the
// tests asked for (never by anything else).
JobClock::time_point job_clock_now();
void advance_job_clock_for_tests(std::chrono::seconds by);

struct RouteJob {
  std::optional<std::int64_t> percent;
  std::string job;
  std::string boardKey;
  std::string boardPath;  // forward slashes, letter case kept
  std::string engine = "freerouting";
  std::string caller;  // "unknown" when registered blank
  std::string phase = "autoroute";
  std::string stepLabel = "starting";
  JobClock::time_point started;
  std::optional<JobClock::time_point> finished;
  std::shared_ptr<const nlohmann::json> result;  // absent while running
  double startedAt = 0;                          // wall clock, seconds since 1970
};

// "running", "done" (a result whose success is anything but false) or "failed".
std::string job_status(const RouteJob& job);
// Forward slashes, ASCII letters lowered: one key per board however it is spelled.
std::string board_job_key(std::string_view path);
// Whole seconds rounded half away from zero.
double elapsed_seconds(JobClock::duration d);
bool job_still_kept(JobClock::time_point now, const std::optional<JobClock::time_point>& finished);

class RouteJobTable {
 public:
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Every operation below expects the caller to hold lock().
  void prune(JobClock::time_point now);
  const RouteJob* find_running(std::string_view board_key) const;
  const RouteJob* find(std::string_view id) const;
  // The new job's id: "autoroute-<n>-<8 hex digits>".
  std::string register_job(const std::string& board_key, const std::string& board_path, const std::string& caller,
                           JobClock::time_point now);
  // A step for a job that is not running is dropped; the percent never falls.
  void update_step(std::string_view id, const std::string& label, std::optional<std::int64_t> percent);
  void finish(std::string_view id, nlohmann::json result, JobClock::time_point now);
  const std::vector<RouteJob>& jobs() const { return jobs_; }

 private:
  std::mutex mutex_;
  std::vector<RouteJob> jobs_;
  std::uint64_t sequence_ = 0;
};

// The process's table.
RouteJobTable& route_jobs();

// {job, status, boardPath} per job, table order.
nlohmann::json jobs_list_json(const RouteJobTable& table);
// The fields of a poll's answer: a running job's frame, or a copy of the
// ended job's result with its status, times and retention set.
nlohmann::json job_status_fields(const RouteJob& job, JobClock::time_point now);
// The fields a refused start names of the running job.
nlohmann::json job_busy_fields(const RouteJob& job, JobClock::time_point now);

// Thread names whose router is to stop. The job table's lock, when held, is
// taken before this list's.
class CancelRequests {
 public:
  void add(std::string thread_name);
  // Removes one entry equal to the name; true when there was one.
  bool take(std::string_view thread_name);

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

CancelRequests& cancel_requests();

}  // namespace kcore
