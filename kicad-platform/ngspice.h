#pragma once
// ngspice's shared library loaded at run time (its published C interface,
// resolved by name), where an installation keeps it, and the process plumbing
// of the simulator worker: a standard output that carries only the reply, and
// a private working folder that is also its home.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kplat {

// The library's own records, laid out as its header declares them.
struct NgComplex {
  double cx_real;
  double cx_imag;
};
struct NgVectorInfo {
  char* v_name;
  int v_type;
  short v_flags;
  double* v_realdata;
  NgComplex* v_compdata;
  int v_length;
};

using NgSendChar = int(char* text, int id, void* user);
using NgSendStat = int(char* text, int id, void* user);
using NgControlledExit = int(int status, bool immediate, bool quit, int id, void* user);

// The six entry points the worker uses, in the order they are resolved.
struct NgspiceApi {
  int (*init)(NgSendChar*, NgSendStat*, NgControlledExit*, void*, void*, void*, void*) = nullptr;
  int (*circ)(char**) = nullptr;
  int (*command)(char*) = nullptr;
  char* (*cur_plot)() = nullptr;
  char** (*all_vecs)(char*) = nullptr;
  NgVectorInfo* (*get_vec_info)(char*) = nullptr;
};

// Loads the library at `path` for the life of the process and resolves the
// entry points. None with `error` set: "cannot load <path>: <the loader's
// text>" or "ngspice has no <entry point>".
std::optional<NgspiceApi> load_ngspice(const std::string& path, std::string* error);

// Where the library may be, most specific first: KiCad's own installation
// beside the kicad-cli that exported the netlist, then the system's copy.
std::vector<std::filesystem::path> ngspice_library_candidates(const std::filesystem::path& kicad_cli);
// Folders whose *.cm files are ngspice's code models, most specific first.
std::vector<std::filesystem::path> ngspice_codemodel_folders(const std::filesystem::path& kicad_cli,
                                                             const std::filesystem::path& library);

// The running program's own file.
std::optional<std::filesystem::path> own_executable();

// From here on only the returned descriptor reaches the process's standard
// output; what anything else writes there (ngspice and its code models print
// some lines directly) goes to standard error instead. -1 when the
// descriptors could not be moved: standard output is then used as it is.
int reserve_stdout_for_reply();
// Writes all of `text` to the descriptor, retrying interrupted writes.
bool write_all(int fd, std::string_view text);

// Makes `folder` the current directory and the home folder, so that ngspice
// reads no start-up script of the user's. The system's reason on failure.
std::optional<std::string> enter_simulation_folder(const std::filesystem::path& folder);

// This process runs under a limit on its memory (an address space limit on
// POSIX; none on Windows): an allocation past it fails instead of taking the
// machine's memory.
bool memory_is_limited();

}  // namespace kplat
