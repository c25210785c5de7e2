#pragma once
// The lossless s-expression tree: every byte of the source is kept (white
// space before each node, the raw token text, the white space before each
// closing parenthesis), so an unedited tree writes back byte for byte and an
// edited one differs only inside the nodes that changed. Schematic, symbol
// library and footprint editors work on it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

// A small owned string (16 bytes; up to 15 bytes inline). Trees of large
// boards hold millions of short texts, where std::string would double the
// memory the tree needs.
class SexprText {
 public:
  SexprText() noexcept { set_inline_len(0); }
  SexprText(std::string_view s) { init(s); }  // NOLINT: implicit on purpose
  SexprText(const char* s) { init(std::string_view(s)); }
  SexprText(const std::string& s) { init(std::string_view(s)); }
  SexprText(const SexprText& o) { init(o.view()); }
  SexprText(SexprText&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.set_inline_len(0);
  }
  SexprText& operator=(const SexprText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  SexprText& operator=(SexprText&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.set_inline_len(0);
    }
    return *this;
  }
  SexprText& operator=(std::string_view s) { assign(s); return *this; }
  SexprText& operator=(const char* s) { assign(std::string_view(s)); return *this; }
  SexprText& operator=(const std::string& s) { assign(std::string_view(s)); return *this; }
  ~SexprText() { release(); }

  std::string_view view() const {
    if (on_heap()) return std::string_view(heap_ptr(), heap_len());
    return std::string_view(raw_, static_cast<unsigned char>(raw_[15]));
  }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }

  friend bool operator==(const SexprText& a, const SexprText& b) { return a.view() == b.view(); }
  friend bool operator==(const SexprText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SexprText& a, const char* b) { return a.view() == b; }
  friend bool operator==(const SexprText& a, const std::string& b) { return a.view() == b; }

 private:
  static constexpr unsigned char kHeapTag = 0x80;
  bool on_heap() const { return static_cast<unsigned char>(raw_[15]) & kHeapTag; }
  const char* heap_ptr() const {
    const char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  std::uint32_t heap_len() const {
    std::uint32_t n;
    std::memcpy(&n, raw_ + 8, sizeof n);
    return n;
  }
  void set_inline_len(std::size_t n) { raw_[15] = static_cast<char>(n); }
  void init(std::string_view s);
  void assign(std::string_view s) {
    SexprText t(s);
    release();
    std::memcpy(raw_, t.raw_, sizeof raw_);
    t.set_inline_len(0);
  }
  void release() noexcept;

  alignas(8) char raw_[16];
};

std::ostream& operator<<(std::ostream& os, const SexprText& t);

// One node: an atom (`token`, exactly as written, quotes and escapes
// included) or a list (`children`, the head first, and `closing`, the white
// space before its ")"). `leading` is the white space before the node.
struct SexprNode {
  SexprText leading;
  SexprText token;                  // atoms only
  SexprText closing;                // lists only
  std::vector<SexprNode> children;  // lists only
  bool list = false;

  bool is_list() const { return list; }
  bool is_atom() const { return !list; }
};

// One parsed file: the root list and everything after its ")".
struct SexprDoc {
  SexprNode root;
  SexprText trailing;
};

// Several top-level forms: design-rule files are a sequence of lists, and
// some files KiCad wrote carry bytes after their root that KiCad ignores
// (a stray ")"). `trailing` holds everything from the end of the last form:
// white space, or the rest of the text verbatim from a stray ")" on.
struct SexprForms {
  std::vector<SexprNode> forms;
  SexprText trailing;
};

// ---- parsing (errors are plain messages; nesting past 400 is refused) ----
Result<SexprDoc> parse_sexpr_file(std::string_view text);
Result<SexprNode> parse_sexpr_snippet(std::string_view text);
// Reads forms until the text ends or a ")" stands where a form would start.
Result<SexprForms> parse_sexpr_forms(std::string_view text);

// ---- writing ----
void sexpr_write(const SexprNode& node, std::string& out);
std::string sexpr_to_text(const SexprDoc& doc);
std::string sexpr_forms_to_text(const SexprForms& forms);
std::string sexpr_compact_text(const SexprNode& node);

