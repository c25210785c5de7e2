#pragma once
// The client of KiCad's IPC API: one NNG request socket per connection,
// requests and replies in KiCad's envelope with the message in an Any, and
// the client's own failure kinds with their one-line descriptions.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kcore::ipc {

enum class FailureKind {
  BadConfig,
  SocketMissing,
  ConnectionRefused,
  SendFailed,
  ReceiveFailed,
  TransportGone,
  Timeout,
  Status,
  ItemStatus,
  Malformed,
  PayloadMissing,
  PayloadType,
  Encode,
  Decode,
  WorkerFailed,
  ThreadGone,
  LockBroken,
  NoBoard,
  SeveralProjects,
  SeveralBoards,
};

struct IpcFailure {
  FailureKind kind = FailureKind::Malformed;
  std::string detail;  // reason, cause, code or type, by kind
  std::string socket;  // SocketMissing, ConnectionRefused
  std::chrono::milliseconds timeout{0};
  std::string status_code;     // Status: "AS_UNHANDLED", ...
  std::string status_message;  // Status: KiCad's message
  std::string expected_type;   // PayloadType
  std::vector<std::string> list;  // several projects or boards

  // The client's own one-line description of the failure.
  std::string description() const;
};

IpcFailure ipc_failure(FailureKind kind, std::string detail = {});

template <class T>
using IpcResult = std::variant<T, IpcFailure>;

template <class T>
bool ipc_ok(const IpcResult<T>& r) { return r.index() == 0; }

// "5s", "1.5s", "250ms".
std::string duration_text(std::chrono::milliseconds d);

// A message in the Any envelope: the full type URL and the encoded value.
struct AnyMessage {
  std::string type_url;
  std::string value;
  // The type name after the URL's last "/".
  std::string type_name() const;
};

std::string any_type_url(std::string_view type_name);
std::string encode_any(const AnyMessage& any);
std::optional<AnyMessage> decode_any(std::string_view bytes);

struct ClientConfig {
  std::string client_name;
  // An "ipc://" address; none means KiCad's default socket.
  std::optional<std::string> socket;
  std::chrono::milliseconds timeout{5000};
};

// The default socket: KICAD_API_SOCKET when set and not empty, else
// api.sock in the folder kicad of the temporary folder; as "ipc://" address.
std::string default_socket_address();

class IpcClient {
 public:
  // Dials the socket. The API token (KICAD_API_TOKEN) is sent only when the
  // socket is the default one, never to a socket named by the caller; the
  // socket file must belong to this process's user.
  static IpcResult<std::unique_ptr<IpcClient>> connect(const ClientConfig& config);
  ~IpcClient();
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  // One request and its reply's message, blocking until KiCad answers or
  // the timeout passes. `expected_reply` is the kiapi type name of the
  // answer; empty accepts any type and a missing payload.
  IpcResult<AnyMessage> call(std::string_view type_name, const std::string& value,
                             std::string_view expected_reply);
  // As call, but a reply that arrives within `grace` after the timeout is
  // still read and handed back in `late` while the call reports its timeout:
  // a command KiCad carried out late (a commit it opened) can be undone.
  IpcResult<AnyMessage> call_with_grace(std::string_view type_name, const std::string& value,
                                        std::string_view expected_reply, std::chrono::milliseconds grace,
                                        std::optional<AnyMessage>& late);

  const std::string& socket_address() const { return socket_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::string& client_name() const { return name_; }

 private:
  IpcClient() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string socket_;
  std::string name_;
  std::string token_;
  std::chrono::milliseconds timeout_{5000};
};

}  // namespace kcore::ipc
