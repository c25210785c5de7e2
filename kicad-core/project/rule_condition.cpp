#include "kicad-core/project/rule_condition.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

namespace {

// The functions KiCad 10's rules know, with the arguments each needs at least
// (a function that needs none ignores any it is given).
struct ConditionFunction {
  std::string_view name;
  std::size_t least;
};
constexpr ConditionFunction kConditionFunctions[] = {
    {"enclosedByArea", 1},        {"existsOnLayer", 1},       {"fromTo", 2},
    {"getField", 1},              {"hasComponentClass", 1},   {"hasExactNetclass", 1},
    {"hasNetclass", 1},           {"inDiffPair", 1},          {"insideArea", 1},
    {"insideBackCourtyard", 1},   {"insideCourtyard", 1},     {"insideFrontCourtyard", 1},
    {"intersectsArea", 1},        {"intersectsBackCourtyard", 1}, {"intersectsCourtyard", 1},
    {"intersectsFrontCourtyard", 1}, {"isBlindBuriedVia", 0}, {"isBlindVia", 0},
    {"isBuriedVia", 0},           {"isCoupledDiffPair", 0},   {"isMicroVia", 0},
    {"isPlated", 0},              {"memberOf", 1},            {"memberOfFootprint", 1},
    {"memberOfGroup", 1},         {"memberOfSheet", 1},       {"memberOfSheetOrChildren", 1},
};

// KiCad names functions without regard to case.
const ConditionFunction* condition_function(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const ConditionFunction& f : kConditionFunctions)
    if (ascii_lower(f.name) == lower) return &f;
  return nullptr;
}

// The property names of KiCad 10's board items, lower-cased (KiCad takes
// them without regard to case), with the space a rule writes as '_'. KiCad
// refuses the whole rules file over a name it does not have.
constexpr std::string_view kItemProperties[] = {
    "allow teardrops to span two tracks", "arrow direction", "associated layer", "auto thickness", "back covering",
    "back plugging", "back tenting", "backdrill mode", "barcode type", "best length ratio", "best width ratio",
    "bold", "border", "border style", "border width", "bottom backdrill size", "bottom counterbore depth",
    "bottom countersink angle", "capping", "cell separators", "center x", "center y", "clearance",
    "clearance override", "column width", "component class", "copper layers", "corner radius", "corner radius ratio",
    "corner radius size", "crossbar height", "curved teardrops", "diameter", "do not populate", "enable",
    "enable teardrops", "end x", "end y", "error correction", "exclude from bill of materials",
    "exclude from position files", "exempt from courtyard requirement", "extension line overshoot", "external border",
    "fabrication property", "fill", "fill mode", "filling", "font", "front covering", "front plugging",
    "front tenting", "hatch gap", "hatch minimum hole ratio", "hatch width", "header border", "height", "hole",
    "hole shape", "hole size x", "hole size y", "horizontal justification", "hyperlink", "initial side", "italic",
    "keep aligned with dimension", "keep out footprints", "keep out pads", "keep out tracks", "keep out vias",
    "keep out zone fills", "keep upright", "keywords", "knockout", "layer", "layer bottom", "layer top",
    "leader length", "library description", "library link", "line style", "line width", "locked", "margin bottom",
    "margin left", "margin right", "margin top", "margin x", "margin y", "max amplitude", "max length", "max width",
    "max width ratio", "min amplitude", "min spacing", "minimum width", "mirrored", "name", "net", "net class",
    "not in schematic", "number box", "orientation", "origin x", "origin y", "override custom rules", "override text",
    "pad connections", "pad number", "pad shape", "pad to die delay", "pad to die length", "pad type", "parent",
    "pin name", "pin type", "position x", "position y", "precision", "prefer zone connections", "prefix", "radius",
    "reference", "remove islands", "rounded", "row height", "row separators", "scale", "separators style",
    "separators width", "shape", "show text", "size", "size x", "size y", "smoothing amount", "smoothing effort",
    "soldermask", "soldermask margin override", "solderpaste margin override", "solderpaste margin ratio override",
    "source name", "source type", "start x", "start y", "suffix", "suppress trailing zeroes", "target delay",
    "target length", "target skew", "target skew delay", "text", "text frame", "text size", "thermal relief gap",
    "thermal relief spoke angle", "thermal relief spoke width", "thermal spoke template", "thickness",
    "top backdrill size", "top counterbore depth", "top countersink angle", "transform offset x",
    "transform offset y", "tuning mode", "units", "units format", "vertical justification", "via type", "width",
    "zone connection style",
};

// Fields KiCad reads itself, on A and B only.
constexpr std::string_view kItemFields[] = {"netclass", "componentclass", "netname", "type"};

