#pragma once
// The connectivity net model of ONE sheet: which wires, pins, labels, sheet
// pins, junctions and no-connect flags are electrically joined, and the
// names their nets carry. Built from the sheet's review model alone.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kicad-core/schematic/review_model.h"

namespace kcore {

enum class MemberKind : std::uint8_t { Wire = 0, Pin = 1, Label = 2, SheetPin = 3, Junction = 4, NoConnect = 5 };
const char* member_kind_text(MemberKind kind);  // "wire", "pin", ...
using NetMember = std::pair<MemberKind, std::size_t>;
using NetLabel = std::pair<std::string, std::string>;  // (kind, name)

struct Net {
  std::vector<NetMember> members;
  std::set<NetLabel> labels;  // sorted by kind, then name
};

// A pin as KiCad may name a net after it that no label names.
struct NetNamingPin {
  std::string reference;  // with the unit's letters for a symbol of several units (U1A)
  std::string number;
  std::string name;       // its own name; empty for none ("~" or its number); '/' as KiCad's {slash}
  bool repeated = false;  // the name stands on several pin numbers of its symbol
};

struct NetModel {
  std::vector<Net> nets;
  std::map<NetMember, std::size_t> net_of;
  std::vector<SheetPinRecord> sheet_pins;  // sheet_pin_list of the review model
  // net_naming_pins of the review model, by pin index.
  std::vector<std::optional<NetNamingPin>> naming;
};

// Each review pin as a naming pin; none for a pin of a power symbol or of a
// symbol kept off the board, which KiCad's netlist leaves out.
std::vector<std::optional<NetNamingPin>> net_naming_pins(const SchReviewModel& review);
// KiCad's name for a net no label names, from its pins: the pin whose name
// is best (one by its own pin name over one by "Pad" and its number, then
// the first in text order); "unconnected-(…)" with fewer than two pins, the
// name then with its number too; "unconnected" with none.
std::string kicad_pin_net_name(const std::vector<NetNamingPin>& pins);

// A uniform grid over segment bounding boxes (grown by the tolerance), so a
// point only meets the segments of its own cell: joining wiring stays near
// linear in the wiring instead of comparing every pair.
class SegmentGrid {
 public:
  void add(std::size_t id, double x1, double y1, double x2, double y2);
  // Every id whose box may hold the point, some more than once.
  template <class F>
  void visit(double x, double y, F&& f) const {
    for (std::size_t id : everywhere_) f(id);
    if (const std::vector<std::size_t>* ids = cell_of(x, y))
      for (std::size_t id : *ids) f(id);
  }

 private:
  const std::vector<std::size_t>* cell_of(double x, double y) const;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells_;
  std::vector<std::size_t> everywhere_;
};

// A disjoint set whose roots are always the smallest member.
class DisjointSet {
 public:
  explicit DisjointSet(std::size_t n = 0);
  std::size_t find(std::size_t x);
  void join(std::size_t a, std::size_t b);
  void grow(std::size_t n);
  std::size_t size() const { return parent_.size(); }

 private:
  std::vector<std::size_t> parent_;
};

std::vector<SheetPinRecord> sheet_pin_list(const SchReviewModel& review);
NetModel build_net_model(const SchReviewModel& review);
std::string net_display_name(const NetModel& model, const SchReviewModel& review, std::size_t net);
std::optional<std::string> preferred_label_name(const std::set<NetLabel>& labels);
std::optional<std::string> first_power_net_name(const std::vector<NetMember>& members, const SchReviewModel& review);
const ReviewPin* member_pin(const SchReviewModel& review, MemberKind kind, std::size_t index);
bool has_nonlocal_label(const std::set<NetLabel>& labels);
// Steps over label entries from `cursor` (start at begin()).
std::optional<NetLabel> next_non_sheet_pin_label(const std::set<NetLabel>& labels,
                                                 std::set<NetLabel>::const_iterator& cursor);
std::optional<std::string> next_power_or_global_label(const std::set<NetLabel>& labels,
                                                      std::set<NetLabel>::const_iterator& cursor);

bool net_points_coincide(double ax, double ay, double bx, double by);
bool net_point_on_segment(double px, double py, double ax, double ay, double bx, double by);
bool net_point_inside_segment(double px, double py, double ax, double ay, double bx, double by);

}  // namespace kcore
