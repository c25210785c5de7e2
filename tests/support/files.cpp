#include "tests/support/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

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
        const auto step = std::chrono::milliseconds(50);
        for (auto waited = std::chrono::milliseconds(0); waited < patience && !done_; waited += step) {
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            (void)!::write(fd, "late", 4);
            ::close(fd);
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
