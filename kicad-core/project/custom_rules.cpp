#include "kicad-core/project/custom_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/project/rule_condition.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 34> kDruConstraintTypes = {
    "annular_width",       "assertion",           "bridged_mask",          "clearance",
    "connection_width",    "courtyard_clearance", "creepage",              "diff_pair_gap",
    "diff_pair_uncoupled", "disallow",            "edge_clearance",        "hole_clearance",
    "hole_size",           "hole_to_hole",        "length",                "min_resolved_spokes",
    "physical_clearance",  "physical_hole_clearance", "silk_clearance",    "skew",
    "solder_mask_expansion", "solder_paste_abs_margin", "solder_paste_rel_margin", "text_height",
    "text_thickness",      "thermal_relief_gap",  "thermal_spoke_width",   "track_angle",
    "track_segment_length", "track_width",        "via_count",             "via_dangling",
    "via_diameter",        "zone_connection",
};

bool dru_known_type(std::string_view type) {
  return std::binary_search(kDruConstraintTypes.begin(), kDruConstraintTypes.end(), type);
}


// One code point of UTF-8 text at `i` and its length; a stray byte counts alone.
std::pair<char32_t, std::size_t> dru_code_point(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  if (n == 1) return {b, 1};
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool dru_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct DruNode {
  bool list = false;
  bool quoted = false;
  std::string text;  // an atom's decoded text
  std::vector<DruNode> items;
  std::size_t start = 0, end = 0;
};

// The keyword of a list: its first item when that is an unquoted atom.
std::string_view dru_keyword(const DruNode& n) {
  if (!n.list || n.items.empty() || n.items[0].list || n.items[0].quoted) return {};
  return n.items[0].text;
}

bool dru_is_atom(const DruNode& n) { return !n.list; }

constexpr std::string_view kDisallowKinds[] = {"track", "via",  "through_via", "blind_via", "buried_via", "micro_via",
                                               "pad",   "zone", "text",        "graphic",   "hole",       "footprint"};
constexpr std::string_view kZoneConnections[] = {"solid", "thermal_reliefs", "none"};

template <class List>
bool dru_listed(const List& list, std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// The kinds that take words rather than (min/opt/max ...) bounds.
bool dru_takes_words(std::string_view type) {
  return type == "assertion" || type == "bridged_mask" || type == "disallow" || type == "min_resolved_spokes" ||
         type == "via_dangling" || type == "zone_connection";
}

// Why KiCad's rule parser refuses a (key ...) list in a constraint: only
// bounds, on the kinds that take them, and a skew's (within_diff_pairs).
std::optional<std::string> dru_sublist_problem(std::string_view type, const DruNode& part) {
  const std::string& sub = part.items[0].text;
  if (sub == "within_diff_pairs") {
    if (type == "skew" && part.items.size() == 1) return std::nullopt;
    return std::string("(within_diff_pairs) belongs to a skew constraint alone");
  }
  if (sub != "min" && sub != "max" && sub != "opt") return "(" + sub + " ...) is no bound (min, opt or max)";
  if (dru_takes_words(type)) return std::string(type) + " takes no (" + sub + " ...) bound";
  return std::nullopt;
}

// Why KiCad's rule parser refuses the words after a constraint's type: a
// disallow names kinds of items, zone_connection one style,
// min_resolved_spokes one count, an assertion one quoted expression, and
// no other kind takes words at all.
std::optional<std::string> dru_words_problem(std::string_view type, const std::vector<const DruNode*>& words) {
  const std::string t(type);
  if (type == "disallow") {
    for (const DruNode* w : words)
      if (!dru_listed(kDisallowKinds, w->text))
        return "(constraint disallow " + w->text + "): KiCad disallows track, via, through_via, blind_via, " +
               "buried_via, micro_via, pad, zone, text, graphic, hole or footprint";
    return std::nullopt;
  }
  if (type == "zone_connection") {
    if (words.size() != 1 || !dru_listed(kZoneConnections, words[0]->text))
      return std::string("(constraint zone_connection ...) takes one of solid, thermal_reliefs or none");
    return std::nullopt;
  }
  if (type == "min_resolved_spokes") {
    if (words.size() != 1 || words[0]->quoted || !parse_number_text(words[0]->text))
      return std::string("(constraint min_resolved_spokes N) takes one number of spokes");
    return std::nullopt;
  }
  if (type == "assertion") {
    if (words.size() != 1 || !words[0]->quoted)
      return std::string("(constraint assertion \"...\") takes one quoted expression");
    return std::nullopt;
  }
  if (!words.empty()) return "(constraint " + t + " " + words[0]->text + "): " + t + " takes no words, only bounds";
  return std::nullopt;
}

// KiCad's own layer names, which its rules match case by case, with * and ?
// as wildcards: the file names, the names its editor shows, and KiCad 10's
// 62 inner copper layers. A board's user names are not among them.
const std::vector<std::string>& dru_layer_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out = {"F.Cu",      "B.Cu",      "F.Adhes",   "B.Adhes",   "F.Paste", "B.Paste",
                                    "F.SilkS",   "B.SilkS",   "F.Mask",    "B.Mask",    "Dwgs.User", "Cmts.User",
                                    "Eco1.User", "Eco2.User", "Edge.Cuts", "Margin",    "F.CrtYd", "B.CrtYd",
                                    "F.Fab",     "B.Fab",     "Rescue",
                                    "F.Silkscreen", "B.Silkscreen", "F.Adhesive", "B.Adhesive", "F.Courtyard",
                                    "B.Courtyard", "User.Drawings", "User.Comments", "User.Eco1", "User.Eco2"};
    for (int i = 1; i <= 62; ++i) out.push_back("In" + std::to_string(i) + ".Cu");
    for (int i = 1; i <= 45; ++i) out.push_back("User." + std::to_string(i));
    return out;
  }();
  return names;
}