// Why KiCad would not read `member` of `item` (A, B, AB or L); none when it does.
std::optional<std::string> property_problem(std::string_view item, std::string_view member) {
  std::string key = ascii_lower(member);
  if (std::find(std::begin(kItemFields), std::end(kItemFields), key) != std::end(kItemFields)) {
    if (item == "A" || item == "B") return std::nullopt;
    return std::string(item) + "." + std::string(member) + " names nothing: only A and B have it";
  }
  std::replace(key.begin(), key.end(), '_', ' ');
  if (std::find(std::begin(kItemProperties), std::end(kItemProperties), key) != std::end(kItemProperties))
    return std::nullopt;
  return "unknown property '" + std::string(member) + "' (KiCad's names such as NetName, NetClass, Type, Layer, " +
         "Width, Hole_Size_X, Pad_Type or Reference, '_' for each space)";
}

constexpr std::string_view kConditionUnits[] = {"mm", "mil", "in", "deg", "ps", "fs"};

enum class CondToken { Number, Text, Name, Op, End };

struct CondLexeme {
  CondToken kind;
  std::string text;
  std::size_t at;  // byte offset in the condition
};

bool cond_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool cond_digit(char c) { return c >= '0' && c <= '9'; }
bool cond_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string cond_where(std::size_t at) { return " at character " + std::to_string(at + 1); }

// The condition's tokens, a number carrying its unit; or why one is no token.
std::optional<std::string> cond_lex(std::string_view s, std::vector<CondLexeme>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (cond_space(c)) {
      ++i;
    } else if (c == '\'') {
      // KiCad takes a text left open as running to the end.
      const std::size_t close = s.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? s.size() : close + 1;
      out.push_back({CondToken::Text, std::string(s.substr(i, end - i)), i});
      i = end;
    } else if (cond_digit(c)) {
      const std::size_t from = i;
      while (i < s.size() && cond_digit(s[i])) ++i;
      if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && cond_digit(s[i])) ++i;
      }
      std::size_t j = i;
      while (j < s.size() && cond_space(s[j])) ++j;
      if (j < s.size() && cond_name_start(s[j])) {
        std::size_t k = j;
        while (k < s.size() && (cond_name_start(s[k]) || cond_digit(s[k]))) ++k;
        const std::string_view unit = s.substr(j, k - j);
        const bool known = std::find(std::begin(kConditionUnits), std::end(kConditionUnits), unit) !=
                           std::end(kConditionUnits);
        if (known) {
          i = k;
        } else if (j == i) {
          return "'" + std::string(s.substr(from, k - from)) + "' is no number KiCad reads (a plain decimal, then " +
                 "mm, mil, in, deg, ps or fs)" + cond_where(from);
        }
      }
      out.push_back({CondToken::Number, std::string(s.substr(from, i - from)), from});
    } else if (cond_name_start(c)) {
      const std::size_t from = i;
      while (i < s.size() && (cond_name_start(s[i]) || cond_digit(s[i]))) ++i;
      out.push_back({CondToken::Name, std::string(s.substr(from, i - from)), from});
    } else {
      static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
      const std::string_view two = s.substr(i, 2);
      if (std::find(std::begin(kTwo), std::end(kTwo), two) != std::end(kTwo)) {
        out.push_back({CondToken::Op, std::string(two), i});
        i += 2;
      } else if (std::string_view("<>!+-*/.(),").find(c) != std::string_view::npos) {
        out.push_back({CondToken::Op, std::string(1, c), i});
        ++i;
      } else {
        return "'" + std::string(1, c) + "' is no part of KiCad's rule expressions" + cond_where(i);
      }
    }
  }
  out.push_back({CondToken::End, "", s.size()});
  return std::nullopt;
}

class ConditionReader {
 public:
  explicit ConditionReader(std::vector<CondLexeme> tokens) : tokens_(std::move(tokens)) {}

  std::optional<std::string> read() {
    if (auto wrong = expression(0)) return wrong;
    if (peek().kind != CondToken::End) return unexpected("here the condition should end");
    // KiCad refuses a condition whose only number has no unit (it would be
    // nanometres); with two numbers or more it lets units go.
    if (numbers_ == 1 && unitless_)
      return "the number " + unitless_->text + " has no unit (mm, mil, in, deg, ps or fs), and it is the only " +
             "number: KiCad refuses that" + cond_where(unitless_->at);
    return std::nullopt;
  }

 private:
  static constexpr int kMaxDepth = 200;

  const CondLexeme& peek() const { return tokens_[pos_]; }
  bool is_op(std::string_view op) const { return peek().kind == CondToken::Op && peek().text == op; }

  std::string unexpected(std::string_view expected) const {
    const CondLexeme& t = peek();
    const std::string seen = t.kind == CondToken::End ? "the end" : "'" + t.text + "'";
    return std::string(expected) + ", not " + seen + cond_where(t.at);
  }

