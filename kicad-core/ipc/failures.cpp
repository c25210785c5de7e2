#include "kicad-core/ipc/failures.h"
#include "kicad-core/base/reasons.h"

#include <nlohmann/json.hpp>

namespace kcore::ipc {

CoreError ipc_core_error_from_client(const IpcFailure& f) {
  switch (f.kind) {
    case FailureKind::SocketMissing:
      return with_detail(core_error("ipc_unavailable", "KiCad IPC socket not available at " + f.socket +
                                                           "; open the board in the PCB editor with the API server "
                                                           "enabled"),
                         "socket", f.socket);
    case FailureKind::ConnectionRefused:
      return with_detail(core_error("ipc_unavailable", "connection failed for " + f.socket + ": " + f.detail),
                         "socket", f.socket);
    case FailureKind::SendFailed:
    case FailureKind::ReceiveFailed:
    case FailureKind::TransportGone:
    case FailureKind::WorkerFailed:
    case FailureKind::ThreadGone:
      return core_error("ipc_unavailable", f.description());
    case FailureKind::Timeout: {
      const long long ms = f.timeout.count();
      CoreError e = core_error("ipc_timeout", "KiCad did not answer within " + std::to_string(ms) +
                                                  " ms; its UI thread may be blocked by a dialog or a long operation");
      e = with_detail(std::move(e), "ipcTimeoutMs", ms);
      e = with_detail(std::move(e), "stillRunning", false);
      return with_detail(std::move(e), "mutated", false);
    }
    case FailureKind::Status:
      if (f.status_code == "AS_UNHANDLED") {
        CoreError e = core_error("no_pcb_frame",
                                 "The KiCad process that owns the API socket has no PCB editor frame (a project "
                                 "manager alone, or the board is open in a second, standalone pcbnew.exe that got "
                                 "no API server)");
        e = with_detail(std::move(e), "apiStatus", {{"code", f.status_code}, {"message", f.status_message}});
        return with_reason(std::move(e), BoardReason::ipc_no_pcb_frame);
      }
      if (editor_not_ready(f))
        return with_reason(with_detail(core_error("ipc_error", f.description()), "editorNotReady", true),
                           BoardReason::ipc_editor_not_ready);
      return core_error("ipc_error", f.description());
    case FailureKind::NoBoard:
      return with_detail(core_error("no_board_open", "No board is open in the PCB editor"), "openBoards",
                         nlohmann::json::array());
    case FailureKind::SeveralBoards:
      return with_detail(core_error("board_mismatch", "This IPC endpoint exposes more than one board"), "openBoards",
                         f.list);
    default:
      return core_error("ipc_error", f.description());
  }
}

bool editor_not_ready(const IpcFailure& f) {
  return f.kind == FailureKind::Status && (f.status_code == "AS_NOT_READY" || f.status_code == "AS_BUSY");
}

bool ipc_call_unserved(const IpcFailure& f) {
  return f.kind == FailureKind::Status && (f.status_code == "AS_UNIMPLEMENTED" || f.status_code == "AS_UNHANDLED");
}

IpcErrorParts ipc_error_parts(const IpcFailure& failure) {
  return {failure.description(), failure.kind == FailureKind::Timeout, ipc_call_unserved(failure)};
}

CoreError ipc_core_error(const std::string& message, bool timed_out, const std::string& code) {
  CoreError e = core_error(code, message);
  if (timed_out) e = with_detail(std::move(e), "ipcTimeout", true);
  return e;
}

}  // namespace kcore::ipc
