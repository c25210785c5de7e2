#pragma once
// Small .kicad_pcb texts written from a few parts: rectangular or round pads,
// a courtyard box, a side, and a rectangular Edge.Cuts outline with optional
// rectangular cut-outs.

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace trelvo_test {

struct TPad {
  std::string number;
  double x = 0, y = 0, w = 0.5, h = 0.5;
  std::string net;  // "" for none
  std::string shape = "rect";
  std::string layers = "\"F.Cu\"";
  std::string type = "smd";
};

struct TPart {
  std::string ref;
  double x = 0, y = 0, rotation = 0;
  std::vector<TPad> pads;
  std::vector<double> courtyard;  // local x0 y0 x1 y1; empty: none
  std::string layer = "F.Cu";
  std::string lib = "t:part";
};

TPad rpad(std::string n, double x, double y, std::string net, double w = 0.5, double h = 0.5);
// A round pad; through-hole when the layers name "*".
TPad cpad(std::string n, double x, double y, double d, std::string net, std::string layers = "\"F.Cu\"");
// A two-pad capacitor: pad 1 at local (-0.5, 0) on `a`, pad 2 at (+0.5, 0) on `b`.
TPart cap(std::string ref, double x, double y, std::string a, std::string b);
// An 8-pad IC 4 x 4 mm at (20, 20): one pad on each side's middle; pins 1-4
// on VDD, 5 and 6 on GND, 7 on XTAL_IN, 8 on none.
TPart ic8(std::string ref = "U1", double x = 20, double y = 20);

// The board text: the outline box (x0 y0 x1 y1) when given, each cut-out a
// rectangle inside it, then the parts.
std::string small_pcb_text(const std::vector<TPart>& parts, std::optional<std::array<double, 4>> outline,
                           const std::vector<std::array<double, 4>>& cutouts = {});

}  // namespace trelvo_test