  static bool binary(const CondLexeme& t) {
    static constexpr std::string_view kBinary[] = {"==", "!=", "<", ">", "<=", ">=", "&&", "||", "+", "-", "*", "/"};
    return t.kind == CondToken::Op && std::find(std::begin(kBinary), std::end(kBinary), t.text) != std::end(kBinary);
  }

  static bool comparison(const CondLexeme& t) {
    static constexpr std::string_view kCompare[] = {"==", "!=", "<", ">", "<=", ">="};
    return t.kind == CondToken::Op && std::find(std::begin(kCompare), std::end(kCompare), t.text) != std::end(kCompare);
  }

  // KiCad's grammar takes one comparison between two && or || at most:
  // a == b == c does not compile.
  std::optional<std::string> expression(int depth) {
    if (auto wrong = operand(depth)) return wrong;
    bool compared = false;
    while (binary(peek())) {
      if (comparison(peek())) {
        if (compared)
          return "KiCad compares two values at a time: write (a == b) == c, or join comparisons with && or ||" +
                 cond_where(peek().at);
        compared = true;
      } else if (peek().text == "&&" || peek().text == "||") {
        compared = false;
      }
      ++pos_;
      if (auto wrong = operand(depth)) return wrong;
    }
    return std::nullopt;
  }

  std::optional<std::string> operand(int depth) {
    if (depth > kMaxDepth) return "the condition nests deeper than " + std::to_string(kMaxDepth) + cond_where(peek().at);
    for (; is_op("!") || is_op("-") || is_op("+"); ++pos_)
      if (is_op("-")) ++numbers_;  // KiCad reads -x as 0 - x
    const CondLexeme& t = peek();
    if (t.kind == CondToken::Number) {
      ++numbers_;
      if (!unitless_ && (t.text.empty() || cond_digit(t.text.back()) || t.text.back() == '.')) unitless_ = t;
    }
    if (t.kind == CondToken::Number || t.kind == CondToken::Text) {
      ++pos_;
      return std::nullopt;
    }
    if (is_op("(")) {
      ++pos_;
      if (auto wrong = expression(depth + 1)) return wrong;
      if (!is_op(")")) return unexpected("a ')' should close the '('");
      ++pos_;
      return std::nullopt;
    }
    if (t.kind != CondToken::Name) return unexpected("a value, a name such as A.NetName or a '(' should come");
    return object(depth);
  }

  // A, B, AB, L or null alone, or A.Property, or A.function(arguments).
  std::optional<std::string> object(int depth) {
    const CondLexeme name = peek();
    ++pos_;
    const bool item = name.text == "A" || name.text == "B" || name.text == "AB" || name.text == "L";
    if (!is_op(".")) {
      if (item || ascii_lower(name.text) == "null") return std::nullopt;
      return "unknown name '" + name.text + "' (A and B are the two items, as in A.NetName)" + cond_where(name.at);
    }
    if (!item)
      return "'" + name.text + ".' names no item (A and B are the two items, as in A.NetName)" + cond_where(name.at);
    ++pos_;
    if (peek().kind != CondToken::Name) return unexpected("a property or function name should follow the '.'");
    const CondLexeme member = peek();
    ++pos_;
    const ConditionFunction* function = condition_function(member.text);
    if (!is_op("(")) {
      if (function != nullptr)
        return member.text + " is a function: write " + name.text + "." + member.text + "(" +
               (function->least > 0 ? "'...'" : "") + ")" + cond_where(member.at);
      if (is_op(".")) return unexpected("one property or function per item");
      if (std::optional<std::string> wrong = property_problem(name.text, member.text))
        return *wrong + cond_where(member.at);
    } else {
      if (function == nullptr) return "unknown function '" + member.text + "'" + cond_where(member.at);
      ++pos_;
      std::size_t count = 0;
      if (!is_op(")")) {
        for (;;) {
          if (auto wrong = expression(depth + 1)) return wrong;
          ++count;
          if (!is_op(",")) break;
          ++pos_;
        }
      }
      if (!is_op(")")) return unexpected("a ')' should close the arguments of " + member.text);
      ++pos_;
      if (count < function->least)
        return std::string(function->name) + " needs " + std::to_string(function->least) + " argument" +
               (function->least > 1 ? "s" : "") + cond_where(member.at);
    }
    if (is_op(".")) return unexpected("one property or function per item");
    return std::nullopt;
  }

  std::vector<CondLexeme> tokens_;
  std::size_t pos_ = 0;
  std::size_t numbers_ = 0;             // numbers KiCad compiles, each unary minus one
  std::optional<CondLexeme> unitless_;  // the first number without a unit
};

}  // namespace

std::optional<std::string> rule_condition_problem(std::string_view condition) {
  std::vector<CondLexeme> tokens;
  if (auto wrong = cond_lex(condition, tokens)) return wrong;
  if (tokens.size() == 1) return std::nullopt;
  return ConditionReader(std::move(tokens)).read();
}

}  // namespace kcore
