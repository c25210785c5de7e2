#include "tests/support/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kicad-core/base/hashing.h"

namespace trelvo_test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::map<std::string, std::string> folder_digests(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    out[it->path().lexically_relative(folder).generic_string()] = kcore::sha256_hex(read_file(it->path()));
  }
  return out;
}

void remove_tree(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove_all(path);
}

namespace {
bool kicad_lock_file(const std::filesystem::path& name) {
  const std::string n = name.filename().string();
  return n.starts_with("~") && n.ends_with(".lck");
}
}  // namespace

void copy_project(const std::filesystem::path& from, const std::filesystem::path& to, bool overwrite) {
  namespace fs = std::filesystem;
  const auto gone = std::make_error_code(std::errc::no_such_file_or_directory);
  const auto how = overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none;
  if (!fs::is_directory(from)) {  // one file, as fs::copy takes it
    if (!kicad_lock_file(from)) fs::copy_file(from, to, how);
    return;
  }
  fs::create_directories(to);
  fs::recursive_directory_iterator it(from), end;
  while (it != end) {
    const fs::directory_entry& entry = *it;
    const fs::path target = to / entry.path().lexically_relative(from);
    std::error_code ec;
    if (entry.is_directory(ec)) {
      fs::create_directories(target);
    } else if (!ec && !kicad_lock_file(entry.path())) {
      fs::copy_file(entry.path(), target, how, ec);
    }
    if (ec && ec != gone) throw fs::filesystem_error("cannot copy", entry.path(), target, ec);
    it.increment(ec);
    if (ec && ec != gone) throw fs::filesystem_error("cannot copy", from, to, ec);
  }
}

std::string list_text_at(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return std::string(text.substr(open, i + 1 - open));
  }
  return {};
}

FifoReleaser::FifoReleaser(std::filesystem::path fifo, std::chrono::milliseconds patience)
    : thread_([this, fifo = std::move(fifo), patience] {
        // A reader that closes between our open and our write would end the
        // test with SIGPIPE: the write then fails with EPIPE instead.
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        const auto step = std::chrono::milliseconds(50);
        for (auto waited = std::chrono::milliseconds(0); waited < patience && !done_; waited += step) {
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            (void)!::write(fd, "late", 4);
            ::close(fd);
            const timespec zero{0, 0};
            ::sigtimedwait(&pipe_only, nullptr, &zero);  // take a SIGPIPE left pending
            return;
          }
          std::this_thread::sleep_for(step);
        }
      }) {}

FifoReleaser::~FifoReleaser() {
  done_ = true;
  thread_.join();
}

}  // namespace trelvo_test
