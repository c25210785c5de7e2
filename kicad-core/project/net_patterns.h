#pragma once
// How KiCad matches a net class pattern against a net name: a pattern counts
// when either reading of it matches. Read as a wildcard ("*" any run, "?" one
// character, anchored at both ends), or read as a regular expression that
// KiCad anchors itself ("^" put in front unless the pattern starts with one,
// "$" put behind unless it ends with one) and that must match from the name's
// first character. Both readings compare characters, not bytes, and letter
// case counts.

#include <memory>
#include <string>
#include <string_view>

namespace kcore {

// The wildcard reading alone: "*" stands for any run of characters (the
// empty run too), "?" for exactly one; everything else stands for itself.
bool wildcard_match(std::string_view pattern, std::string_view name);

// True when the pattern holds one of [ \ ] ^ { | } ( ) $ or the pair ".*":
// a pattern its author most likely meant as a regular expression.
bool is_regex_pattern(std::string_view pattern);

// One pattern read both ways, built once and matched against many names.
//
// The regular expressions understood are the common ones: literals, ".",
// bracket classes with ranges, negation and [:name:] classes, the escapes
// \d \D \w \W \s \S \t \n \r and escaped punctuation, groups "(...)" and
// "(?:...)", "|", the quantifiers * + ? (lazy and possessive forms read as
// greedy), "^", "$" and "(?i)". A brace is a literal character: KiCad never
// reads "{n}" as a count. Anything else ("(?=", "\b", a quantifier with
// nothing before it, an unclosed group, groups nested past 250) makes the regular reading void, as
// KiCad drops a pattern it cannot compile, and only the wildcard reading is
// left. Matching takes time linear in the name's length whatever the pattern.
class NetPattern {
 public:
  explicit NetPattern(std::string_view pattern);
  ~NetPattern();
  NetPattern(NetPattern&&) noexcept;
  NetPattern& operator=(NetPattern&&) noexcept;
  NetPattern(const NetPattern&) = delete;
  NetPattern& operator=(const NetPattern&) = delete;

  bool matches(std::string_view name) const;
  // Whether the regular reading compiled.
  bool has_regex() const;

 private:
  struct Program;
  std::string pattern_;
  std::unique_ptr<Program> regex_;
};

}  // namespace kcore