bool dru_wildcard_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*')
    return dru_wildcard_match(pattern.substr(1), text) || (!text.empty() && dru_wildcard_match(pattern, text.substr(1)));
  return !text.empty() && (pattern[0] == '?' || pattern[0] == text[0]) &&
         dru_wildcard_match(pattern.substr(1), text.substr(1));
}

// Why KiCad's rule parser refuses a (layer ...) or (severity ...) clause:
// exactly one value; a layer is outer, inner (unquoted) or a pattern that
// matches one of KiCad's layer names.
std::optional<std::string> dru_clause_problem(std::string_view key, const DruNode& clause) {
  if (clause.items.size() != 2 || clause.items[1].list)
    return "(" + std::string(key) + " ...) takes exactly one value";
  const DruNode& value = clause.items[1];
  if (key == "severity") {
    if (!value.quoted && (value.text == "error" || value.text == "warning" || value.text == "ignore" ||
                          value.text == "exclusion"))
      return std::nullopt;
    return "unknown severity '" + value.text + "' (error, warning, ignore or exclusion)";
  }
  if (!value.quoted && (value.text == "outer" || value.text == "inner")) return std::nullopt;
  const std::vector<std::string>& names = dru_layer_names();
  if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return dru_wildcard_match(value.text, n); }))
    return std::nullopt;
  return "unknown layer '" + value.text + "' (KiCad's layer names such as F.Cu, In1.Cu or User.1, a pattern such as " +
         "*.Cu, or outer or inner unquoted)";
}

