#pragma once
// The words the verb layer gives the causes a core error names (its BoardReason
// or FileReason):
// one place for the advice and the sentences that name verbs.

#include <optional>
#include <string>
#include <string_view>

#include "kicad-core/base/util.h"

namespace trelvo {

// The advice to an error that says why KiCad would refuse a file as written
// (its FileReason), or none.
std::optional<std::string> file_refusal_hint(const kcore::CoreError& error);

// The advice an error's cause calls for, whatever its area (board, file,
// sheet or window); none when it says no more.
std::optional<std::string> error_hint(const kcore::CoreError& error);

// The error's sentence as the agent reads it: the cause's own wording where
// it names the verbs to use, else the core's message.
std::string error_message(const kcore::CoreError& error);

}  // namespace trelvo
