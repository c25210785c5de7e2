#include "kicad-platform/time_stamps.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>

namespace kplat {

namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Whole seconds since 1970 to a proleptic Gregorian date and time: days are
// shifted to an era starting on 0000-03-01 so leap days fall at the year's end.
Civil civil_from_seconds(std::int64_t secs) {
  if (secs < 0) secs = 0;
  const std::int64_t days = secs / 86400;
  const std::int64_t rem = secs % 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return Civil{year,
               month,
               day,
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem / 60 % 60),
               static_cast<unsigned>(rem % 60)};
}

Civil civil_at(std::chrono::system_clock::time_point at) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return civil_from_seconds(secs);
}

}  // namespace

std::string compact_utc_stamp(std::chrono::system_clock::time_point at) {
  const Civil c = civil_at(at);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u-%02u%02u%02u", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string compact_utc_stamp() { return compact_utc_stamp(std::chrono::system_clock::now()); }

std::string utc_iso_timestamp(std::chrono::system_clock::time_point at) {
  const Civil c = civil_at(at);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string utc_iso_timestamp() { return utc_iso_timestamp(std::chrono::system_clock::now()); }

bool log_once(std::string_view message) {
  // Never destroyed: a background thread (the taskbar ticker) may still log
  // while the process runs its exit handlers.
  static std::mutex& mutex = *new std::mutex;
  static std::set<std::string, std::less<>>& logged = *new std::set<std::string, std::less<>>;
  std::lock_guard lock(mutex);
  if (logged.find(message) != logged.end()) return false;
  logged.emplace(message);
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return true;
}

}  // namespace kplat
