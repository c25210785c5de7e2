#pragma once
// IPC client failures as the live road's errors and failure replies: the
// same cause always gives the same errorCode, message and advice.

#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/ipc/client.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

CoreError ipc_core_error_from_client(const IpcFailure& failure);

// A client result with its failure mapped.
template <class T>
Result<T> ipc_result(IpcResult<T> r) {
  if (r.index() == 0) return std::get<0>(std::move(r));
  return ipc_core_error_from_client(std::get<1>(r));
}

// (message, timed out): what a commit step keeps of a failure.
struct IpcErrorParts {
  std::string message;
  bool timed_out = false;
};
IpcErrorParts ipc_error_parts(const IpcFailure& failure);

// `code` and `message`, plus detail ipcTimeout true when timed out.
CoreError ipc_core_error(const std::string& message, bool timed_out, const std::string& code);

// The failure reply of a live verb: the error's details as keys and its own
// `_hint`, or the fixed IPC advice.
nlohmann::json ipc_error_reply(const CoreError& error);

extern const char* const kIpcDefaultHint;

}  // namespace kcore::ipc