// ---- reading; heads and comparisons use the raw token ----
std::optional<std::string_view> sexpr_head(const SexprNode& node);
bool sexpr_head_is(const SexprNode& node, std::string_view name);
const std::vector<SexprNode>& sexpr_children(const SexprNode& node);
std::optional<std::string_view> sexpr_atom_text(const SexprNode& node);
// A quoted token's content with its escapes decoded as KiCad decodes them
// (append_kicad_unescaped); any other token as written.
std::optional<std::string> sexpr_atom_unquoted(const SexprNode& node);
// Argument i is child i+1, decoded; none for a list child or a missing one.
std::optional<std::string> sexpr_arg(const SexprNode& node, std::size_t i);
std::optional<double> sexpr_arg_f64(const SexprNode& node, std::size_t i);
// First child whose head equals the name, or null.
const SexprNode* sexpr_find_child(const SexprNode& node, std::string_view name);
SexprNode* sexpr_find_child(SexprNode& node, std::string_view name);
// Argument 0 of the first child with that head, decoded.
std::optional<std::string> sexpr_child_value(const SexprNode& node, std::string_view name);
// The item's identity as KiCad reads it: its (uuid …), else its (tstamp …),
// through kicad_item_id.
std::optional<std::string> sexpr_uuid_child(const SexprNode& node);
// Arguments 0 and 1 of the first (at …) child.
std::optional<std::pair<double, double>> sexpr_at_xy(const SexprNode& node);
// Steps over the arguments of a list that read as numbers, skipping lists
// and other atoms, e.g. the three numbers of (xyz 1 2 3).
class SexprNumericArgs {
 public:
  explicit SexprNumericArgs(const SexprNode& node) : node_(node) {}
  std::optional<double> next();
 private:
  const SexprNode& node_;
  std::size_t pos_ = 1;
};
std::vector<double> sexpr_numeric_args(const SexprNode& node);
// A (locked …) child whose argument 0 is anything but "no" (or missing).
bool sexpr_is_locked(const SexprNode& node);
// Position (head = 0) of the first child list whose (uuid …) equals uuid.
std::optional<std::size_t> child_index_by_uuid(const SexprNode& node, std::string_view uuid);

// ---- building and editing ----
SexprNode sexpr_atom(std::string_view token);
SexprNode sexpr_quoted(std::string_view text);
SexprNode sexpr_number(double x);  // written by format_decimal4
// A list of the keyword followed by the children (moved out of the vector).
SexprNode sexpr_list(std::string_view keyword, std::vector<SexprNode> children);
// Leading becomes a line feed and depth tabs; the inside is laid out.
void sexpr_indent(SexprNode& node, std::size_t depth);
// Replaces argument i (child i+1), keeping the old child's leading white
// space (a single space when it had none). Out of range: nothing changes.
void sexpr_set_child(SexprNode& node, std::size_t i, SexprNode new_node);
std::vector<SexprNode>& root_children_mut(SexprDoc& doc);

// ---- schematic layout ----
// A line feed followed by depth tabs.
std::string line_indent(std::size_t depth);
// Rewrites the white space inside a list (not its own leading): atoms after
// the first get one space, lists go on their own line at depth+1 except an
// (xy …) right after another (xy …), and the closing goes on its own line
// when the list holds a list. Tokens are not touched.
void relayout_children(SexprNode& node, std::size_t depth);

// ---- quoting: each gives a complete quoted token ----
std::string sexpr_quote(std::string_view text);         // \t \n \r \" \\ escaped
std::string sexpr_quote_simple(std::string_view text);  // only \n \" \\ escaped
std::string quote_sexpr_string(std::string_view text);  // the JSON string literal

// ---- footprint-edit predicates ----
// False exactly for a graphic item (fp_line, fp_arc, fp_rect, fp_circle,
// fp_poly, fp_curve) whose (layer …) is the given layer.
bool keep_unless_graphic_on_layer(std::string_view layer, const SexprNode& node);
bool keep_unless_attr(const SexprNode& node);   // false for (attr …)
bool keep_unless_model(const SexprNode& node);  // false for (model …)
// Steps over a pad's children after the first four, giving a copy of each
// child list whose head is none of at, size, drill, layers,
// roundrect_rratio, remove_unused_layers and uuid. Start with cursor 0.
std::optional<SexprNode> next_pad_child_to_keep(const std::vector<SexprNode>& pad_children,
                                                std::size_t& cursor);
// Steps over a footprint's children: the position of the next (pad …) whose
// decoded argument 0 equals the number. Start with cursor 0.
std::optional<std::size_t> find_pad_child(const std::vector<SexprNode>& children,
                                          std::string_view number, std::size_t& cursor);

}  // namespace kcore
