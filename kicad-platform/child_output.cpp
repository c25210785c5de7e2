#include "kicad-platform/child_output.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace kplat {

namespace detail {
struct ChannelState {
  explicit ChannelState(WhenFull w) : when_full(w) {}
  const WhenFull when_full;
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;  // a waiting sender's
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  std::size_t dropped = 0;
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
    std::unique_lock lock(state_->mutex);
    ChannelState& c = *state_;
    // An empty channel takes any one text, however large.
    auto full = [&] {
      return !c.queue.empty() &&
             (c.queue.size() >= kMaxQueuedTexts || c.queued_bytes + text.size() > kMaxQueuedBytes);
    };
    if (c.when_full == WhenFull::Wait) c.room.wait(lock, [&] { return c.receiver_gone || !full(); });
    if (c.receiver_gone) return false;
    while (full()) {
      c.queued_bytes -= c.queue.front().size();
      c.queue.pop_front();
      ++c.dropped;
    }
    c.queued_bytes += text.size();
    c.queue.push_back(std::move(text));
  }
  state_->ready.notify_one();
  return true;
}

TextReceiver::TextReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

TextReceiver::~TextReceiver() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
    state_->queued_bytes = 0;
  }
  state_->room.notify_all();
}

std::size_t TextReceiver::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

namespace {
// Called under the lock; a waiting sender is woken once it has unlocked.
std::string take_front(ChannelState& c) {
  std::string text = std::move(c.queue.front());
  c.queue.pop_front();
  c.queued_bytes -= text.size();
  if (c.when_full == WhenFull::Wait) c.room.notify_all();
  return text;
}
}  // namespace

std::optional<std::string> TextReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  return take_front(*state_);
}

std::optional<std::string> TextReceiver::recv_for(std::chrono::milliseconds wait, bool* closed) {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait_for(lock, wait,
                         [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (closed) *closed = state_->queue.empty() && state_->senders == 0;
  if (state_->queue.empty()) return std::nullopt;
  return take_front(*state_);
}

TextChannel make_text_channel(WhenFull when_full) {
  auto state = std::make_shared<ChannelState>(when_full);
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
    while (active() && !bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      const std::string_view part = bytes.substr(0, nl);
      if (!cut_) {
        const std::size_t room = kMaxLineBytes - pending_.size();
        pending_.append(part.substr(0, room));
        if (part.size() > room) {
          emit_cut(part[room]);
          pending_.clear();
          cut_ = true;  // the rest of this line is dropped
        }
      }
      if (nl == std::string_view::npos) return;
      if (!cut_) emit(pending_);
      pending_.clear();
      cut_ = false;
      bytes.remove_prefix(nl + 1);
    }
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

  // The held line, full, ends before `next`: a character it splits goes whole.
  void emit_cut(char next) {
    auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; };
    std::size_t end = pending_.size();
    if (continuation(next)) {
      for (int k = 0; k < 3 && end > 0 && continuation(pending_[end - 1]); ++k) --end;
      if (end > 0 && static_cast<unsigned char>(pending_[end - 1]) >= 0xc0) --end;
    }
    emit(std::string_view(pending_).substr(0, end));
  }

  TextSender* sender_;
  std::string_view prefix_;
  std::string pending_;  // never longer than kMaxLineBytes
  bool cut_ = false;     // within a line already forwarded cut
  bool stopped_ = false;
};

// Reads everything from fd; with `stop_lines_early`, reading ends as soon as
// the forwarder stops (the standalone line readers' rule).
std::string read_all(int fd, LineForwarder* lines, bool stop_lines_early,
                     const std::atomic<bool>* abandon, std::size_t keep_last = 0, int wake = -1) {
  std::string out;
  if (fd < 0) return out;
  std::size_t want = kFirstRead;
  while (true) {
    if (abandon) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      const int r = ::poll(p, wake >= 0 ? 2 : 1, 50);
      if (r < 0 && errno != EINTR) break;
      // Only the wake, or nothing: whatever the pipe held is read by now.
      if (r <= 0 || p[0].revents == 0) {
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
  return read_all(fd, options.lines ? &lines : nullptr, false, options.abandon, options.keep_last, options.wake);
}

}  // namespace kplat
