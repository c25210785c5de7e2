#pragma once
// The simulator worker role of the executable (started with --ngspice-worker).

namespace trelvo {

// Reads one JSON request from standard input and writes one JSON reply line to
// standard output.
void run_ngspice_worker();

}  // namespace trelvo
