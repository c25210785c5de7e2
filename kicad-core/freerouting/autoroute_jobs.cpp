#include "kicad-core/freerouting/autoroute_jobs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using nlohmann::json;

namespace {

std::atomic<std::int64_t>& job_clock_offset_s() {
  static std::atomic<std::int64_t> offset{0};
  return offset;
}

}  // namespace

JobClock::time_point job_clock_now() { return JobClock::now() + std::chrono::seconds(job_clock_offset_s().load()); }

void advance_job_clock_for_tests(std::chrono::seconds by) { job_clock_offset_s().fetch_add(by.count()); }

std::string job_status(const RouteJob& job) {
  if (!job.result) return "running";
  const json* success = job.result->is_object() && job.result->contains("success") ? &(*job.result)["success"] : nullptr;
  return success && success->is_boolean() && !success->get<bool>() ? "failed" : "done";
}

std::string board_job_key(std::string_view path) { return lowercase_slash_path(std::filesystem::path(std::string(path))); }

double elapsed_seconds(JobClock::duration d) {
  return std::round(std::chrono::duration<double>(d).count());
}

bool job_still_kept(JobClock::time_point now, const std::optional<JobClock::time_point>& finished) {
  if (!finished) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *finished).count() < kJobKeptSeconds;
}

void RouteJobTable::prune(JobClock::time_point now) {
  std::erase_if(jobs_, [&](const RouteJob& j) { return !job_still_kept(now, j.finished); });
}

const RouteJob* RouteJobTable::find_running(std::string_view board_key) const {
  for (const RouteJob& j : jobs_)
    if (!j.result && j.boardKey == board_key) return &j;
  return nullptr;
}

const RouteJob* RouteJobTable::find(std::string_view id) const {
  for (const RouteJob& j : jobs_)
    if (j.job == id) return &j;
  return nullptr;
}

std::string RouteJobTable::register_job(const std::string& board_key, const std::string& board_path,
                                        const std::string& caller, JobClock::time_point now) {
  sequence_ += 1;
  std::string id = "autoroute-" + std::to_string(sequence_) + "-" + new_uuid().substr(0, 8);
  const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  RouteJob job;
  job.percent = 0;
  job.job = id;
  job.boardKey = board_key;
  job.boardPath = board_path;
  job.caller = trim_ws(caller).empty() ? std::string("unknown") : caller;
  job.started = now;
  job.startedAt = wall > 0 ? std::round(wall * 1e7) / 1e7 : 0.0;
  jobs_.push_back(std::move(job));
  return id;
}

void RouteJobTable::update_step(std::string_view id, const std::string& label, std::optional<std::int64_t> percent) {
  for (RouteJob& j : jobs_) {
    if (j.job != id || j.result) continue;
    j.stepLabel = label;
    if (percent) j.percent = std::max(j.percent.value_or(0), *percent);
    return;
  }
}

void RouteJobTable::finish(std::string_view id, json result, JobClock::time_point now) {
  for (RouteJob& j : jobs_) {
    if (j.job != id) continue;
    const json* success = result.is_object() && result.contains("success") ? &result["success"] : nullptr;
    if (!(success && success->is_boolean() && !success->get<bool>())) {
      j.stepLabel = "done";
    } else {
      const json* error = result.contains("error") ? &result["error"] : nullptr;
      j.stepLabel = error && error->is_string() ? truncate_chars(error->get_ref<const std::string&>(), 80) : "failed";
    }
    j.percent = 100;
    j.result = std::make_shared<const json>(std::move(result));
    j.finished = now;
    return;
  }
}

RouteJobTable& route_jobs() {
  static RouteJobTable* table = new RouteJobTable;  // lives as long as the process
  return *table;
}

json jobs_list_json(const RouteJobTable& table) {
  json out = json::array();
  for (const RouteJob& j : table.jobs())
    out.push_back({{"job", j.job}, {"status", job_status(j)}, {"boardPath", j.boardPath}});
  return out;
}

json job_status_fields(const RouteJob& job, JobClock::time_point now) {
  if (!job.result) {
    return {{"status", "running"},
            {"job", job.job},
            {"engine", job.engine},
            {"boardPath", job.boardPath},
            {"phase", job.phase},
            {"stepLabel", job.stepLabel},
            {"percent", job.percent ? json(*job.percent) : json(nullptr)},
            {"elapsedSec", elapsed_seconds(now - job.started)},
            {"startedAt", job.startedAt},
            {"caller", job.caller}};
  }
  json out = job.result->is_object() ? *job.result : json::object();
  out["status"] = job_status(job);
  out["job"] = job.job;
  out["engine"] = job.engine;
  out["boardPath"] = job.boardPath;
  out["jobElapsedSec"] = elapsed_seconds(*job.finished - job.started);
  out["startedAt"] = job.startedAt;
  out["finishedAgoSec"] = elapsed_seconds(now - *job.finished);
  out["keptForSec"] = kJobKeptSeconds;
  return out;
}

json job_busy_fields(const RouteJob& job, JobClock::time_point now) {
  return {{"job", job.job},
          {"status", "running"},
          {"engine", job.engine},
          {"boardPath", job.boardPath},
          {"stepLabel", job.stepLabel},
          {"percent", job.percent ? json(*job.percent) : json(nullptr)},
          {"elapsedSec", elapsed_seconds(now - job.started)},
          {"mutated", false}};
}

void CancelRequests::add(std::string thread_name) {
  std::lock_guard lock(mutex_);
  names_.push_back(std::move(thread_name));
}

bool CancelRequests::take(std::string_view thread_name) {
  std::lock_guard lock(mutex_);
  auto it = std::find(names_.begin(), names_.end(), thread_name);
  if (it == names_.end()) return false;
  names_.erase(it);
  return true;
}

CancelRequests& cancel_requests() {
  static CancelRequests* list = new CancelRequests;  // lives as long as the process
  return *list;
}

}  // namespace kcore
