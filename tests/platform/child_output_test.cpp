#include "kicad-platform/child_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (w >= 0) ::close(w);
  }
  void write_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(w, data.data() + done, data.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  void close_write() {
    ::close(w);
    w = -1;
  }
};

// Feeds the text from a thread of its own (it may be far bigger than the
// pipe's buffer) and returns what the reader made of it.
template <class Reader>
auto feed(const std::string& data, Reader reader) {
  Pipe pipe;
  std::thread writer([&] {
    pipe.write_all(data);
    pipe.close_write();
  });
  auto result = reader(pipe.r);
  writer.join();
  return result;
}

std::vector<std::string> forwarded(const std::string& data, bool from_stderr) {
  kplat::TextChannel channel = kplat::make_text_channel();
  feed(data, [&](int fd) {
    if (from_stderr) {
      kplat::forward_stderr_lines(fd, std::move(channel.sender));
    } else {
      kplat::forward_stdout_lines(fd, std::move(channel.sender));
    }
    return 0;
  });
  std::vector<std::string> lines;
  while (auto line = channel.receiver.recv()) lines.push_back(*line);
  return lines;
}

TEST(WholeStreamReaders, ReadEverythingAndJudgeUtf8) {
  std::string big(10 * 1000 * 1000, 'z');
  EXPECT_EQ(feed(big, kplat::read_pipe_text).size(), big.size());
  EXPECT_EQ(feed("gr\xc3\xbc\xc3\x9f", kplat::read_pipe_text), "gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(feed("bad \xff byte", kplat::read_pipe_text), "") << "not UTF-8 gives the empty text";
  EXPECT_EQ(feed("bad \xff byte", kplat::read_pipe_bytes), "bad \xff byte");
  EXPECT_EQ(feed("", kplat::read_pipe_bytes), "");
  EXPECT_EQ(kplat::read_pipe_text(-1), "");
  EXPECT_EQ(kplat::read_pipe_bytes(-1), "");
}

TEST(LineReaders, SplitLinesAndStopAtBadText) {
  struct Case {
    std::string input;
    bool from_stderr;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\r\nb\r\nlast", false, {"a", "b", "last"}},
      {"one\n\ntwo\n", false, {"one", "", "two"}},
      {"", false, {}},
      {"x\r\r\n", false, {"x\r"}},
      {"warn\nfail", true, {"[stderr] warn", "[stderr] fail"}},
      {"ok\nbad \xc0\xaf\nnever\n", false, {"ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(forwarded(c.input, c.from_stderr), c.lines);
  }
}

TEST(LineReaders, ALongLineIsCutAtACharacterAndTheRestOfItDropped) {
  const std::size_t max = kplat::kMaxLineBytes;
  const std::string full(max, 'a');
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    const char* why;
  };
  const Case cases[] = {
      {full + "\nnext", {full, "next"}, "a line of the most bytes is whole"},
      {full + "\r\nnext", {full, "next"}, "its carriage return is past the cut"},
      {full + "bbb\nnext\n", {full, "next"}, "the rest of a longer line is dropped"},
      {full.substr(1) + e_acute + "tail\nnext", {full.substr(1), "next"}, "a character the cut splits goes whole"},
      {std::string(5 * max, 'c'), {std::string(max, 'c')}, "a last line without a line feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(forwarded(c.input, false), c.lines);
  }
}

TEST(TextChannel, AnUnreadChannelKeepsTheNewestTextsWithinItsBounds) {
  kplat::TextChannel channel = kplat::make_text_channel();
  const std::string big(kplat::kMaxQueuedBytes / 4, 'b');
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(channel.sender.send(std::to_string(i) + big));
  channel.sender.release();
  std::vector<char> firsts;
  while (auto text = channel.receiver.recv()) firsts.push_back(text->front());
  EXPECT_EQ(firsts, (std::vector<char>{'3', '4', '5'})) << "bytes: three of these fit";
  EXPECT_EQ(channel.receiver.dropped(), 3u);
}

TEST(TextChannel, AWaitingChannelHoldsItsSenderUntilThereIsRoomOrNoReceiver) {
  // Twice what the channel holds, sent while nothing reads: the sender waits,
  // and every text arrives in order once the receiver reads.
  const std::size_t total = 2 * kplat::kMaxQueuedTexts + 3;
  {
    kplat::TextChannel channel = kplat::make_text_channel(kplat::WhenFull::Wait);
    std::atomic<std::size_t> sent{0};
    std::thread sender([&, out = std::move(channel.sender)]() mutable {
      for (std::size_t i = 0; i < total; ++i)
        if (out.send(std::to_string(i))) ++sent;
    });
    for (int i = 0; i < 2000 && sent < kplat::kMaxQueuedTexts; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), kplat::kMaxQueuedTexts) << "the sender waits once the channel is full";
    std::size_t next = 0;
    bool in_order = true;
    while (auto text = channel.receiver.recv()) in_order = in_order && *text == std::to_string(next++);
    sender.join();
    EXPECT_EQ(next, total);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(channel.receiver.dropped(), 0u);
  }
  // A receiver that goes away frees a waiting sender, whose send then fails.
  kplat::TextChannel channel = kplat::make_text_channel(kplat::WhenFull::Wait);
  for (std::size_t i = 0; i < kplat::kMaxQueuedTexts; ++i) ASSERT_TRUE(channel.sender.send("x"));
  auto blocked = std::async(std::launch::async, [&] { return channel.sender.send("one too many"); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  { kplat::TextReceiver gone = std::move(channel.receiver); }
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
}

TEST(LineReaders, StopAtTheNextLineOnceTheReceiverIsGone) {
  kplat::TextChannel channel = kplat::make_text_channel();
  { kplat::TextReceiver gone = std::move(channel.receiver); }
  Pipe pipe;
  pipe.write_all("first\nsecond\n");
  // The write end stays open: only the failed send can end this reader.
  auto done = std::async(std::launch::async, [&] {
    kplat::forward_stdout_lines(pipe.r, std::move(channel.sender));
  });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(TextChannel, EndsWhenEverySenderIsReleased) {
  kplat::TextChannel channel = kplat::make_text_channel();
  kplat::TextSender second = channel.sender;
  EXPECT_TRUE(second.send("from second"));
  channel.sender.release();
  bool closed = true;
  EXPECT_EQ(channel.receiver.recv_for(10ms, &closed), "from second");
  EXPECT_FALSE(channel.receiver.recv_for(10ms, &closed));
  EXPECT_FALSE(closed) << "one sender is still alive";
  second.release();
  EXPECT_FALSE(channel.receiver.recv());
  EXPECT_FALSE(second.send("after release"));
}

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xe2\x82\xac", true},           // euro sign
      {"\xf0\x9f\x98\x80", true},       // emoji
      {"\xc0\xaf", false},              // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xe2\x82", false},              // cut short
      {"\x80", false},                  // stray continuation
  };
  for (const Case& c : cases) EXPECT_EQ(kplat::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
