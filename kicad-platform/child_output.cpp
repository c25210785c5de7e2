#include "kicad-platform/child_output.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace kplat {

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> queue;
  int senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

using detail::ChannelState;

TextSender::TextSender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

TextSender::TextSender(const TextSender& other) : TextSender(other.state_) {}

TextSender::TextSender(TextSender&& other) noexcept : state_(std::move(other.state_)) {}

TextSender& TextSender::operator=(TextSender other) noexcept {
  release();
  state_ = std::move(other.state_);
  return *this;
}

TextSender::~TextSender() { release(); }

void TextSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  state_->ready.notify_all();
  state_.reset();
}

bool TextSender::send(std::string text) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(text));
  }
  state_->ready.notify_one();
  return true;
}

TextReceiver::TextReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

TextReceiver::~TextReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->queue.clear();
}

std::optional<std::string> TextReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  std::string text = std::move(state_->queue.front());
  state_->queue.pop_front();
  return text;
}

std::optional<std::string> TextReceiver::recv_for(std::chrono::milliseconds wait, bool* closed) {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait_for(lock, wait,
                         [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (closed) *closed = state_->queue.empty() && state_->senders == 0;
  if (state_->queue.empty()) return std::nullopt;
  std::string text = std::move(state_->queue.front());
  state_->queue.pop_front();
  return text;
}

TextChannel make_text_channel() {
  auto state = std::make_shared<ChannelState>();
  return TextChannel{TextSender(state), TextReceiver(state)};
}

namespace {

constexpr std::size_t kFirstRead = 8192;
constexpr std::size_t kMaxRead = 1 << 20;

// One read of at most `want` bytes appended to `out`: the count read, 0 at the
// end of the stream, -1 on an error. Interrupted reads are retried.
ssize_t read_some(int fd, std::string& out, std::size_t want) {
  const std::size_t old = out.size();
  out.resize(old + want);
  ssize_t got;
  do {
    got = ::read(fd, out.data() + old, want);
  } while (got < 0 && errno == EINTR);
  out.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
  return got;
}

// Splits a stream into lines and forwards them until told to stop.
class LineForwarder {
 public:
  LineForwarder(TextSender* sender, std::string_view prefix) : sender_(sender), prefix_(prefix) {}

  bool active() const { return sender_ != nullptr && !stopped_; }

  void feed(std::string_view bytes) {
    if (!active()) return;
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; active() && (nl = pending_.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      emit(std::string_view(pending_).substr(start, nl - start));
    }
    pending_.erase(0, start);
  }

  void finish() {
    if (active() && !pending_.empty()) emit(pending_);
    pending_.clear();
  }

 private:
  void emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line) || !sender_->send(std::string(prefix_) + std::string(line))) {
      stopped_ = true;
    }
  }

  TextSender* sender_;
  std::string_view prefix_;
  std::string pending_;
  bool stopped_ = false;
};

// Reads everything from fd; with `stop_lines_early`, reading ends as soon as
// the forwarder stops (the standalone line readers' rule).
std::string read_all(int fd, LineForwarder* lines, bool stop_lines_early,
                     const std::atomic<bool>* abandon, std::size_t keep_last = 0) {
  std::string out;
  if (fd < 0) return out;
  std::size_t want = kFirstRead;
  while (true) {
    if (abandon) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) {
        if (abandon->load()) break;
        continue;
      }
    }
    const std::size_t before = out.size();
    const ssize_t got = read_some(fd, out, want);
    if (got <= 0) break;
    if (lines) {
      lines->feed(std::string_view(out).substr(before));
      if (stop_lines_early) {
        out.clear();  // the line readers keep nothing
        if (!lines->active()) break;
      }
    }
    // Dropped in halves, so the kept tail costs no copy per read.
    if (keep_last && out.size() >= 2 * keep_last) out.erase(0, out.size() - keep_last);
    if (static_cast<std::size_t>(got) == want && want < kMaxRead) want *= 2;
  }
  if (keep_last && out.size() > keep_last) out.erase(0, out.size() - keep_last);
  if (lines) lines->finish();
  ::close(fd);
  return out;
}

void forward_lines(int fd, TextSender sender, std::string_view prefix) {
  LineForwarder lines(&sender, prefix);
  read_all(fd, &lines, /*stop_lines_early=*/true, nullptr);
  sender.release();
}

}  // namespace

std::string read_pipe_bytes(int fd) { return read_all(fd, nullptr, false, nullptr); }

std::string read_pipe_text(int fd) {
  std::string bytes = read_pipe_bytes(fd);
  if (!is_valid_utf8(bytes)) return std::string();
  return bytes;
}

void forward_stdout_lines(int fd, TextSender sender) { forward_lines(fd, std::move(sender), ""); }

void forward_stderr_lines(int fd, TextSender sender) {
  forward_lines(fd, std::move(sender), "[stderr] ");
}

std::string drain_pipe(int fd, const DrainOptions& options) {
  LineForwarder lines(options.lines, options.prefix);
  return read_all(fd, options.lines ? &lines : nullptr, false, options.abandon, options.keep_last);
}

}  // namespace kplat
