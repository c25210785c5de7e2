#pragma once
// How the Specctra design writer spells numbers, points and names: micrometres
// with y up, KiCad's rotation, the quoting rule of the DSN parser block, which
// copper layers a pad's layer names cover, and a pad's net name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kcore {

struct Pcb;
class TokenTree;

// A length in mm as DSN micrometres: whole tenths, rounded half away from
// zero; a whole number without a fraction, else one decimal. Never "-0".
// The value must be finite (the writer checks every item before it writes).
std::string dsn_um(double mm);
// "x -y" in DSN micrometres.
std::string dsn_xy(double x, double y);
// mm in whole micrometres, rounded half away from zero, saturating; NaN 0.
std::int64_t whole_um(double mm);
// KiCad's rotation in its y-down frame: x' = x cos + y sin, y' = y cos - x sin.
std::pair<double, double> rotate_point(double x, double y, double degrees);
// Bare when every character is a letter, digit or one of _-./+:@#$&%!~^*?=<>|[];
// else in double quotes with each double quote turned into a single one.
std::string dsn_quote(std::string_view text);
// The board copper layers (in board order, once each) the layer names cover:
// exact names, "*.Cu", a prefix before "*.Cu", and "F&B.Cu".
std::vector<std::string> copper_layers_covered(const std::vector<std::string>& names,
                                               const std::vector<std::string>& copper);
// The net name of a pad's or zone's (net ...) list (absent: "").
std::string pad_net_name(TokenTree net, const Pcb& pcb);

}  // namespace kcore
