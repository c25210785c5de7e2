#include "kicad-core/project/net_patterns.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kcore {

namespace {

// Code points of UTF-8 text; a byte that starts no valid sequence stands for
// U+FFFD on its own, so every text has a reading.
std::u32string pattern_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = byte(i);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (byte(i + k) & 0xC0) == 0x80;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (!ok) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

char32_t pattern_fold(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

bool pattern_is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool pattern_is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool pattern_is_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
bool pattern_is_alpha(char32_t c) { return pattern_is_upper(c) || pattern_is_lower(c); }
bool pattern_is_word(char32_t c) { return pattern_is_alpha(c) || pattern_is_digit(c) || c == U'_'; }
bool pattern_is_space(char32_t c) { return c == U' ' || (c >= U'\t' && c <= U'\r'); }
bool pattern_is_print(char32_t c) { return c >= 0x20 && c < 0x7F; }
bool pattern_is_punct(char32_t c) {
  return pattern_is_print(c) && c != U' ' && !pattern_is_alpha(c) && !pattern_is_digit(c);
}

// One member of a bracket class (or a shorthand escape outside one).
struct ClassItem {
  enum class Kind { Range, Digit, NotDigit, Word, NotWord, Space, NotSpace, Alpha, Alnum, Upper, Lower, Punct, XDigit,
                    Blank, Cntrl, Graph, Print };
  Kind kind = Kind::Range;
  char32_t lo = 0, hi = 0;

  bool holds(char32_t c, bool fold) const {
    switch (kind) {
      case Kind::Range:
        if (c >= lo && c <= hi) return true;
        if (!fold) return false;
        for (char32_t v : {pattern_fold(c), static_cast<char32_t>(pattern_is_lower(c) ? c - 32 : c)})
          if (v >= lo && v <= hi) return true;
        return false;
      case Kind::Digit: return pattern_is_digit(c);
      case Kind::NotDigit: return !pattern_is_digit(c);
      case Kind::Word: return pattern_is_word(c);
      case Kind::NotWord: return !pattern_is_word(c);
      case Kind::Space: return pattern_is_space(c);
      case Kind::NotSpace: return !pattern_is_space(c);
      case Kind::Alpha: return pattern_is_alpha(c);
      case Kind::Alnum: return pattern_is_alpha(c) || pattern_is_digit(c);
      case Kind::Upper: return pattern_is_upper(c) || (fold && pattern_is_lower(c));
      case Kind::Lower: return pattern_is_lower(c) || (fold && pattern_is_upper(c));
      case Kind::Punct: return pattern_is_punct(c);
      case Kind::XDigit: return pattern_is_digit(c) || (pattern_fold(c) >= U'a' && pattern_fold(c) <= U'f');
      case Kind::Blank: return c == U' ' || c == U'\t';
      case Kind::Cntrl: return c < 0x20 || c == 0x7F;
      case Kind::Graph: return pattern_is_print(c) && c != U' ';
      case Kind::Print: return pattern_is_print(c);
    }
    return false;
  }
};

struct CharClass {
  std::vector<ClassItem> items;
  bool negated = false;
  bool fold = false;

  bool holds(char32_t c) const {
    bool in = false;
    for (const ClassItem& item : items)
      if (item.holds(c, fold)) {
        in = true;
        break;
      }
    return in != negated;
  }
};

enum class Op : std::uint8_t { Char, Any, Class, Bol, Eol, Split, Jmp, Match };

struct Inst {
  Op op = Op::Match;
  bool fold = false;
  char32_t c = 0;
  std::size_t x = 0, y = 0;  // jump targets, or the class index in x
};

// The parse tree, emitted into instructions once the whole pattern parsed.
struct Node {
  enum class Kind { Empty, Char, Any, Class, Bol, Eol, Cat, Alt, Star, Plus, Quest };
  explicit Node(Kind k, char32_t ch = 0, bool f = false, std::size_t index = 0) : kind(k), c(ch), fold(f), cls(index) {}
  Kind kind;
  char32_t c;
  bool fold;
  std::size_t cls;
  std::vector<Node> kids;
};

class PatternParser {
 public:
  explicit PatternParser(std::u32string text) : s_(std::move(text)) {}

  // The tree, or none when the expression does not compile.
  std::optional<Node> parse(std::vector<CharClass>& classes) {
    classes_ = &classes;
    bool fold = false;
    std::optional<Node> root = alternation(fold);
    if (!root || i_ != s_.size()) return std::nullopt;  // a ")" with no "(" before it
    return root;
  }

 private:
  bool at(char32_t c) const { return i_ < s_.size() && s_[i_] == c; }
  bool at_text(std::u32string_view t) const { return s_.compare(i_, t.size(), t) == 0; }

  std::optional<Node> alternation(bool& fold) {
    Node alt(Node::Kind::Alt);
    for (;;) {
      std::optional<Node> branch = sequence(fold);
      if (!branch) return std::nullopt;
      alt.kids.push_back(std::move(*branch));
      if (!at(U'|')) break;
      ++i_;
    }
    if (alt.kids.size() == 1) return std::move(alt.kids.front());
    return alt;
  }

  std::optional<Node> sequence(bool& fold) {
    Node cat(Node::Kind::Cat);
    while (i_ < s_.size() && !at(U'|') && !at(U')')) {
      if (at_text(U"(?i)")) {  // case is ignored from here to the end of the group
        i_ += 4;
        fold = true;
        continue;
      }
      std::optional<Node> atom = this->atom(fold);
      if (!atom) return std::nullopt;
      bool quantified = false;
      while (at(U'*') || at(U'+') || at(U'?')) {
        // Nothing to repeat, or a quantifier on a quantifier: KiCad's
        // compiler refuses both.
        if (quantified || atom->kind == Node::Kind::Bol || atom->kind == Node::Kind::Eol) return std::nullopt;
        const char32_t q = s_[i_++];
        Node wrapped(q == U'*' ? Node::Kind::Star : q == U'+' ? Node::Kind::Plus : Node::Kind::Quest);
        wrapped.kids.push_back(std::move(*atom));
        atom = std::move(wrapped);
        if (at(U'?') || at(U'+')) ++i_;  // lazy or possessive: the same for a yes/no answer
        quantified = true;
      }
      cat.kids.push_back(std::move(*atom));
    }
    return cat;
  }

  std::optional<Node> atom(bool fold) {
    const char32_t c = s_[i_++];
    switch (c) {
      case U'*':
      case U'+':
      case U'?': return std::nullopt;  // nothing before it to repeat
      case U'.': return Node(Node::Kind::Any);
      case U'^': return Node(Node::Kind::Bol);
      case U'$': return Node(Node::Kind::Eol);
      case U'[': return bracket(fold);
      case U'(': {
        if (at(U'?')) {
          if (!at_text(U"?:")) return std::nullopt;  // look-arounds, named groups, other options
          i_ += 2;
        }
        // Each group is a level of this parser's stack (and of the tree's):
        // past the bound the reading is void, as for a pattern that does not compile.
        if (groups_open_ == kMaxGroupNesting) return std::nullopt;
        ++groups_open_;
        bool inner = fold;
        std::optional<Node> group = alternation(inner);
        --groups_open_;
        if (!group || !at(U')')) return std::nullopt;
        ++i_;
        return group;
      }
      case U'\\': {
        if (i_ >= s_.size()) return std::nullopt;
        std::optional<ClassItem> shorthand;
        std::optional<char32_t> literal;
        if (!escape(s_[i_++], shorthand, literal)) return std::nullopt;
        if (literal) return literal_node(*literal, fold);
        const std::size_t index = add_class(CharClass{{*shorthand}, false, fold});
        return Node(Node::Kind::Class, 0, fold, index);
      }
      default: return literal_node(c, fold);
    }
  }

  static Node literal_node(char32_t c, bool fold) { return Node(Node::Kind::Char, c, fold); }

  std::size_t add_class(CharClass cls) {
    classes_->push_back(std::move(cls));
    return classes_->size() - 1;
  }

  // An escape after "\": a shorthand class or one literal character. False
  // for escapes left out (word boundaries, back references, \p, ...).
  static bool escape(char32_t e, std::optional<ClassItem>& shorthand, std::optional<char32_t>& literal) {
    using K = ClassItem::Kind;
    switch (e) {
      case U'd': shorthand = ClassItem{K::Digit}; return true;
      case U'D': shorthand = ClassItem{K::NotDigit}; return true;
      case U'w': shorthand = ClassItem{K::Word}; return true;
      case U'W': shorthand = ClassItem{K::NotWord}; return true;
      case U's': shorthand = ClassItem{K::Space}; return true;
      case U'S': shorthand = ClassItem{K::NotSpace}; return true;
      case U't': literal = U'\t'; return true;
      case U'n': literal = U'\n'; return true;
      case U'r': literal = U'\r'; return true;
      default: break;
    }
    if (pattern_is_alpha(e) || pattern_is_digit(e)) return false;
    literal = e;
    return true;
  }

  std::optional<Node> bracket(bool fold) {
    CharClass cls;
    cls.fold = fold;
    if (at(U'^')) {
      cls.negated = true;
      ++i_;
    }
    bool first = true;
    for (;;) {
      if (i_ >= s_.size()) return std::nullopt;
      if (at(U']') && !first) break;
      first = false;
      if (at_text(U"[:")) {
        const std::size_t end = s_.find(U":]", i_ + 2);
        if (end == std::u32string::npos) return std::nullopt;
        std::optional<ClassItem> named = posix_class(s_.substr(i_ + 2, end - i_ - 2));
        if (!named) return std::nullopt;
        cls.items.push_back(*named);
        i_ = end + 2;
        continue;
      }
      const ClassChar lo = class_char(cls);
      if (lo.fault) return std::nullopt;
      if (!lo.c) continue;  // a shorthand went into the class
      char32_t hi = *lo.c;
      if (at(U'-') && i_ + 1 < s_.size() && s_[i_ + 1] != U']') {
        ++i_;
        const ClassChar end = class_char(cls);
        if (end.fault || !end.c || *end.c < *lo.c) return std::nullopt;
        hi = *end.c;
      }
      cls.items.push_back(ClassItem{ClassItem::Kind::Range, *lo.c, hi});
    }
    ++i_;
    return Node(Node::Kind::Class, 0, fold, add_class(std::move(cls)));
  }

  // One character of a bracket class: a literal, or nothing when it was a
  // shorthand (then added to the class), or a fault.
  struct ClassChar {
    std::optional<char32_t> c;
    bool fault = false;
  };
  ClassChar class_char(CharClass& cls) {
    const char32_t c = s_[i_++];
    if (c != U'\\') return {c};
    if (i_ >= s_.size()) return {std::nullopt, true};
    std::optional<ClassItem> shorthand;
    std::optional<char32_t> literal;
    if (!escape(s_[i_++], shorthand, literal)) return {std::nullopt, true};
    if (literal) return {literal};
    cls.items.push_back(*shorthand);
    return {};
  }

  static std::optional<ClassItem> posix_class(std::u32string_view name) {
    using K = ClassItem::Kind;
    static const std::pair<std::u32string_view, K> kNames[] = {
        {U"alpha", K::Alpha}, {U"digit", K::Digit}, {U"alnum", K::Alnum}, {U"upper", K::Upper},
        {U"lower", K::Lower}, {U"space", K::Space}, {U"punct", K::Punct}, {U"xdigit", K::XDigit},
        {U"word", K::Word},   {U"blank", K::Blank}, {U"cntrl", K::Cntrl}, {U"graph", K::Graph},
        {U"print", K::Print}};
    for (const auto& [n, k] : kNames)
      if (n == name) return ClassItem{k};
    return std::nullopt;
  }

  static constexpr std::size_t kMaxGroupNesting = 250;

  std::u32string s_;
  std::size_t i_ = 0;
  std::size_t groups_open_ = 0;
  std::vector<CharClass>* classes_ = nullptr;
};

void emit_pattern(const Node& n, std::vector<Inst>& prog) {
  auto push = [&](Inst inst) {
    prog.push_back(inst);
    return prog.size() - 1;
  };
  switch (n.kind) {
    case Node::Kind::Empty: return;
    case Node::Kind::Char: push({Op::Char, n.fold, n.c}); return;
    case Node::Kind::Any: push({Op::Any}); return;
    case Node::Kind::Class: push({Op::Class, false, 0, n.cls}); return;
    case Node::Kind::Bol: push({Op::Bol}); return;
    case Node::Kind::Eol: push({Op::Eol}); return;
    case Node::Kind::Cat:
      for (const Node& k : n.kids) emit_pattern(k, prog);
      return;
    case Node::Kind::Alt: {
      std::vector<std::size_t> exits;
      for (std::size_t k = 0; k < n.kids.size(); ++k) {
        std::size_t split = 0;
        if (k + 1 < n.kids.size()) split = push({Op::Split});
        if (k + 1 < n.kids.size()) prog[split].x = prog.size();
        emit_pattern(n.kids[k], prog);
        if (k + 1 < n.kids.size()) {
          exits.push_back(push({Op::Jmp}));
          prog[split].y = prog.size();
        }
      }
      for (std::size_t e : exits) prog[e].x = prog.size();
      return;
    }
    case Node::Kind::Star: {
      const std::size_t split = push({Op::Split});
      prog[split].x = prog.size();
      emit_pattern(n.kids.front(), prog);
      push({Op::Jmp, false, 0, split});
      prog[split].y = prog.size();
      return;
    }
    case Node::Kind::Plus: {
      const std::size_t start = prog.size();
      emit_pattern(n.kids.front(), prog);
      const std::size_t split = push({Op::Split});
      prog[split].x = start;
      prog[split].y = prog.size();
      return;
    }
    case Node::Kind::Quest: {
      const std::size_t split = push({Op::Split});
      prog[split].x = prog.size();
      emit_pattern(n.kids.front(), prog);
      prog[split].y = prog.size();
      return;
    }
  }
}

}  // namespace

struct NetPattern::Program {
  std::vector<Inst> prog;
  std::vector<CharClass> classes;

