#pragma once
// Verbs of the Morvane Standard that KiCad has no use for: each answers why
// and which verb to call instead. A row names its answer:
// `.run = unsupported<kNoAccount>`.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

struct CallContext;

struct UnsupportedAnswer {
  std::string_view why;
  std::string_view instead;
};

// "not_supported", why, and the verb to call instead.
nlohmann::json unsupported_reply(const UnsupportedAnswer& answer);

template <const UnsupportedAnswer& A, class Json = nlohmann::json>
Json unsupported(const CallContext& /*call*/, const Json& /*args*/) {
  return unsupported_reply(A);
}

namespace unsupported_answers {

inline constexpr UnsupportedAnswer kNoFreeBodies{
    "KiCad places 3D models only as a footprint's own model: a board has no free 3D geometry "
    "of its own, so an enclosure, bracket or mating part cannot be placed with it as a STEP.",
    "kicad_add_body (the STEP as a footprint's model, e.g. on a pad-less mechanical footprint "
    "placed at the part's origin), or kicad_export_step and the fit check in an MCAD tool"};
inline constexpr UnsupportedAnswer kNoMasses{
    "KiCad has no materials or masses on a part, so it has no volume, mass or centre of mass "
    "to report.",
    "kicad_bodies (a part's 3D bodies and sizes)"};
inline constexpr UnsupportedAnswer kNoLicencePage{"KiCad is GPL-3.0-or-later and has no licence page to drive.",
                                                  "kicad_license_status"};
inline constexpr UnsupportedAnswer kNoAccount{"KiCad has no account to sign in to.", "kicad_license_status"};
inline constexpr UnsupportedAnswer kNoWorkspace{
    "KiCad has no cloud workspace to connect to.",
    "kicad_install_library (KiCad's libraries are local files and PCM packages)"};
inline constexpr UnsupportedAnswer kNoAgent{
    "KiCad has no resident script agent to manage: the bridge reaches KiCad through kicad-cli, "
    "its built-in IPC API and KiCad's own Python per call, so there is nothing to start, stop, "
    "check or recover.",
    "kicad_readiness (is KiCad usable), kicad_eval (run KiCad's Python)"};
inline constexpr UnsupportedAnswer kNoScriptEngine{
    "KiCad runs no resident script engine to test: a failing kicad_eval snippet already comes "
    "back as eval_failed with its traceback.",
    "kicad_eval"};
inline constexpr UnsupportedAnswer kNoExtension{
    "KiCad needs no extension installed inside it: its IPC API is built in, so there is nothing "
    "to install, ping or keep a receipt for.",
    "kicad_readiness (ipcApi says whether the PCB editor's API is on)"};

}  // namespace unsupported_answers

}  // namespace trelvo
