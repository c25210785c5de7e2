#pragma once
// IPC client failures as the live road's errors: the same cause always
// gives the same errorCode, message and details.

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

// KiCad answers "not ready" (or busy): the editor is loading, or a modal
// dialog or its first-run wizard holds it.
bool editor_not_ready(const IpcFailure& failure);

// KiCad does not serve the call: no handler for it, or one this version
// leaves unimplemented.
bool ipc_call_unserved(const IpcFailure& failure);

// (message, timed out, unserved): what a commit step keeps of a failure.
struct IpcErrorParts {
  std::string message;
  bool timed_out = false;
  bool unserved = false;
};
IpcErrorParts ipc_error_parts(const IpcFailure& failure);

// `code` and `message`, plus detail ipcTimeout true when timed out.
CoreError ipc_core_error(const std::string& message, bool timed_out, const std::string& code);


}  // namespace kcore::ipc
