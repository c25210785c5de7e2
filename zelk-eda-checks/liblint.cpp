#include "zelk-eda-checks/liblint.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/box_index.h"

namespace edachecks {

using nlohmann::json;

namespace liblint_impl {

constexpr const char* kLintHint =
    "Errors stop a part working; warnings are usually mistakes; infos are gaps. A rule is only checked when the "
    "bridge read what it needs, so a missing finding is not a pass for a rule the bridge could not read.";
// Lands closer than this on both axes count as one copper area.
constexpr double kTouchMm = 0.01;
// Above this many pads of one number, candidate pairs come from a bucket grid
// instead of every pair: the same lands, without a quadratic worst case.
constexpr std::size_t kPairwiseLands = 64;

struct LintRule {
  const char* kind;
  const char* rule;
  const char* severity;
  const char* field;  // what the caller must read for the rule to apply; null: always applied
};

constexpr LintRule kLintRules[] = {
    {"footprint", "no_pads", "error", nullptr},
    {"footprint", "zero_size_pad", "error", nullptr},
    {"footprint", "unnumbered_pad", "warning", nullptr},
    {"footprint", "duplicate_pad_number", "warning", nullptr},
    {"footprint", "no_courtyard", "warning", "courtyard"},
    {"footprint", "origin_off_part", "warning", "pads or a courtyard box"},
    {"footprint", "no_silkscreen", "info", "silk"},
    {"footprint", "no_3d_body", "info", "bodies"},
    {"footprint", "no_description", "info", "description"},
    {"symbol", "no_pins", "error", nullptr},
    {"symbol", "footprint_not_found", "error", "library.footprints and footprint"},
    {"symbol", "pin_without_pad", "error", "library.footprints and footprint"},
    {"symbol", "unnumbered_pin", "warning", nullptr},
    {"symbol", "duplicate_pin_number", "warning", nullptr},
    {"symbol", "no_footprint", "warning", "footprint"},
    {"symbol", "pad_without_pin", "warning", "library.footprints and footprint"},
    {"symbol", "no_part_number", "info", "partNumber"},
    {"library", "tool_refuses_file", "error", nullptr},
};

std::string lint_severity(std::string_view rule) {
  for (const LintRule& r : kLintRules)
    if (rule == r.rule) return r.severity;
  return "warning";
}

// A name, number or link as text: a string trimmed, a number as JSON writes it.
std::string value_text(const json* v) {
  if (!v) return {};
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t a = 0, b = s.size();
    while (a < b && blank(s[a])) ++a;
    while (b > a && blank(s[b - 1])) --b;
    return s.substr(a, b - a);
  }
  if (v->is_number()) return v->dump();
  return {};
}

// Present but null, blank, [] or {}. An absent field is neither empty nor filled.
bool is_empty_field(const json* v) {
  if (!v) return false;
  if (v->is_null()) return true;
  if (v->is_string()) return value_text(v).empty();
  if (v->is_array() || v->is_object()) return v->empty();
  return false;
}

bool is_mechanical_pad(const json& pad) {
  const json* mech = member(pad, "mechanical");
  const json* plated = member(pad, "plated");
  return (mech && mech->is_boolean() && mech->get<bool>()) || (plated && plated->is_boolean() && !plated->get<bool>());
}

Box lint_pad_box(const json& pad) {
  const double hole = num_at(pad, "hole");
  const double hw = std::max(num_at(pad, "w"), hole) / 2, hh = std::max(num_at(pad, "h"), hole) / 2;
  const double x = num_at(pad, "x"), y = num_at(pad, "y");
  return {x - hw, y - hh, x + hw, y + hh};
}

bool lands_touch(const Box& a, const Box& b) {
  return a.max_x + kTouchMm >= b.min_x && b.max_x + kTouchMm >= a.min_x && a.max_y + kTouchMm >= b.min_y &&
         b.max_y + kTouchMm >= a.min_y;
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

// Separate copper areas among the boxes: touching is transitive.
std::size_t count_lands(const std::vector<Box>& boxes) {
  std::vector<std::size_t> parent(boxes.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto join = [&](std::size_t a, std::size_t b) {
    if (lands_touch(boxes[a], boxes[b])) parent[find_root(parent, a)] = find_root(parent, b);
  };
  if (boxes.size() <= kPairwiseLands) {
    for (std::size_t a = 0; a < boxes.size(); ++a)
      for (std::size_t b = a + 1; b < boxes.size(); ++b) join(a, b);
  } else {
    const planners::BoxIndex index(boxes);
    std::vector<std::uint32_t> near;
    for (std::size_t a = 0; a < boxes.size(); ++a) {
      const Box& q = boxes[a];
      index.query({q.min_x - kTouchMm, q.min_y - kTouchMm, q.max_x + kTouchMm, q.max_y + kTouchMm}, near);
      for (std::uint32_t b : near)
        if (b > a) join(a, b);
    }
  }
  std::size_t lands = 0;
  for (std::size_t i = 0; i < boxes.size(); ++i)
    if (find_root(parent, i) == i) ++lands;
  return lands;
}

// The courtyard's box: [a, b, c, d], a list of points, or {x0, y0, x1, y1}.
std::optional<Box> courtyard_box(const json* c) {
  if (!c) return std::nullopt;
  if (c->is_array()) {
    if (c->size() == 4 && std::all_of(c->begin(), c->end(), [](const json& v) { return v.is_number(); })) {
      const double a = as_f64_or_zero((*c)[0]), b = as_f64_or_zero((*c)[1]);
      const double x = as_f64_or_zero((*c)[2]), y = as_f64_or_zero((*c)[3]);
      return Box{std::min(a, x), std::min(b, y), std::max(a, x), std::max(b, y)};
    }
    std::optional<Box> box;
    for (const json& p : *c) {
      if (!p.is_array() || p.size() < 2) continue;
      const double x = as_f64_or_zero(p[0]), y = as_f64_or_zero(p[1]);
      if (!box) box = Box{x, y, x, y};
      box = Box{std::min(box->min_x, x), std::min(box->min_y, y), std::max(box->max_x, x), std::max(box->max_y, y)};
    }
    return box;
  }
  const json* x0 = member(*c, "x0");
  if (!x0 || !x0->is_number()) return std::nullopt;
  const double a = as_f64_or_zero(*x0), b = num_at(*c, "y0"), x = num_at(*c, "x1"), y = num_at(*c, "y1");
  return Box{std::min(a, x), std::min(b, y), std::max(a, x), std::max(b, y)};
}

std::string after_last_colon(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

// "pin 3 has" or "pins 5, 6 have".
std::string numbers_phrase(const char* word, const std::vector<std::string>& numbers) {
  std::string joined;
  for (std::size_t i = 0; i < numbers.size(); ++i) joined += (i ? ", " : "") + numbers[i];
  if (numbers.size() == 1) return std::string(word) + " " + joined + " has";
  return std::string(word) + "s " + joined + " have";
}

struct Linter {
  json findings = json::array();
  std::map<std::string, std::size_t> skipped;  // rule -> parts it was not applied to
  std::size_t checked = 0;

  void add(const std::string& name, const char* kind, const char* rule, std::string detail) {
    findings.push_back(
        {{"name", name}, {"kind", kind}, {"rule", rule}, {"severity", lint_severity(rule)}, {"detail", std::move(detail)}});
  }
  void skip(const char* rule) { ++skipped[rule]; }

  // A field rule: absent skips it, empty raises it.
  void field_rule(const json& part, const std::string& name, const char* kind, const char* key, const char* rule,
                  const char* detail) {
    const json* v = member(part, key);
    if (!v) return skip(rule);
    if (is_empty_field(v)) add(name, kind, rule, detail);
  }

  void footprint(const json& fp, const std::string& name) {
    const json* pads = member(fp, "pads");
    if (!pads || !pads->is_array() || pads->empty()) add(name, "footprint", "no_pads", "the footprint has no pads");
    std::map<std::string, std::vector<Box>> by_number;
    std::optional<Box> span;
    auto widen = [&span](const Box& b) {
      span = span ? Box{std::min(span->min_x, b.min_x), std::min(span->min_y, b.min_y), std::max(span->max_x, b.max_x),
                        std::max(span->max_y, b.max_y)}
                  : b;
    };
    for (const json& pad : array_at(fp, "pads")) {
      const std::string number = value_text(member(pad, "number"));
      const double w = num_at(pad, "w"), h = num_at(pad, "h");
      if (!(w > 0 && h > 0) && num_at(pad, "hole") <= 0)
        add(name, "footprint", "zero_size_pad",
            "pad " + number + " is " + shortest_number(w) + " x " + shortest_number(h) + " mm");
      const Box box = lint_pad_box(pad);
      widen(box);
      if (is_mechanical_pad(pad)) continue;
      if (number.empty()) {
        add(name, "footprint", "unnumbered_pad",
            "a pad at (" + shortest_number(num_at(pad, "x")) + ", " + shortest_number(num_at(pad, "y")) +
                ") has no number");
        continue;
      }
      by_number[number].push_back(box);
    }
    for (const auto& [number, boxes] : by_number) {
      if (boxes.size() < 2) continue;
      const std::size_t lands = count_lands(boxes);
      if (lands > 1)
        add(name, "footprint", "duplicate_pad_number",
            "pad number " + number + " is on " + std::to_string(lands) + " separate lands (" +
                std::to_string(boxes.size()) + " pads)");
    }
    field_rule(fp, name, "footprint", "courtyard", "no_courtyard", "no courtyard");
    if (std::optional<Box> c = courtyard_box(member(fp, "courtyard"))) widen(*c);
    if (!span) {
      skip("origin_off_part");
    } else if (span->min_x > 1 || span->max_x < -1 || span->min_y > 1 || span->max_y < -1) {
      const double dx = std::max(span->min_x - 1, 0.0) + std::max(-(span->max_x + 1), 0.0);
      const double dy = std::max(span->min_y - 1, 0.0) + std::max(-(span->max_y + 1), 0.0);
      add(name, "footprint", "origin_off_part",
          "the origin is " + fixed_text(std::sqrt(dx * dx + dy * dy), 3) +
              " mm outside the pads and courtyard (part spans x " + fixed_text(span->min_x, 3) + ".." +
              fixed_text(span->max_x, 3) + ", y " + fixed_text(span->min_y, 3) + ".." + fixed_text(span->max_y, 3) +
              ")");
    }
    field_rule(fp, name, "footprint", "silk", "no_silkscreen", "no silkscreen");
    field_rule(fp, name, "footprint", "bodies", "no_3d_body", "no 3D body");
    field_rule(fp, name, "footprint", "description", "no_description", "no description");
  }

  // index: footprint name (whole, and after its last ':') -> record; none
  // when the caller read no footprints at all.
  void symbol(const json& sym, const std::string& name, const std::map<std::string, const json*>* index) {
    const json* pins = member(sym, "pins");
    if (!pins || !pins->is_array() || pins->empty()) add(name, "symbol", "no_pins", "the symbol has no pins");
    std::map<std::string, std::size_t> numbers;
    for (const json& pin : array_at(sym, "pins")) {
      const std::string number = value_text(member(pin, "number"));
      if (number.empty()) {
        add(name, "symbol", "unnumbered_pin", "pin " + value_text(member(pin, "name")) + " has no number");
        continue;
      }
      ++numbers[number];
    }
    for (const auto& [number, count] : numbers)
      if (count >= 2)
        add(name, "symbol", "duplicate_pin_number", std::to_string(count) + " pins are numbered " + number);

    const json* link = member(sym, "footprint");
    std::vector<std::string> links;
    if (link && link->is_array()) {
      for (const json& l : *link)
        if (std::string t = value_text(&l); !t.empty()) links.push_back(std::move(t));
    } else if (std::string t = value_text(link); !t.empty()) {
      links.push_back(std::move(t));
    }
    if (!link) skip("no_footprint");
    else if (is_empty_field(link)) add(name, "symbol", "no_footprint", "no footprint is linked");

    if (!index || !link) {
      for (const char* rule : {"footprint_not_found", "pin_without_pad", "pad_without_pin"}) skip(rule);
    } else {
      for (const std::string& l : links) {
        auto it = index->find(l);
        if (it == index->end()) it = index->find(after_last_colon(l));
        if (it == index->end()) {
          add(name, "symbol", "footprint_not_found", "footprint " + l + " is not in the footprint libraries checked");
          continue;
        }
        std::set<std::string> pads;
        for (const json& pad : array_at(*it->second, "pads"))
          if (std::string n = value_text(member(pad, "number")); !n.empty() && !is_mechanical_pad(pad))
            pads.insert(std::move(n));
        std::vector<std::string> no_pad, no_pin;
        for (const auto& [number, count] : numbers)
          if (!pads.count(number)) no_pad.push_back(number);
        for (const std::string& number : pads)
          if (!numbers.count(number)) no_pin.push_back(number);
        if (!no_pad.empty()) add(name, "symbol", "pin_without_pad", numbers_phrase("pin", no_pad) + " no pad on " + l);
        if (!no_pin.empty()) add(name, "symbol", "pad_without_pin", numbers_phrase("pad", no_pin) + " no pin on " + l);
      }
    }
    field_rule(sym, name, "symbol", "partNumber", "no_part_number", "no manufacturer part number");
  }
};

}  // namespace liblint_impl

json lint_library(const json& input) {
  using namespace liblint_impl;
  const json* library = arg_payload_view(input, "library");
  if (!library || !library->is_object())
    return fail("bad_args", "library is required: {footprints?, symbols?, unread?, findings?}");
  // A failed read handed on as the library is that failure, not a clean library.
  if (is_failed_reply(*library)) return *library;
  const json* args_ptr = member(input, "args");
  std::optional<std::set<std::string>> wanted;
  if (const json* names = args_ptr ? member(*args_ptr, "names") : nullptr; names && names->is_array()) {
    wanted.emplace();
    for (const json& n : *names) wanted->insert(value_text(&n));
  }
  auto passes = [&](const std::string& name) { return !wanted || wanted->count(name) != 0; };

  const json* footprints = member(*library, "footprints");
  std::optional<std::map<std::string, const json*>> index;
  if (footprints && footprints->is_array()) {
    index.emplace();
    for (const json& fp : *footprints) {
      const std::string name = value_text(member(fp, "name"));
      (*index)[name] = &fp;
      (*index)[after_last_colon(name)] = &fp;
    }
  }

  Linter lint;
  for (const json& f : array_at(*library, "findings")) lint.findings.push_back(f);
  for (const json& fp : array_at(*library, "footprints")) {
    const std::string name = value_text(member(fp, "name"));
    if (!passes(name)) continue;
    ++lint.checked;
    lint.footprint(fp, name);
  }
  for (const json& sym : array_at(*library, "symbols")) {
    const std::string name = value_text(member(sym, "name"));
    if (!passes(name)) continue;
    ++lint.checked;
    lint.symbol(sym, name, index ? &*index : nullptr);
  }

  std::size_t errors = 0, warnings = 0, infos = 0;
  for (const json& f : lint.findings) {
    const std::optional<std::string> severity = text_at(f, "severity");
    if (severity == "error") ++errors;
    else if (severity == "warning") ++warnings;
    else if (severity == "info") ++infos;
  }
  const json* unread = member(*library, "unread");
  const json unread_list = unread && unread->is_array() ? *unread : json::array();
  json rules = json::array(), skipped = json::array();
  for (const LintRule& r : kLintRules) {
    rules.push_back({{"kind", r.kind}, {"rule", r.rule}, {"severity", r.severity}});
    if (auto it = lint.skipped.find(r.rule); it != lint.skipped.end())
      skipped.push_back({{"kind", r.kind}, {"rule", r.rule}, {"needs", r.field}, {"parts", it->second}});
  }
  return {{"success", true},
          {"ok", errors == 0 && unread_list.empty()},
          {"checked", lint.checked},
          {"errors", errors},
          {"warnings", warnings},
          {"infos", infos},
          {"findings", std::move(lint.findings)},
          {"unread", unread_list},
          {"rules", std::move(rules)},
          {"skipped", std::move(skipped)},
          {"_hint", kLintHint}};
}

}  // namespace edachecks
