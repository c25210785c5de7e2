#pragma once
// Readers that drain a child process's output pipes on threads of their own,
// and the channel that line readers forward progress lines over.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-platform/utf8.h"

namespace kplat {

namespace detail {
struct ChannelState;
}

// A child that never ends its line, or a receiver that falls behind, must not
// grow the server's memory: a line is forwarded up to this many bytes (cut at
// a character's start, the rest of it dropped) ...
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// ... and a channel holds at most this many texts and bytes.
inline constexpr std::size_t kMaxQueuedTexts = 4096;
inline constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;

// What a send does when the channel is full. Dropping the oldest texts suits
// progress that only its newest lines matter for; a receiver that takes facts
// from every line needs the sender to wait for room instead (a child writing
// to a pipe then waits in turn, as it would on a slow terminal).
enum class WhenFull { DropOldest, Wait };

// The sending end of a channel of texts. Copies share the channel; the
// receiver sees the end once every copy is gone (or released).
class TextSender {
 public:
  TextSender() = default;
  explicit TextSender(std::shared_ptr<detail::ChannelState> state);
  TextSender(const TextSender& other);
  TextSender(TextSender&& other) noexcept;
  TextSender& operator=(TextSender other) noexcept;
  ~TextSender();

  // False when the receiver is gone (or this end was released). On a waiting
  // channel it blocks while the channel is full and the receiver is there.
  bool send(std::string text) const;
  void release();

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

// The single receiving end. Dropping it makes later sends fail.
class TextReceiver {
 public:
  explicit TextReceiver(std::shared_ptr<detail::ChannelState> state);
  TextReceiver(TextReceiver&&) noexcept = default;
  TextReceiver& operator=(TextReceiver&&) noexcept = default;
  TextReceiver(const TextReceiver&) = delete;
  TextReceiver& operator=(const TextReceiver&) = delete;
  ~TextReceiver();

  // The next text; none once the channel is empty and every sender is gone.
  std::optional<std::string> recv();
  // As recv, but gives up after the wait; `closed` tells the two nones apart.
  std::optional<std::string> recv_for(std::chrono::milliseconds wait, bool* closed = nullptr);
  // How many texts were dropped unread to keep the channel within its bounds
  // (always none on a waiting channel).
  std::size_t dropped() const;

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

struct TextChannel {
  TextSender sender;
  TextReceiver receiver;
};
TextChannel make_text_channel(WhenFull when_full = WhenFull::DropOldest);

// Whole-stream readers: each takes ownership of the pipe's read end (-1 when
// there is none), reads to the end and closes it. A read error keeps what was
// read so far.
std::string read_pipe_bytes(int fd);
// As read_pipe_bytes, but the empty text when the bytes are not UTF-8.
std::string read_pipe_text(int fd);

// Line readers: forward each line as it arrives (line feed and a carriage
// return before it removed; a last line without a line feed still counts; a
// longer line than kMaxLineBytes is cut).
// A line that is not UTF-8 ends the reader, and so does a gone receiver.
// The pipe is closed and the sender released when the reader stops.
void forward_stdout_lines(int fd, TextSender sender);
void forward_stderr_lines(int fd, TextSender sender);  // "[stderr] " + line

// The reader the process runner uses: keeps every byte (or the last
// `keep_last` when not zero), and, when a sender is given, also forwards
// lines (with `prefix`) until one is not UTF-8 or the receiver is gone (the
// bytes are still kept). It stops early once `abandon` is set and nothing
// more is ready, so a pipe held open by a stray grandchild cannot keep the
// runner waiting. A readable `wake` (an eventfd or pipe, -1 for none) has it
// look at `abandon` at once rather than at its next 50 ms check.
struct DrainOptions {
  TextSender* lines = nullptr;
  std::string_view prefix;
  const std::atomic<bool>* abandon = nullptr;
  std::size_t keep_last = 0;
  int wake = -1;
};
std::string drain_pipe(int fd, const DrainOptions& options);

}  // namespace kplat
