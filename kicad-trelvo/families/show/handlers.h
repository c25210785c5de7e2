#pragma once
// The show family's handlers: eight verbs that put one KiCad surface on the
// desktop and prove it painted (show_verbs.cpp, show_3d.cpp, the proof in
// surface_proof.cpp), and the two local queries of progress and verb times
// (progress_verbs.cpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/windows/window_list.h"
#include "kicad-trelvo/shared/windows/window_frame.h"

namespace trelvo {

struct CallContext;

nlohmann::json show_project(const CallContext& call, const nlohmann::json& args);
nlohmann::json show_symbol(const CallContext& call, const nlohmann::json& args);
nlohmann::json show_footprint(const CallContext& call, const nlohmann::json& args);
nlohmann::json show_schematic(const CallContext& call, const nlohmann::json& args);
nlohmann::json show_2d_board(const CallContext& call, const nlohmann::json& args);
nlohmann::json show_library(const CallContext& call, const nlohmann::json& args);
nlohmann::json show_3d_chip(const CallContext& call, const nlohmann::json& args);
nlohmann::json show_3d_board(const CallContext& call, const nlohmann::json& args);
nlohmann::json progress_verb(const nlohmann::json& args);
nlohmann::json verb_times_verb(const nlohmann::json& args);

namespace show_family {

// One show call: its name, its progress phase, its arguments and the moment
// its waits must end (on the desktop clock).
struct ShowCall {
  std::string verb;
  std::string timingClass;  // empty: no progress steps
  const nlohmann::json* args = nullptr;
  kplat::desktop::SteadyTime deadline;
  std::uint32_t captureWidth = 640;
  bool capture = false;
};

// A capture width the picture cannot have is refused before anything opens;
// the work then runs in the window verbs' frame, its waits ending in time
// for the etiquette.
nlohmann::json run_show(const CallContext& call, const nlohmann::json& args,
                        const std::function<ShownSurface(ShowCall&)>& work);

void progress_step(const ShowCall& call, const std::string& label, std::uint64_t percent);

// The opener's reply proved: the window of `kind` up (by the reply's hwnd,
// else a title holding `needle`, else any), its title naming `needle`, its
// picture captured.
nlohmann::json surface_proof(nlohmann::json reply, const ShowCall& call, kcore::windows::WindowKind kind,
                             std::string_view label, const std::string& needle);
// Adds `evidence` (or `evidenceUnavailable`) and, with capture, `shot` (or
// `shotUnavailable`) for the window.
void evidence_capture(nlohmann::json& reply, const ShowCall& call, const kcore::windows::WindowInfo& window,
                      const std::string& evidence_name);
// A warm editor that already shows the request, answered with its picture.
nlohmann::json reused_reply(const kcore::windows::WindowInfo& window, std::string_view surface, std::string_view label,
                            const std::string& evidence_name, const std::string& library, const ShowCall& call);

}  // namespace show_family
}  // namespace trelvo
