#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/revision_names.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "kicad-core/base/beside.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/part_records.h"
#include "kicad-core/board_model/reader.h"
#include "kicad-platform/thread_names.h"
#include "kicad-platform/utf8.h"

namespace kcore {
namespace {

// Writes the records as nlohmann's compact dump() writes them (keys sorted,
// shortest round-trip numbers, the same string escapes), into one buffer.
class CanonicalText {
 public:
  std::string out;

  void begin() {
    out += '{';
    first_ = true;
  }
  void end() { out += '}'; }

  void number(std::string_view key, double v) {
    name(key);
    put_number(v);
  }
  void y_number(std::string_view key, double y) { number(key, round6(y)); }
  void integer(std::string_view key, std::int64_t v) {
    name(key);
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void boolean(std::string_view key, bool v) {
    name(key);
    out += v ? "true" : "false";
  }
  void text(std::string_view key, std::string_view s) {
    name(key);
    put_string(s);
  }
  void text_pair(std::string_view key, std::string_view a, std::string_view b) {
    name(key);
    out += '[';
    put_string(a);
    out += ',';
    put_string(b);
    out += ']';
  }
  void texts(std::string_view key, const std::vector<std::string>& list) {
    name(key);
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      put_string(list[i]);
    }
    out += ']';
  }
  void point_object(std::string_view key, double x, double y) {
    name(key);
    out += "{\"x\":";
    put_number(round6(x));
    out += ",\"y\":";
    put_number(round6(y));
    out += '}';
  }
  void point_array(std::string_view key, double x, double y) {
    name(key);
    put_pair(x, y);
  }
  void point_arrays(std::string_view key, const std::vector<Pt>& pts) {
    name(key);
    out += '[';
    for (std::size_t i = 0; i < pts.size(); ++i) {
      if (i) out += ',';
      put_pair(pts[i].x, pts[i].y);
    }
    out += ']';
  }

 private:
  void name(std::string_view key) {
    if (!first_) out += ',';
    first_ = false;
    out += '"';
    out += key;  // our own keys: nothing to escape
    out += "\":";
  }
  void put_pair(double x, double y) {
    out += '[';
    put_number(round6(x));
    out += ',';
    put_number(round6(y));
    out += ']';
  }
  void put_number(double v) {
    char buf[64];
    out.append(buf, json_number_text(buf, v));
  }
  void put_string(std::string_view s) {
    out += '"';
    std::size_t plain = 0;  // bytes copied as they stand, not yet appended
    bool checked = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80 && !checked) {
        // What dump() refuses must fail here the same way.
        if (!kplat::is_valid_utf8(s)) (void)nlohmann::json(std::string(s)).dump();
        checked = true;
      }
      const char* esc = nullptr;
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default: break;
      }
      if (!esc && c >= 0x20) continue;
      out.append(s.data() + plain, i - plain);
      plain = i + 1;
      if (esc) {
        out += esc;
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        out += buf;
      }
    }
    out.append(s.data() + plain, s.size() - plain);
    out += '"';
  }

  bool first_ = true;
};

// The records of one part as texts in one buffer, sorted by byte order.
class SortedPart {
 public:
  template <class List, class Write>
  SortedPart(const List& list, Write write) {
    spans_.reserve(list.size());
    for (const auto& item : list) {
      const std::size_t at = text_.out.size();
      text_.begin();
      write(text_, item);
      text_.end();
      spans_.push_back({0, at, text_.out.size() - at});
    }
    sort();
  }

  // Calls `take` with each record text in order.
  template <class Take>
  void each(Take take) const {
    for (const Span& s : spans_) take(std::string_view(text_.out).substr(s.at, s.len));
  }

 private:
  struct Span {
    std::uint64_t key;  // 8 bytes after the prefix all records share, big-endian
    std::size_t at, len;
  };

  // Records of one part share a long prefix ({"end":{"x": ...); a key of
  // the bytes after it settles most comparisons without touching the text.
  void sort() {
    if (spans_.size() < 2) return;
    const std::string_view all = text_.out;
    const std::string_view first = all.substr(spans_[0].at, spans_[0].len);
    std::size_t common = first.size();
    for (const Span& s : spans_) {
      const std::string_view t = all.substr(s.at, s.len);
      std::size_t n = 0;
      const std::size_t limit = std::min(common, t.size());
      while (n < limit && t[n] == first[n]) ++n;
      common = n;
      if (common == 0) break;
    }
    for (Span& s : spans_) {
      std::uint64_t key = 0;
      for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t pos = common + i;
        const auto byte = pos < s.len ? static_cast<unsigned char>(all[s.at + pos]) : 0u;
        key = (key << 8) | byte;
      }
      s.key = key;
    }
    std::sort(spans_.begin(), spans_.end(), [&](const Span& a, const Span& b) {
      if (a.key != b.key) return a.key < b.key;
      return all.substr(a.at + common, a.len - common) < all.substr(b.at + common, b.len - common);
    });
  }

  CanonicalText text_;
  std::vector<Span> spans_;
};

constexpr std::size_t kParts = 7;