// Tokens and tree in one pass. A problem here ends the parse.
std::optional<std::string> dru_tree(std::string_view s, std::vector<DruNode>& top) {
  std::vector<DruNode> stack;  // open lists
  bool any_token = false, after_close = false;
  auto emit = [&](DruNode node) {
    (stack.empty() ? top : stack.back().items).push_back(std::move(node));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const auto [c, len] = dru_code_point(s, i);
    if (dru_space(c)) {
      i += len;
      continue;
    }
    if (c == '#' && (!any_token || after_close)) {
      const std::size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
      continue;
    }
    any_token = true;
    after_close = false;
    if (c == '(') {
      DruNode list;
      list.list = true;
      list.start = i;
      stack.push_back(std::move(list));
      ++i;
    } else if (c == ')') {
      if (stack.empty()) return "unexpected ')' at byte " + std::to_string(i);
      DruNode list = std::move(stack.back());
      stack.pop_back();
      list.end = i + 1;
      emit(std::move(list));
      after_close = true;
      ++i;
    } else if (c == '"') {
      DruNode atom;
      atom.quoted = true;
      atom.start = i;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == '\\' && j + 1 < s.size()) {
          const std::size_t n = dru_code_point(s, j + 1).second;
          atom.text.append(s.substr(j + 1, n));
          j += 1 + n;
        } else if (s[j] == '\\') {
          ++j;
        } else if (s[j] == '"') {
          closed = true;
          break;
        } else {
          atom.text.push_back(s[j]);
          ++j;
        }
      }
      if (!closed) return "unterminated string starting at byte " + std::to_string(i);
      atom.end = j + 1;
      emit(std::move(atom));
      i = j + 1;
    } else {
      DruNode atom;
      atom.start = i;
      std::size_t j = i;
      while (j < s.size()) {
        const auto [d, n] = dru_code_point(s, j);
        if (dru_space(d) || d == '(' || d == ')' || d == '"') break;
        j += n;
      }
      atom.text.assign(s.substr(i, j - i));
      atom.end = j;
      emit(std::move(atom));
      i = j;
    }
  }
  if (!stack.empty())
    return "unbalanced parentheses: the list opened at byte " + std::to_string(stack.back().start) +
           " is never closed";
  return std::nullopt;
}

std::optional<std::int64_t> dru_integer(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || (t[0] == '-' && t.size() == 1)) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

void dru_read_rule(std::string_view s, const DruNode& form, CustomRulesFile& file, std::vector<std::string>& problems) {
  if (form.items.size() < 2 || form.items[1].list) {
    problems.push_back("a rule at byte " + std::to_string(form.start) + " has no name");
    return;
  }
  CustomRule rule;
  rule.name = form.items[1].text;
  rule.text.assign(s.substr(form.start, form.end - form.start));
  rule.start = form.start;
  rule.end = form.end;
  json constraints = json::array();
  const std::string& name = rule.name;
  const std::string drops = "; KiCad drops the whole file for it";
  bool had_layer = false;
  std::set<std::string> types;
  for (std::size_t k = 2; k < form.items.size(); ++k) {
    const DruNode& item = form.items[k];
    if (dru_is_atom(item)) {
      problems.push_back("rule " + name + ": stray atom");
      continue;
    }
    const std::string_view key = dru_keyword(item);
    const DruNode* second = item.items.size() > 1 ? &item.items[1] : nullptr;
    const bool second_atom = second && dru_is_atom(*second);
    if (key.empty()) {
      problems.push_back("rule " + name + ": a clause without a keyword");
    } else if (key == "layer" || key == "severity") {
      if (key == "layer" && std::exchange(had_layer, true))
        problems.push_back("rule " + name + ": a second (layer ...) clause, where KiCad takes one" + drops);
      std::optional<std::string>& slot = key == "layer" ? rule.layer : rule.severity;
      slot = second_atom ? std::optional<std::string>(second->text) : std::nullopt;
      if (std::optional<std::string> wrong = dru_clause_problem(key, item))
        problems.push_back("rule " + name + ": " + *wrong + "; KiCad drops the whole file for it");
    } else if (key == "condition") {
      if (second_atom && second->quoted) {
        rule.condition = second->text;
        if (std::optional<std::string> wrong = rule_condition_problem(second->text))
          problems.push_back("rule " + name + ": condition: " + *wrong + "; KiCad drops the whole file for it");
      } else {
        problems.push_back("rule " + name + ": condition must be a quoted expression");
      }
    } else if (key == "constraint") {
      const std::string type = second_atom ? second->text : std::string();
      const bool known = dru_known_type(type);
      if (!known) problems.push_back("rule " + name + ": unknown constraint type '" + type + "'");
      if (known && !types.insert(type).second)
        problems.push_back("rule " + name + ": a second (constraint " + type + " ...), where KiCad takes one" + drops);
      json c = {{"type", type}};
      std::vector<const DruNode*> words;
      for (std::size_t m = 2; m < item.items.size(); ++m) {
        const DruNode& part = item.items[m];
        if (dru_is_atom(part)) {
          if (!c.contains("args")) c["args"] = json::array();
          c["args"].push_back(part.text);
          words.push_back(&part);
          continue;
        }
        if (part.items.empty() || part.items[0].list) continue;
        const std::string& sub = part.items[0].text;
        if (std::optional<std::string> wrong = known ? dru_sublist_problem(type, part) : std::nullopt)
          problems.push_back("rule " + name + ": " + *wrong + drops);
        // KiCad reads a bound up to its closing parenthesis: (min 0.2 mm).
        std::string value;
        for (std::size_t v = 1; v < part.items.size() && !part.items[v].list; ++v)
          value += (v > 1 ? " " : "") + part.items[v].text;
        c[sub] = value;
        if (sub != "min" && sub != "max" && sub != "opt") continue;
        if (!is_number_with_unit(value)) {
          problems.push_back("rule " + name + ": (" + sub + " " + value + ") is not a number with a unit");
        } else if (dru_known_type(type)) {
          const std::variant<double, std::string> read = custom_rule_bound(type, value);
          if (const std::string* wrong = std::get_if<std::string>(&read))
            problems.push_back("rule " + name + ": (" + sub + " " + value + "): " + *wrong +
                               "; KiCad drops the whole file for it");
        }
      }
      if (known)
        if (std::optional<std::string> wrong = dru_words_problem(type, words))
          problems.push_back("rule " + name + ": " + *wrong + drops);
      constraints.push_back(std::move(c));
    } else {
      problems.push_back("rule " + name + ": unknown clause (" + std::string(key) + " ...)");
    }
  }
  if (constraints.empty()) problems.push_back("rule " + name + ": no (constraint ...)");
  rule.constraints = std::make_shared<const json>(std::move(constraints));
  file.rules.push_back(std::move(rule));
}

