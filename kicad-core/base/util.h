#pragma once
// The error value of every operation below the verbs, and the small JSON,
// text and path helpers every layer shares. Reading the agent's arguments
// and building replies is the verb layer's (kicad-trelvo/args.h, replies.h).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

// The board, edit and live-board causes of an error, listed in
// kicad-core/base/reasons.h, which only the files that name one include.
// The zero value names none.
enum class BoardReason : std::uint16_t;

struct CoreError {
  std::string code;     // the errorCode word, e.g. "stale_board"
  std::string message;  // one sentence
  // Extra keys the verb gives the caller with the error, ordered by key. Shared and never changed in place, so
  // this header only needs json_fwd.hpp; with_detail() copies on write.
  std::shared_ptr<const nlohmann::json> detail;
  // Why it failed, as a value of its area's enum class, for the verb layer
  // to word the advice; none when the code says it all.
  struct Reason {
    std::type_index area = typeid(void);
    int value = 0;
  };
  std::optional<Reason> reason;

  // The detail object, or an empty object.
  const nlohmann::json& detail_or_empty() const;
};

CoreError core_error(std::string code, std::string message);
CoreError with_detail(CoreError error, const std::string& key, nlohmann::json value);

template <class E>
CoreError with_reason(CoreError error, E why) {
  error.reason = CoreError::Reason{typeid(E), static_cast<int>(why)};
  return error;
}
// The error's reason when it is one of E's values.
template <class E>
std::optional<E> reason_of(const CoreError& error) {
  if (!error.reason || error.reason->area != std::type_index(typeid(E))) return std::nullopt;
  return static_cast<E>(error.reason->value);
}
// The error's board cause; BoardReason{} (none) when it names none.
inline BoardReason board_reason(const CoreError& error) {
  return reason_of<BoardReason>(error).value_or(BoardReason{});
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}
  explicit operator bool() const { return v_.index() == 0; }
  bool ok() const { return v_.index() == 0; }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  // By value: a reference into a temporary Result would dangle at the end of the full expression.
  T operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const CoreError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, CoreError> v_;
};

using Status = Result<std::monostate>;
inline Status ok_status() { return Status(std::monostate{}); }

// ---- value coercions ----
double as_f64_or_zero(const nlohmann::json* value);
double as_f64_or_zero(const nlohmann::json& value);
std::string json_str_or_empty(const nlohmann::json* value);
std::string json_str_or_empty(const nlohmann::json& value);
bool json_truthy(const nlohmann::json& value);
std::optional<std::uint64_t> json_as_u64(const nlohmann::json* value);
std::optional<std::int64_t> json_as_i64(const nlohmann::json* value);

// object[key] when object is an object holding key, else nullptr.
const nlohmann::json* arg_ptr(const nlohmann::json& object, std::string_view key);
// The text `name` of a record, else "".
std::string record_name(const nlohmann::json& record);

// ---- shared JSON operations ----
void merge_json_object(nlohmann::json& target, const nlohmann::json& source);
std::string python_repr(const nlohmann::json& value);
std::size_t count_with_severity(const nlohmann::json& records, std::string_view severity);

// ---- text helpers ----
// True when `needle` occurs in `hay` (std::string_view::contains is C++23).
inline bool contains_text(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}
std::string trim_ws(std::string_view text);  // Unicode white space at both ends
std::string trim_ws_start(std::string_view text);  // Unicode white space at the start
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// The lines without their \n or \r\n ends; a final end starts no empty line.
std::vector<std::string> split_lines(const std::string& text);
// A plain unsigned decimal that fits 32 bits, an optional leading '+'.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

// ---- path helpers ----
std::string lossy_utf8(std::string_view bytes);  // invalid bytes become U+FFFD
// JSON text as the server writes it: never throws, texts that are not valid
// UTF-8 come out with U+FFFD in place of the bad bytes.
std::string json_text(const nlohmann::json& value, int indent = -1);
// The same text in parts, for a reply written out without a copy of its
// largest spliced texts: every spliced text of `take_from` bytes or more is
// moved out of `value` (left empty there) into `taken`, with the offset in
// `text` it belongs at (in order).
struct JsonTextParts {
  struct Taken {
    std::size_t at = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::string text;
  std::vector<Taken> taken;
};
JsonTextParts json_text_parts(nlohmann::json& value, std::size_t take_from);
// A double as json_text writes it ("null" when not finite) into a buffer of at
// least 64 bytes; answers the length.
std::size_t json_number_text(char* buffer, double value);
// A value already written as JSON text (one value, as json_text writes it):
// json_text splices it into its output as it stands, with no tree to build,
// walk or free. Only json_text reads it; it is no value to look into.
nlohmann::json spliced_json(std::string text);
// The same of text already written as bytes, taken as they stand.
nlohmann::json spliced_json(std::vector<std::uint8_t> bytes);
// Appends a text as json_text writes a JSON string.
void append_json_string(std::string& out, std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);  // invalid units become U+FFFD
std::string to_forward_slashes(const std::filesystem::path& path);
std::string lowercase_slash_path(const std::filesystem::path& path);
std::string file_name_string(const std::filesystem::path& path);
std::string file_stem_string(const std::filesystem::path& path);
std::string lowercase_extension(const std::filesystem::path& path);
bool has_extension(const std::filesystem::path& path, std::string_view ext);
std::string file_name_or_path(const std::filesystem::path& path);

// A file the server ships in its `resources` folder, found beside the running
// program or up to two folders above it (an installed layout and a build tree).
std::optional<std::filesystem::path> shipped_resource(std::string_view file_name);

}  // namespace kcore
