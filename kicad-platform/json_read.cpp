#include "kicad-platform/json_read.h"

#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-platform/utf8.h"

namespace kplat {

namespace json_read {

using nlohmann::json;

// Texts at least this long are read here, straight into the value:
// nlohmann's reader holds every token twice while it reads it (its buffer,
// and the copy it quotes in its messages), so a request carrying a document
// inline took three times the document's size to read.
constexpr std::size_t kLongTextFrom = std::size_t{1} << 20;

// A string token read here: the ordinal of the token among the text's
// strings (keys and values alike), its quotes' places, and what it reads as.
struct LongText {
  std::size_t token = 0;
  std::size_t open = 0, close = 0;
  std::string value;
};

// Four hex digits at `at`, as nlohmann reads a \u escape.
std::optional<char32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int d = kplat::hex_digit_value(s[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

// The text between a string token's quotes as JSON reads it; none for
// anything nlohmann would refuse (a control character, a bad escape, a lone
// surrogate, bytes that are not UTF-8), which is then left to it to say.
std::optional<std::string> decode_text(std::string_view inside) {
  if (!is_valid_utf8(inside)) return std::nullopt;
  std::string out;
  out.reserve(inside.size());
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] != '\\') {
      const std::size_t run = inside.find('\\', i);
      const std::size_t stop = run == std::string_view::npos ? inside.size() : run;
      for (std::size_t j = i; j < stop; ++j)
        if (static_cast<unsigned char>(inside[j]) < 0x20) return std::nullopt;
      out.append(inside.substr(i, stop - i));
      i = stop - 1;
      continue;
    }
    if (++i >= inside.size()) return std::nullopt;
    switch (inside[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::optional<char32_t> cp = hex4(inside, i + 1);
        if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF)) return std::nullopt;
        i += 4;
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (i + 2 >= inside.size() || inside[i + 1] != '\\' || inside[i + 2] != 'u') return std::nullopt;
          const std::optional<char32_t> low = hex4(inside, i + 3);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        }
        append_utf8(out, *cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The text's long string tokens that read as texts, in order.
std::vector<LongText> long_texts(std::string_view text) {
  std::vector<LongText> out;
  std::size_t token = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    // Outside any string a quote opens one; find the quote that closes it.
    std::size_t close = i + 1;
    for (;;) {
      close = text.find_first_of("\"\\", close);
      if (close == std::string_view::npos) return out;  // never closes: the parser says so
      if (text[close] == '"') break;
      close += 2;
    }
    if (close - i - 1 >= kLongTextFrom)
      if (std::optional<std::string> value = decode_text(text.substr(i + 1, close - i - 1)))
        out.push_back({token, i, close, std::move(*value)});
    ++token;
    i = close;
  }
  return out;
}

// The text as the parser reads it with each long text's inside left out:
// it sees an empty string there, and the builder puts the text in.
class SkippingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  SkippingIterator() = default;
  SkippingIterator(const char* base, const char* at, const std::vector<LongText>& skips)
      : base_(base), at_(at), next_(skips.data()), end_(skips.data() + skips.size()) {}

  reference operator*() const { return *at_; }
  SkippingIterator& operator++() {
    ++at_;
    if (next_ != end_ && at_ == base_ + next_->open + 1) {
      at_ = base_ + next_->close;
      ++next_;
    }
    return *this;
  }
  SkippingIterator operator++(int) {
    SkippingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const SkippingIterator& other) const { return at_ == other.at_; }