// Part `i` of the seven, in the revision's order.
SortedPart revision_part(const BoardModel& m, std::size_t i) {
  static const std::vector<OutlineEdge> kNoRing;
  switch (i) {
    case 0: return SortedPart(m.tracks, [](CanonicalText& t, const BoardTrack& r) { part_records::track(t, r); });
    case 1: return SortedPart(m.arcs, [](CanonicalText& t, const BoardArc& r) { part_records::arc(t, r); });
    case 2: return SortedPart(m.vias, [](CanonicalText& t, const BoardVia& r) { part_records::via(t, r); });
    case 3: {
      const std::size_t copper = m.copper_layers.size();
      return SortedPart(m.pads, [copper](CanonicalText& t, const BoardPad& r) { part_records::pad(t, r, copper); });
    }
    case 4:
      return SortedPart(m.footprints, [](CanonicalText& t, const BoardFootprint& r) { part_records::component(t, r); });
    case 5: return SortedPart(m.zones, [](CanonicalText& t, const BoardZone& r) { part_records::polygon(t, r, false); });
    default:
      return SortedPart(m.outline.empty() ? kNoRing : m.outline.front(),
                        [](CanonicalText& t, const OutlineEdge& e) { part_records::outline_edge(t, e); });
  }
}

// One part as its sorted records joined by "," and ended by "|", fed to
// `sink` piece by piece.
template <class Sink>
void part_stream(const SortedPart& part, Sink& sink) {
  bool first = true;
  part.each([&](std::string_view record) {
    if (!first) sink(",");
    first = false;
    sink(record);
  });
  sink("|");
}

// The seven parts in order.
template <class Sink>
void revision_stream(const BoardModel& m, Sink sink) {
  for (std::size_t i = 0; i < kParts; ++i) part_stream(revision_part(m, i), sink);
}

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t fnv1a64(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

std::string hex16(std::uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace

std::string fnv1a64_hex(std::string_view bytes) { return hex16(fnv1a64(kFnvOffset, bytes)); }

std::string standard_revision_text(const BoardModel& m) {
  std::string text;
  revision_stream(m, [&](std::string_view piece) { text += piece; });
  return text;
}

std::string standard_revision(const BoardModel& model) {
  std::uint64_t h = kFnvOffset;
  revision_stream(model, [&](std::string_view piece) { h = fnv1a64(h, piece); });
  return hex16(h);
}

namespace {
std::string revision_beside(const std::function<std::string()>& revision, const std::function<void()>& work) {
  Beside<std::string> hash([&revision](const std::atomic<bool>*) { return revision(); }, "kicad-board-revision",
                           static_cast<bool>(work));
  if (work) work();  // a throw waits for the hash as the beside is dropped
  return hash.take();
}
}  // namespace

std::string standard_revision_beside(const BoardModel& model, const std::function<void()>& work) {
  return revision_beside([&model] { return standard_revision(model); }, work);
}

namespace {
std::string hash_of_parts(const std::optional<SortedPart> (&parts)[kParts]) {
  std::uint64_t h = kFnvOffset;
  auto sink = [&](std::string_view piece) { h = fnv1a64(h, piece); };
  for (const std::optional<SortedPart>& part : parts) part_stream(*part, sink);
  return hex16(h);
}
}  // namespace

std::string standard_revision_beside(const Pcb& pcb, const std::function<void()>& work) {
  if (!work) return standard_revision(read_board_model(pcb));
  // The model is built beside the work; the parts then go to whichever
  // thread is free, so a caller whose work ends first sorts some of them.
  BoardModel model;
  std::optional<SortedPart> parts[kParts];
  std::atomic<std::size_t> next{0};
  auto claim = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < kParts;) parts[i].emplace(revision_part(model, i));
  };
  std::mutex mutex;
  std::condition_variable modelled;
  bool model_built = false, beside_ended = false;
  std::exception_ptr failure;
  auto beside_body = [&] {
    try {
      model = read_board_model(pcb);
      {
        std::lock_guard<std::mutex> lock(mutex);
        model_built = true;
      }
      modelled.notify_all();
      claim();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      beside_ended = true;
    }
    modelled.notify_all();
  };
  kplat::NamedThreadStart beside = kplat::start_named_thread("kicad-board-revision", beside_body);
  struct Join {  // also when the work throws
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{beside.thread};
  if (beside.error) beside_body();
  work();
  {
    std::unique_lock<std::mutex> lock(mutex);
    modelled.wait(lock, [&] { return model_built || beside_ended; });
  }
  if (model_built) claim();
  if (beside.thread.joinable()) beside.thread.join();
  if (failure) std::rethrow_exception(failure);
  return hash_of_parts(parts);
}

bool looks_like_standard_revision(std::string_view value) {
  return value.size() == 16 && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool revision_names_board(std::string_view expected, std::string_view kicad_revision,
                          const std::function<std::optional<std::string>()>& standard) {
  if (expected == kicad_revision) return true;
  if (!looks_like_standard_revision(expected)) return false;
  const std::optional<std::string> own = standard();
  return own && *own == expected;
}

CoreError stale_live_revision(const std::string& current_revision) {
  CoreError e = core_error("stale_board",
                           "expectedRevision must match the current live board: its copper, parts or outline "
                           "changed since it was read");
  e = with_detail(std::move(e), "currentRevision", current_revision);
  return with_detail(std::move(e), "mutated", false);
}

}  // namespace kcore