CoreError dru_rule_error(std::string message) { return core_error("invalid_rule", std::move(message)); }

// Why a bound read as `value` (mm, a count or degrees) is no value a rule we
// write should hold: lengths inside the board range, counts whole and
// within KiCad's int, angles within a turn.
std::optional<std::string> dru_range_problem(std::string_view type, std::string_view key, double value) {
  const std::string what = std::string(key) + " of " + std::string(type);
  if (type == "via_count" || type == "min_resolved_spokes") {
    if (value < 0 || value > 2147483647.0 || value != std::floor(value))
      return what + " must be a whole number from 0 to 2147483647";
    return std::nullopt;
  }
  if (type == "track_angle") {
    if (std::fabs(value) > 360) return what + " must be within 360 degrees";
    return std::nullopt;
  }
  if (!(std::fabs(value) <= kBoardRangeMm))
    return what + " must be within " + fmt_mm(kBoardRangeMm) + " mm, the board range KiCad holds";
  return std::nullopt;
}

CoreError dru_with_problems(CoreError error, const std::vector<std::string>& problems) {
  return with_detail(std::move(error), "problems", problems);
}

bool dru_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// A bound's text, or the reason it cannot be written.
// The identifier that ends `text` (letters, digits, '_' and '.'), lower-cased.
std::string dru_trailing_name(std::string_view text) {
  std::size_t i = text.size();
  while (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_' || text[i - 1] == '.')) --i;
  return ascii_lower(text.substr(i));
}

std::string dru_leading_name(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '.')) ++i;
  return ascii_lower(text.substr(0, i));
}

bool dru_names_net_property(std::string_view name) { return name == "netname" || name.ends_with(".netname"); }

std::string_view dru_trim_end(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  return t;
}

std::string_view dru_trim_start(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  return t;
}

// Whether the quoted text between `open` and `close` stands for a net: it is
// compared with a NetName on either side, or it is inDiffPair's argument.
bool dru_literal_names_net(std::string_view condition, std::size_t open, std::size_t close) {
  const std::string_view before = dru_trim_end(condition.substr(0, open));
  if (before.ends_with("==") || before.ends_with("!="))
    if (dru_names_net_property(dru_trailing_name(dru_trim_end(before.substr(0, before.size() - 2))))) return true;
  if (before.ends_with("(")) {
    const std::string function = dru_trailing_name(dru_trim_end(before.substr(0, before.size() - 1)));
    if (function == "indiffpair" || function.ends_with(".indiffpair")) return true;
  }
  const std::string_view after = dru_trim_start(condition.substr(close + 1));
  if (after.starts_with("==") || after.starts_with("!="))
    return dru_names_net_property(dru_leading_name(dru_trim_start(after.substr(2))));
  return false;
}