 private:
  const char* base_ = nullptr;
  const char* at_ = nullptr;
  const LongText* next_ = nullptr;
  const LongText* end_ = nullptr;
};

// Builds the value as the parser reads it, refusing the first array or
// object past the bound. Texts are moved out of the reader, never copied:
// a request may hold one of tens of MB, and nlohmann's own builder made two
// copies of it.
class BoundedBuilder {
 public:
  BoundedBuilder(json& root, const JsonKeyWatch& keys, std::size_t max_depth, std::vector<LongText>& long_texts)
      : root_(root), keys_(keys), max_depth_(max_depth), long_(long_texts.data()),
        long_end_(long_texts.data() + long_texts.size()) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(text_of(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(std::string& given) {
    std::string& k = text_of(given);
    if (keys_) keys_(static_cast<int>(open_.size()), k);
    // A key given twice keeps its last value, as nlohmann's own builder does.
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  // The string token just read, or the long text read in its place.
  std::string& text_of(std::string& read) {
    const std::size_t token = tokens_++;
    if (long_ == long_end_ || long_->token != token) return read;
    return (long_++)->value;
  }
  json* place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(json&& container) {
    if (open_.size() >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  const JsonKeyWatch& keys_;
  std::size_t max_depth_;
  std::vector<json*> open_;  // the arrays and objects being filled, outermost first
  json* member_ = nullptr;   // where the value of the key just read goes
  LongText* long_;           // the next long text, in token order
  LongText* long_end_;
  std::size_t tokens_ = 0;   // the string tokens read so far
  bool too_deep_ = false;
  std::string error_;
};

// The parser's message without its exception prefix.
std::string message_of(std::string what) {
  if (const auto end = what.find("] "); what.rfind("[json.exception.", 0) == 0 && end != std::string::npos)
    what = what.substr(end + 2);
  return what;
}

// Thrown from the parser's callback to stop at the first level too deep.
struct JsonTooDeep {};

std::string too_deep_message(std::string_view text, std::size_t max_depth) {
  const std::optional<std::string> where = json_too_deep_at(text, max_depth);
  return "parse error at " + where.value_or("the end") + ": arrays and objects nest deeper than " +
         std::to_string(max_depth) + " levels";
}

}  // namespace json_read

std::optional<std::string> json_too_deep_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return "line " + std::to_string(line) + ", column " + std::to_string(column);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::variant<nlohmann::json, std::string> read_outside_json(std::string_view text, const JsonKeyWatch& keys,
                                                            std::size_t max_depth) {
  using nlohmann::json;
  std::vector<json_read::LongText> long_texts = json_read::long_texts(text);
  json value;
  json_read::BoundedBuilder builder(value, keys, max_depth, long_texts);
  const bool read = long_texts.empty()
                        ? json::sax_parse(text, &builder)
                        : json::sax_parse(json_read::SkippingIterator(text.data(), text.data(), long_texts),
                                          json_read::SkippingIterator(text.data(), text.data() + text.size(), long_texts),
                                          &builder);
  if (read) return value;
  if (builder.too_deep()) return json_read::too_deep_message(text, max_depth);
  // The parser's places count the texts it was not shown: read again whole for its message.
  if (!long_texts.empty()) {
    std::vector<json_read::LongText> none;
    json again;
    json_read::BoundedBuilder whole(again, {}, max_depth, none);
    if (!json::sax_parse(text, &whole)) return json_read::message_of(whole.error());
  }
  return json_read::message_of(builder.error());
}

std::variant<nlohmann::ordered_json, std::string> read_outside_ordered_json(std::string_view text) {
  using Json = nlohmann::ordered_json;
  try {
    // Text that never goes too deep needs no watch on every event: the
    // plain parser is the faster one, and its stack is its own.
    if (!json_too_deep_at(text, kMaxJsonDepth)) return Json::parse(text);
    constexpr auto kLimit = static_cast<int>(kMaxJsonDepth);
    // The callback sees a new array or object with the levels around it; a
    // fault the parser meets first is still named first.
    return Json::parse(text, [](int depth, Json::parse_event_t event, Json&) {
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          depth >= kLimit)
        throw json_read::JsonTooDeep{};
      return true;
    });
  } catch (const json_read::JsonTooDeep&) {
    return json_read::too_deep_message(text, kMaxJsonDepth);
  } catch (const nlohmann::json::exception& e) {
    return json_read::message_of(e.what());
  }
}

nlohmann::json outside_json_or_discarded(std::string_view text) {
  std::variant<nlohmann::json, std::string> read = read_outside_json(text);
  if (nlohmann::json* value = std::get_if<nlohmann::json>(&read)) return std::move(*value);
  return nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace kplat
