// The POSIX side of machine.h.
#if !defined(_WIN32)

#include "kicad-platform/machine.h"

#include <cerrno>

#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kplat {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

bool fill_random(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(p + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) return buf;
  return {};
}

LocalSocket local_socket_state(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return LocalSocket::Missing;
  if (!S_ISSOCK(st.st_mode)) return LocalSocket::NotSocket;
  return st.st_uid == ::geteuid() ? LocalSocket::Ours : LocalSocket::OtherUser;
}

}  // namespace kplat

#endif  // !_WIN32