// The condition with each net it names passed through `rename`; none when
// it names no net. KiCad's expressions quote with ' and have no escapes.
std::optional<std::string> dru_condition_for_copy(std::string_view condition,
                                                  const std::function<std::string(std::string_view)>& rename) {
  std::string out;
  bool changed = false;
  std::size_t i = 0;
  while (i < condition.size()) {
    const std::size_t open = condition.find('\'', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = condition.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    out.append(condition.substr(i, open + 1 - i));
    const std::string_view literal = condition.substr(open + 1, close - open - 1);
    if (!literal.empty() && dru_literal_names_net(condition, open, close)) {
      out += rename(literal);
      changed = true;
    } else {
      out.append(literal);
    }
    out.push_back('\'');
    i = close + 1;
  }
  if (!changed) return std::nullopt;
  out.append(condition.substr(std::min(i, condition.size())));
  return out;
}

Result<std::string> dru_bound(std::string_view type, std::string_view key, const json& value) {
  // Counts and track_angle (in degrees) take no unit.
  const bool count = type == "via_count" || type == "min_resolved_spokes" || type == "track_angle";
  const std::string wrong = count ? std::string(key) + " must be a number without a unit"
                                  : std::string(key) + " must be a number in mm or a string with a unit like \"8mil\"";
  std::string text;
  if (value.is_number()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) return dru_rule_error(wrong);
    if (std::optional<std::string> out = dru_range_problem(type, key, v)) return dru_rule_error(*out);
    text = fmt_mm(v) + (count ? "" : "mm");
  } else if (value.is_string()) {
    text = trim_ws(value.get_ref<const std::string&>());
  } else {
    return dru_rule_error(wrong);
  }
  // A bare length, an exponent or a unit KiCad does not know voids the whole
  // file in KiCad.
  const std::variant<double, std::string> read = custom_rule_bound(type, text);
  if (const std::string* why = std::get_if<std::string>(&read)) return dru_rule_error(wrong + ": " + *why);
  if (std::optional<std::string> out = dru_range_problem(type, key, std::get<double>(read)))
    return dru_rule_error(*out);
  return text;
}

}  // namespace

