#include "kicad-platform/thread_names.h"

#include <list>
#include <mutex>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace kplat {
namespace {

thread_local std::string t_name;

struct Registry {
  std::mutex mutex;
  std::list<std::string> names;  // one entry per running named thread
};

Registry& registry() {
  static Registry* r = new Registry;  // never freed: detached threads may outlive main
  return *r;
}

// Removes the thread's entry when the thread ends, however it ends.
struct Registration {
  std::list<std::string>::iterator it;
  explicit Registration(const std::string& name) {
    std::lock_guard lock(registry().mutex);
    it = registry().names.insert(registry().names.end(), name);
  }
  ~Registration() {
    std::lock_guard lock(registry().mutex);
    registry().names.erase(it);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
};

}  // namespace

void set_thread_name(const std::string& name) {
  t_name = name;
#if defined(__linux__)
  std::string kernel = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel.c_str());
#endif
}

std::string current_thread_name() { return t_name; }

std::vector<std::string> running_thread_names() {
  std::lock_guard lock(registry().mutex);
  return {registry().names.begin(), registry().names.end()};
}

NamedThreadStart start_named_thread(std::string name, std::function<void()> body) {
  NamedThreadStart out;
  try {
    out.thread = std::thread([name = std::move(name), body = std::move(body)] {
      set_thread_name(name);
      Registration reg(name);
      body();
    });
  } catch (const std::system_error& e) {
    out.error = e.code();
  }
  return out;
}

}  // namespace kplat
