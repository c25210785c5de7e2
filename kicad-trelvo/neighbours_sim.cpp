#include "kicad-trelvo/neighbours_sim.h"

#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace trelvo {

// Until the simulator is built the worker reads its request and says so.
void run_ngspice_worker() {
  const std::string request((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  (void)request;
  const nlohmann::json reply = {{"ok", false}, {"error", "the simulator worker is not built yet"}};
  std::cout << reply.dump() << "\n" << std::flush;
}

}  // namespace trelvo
