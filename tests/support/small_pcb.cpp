#include "tests/support/small_pcb.h"

#include <functional>
#include <map>
#include <sstream>
#include <utility>

namespace trelvo_test {

TPad rpad(std::string n, double x, double y, std::string net, double w, double h) {
  return {std::move(n), x, y, w, h, std::move(net)};
}
TPad cpad(std::string n, double x, double y, double d, std::string net, std::string layers) {
  const bool through = layers.find('*') != std::string::npos;
  return {std::move(n), x, y, d, d, std::move(net), "circle", std::move(layers), through ? "thru_hole" : "smd"};
}

TPart cap(std::string ref, double x, double y, std::string a, std::string b) {
  return {std::move(ref), x, y, 0, {rpad("1", -0.5, 0, std::move(a)), rpad("2", 0.5, 0, std::move(b))}, {-1, -0.5, 1, 0.5}};
}

TPart ic8(std::string ref, double x, double y) {
  return {std::move(ref), x, y, 0,
          {rpad("1", -1.5, 0, "VDD"), rpad("2", 1.5, 0, "VDD"), rpad("3", 0, -1.5, "VDD"), rpad("4", 0, 1.5, "VDD"),
           rpad("5", -1.5, -1.5, "GND"), rpad("6", 1.5, 1.5, "GND"), rpad("7", -1.5, 1.5, "XTAL_IN"),
           rpad("8", 1.5, -1.5, "")},
          {-2, -2, 2, 2}};
}

std::string small_pcb_text(const std::vector<TPart>& parts, std::optional<std::array<double, 4>> outline,
                           const std::vector<std::array<double, 4>>& cutouts) {
  std::map<std::string, int> nets;
  for (const TPart& p : parts)
    for (const TPad& q : p.pads)
      if (!q.net.empty()) nets.emplace(q.net, 0);
  int code = 0;
  std::ostringstream s;
  s << "(kicad_pcb (version 20240108) (generator \"test\")\n(layers (0 \"F.Cu\" signal) (31 \"B.Cu\" signal) "
       "(44 \"Edge.Cuts\" user) (45 \"F.CrtYd\" user) (46 \"B.CrtYd\" user))\n(net 0 \"\")";
  for (auto& [name, c] : nets) s << " (net " << (c = ++code) << " \"" << name << "\")";
  s << "\n";
  std::vector<std::array<double, 4>> edges;
  if (outline) edges.push_back(*outline);
  edges.insert(edges.end(), cutouts.begin(), cutouts.end());
  for (const std::array<double, 4>& e : edges)
    s << "(gr_rect (start " << e[0] << " " << e[1] << ") (end " << e[2] << " " << e[3]
      << ") (layer \"Edge.Cuts\") (stroke (width 0.1) (type solid)))\n";
  for (const TPart& p : parts) {
    s << "(footprint \"" << p.lib << "\" (layer \"" << p.layer << "\") (uuid \"00000000-0000-0000-0000-"
      << std::hash<std::string>{}(p.ref) % 1000000000000 << "\") (at " << p.x << " " << p.y << " " << p.rotation
      << ") (property \"Reference\" \"" << p.ref << "\" (at 0 0 0) (layer \"F.SilkS\"))";
    for (const TPad& q : p.pads) {
      s << " (pad \"" << q.number << "\" " << q.type << " " << q.shape << " (at " << q.x << " " << q.y << " "
        << p.rotation << ") (size " << q.w << " " << q.h << ") (layers " << q.layers << ")";
      if (!q.net.empty()) s << " (net " << nets[q.net] << " \"" << q.net << "\")";
      s << ")";
    }
    if (!p.courtyard.empty()) {
      const auto& c = p.courtyard;
      s << " (fp_rect (start " << c[0] << " " << c[1] << ") (end " << c[2] << " " << c[3] << ") (layer \""
        << (p.layer == "B.Cu" ? "B.CrtYd" : "F.CrtYd") << "\") (stroke (width 0.05) (type solid)))";
    }
    s << ")\n";
  }
  return s.str() + ")\n";
}

}  // namespace trelvo_test
