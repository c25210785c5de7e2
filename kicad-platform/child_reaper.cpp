#include "kicad-platform/child_reaper.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kplat {

namespace {

enum : std::int32_t { kReaperForget = 0, kReaperWatch = 1 };
constexpr int kReaperMaxGroups = 4096;

int& reaper_link_fd() {
  static int fd = -1;
  return fd;
}

void reaper_close_from(int first, int last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0)
    return;
  const int end = last > 65535 ? 65535 : last;
  for (int fd = first; fd <= end; ++fd) ::close(fd);
}

// Runs in the forked reaper: one thread, the server's memory as it was at the
// fork. Only async-signal-safe calls from here on, and no allocation.
[[noreturn]] void reaper_main(int link) {
  ::setsid();
  ::prctl(PR_SET_NAME, "trelvo-reaper", 0, 0, 0);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    const bool handled = (sa.sa_flags & SA_SIGINFO) != 0 ||
                         (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
    if (!handled) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  // It ends when the server's end of the link closes, not on a stray signal.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(sig, &ign, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Only the link stays open: the server's listening socket, log pipes and
  // files must not outlive it in here.
  int keep = ::fcntl(link, F_DUPFD, 3);
  if (keep < 0) ::_exit(1);
  reaper_close_from(3, keep - 1);
  reaper_close_from(keep + 1, 0x7fffffff);
  const int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd)
    if (null_fd >= 0 && null_fd != fd) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);

  static int groups[kReaperMaxGroups];
  int count = 0;
  for (;;) {
    std::int32_t message[2];
    const ssize_t n = ::recv(keep, message, sizeof message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server has ended
    if (n != static_cast<ssize_t>(sizeof message) || message[1] <= 1) continue;
    if (message[0] == kReaperWatch) {
      if (count < kReaperMaxGroups) groups[count++] = message[1];
    } else if (message[0] == kReaperForget) {
      for (int i = 0; i < count; ++i) {
        if (groups[i] != message[1]) continue;
        groups[i] = groups[--count];
        break;
      }
    }
  }
  for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

int launch_reaper() {
  int ends[2];
  // Close-on-exec: no child may hold the server's end, or the reaper would
  // wait for that child instead of the server.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  // Forked twice, so the reaper is nobody's child here and never a zombie of ours.
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t reaper = ::fork();
    if (reaper == 0) reaper_main(ends[1]);
    ::_exit(reaper < 0 ? 1 : 0);
  }
  ::close(ends[1]);
  int status = 0;
  if (middle > 0) {
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (middle < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(ends[0]);
    return -1;
  }
  return ends[0];
}

void tell_reaper(std::int32_t what, int pgid) {
  const int fd = reaper_link_fd();
  if (fd < 0 || pgid <= 1) return;
  const std::int32_t message[2] = {what, static_cast<std::int32_t>(pgid)};
  // A reaper that is gone must not raise SIGPIPE here.
  while (::send(fd, message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace

void start_child_reaper() {
  static std::once_flag once;
  std::call_once(once, [] { reaper_link_fd() = launch_reaper(); });
}

void watch_child_group(int pgid) { tell_reaper(kReaperWatch, pgid); }
void forget_child_group(int pgid) { tell_reaper(kReaperForget, pgid); }

}  // namespace kplat