std::variant<double, std::string> custom_rule_bound(std::string_view type, std::string_view text) {
  const std::string s(trim_ws(text));
  // KiCad's rule expressions read plain decimals only: no exponent, no inf or nan.
  std::size_t n = s.size() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // A leading point (".5mm") is refused too.
  if (n >= s.size() || !std::isdigit(static_cast<unsigned char>(s[n]))) return "cannot read '" + s + "' as a number";
  std::size_t digits = 0;
  for (bool point = false; n < s.size(); ++n) {
    if (s[n] >= '0' && s[n] <= '9') {
      ++digits;
    } else if (s[n] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return "cannot read '" + s + "' as a number";
  if (n < s.size() && (s[n] == 'e' || s[n] == 'E') && n + 1 < s.size() &&
      (std::isdigit(static_cast<unsigned char>(s[n + 1])) || s[n + 1] == '+' || s[n + 1] == '-'))
    return "'" + s + "' has an exponent, which KiCad's rules cannot read: write the number in plain decimals";
  const double v = std::strtod(s.substr(0, n).c_str(), nullptr);
  const std::string unit(trim_ws(std::string_view(s).substr(n)));
  if (type == "via_count" || type == "min_resolved_spokes") {
    if (unit.empty()) return v;
    return "'" + s + "' is a count and takes no unit";
  }
  if (type == "track_angle") {
    if (unit.empty()) return v;
    return "'" + s + "': KiCad reads track_angle in degrees without a unit";
  }
  if (unit == "mm") return v;
  if (unit == "mil") return v * 0.0254;
  if (unit == "in") return v * 25.4;
  if (unit.empty()) return "Missing units for '" + s + "' (must be mm, in, or mil)";
  return "Unknown units '" + unit + "' in '" + s + "' (must be mm, in, or mil)";
}

std::span<const std::string_view> custom_constraint_types() { return kDruConstraintTypes; }

bool is_number_with_unit(std::string_view text) {
  std::string t = trim_ws(text);
  for (std::string_view unit : {"mm", "mil", "um", "in", "deg"})
    if (t.size() >= unit.size() && std::string_view(t).substr(t.size() - unit.size()) == unit) {
      t = trim_ws(std::string_view(t).substr(0, t.size() - unit.size()));
      break;
    }
  const std::optional<double> v = parse_number_text(t);
  return v && std::isfinite(*v);
}

std::string quote_dru_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Status check_rule_name(std::string_view name, std::string_view what) {
  bool bad = name.find_first_of("'\"\\") != std::string_view::npos;
  for (std::size_t i = 0; !bad && i < name.size();) {
    const auto [c, n] = dru_code_point(name, i);
    bad = dru_control(c);
    i += n;
  }
  if (!bad) return ok_status();
  return core_error("invalid_value", std::string(what) + " " + json(name).dump(-1, ' ', false, json::error_handler_t::replace) +
                                         " holds a quote, a backslash or a control character, which KiCad's rule "
                                         "expressions cannot hold");
}

CustomRulesRead parse_custom_rules(std::string_view text) {
  CustomRulesRead out;
  std::vector<DruNode> top;
  if (std::optional<std::string> broken = dru_tree(text, top)) {
    out.problems.push_back(std::move(*broken));
    return out;
  }
  CustomRulesFile file;
  std::vector<std::string>& problems = out.problems;
  for (const DruNode& node : top) {
    const std::string_view key = dru_keyword(node);
    if (key.empty()) {
      problems.push_back("a top-level atom outside any list");
    } else if (key == "version") {
      std::optional<std::int64_t> v;
      if (node.items.size() > 1 && !node.items[1].list) v = dru_integer(node.items[1].text);
      if (!v) problems.push_back("(version N) needs an integer");
      file.version = v;
    } else if (key == "rule") {
      dru_read_rule(text, node, file, problems);
    } else {
      problems.push_back("unknown top-level (" + std::string(key) + " ...)");
    }
  }
  if (!file.rules.empty() && !file.version) problems.push_back("missing (version 1) at the top");
  std::set<std::string_view> seen;
  for (const CustomRule& r : file.rules)
    if (!seen.insert(r.name).second) problems.push_back("rule name '" + r.name + "' appears twice");
  if (problems.empty()) out.file = std::move(file);
  return out;
}

json custom_rules_json(const std::vector<CustomRule>& rules) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  json out = json::array();
  for (const CustomRule& r : rules)
    out.push_back({{"name", r.name},
                   {"layer", opt(r.layer)},
                   {"condition", opt(r.condition)},
                   {"severity", opt(r.severity)},
                   {"constraints", r.constraints ? *r.constraints : json::array()},
                   {"text", r.text}});
  return out;
}

Result<std::string> format_custom_rule(const json& spec) {
  if (const json* text = arg_ptr(spec, "text"); text && text->is_string()) return trim_ws(text->get<std::string>());
  const json* given = arg_ptr(spec, "name");
  const std::string name = given && given->is_string() ? trim_ws(given->get_ref<const std::string&>()) : "";
  if (name.empty()) return dru_rule_error("a rule needs a name");
  if (Status ok = check_rule_name(name, "the rule name"); !ok) return ok.error();
  std::string out = "(rule " + quote_dru_string(name);
  if (const json* layer = arg_ptr(spec, "layer"); layer && layer->is_string()) {
    const std::string& l = layer->get_ref<const std::string&>();
    if (Status ok = check_rule_name(l, "the layer"); !ok) return ok.error();
    out += "\n\t(layer " + (l == "outer" || l == "inner" ? l : quote_dru_string(l)) + ")";
  }
  std::optional<std::string> condition;
  if (const json* c = arg_ptr(spec, "condition"); c && c->is_string()) condition = c->get<std::string>();
  if (const json* pair = arg_ptr(spec, "netclassPair"); pair && pair->is_array()) {
    if (pair->empty() || !(*pair)[0].is_string()) return dru_rule_error("netclassPair is [classA, classB]");
    const std::string a = (*pair)[0].get<std::string>();
    const std::string b = pair->size() > 1 && (*pair)[1].is_string() ? (*pair)[1].get<std::string>() : a;
    for (const std::string* cls : {&a, &b})
      if (Status ok = check_rule_name(*cls, "the net class name"); !ok) return ok.error();
    const std::string test = a == b ? "A.NetClass == '" + a + "' && B.NetClass == '" + b + "'"
                                    : "(A.NetClass == '" + a + "' && B.NetClass == '" + b + "') || (A.NetClass == '" +
                                          b + "' && B.NetClass == '" + a + "')";
    condition = condition ? "(" + *condition + ") && (" + test + ")" : test;
  }
  if (condition) {
    // The file's strings would need a backslash for these, and the writer never
    // puts one into a rule: KiCad's expressions have no use for either.
    for (std::size_t i = 0; i < condition->size();) {
      const auto [c, n] = dru_code_point(*condition, i);
      if (c == '"' || c == '\\' || dru_control(c))
        return core_error("invalid_value",
                          "the condition holds a double quote, a backslash or a control character; KiCad's rule "
                          "expressions take names in single quotes");
      i += n;
    }
    out += "\n\t(condition " + quote_dru_string(*condition) + ")";
  }
  if (const json* severity = arg_ptr(spec, "severity"); severity && severity->is_string()) {
    const std::string& v = severity->get_ref<const std::string&>();
    if (v != "error" && v != "warning" && v != "ignore" && v != "exclusion")
      return dru_rule_error("severity is error, warning, ignore or exclusion");
    out += "\n\t(severity " + v + ")";
  }
  const json* constraints = arg_ptr(spec, "constraints");
  if (!constraints || !constraints->is_array() || constraints->empty())
    return dru_rule_error("constraints lists at least one {type, min?, max?, opt?}");
  for (const json& c : *constraints) {
    const json* type = arg_ptr(c, "type");
    if (!type || !type->is_string()) return dru_rule_error("each constraint needs a type");
    const std::string& t = type->get_ref<const std::string&>();
    if (!dru_known_type(t)) {
      json known = json::array();
      for (std::string_view k : kDruConstraintTypes) known.push_back(k);
      return with_detail(dru_rule_error("unknown constraint type " + t), "known", std::move(known));
    }
    out += "\n\t(constraint " + t;
    if (const json* args = arg_ptr(c, "args"); args && args->is_array())
      for (const json& a : *args)
        if (a.is_string()) out += " " + a.get<std::string>();
    for (const char* key : {"min", "opt", "max"}) {
      const json* v = arg_ptr(c, key);
      if (!v) continue;
      Result<std::string> bound = dru_bound(t, key, *v);
      if (!bound) return bound.error();
      out += std::string(" (") + key + " " + *bound + ")";
    }
    out += ")";
  }
  return out + ")";
}

Result<std::string> insert_custom_rule(std::string_view file_text, std::string_view rule_text, bool replace) {
  const CustomRulesRead alone = parse_custom_rules("(version 1)\n" + std::string(rule_text) + "\n");
  if (!alone.file)
    return dru_with_problems(dru_rule_error("KiCad would not read the rule (and with it the whole file): " +
                                            (alone.problems.empty() ? std::string("it does not parse")
                                                                    : alone.problems.front())),
                             alone.problems);
  const std::string name = alone.file->rules.empty() ? std::string() : alone.file->rules.front().name;
  for (const CustomRule& r : alone.file->rules) {
    if (Status ok = check_rule_name(r.name, "the rule name"); !ok) return ok.error();
    for (const json& c : r.constraints ? *r.constraints : json::array()) {
      const std::string type = c.value("type", "");
      for (const char* key : {"min", "opt", "max"}) {
        if (!c.contains(key) || !c[key].is_string()) continue;
        const std::variant<double, std::string> read = custom_rule_bound(type, c[key].get<std::string>());
        if (const double* v = std::get_if<double>(&read))
          if (std::optional<std::string> out = dru_range_problem(type, key, *v))
            return dru_rule_error("rule " + r.name + ": " + *out);
      }
    }
  }
  const std::string base = trim_ws(file_text).empty() ? std::string("(version 1)\n") : std::string(file_text);
  const CustomRulesRead read = parse_custom_rules(base);
  if (!read.file)
    return dru_with_problems(
        core_error("dru_invalid", "the existing .kicad_dru does not parse; fix or replace it first"), read.problems);
  std::string out;
  const auto same = std::find_if(read.file->rules.begin(), read.file->rules.end(),
                                 [&](const CustomRule& r) { return r.name == name; });
  if (same == read.file->rules.end()) {
    std::size_t keep = base.size();
    while (keep > 0 && dru_space(static_cast<unsigned char>(base[keep - 1]))) --keep;
    out = base.substr(0, keep) + "\n" + std::string(rule_text) + "\n";
  } else if (!replace) {
    return core_error("rule_exists", "a rule named '" + name + "' already exists");
  } else {
    out = base.substr(0, same->start) + std::string(rule_text) + base.substr(same->end);
  }
  const CustomRulesRead after = parse_custom_rules(out);
  if (!after.file) return dru_with_problems(dru_rule_error("the file would not parse with this rule"), after.problems);
  return out;
}

Result<std::pair<std::string, std::vector<std::string>>> remove_custom_rules(std::string_view file_text,
                                                                             const std::vector<std::string>& names) {
  const CustomRulesRead read = parse_custom_rules(file_text);
  if (!read.file)
    return dru_with_problems(core_error("dru_invalid", "the existing .kicad_dru does not parse"), read.problems);
  std::string out;
  std::vector<std::string> removed;
  std::size_t from = 0;
  for (const CustomRule& r : read.file->rules) {
    if (std::find(names.begin(), names.end(), r.name) == names.end()) continue;
    out.append(file_text.substr(from, r.start - from));
    std::size_t end = r.end;
    if (file_text.substr(end, 2) == "\r\n")
      end += 2;
    else if (file_text.substr(end, 1) == "\n")
      end += 1;
    from = end;
    removed.push_back(r.name);
  }
  out.append(file_text.substr(from));
  return std::pair<std::string, std::vector<std::string>>(std::move(out), std::move(removed));
}

Result<std::string> repeat_net_rules_per_copy(std::string_view file_text, std::uint64_t copies,
                                              const std::function<std::string(std::uint64_t, std::string_view)>& rename) {
  const CustomRulesRead read = parse_custom_rules(file_text);
  if (!read.file)
    return dru_with_problems(core_error("dru_invalid", "the existing .kicad_dru does not parse"), read.problems);
  std::vector<DruNode> top;
  (void)dru_tree(file_text, top);  // parsed above
  std::string out;
  std::size_t from = 0;
  for (const DruNode& form : top) {
    if (dru_keyword(form) != "rule" || form.items.size() < 2) continue;
    const auto is_condition = [](const DruNode& item) {
      return dru_keyword(item) == "condition" && item.items.size() > 1 && item.items[1].quoted;
    };
    const auto keep = [](std::string_view net) { return std::string(net); };
    const bool any = std::any_of(form.items.begin() + 2, form.items.end(), [&](const DruNode& item) {
      return is_condition(item) && dru_condition_for_copy(item.items[1].text, keep).has_value();
    });
    if (!any) continue;
    out.append(file_text.substr(from, form.start - from));
    const DruNode& name = form.items[1];
    for (std::uint64_t copy = 1; copy <= copies; ++copy) {
      const auto in_copy = [&](std::string_view net) { return rename(copy, net); };
      if (copy > 1) out.push_back('\n');
      out.append(file_text.substr(form.start, name.start - form.start));
      out += quote_dru_string(rename(copy, name.text));
      std::size_t at = name.end;
      for (std::size_t k = 2; k < form.items.size(); ++k) {
        if (!is_condition(form.items[k])) continue;
        const DruNode& text = form.items[k].items[1];
        out.append(file_text.substr(at, text.start - at));
        const std::optional<std::string> renamed = dru_condition_for_copy(text.text, in_copy);
        out += renamed ? quote_dru_string(*renamed) : std::string(file_text.substr(text.start, text.end - text.start));
        at = text.end;
      }
      out.append(file_text.substr(at, form.end - at));
    }
    from = form.end;
  }
  out.append(file_text.substr(from));
  const CustomRulesRead after = parse_custom_rules(out);
  if (!after.file)
    return dru_with_problems(core_error("dru_invalid", "the rules repeated for each copy do not parse"), after.problems);
  return out;
}

}  // namespace kcore