  // Thompson's simulation: every live state advances together, one character
  // at a time, so no pattern can make a name take more than
  // (name length) x (program size) steps. A match must start at the name's
  // first character and may end anywhere ("$" asks for the end).
  bool run(const std::u32string& name) const {
    std::vector<std::size_t> now, next, stack;
    std::vector<std::size_t> seen(prog.size(), SIZE_MAX);
    bool matched = false;
    auto add = [&](std::vector<std::size_t>& list, std::size_t start, std::size_t pos) {
      stack.assign(1, start);
      while (!stack.empty()) {
        const std::size_t pc = stack.back();
        stack.pop_back();
        if (seen[pc] == pos) continue;
        seen[pc] = pos;
        const Inst& in = prog[pc];
        switch (in.op) {
          case Op::Jmp: stack.push_back(in.x); break;
          case Op::Split:
            stack.push_back(in.y);
            stack.push_back(in.x);
            break;
          case Op::Bol:
            if (pos == 0) stack.push_back(pc + 1);
            break;
          case Op::Eol:
            if (pos == name.size()) stack.push_back(pc + 1);
            break;
          case Op::Match: matched = true; break;
          default: list.push_back(pc);
        }
      }
    };
    add(now, 0, 0);
    for (std::size_t pos = 0; !matched && !now.empty() && pos < name.size(); ++pos) {
      const char32_t c = name[pos];
      next.clear();
      for (std::size_t pc : now) {
        const Inst& in = prog[pc];
        bool step = false;
        switch (in.op) {
          case Op::Char: step = in.fold ? pattern_fold(c) == pattern_fold(in.c) : c == in.c; break;
          case Op::Any: step = c != U'\n'; break;
          case Op::Class: step = classes[in.x].holds(c); break;
          default: break;
        }
        if (step) add(next, pc + 1, pos + 1);
      }
      now.swap(next);
    }
    return matched;
  }
};

bool wildcard_match(std::string_view pattern, std::string_view name) {
  const std::u32string p = pattern_code_points(pattern), s = pattern_code_points(name);
  std::size_t i = 0, j = 0, star = std::u32string::npos, mark = 0;
  while (j < s.size()) {
    // A star is taken as a star before anything else: "A*" matches "A*B".
    if (i < p.size() && p[i] == U'*') {
      star = i++;
      mark = j;
    } else if (i < p.size() && (p[i] == U'?' || p[i] == s[j])) {
      ++i;
      ++j;
    } else if (star != std::u32string::npos) {
      i = star + 1;
      j = ++mark;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == U'*') ++i;
  return i == p.size();
}

bool is_regex_pattern(std::string_view pattern) {
  return pattern.find_first_of("[\\]^{|}()$") != std::string_view::npos || pattern.find(".*") != std::string_view::npos;
}

NetPattern::NetPattern(std::string_view pattern) : pattern_(pattern) {
  std::u32string text = pattern_code_points(pattern);
  if (text.empty() || text.front() != U'^') text.insert(text.begin(), U'^');
  if (text.back() != U'$') text.push_back(U'$');
  auto program = std::make_unique<Program>();
  std::optional<Node> tree = PatternParser(std::move(text)).parse(program->classes);
  if (!tree) return;
  emit_pattern(*tree, program->prog);
  program->prog.push_back({Op::Match});
  regex_ = std::move(program);
}

NetPattern::~NetPattern() = default;
NetPattern::NetPattern(NetPattern&&) noexcept = default;
NetPattern& NetPattern::operator=(NetPattern&&) noexcept = default;

bool NetPattern::matches(std::string_view name) const {
  if (wildcard_match(pattern_, name)) return true;
  return regex_ && regex_->run(pattern_code_points(name));
}

bool NetPattern::has_regex() const { return regex_ != nullptr; }

}  // namespace kcore
