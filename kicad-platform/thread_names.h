#pragma once
// Thread names as the server knows them. Linux keeps only 15 characters of a
// kernel thread name, so the full name lives in a thread-local record and a
// process-wide list of the threads that were started under a name.

#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kplat {

// Records the name for the calling thread and passes its first 15 bytes to the
// kernel (visible in ps/top/gdb).
void set_thread_name(const std::string& name);

// The calling thread's full name, or the empty text when it was never named.
std::string current_thread_name();

// The names of the named threads that are running now, in start order (a name
// shows once per running thread).
std::vector<std::string> running_thread_names();

// Starts a thread that first names itself, then runs body. A failure to start
// comes back as the error code (nothing is thrown).
struct NamedThreadStart {
  std::thread thread;
  std::error_code error;  // set when the thread could not be started
};
NamedThreadStart start_named_thread(std::string name, std::function<void()> body);

}  // namespace kplat
