#pragma once
// Windows: children end when the server ends. Every child joins, before its
// first instruction runs, one job object of the process whose limit kills
// every process in it when the last handle to the job closes. Only the server
// holds that handle (children do not inherit it), so the server's end,
// however it comes, ends its children and theirs: a process started inside a
// job stays in it. Compiled only under _WIN32.

#include <string>

namespace kplat::win {

// Makes the job once per process; false with the reason when it cannot.
bool child_job_ready(std::string* error);

// Puts a process created with CREATE_SUSPENDED into the job, then lets its
// first thread run. A process that cannot join is ended instead: it never
// runs unguarded. `process` and `thread` are the HANDLEs CreateProcessW gave.
bool start_in_child_job(void* process, void* thread, std::string* error);

}  // namespace kplat::win
