#pragma once
// UTC time stamps from the system clock, and log lines printed once per process.

#include <chrono>
#include <string>
#include <string_view>

namespace kplat {

// "20261213-185530" (15 characters).
std::string compact_utc_stamp();
std::string compact_utc_stamp(std::chrono::system_clock::time_point at);
// "2026-12-13T18:55:30Z" (20 characters).
std::string utc_iso_timestamp();
std::string utc_iso_timestamp(std::chrono::system_clock::time_point at);

// Writes the message and a line feed to standard error the first time this
// exact text is logged in the process; later calls do nothing. Returns
// whether it printed.
bool log_once(std::string_view message);

}  // namespace kplat
