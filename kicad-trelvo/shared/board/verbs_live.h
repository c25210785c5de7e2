#pragma once
// How the verbs served only on a board open in KiCad's PCB editor run (the
// routing family's and the board family's): on the detected KiCad's
// folders, a fault answered as a live failure. A row names its function as
// `.run = live_verb<routing_state>`.

#include <exception>
#include <optional>
#include <string>
#include <functional>
#include <type_traits>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-trelvo/catalog.h"

namespace kcore::ipc {
struct LiveKicadDirs;
}

namespace trelvo {

// An unexpected fault in a live verb: the board is read again on the next call.
nlohmann::json live_failure_reply(std::string_view verb, const std::exception& e);

// Gives the core the words it carries into replies that name a verb (a DRC
// summary's refill note). Once, when the catalogue is first looked up.
void install_core_wording();

// Runs a live verb on the folders of the KiCad the server detected.
nlohmann::json run_live_verb(const CallContext& call,
                             const std::function<nlohmann::json(const kcore::ipc::LiveKicadDirs&)>& run);

// The revision gate around a live edit (routing, route edits): a 16-digit
// standard expectedRevision is checked and swapped for KiCad's, and a
// successful reply then carries both current revisions.
nlohmann::json with_board_revision(
    const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs,
    const std::function<kcore::Result<nlohmann::json>(const std::optional<std::string>& expected)>& run);

// A live copper commit's record worded as the reply: committed, or planned
// and checked on a dry run.
void word_live_copper(nlohmann::json& record);

// F takes (args, dirs), or (call, args, dirs) when it reads the call.
template <auto F, class Json = nlohmann::json>
Json live_verb(const CallContext& call, const Json& args) {
  return run_live_verb(call, [&](const kcore::ipc::LiveKicadDirs& dirs) -> Json {
    if constexpr (std::is_invocable_v<decltype(F), const CallContext&, const Json&, const kcore::ipc::LiveKicadDirs&>)
      return F(call, args, dirs);
    else
      return F(args, dirs);
  });
}

}  // namespace trelvo
