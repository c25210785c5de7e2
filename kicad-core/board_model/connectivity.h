#pragma once
// Copper connectivity of a board model: which copper of each net touches,
// the nets that fall apart, and copper pour islands that reach nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "kicad-core/board_model/model.h"

namespace kcore {

struct SplitNetPiece {
  std::vector<std::string> pad_labels;  // all of them; the writer keeps six
};
struct SplitNet {
  std::string net;
  std::vector<SplitNetPiece> pieces;
};
struct IsolatedCopper {
  std::string net, layer;
  Pt at;
  double area = 0;
};
struct Connectivity {
  std::uint64_t unconnected = 0;
  std::vector<SplitNet> split_nets;         // net-name order
  std::vector<IsolatedCopper> isolated;     // net-name order, then group order
};

// `every_shape` gives every shape its turn, stacked copies too, and every
// capsule of an arc: the reference the usual road is measured against.
// `threads` caps the threads that share the nets out (0: as many as the
// board's size is worth).
Connectivity analyse_connectivity(const BoardModel& model, bool every_shape = false, unsigned threads = 0);

}  // namespace kcore
