#include "kicad-core/ipc/client.h"


#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "kicad-core/ipc/pb.h"
#include "kicad-platform/machine.h"

namespace kcore::ipc {
namespace {

constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";
constexpr std::string_view kIpcScheme = "ipc://";

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::string backquoted(std::string_view text) { return "`" + std::string(text) + "`"; }

std::string status_name(std::uint64_t code) {
  static constexpr const char* kNames[] = {"AS_UNKNOWN",     "AS_OK",        "AS_TIMEOUT",
                                           "AS_BAD_REQUEST", "AS_NOT_READY", "AS_UNHANDLED",
                                           "AS_TOKEN_MISMATCH", "AS_BUSY",  "AS_UNIMPLEMENTED"};
  if (code < std::size(kNames)) return kNames[code];
  return "AS_" + std::to_string(code);
}

std::string socket_path_of(std::string_view address) {
  if (address.substr(0, kIpcScheme.size()) == kIpcScheme) return std::string(address.substr(kIpcScheme.size()));
  return std::string(address);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The nng this build links can wait forever in a blocking dial or close when
// the peer accepted the connection but never answers nng's handshake (a KiCad
// whose API is stuck or still starting). Such a step runs on its own thread
// and the caller waits at most `limit`; when the step outlasts it, the thread
// finishes on its own and then runs `after_abandoned` (it closes the socket
// the caller gave up on).
enum class Bounded { Finished, Abandoned, NoThread };

struct BoundedStep {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
};

Bounded run_bounded(std::function<void()> step, std::function<void()> after_abandoned,
                    std::chrono::milliseconds limit) {
  auto state = std::make_shared<BoundedStep>();
  try {
    std::thread([state, step = std::move(step), after_abandoned = std::move(after_abandoned)] {
      step();
      std::unique_lock lock(state->m);
      state->done = true;
      const bool abandoned = state->abandoned;
      lock.unlock();
      state->cv.notify_all();
      if (abandoned && after_abandoned) after_abandoned();
    }).detach();
  } catch (const std::system_error&) {
    return Bounded::NoThread;
  }
  std::unique_lock lock(state->m);
  if (state->cv.wait_for(lock, limit, [&] { return state->done; })) return Bounded::Finished;
  state->abandoned = true;
  return Bounded::Abandoned;
}

constexpr std::chrono::milliseconds kCloseLimit{3000};

void close_socket_bounded(nng_socket sock) {
  if (run_bounded([sock] { nng_close(sock); }, nullptr, kCloseLimit) == Bounded::NoThread) nng_close(sock);
}

}  // namespace

struct IpcClient::Impl {
  nng_socket sock = NNG_SOCKET_INITIALIZER;
  bool open = false;
  ~Impl() {
    if (open) close_socket_bounded(sock);
  }
};

IpcFailure ipc_failure(FailureKind kind, std::string detail) {
  IpcFailure f;
  f.kind = kind;
  f.detail = std::move(detail);
  return f;
}

std::string duration_text(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + "s";
}

std::string IpcFailure::description() const {
  switch (kind) {
    case FailureKind::BadConfig: return "invalid configuration: " + detail;
    case FailureKind::SocketMissing:
      return "KiCad IPC socket not available at " + backquoted(socket) + ". Open KiCad and open a project/board first.";
    case FailureKind::ConnectionRefused: return "connection failed for " + backquoted(socket) + ": " + detail;
    case FailureKind::SendFailed: return "transport send failed: " + detail;
    case FailureKind::ReceiveFailed: return "transport receive failed: " + detail;
    case FailureKind::TransportGone: return "transport task is unavailable";
    case FailureKind::Timeout: return "request timed out after " + duration_text(timeout);
    case FailureKind::Status: return "API status error " + backquoted(status_code) + ": " + status_message;
    case FailureKind::ItemStatus: return "item request status error " + backquoted(detail);
    case FailureKind::Malformed: return "invalid API response: " + detail;
    case FailureKind::PayloadMissing: return "API response missing payload for " + backquoted(detail);
    case FailureKind::PayloadType:
      return "unexpected payload type; expected " + backquoted(expected_type) + ", got " + backquoted(detail);
    case FailureKind::Encode: return "protobuf encode failed: " + detail;
    case FailureKind::Decode: return "protobuf decode failed: " + detail;
    case FailureKind::WorkerFailed: return "runtime task join failed: " + detail;
    case FailureKind::ThreadGone: return "blocking runtime is unavailable";
    case FailureKind::LockBroken: return "mutex poisoned";
    case FailureKind::NoBoard: return "no open PCB document found; open a board in KiCad first";
    case FailureKind::SeveralProjects: return "multiple project paths found across open PCB docs: " + join(list);
    case FailureKind::SeveralBoards:
      return "multiple PCB documents are open; unable to choose one board context: " + join(list);
  }
  return detail;
}

std::string AnyMessage::type_name() const {
  const std::size_t slash = type_url.rfind('/');
  return slash == std::string::npos ? type_url : type_url.substr(slash + 1);
}

std::string any_type_url(std::string_view type_name) { return std::string(kTypeUrlPrefix) + std::string(type_name); }

std::string encode_any(const AnyMessage& any) {
  std::string out;
  pb::pb_write_bytes(out, 1, any.type_url);
  pb::pb_write_bytes(out, 2, any.value);
  return out;
}

std::optional<AnyMessage> decode_any(std::string_view bytes) {
  auto fields = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(fields)) return std::nullopt;
  AnyMessage any;
  for (const pb::PbField& f : std::get<0>(fields)) {
    if (f.wire_type != 2) continue;
    if (f.number == 1) any.type_url = std::string(f.value);
    else if (f.number == 2) any.value = std::string(f.value);
  }
  return any;
}

std::string default_socket_address() {
  const std::string env = env_or_empty("KICAD_API_SOCKET");
  if (!env.empty()) return env.rfind(kIpcScheme, 0) == 0 ? env : std::string(kIpcScheme) + env;
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return std::string(kIpcScheme) + (tmp / "kicad" / "api.sock").string();
}

IpcResult<std::unique_ptr<IpcClient>> IpcClient::connect(const ClientConfig& config) {
  if (config.timeout.count() <= 0) return ipc_failure(FailureKind::BadConfig, "the call timeout must be positive");
  const bool default_socket = !config.socket.has_value();
  const std::string address = default_socket ? default_socket_address() : *config.socket;
  if (address.rfind(kIpcScheme, 0) != 0)
    return ipc_failure(FailureKind::BadConfig, "socket " + address + " is not an ipc:// address");
  const std::string path = socket_path_of(address);

  const kplat::LocalSocket state = kplat::local_socket_state(path);
  if (state == kplat::LocalSocket::Missing) {
    IpcFailure f = ipc_failure(FailureKind::SocketMissing);
    f.socket = path;
    return f;
  }
  // A socket planted by another user could collect our token and feed us a
  // board of its choosing.
  if (state != kplat::LocalSocket::Ours) {
    IpcFailure f = ipc_failure(FailureKind::ConnectionRefused, state == kplat::LocalSocket::OtherUser
                                                                   ? "the socket belongs to another user"
                                                                   : "not a socket");
    f.socket = path;
    return f;
  }

  std::unique_ptr<IpcClient> client(new IpcClient());
  client->impl_ = std::make_unique<Impl>();
  client->socket_ = address;
  client->name_ = config.client_name;
  client->timeout_ = config.timeout;
  if (default_socket) client->token_ = env_or_empty("KICAD_API_TOKEN");

  Impl& impl = *client->impl_;
  if (int rv = nng_req0_open(&impl.sock); rv != 0) return ipc_failure(FailureKind::TransportGone, nng_strerror(rv));
  impl.open = true;
  const auto ms = static_cast<nng_duration>(config.timeout.count());
  nng_socket_set_ms(impl.sock, NNG_OPT_SENDTIMEO, ms);
  nng_socket_set_ms(impl.sock, NNG_OPT_RECVTIMEO, ms);
  // Whole boards come back as one message; large ones pass 70 MB.
  nng_socket_set_size(impl.sock, NNG_OPT_RECVMAXSZ, 1024u * 1024u * 1024u);
  // A resent request would run an edit twice; KiCad answers or we give up.
  nng_socket_set_ms(impl.sock, NNG_OPT_REQ_RESENDTIME, NNG_DURATION_INFINITE);
  auto dialed = std::make_shared<int>(0);
  const nng_socket sock = impl.sock;
  const Bounded dial = run_bounded([sock, address, dialed] { *dialed = nng_dial(sock, address.c_str(), nullptr, 0); },
                                   [sock] { nng_close(sock); }, config.timeout);
  if (dial == Bounded::NoThread) *dialed = nng_dial(sock, address.c_str(), nullptr, 0);
  if (dial == Bounded::Abandoned) {
    impl.open = false;  // the dialing thread closes it when its dial ends
    IpcFailure f = ipc_failure(FailureKind::Timeout, "KiCad accepted the connection but never completed the handshake");
    f.timeout = config.timeout;
    f.socket = path;
    return f;
  }
  if (int rv = *dialed; rv != 0) {
    IpcFailure f = ipc_failure(rv == NNG_ENOENT ? FailureKind::SocketMissing : FailureKind::ConnectionRefused,
                               nng_strerror(rv));
    f.socket = path;
    return f;
  }
  return client;
}

IpcClient::~IpcClient() = default;

IpcResult<AnyMessage> IpcClient::call(std::string_view type_name, const std::string& value,
                                      std::string_view expected_reply) {
  std::optional<AnyMessage> late;
  return call_with_grace(type_name, value, expected_reply, std::chrono::milliseconds(0), late);
}

IpcResult<AnyMessage> IpcClient::call_with_grace(std::string_view type_name, const std::string& value,
                                                 std::string_view expected_reply, std::chrono::milliseconds grace,
                                                 std::optional<AnyMessage>& late) {
  late.reset();
  if (!impl_ || !impl_->open) return ipc_failure(FailureKind::TransportGone);
  nng_socket_set_ms(impl_->sock, NNG_OPT_RECVTIMEO, static_cast<nng_duration>((timeout_ + grace).count()));
  const auto started = std::chrono::steady_clock::now();
  std::string header;
  pb::pb_write_bytes(header, 1, token_);
  pb::pb_write_bytes(header, 2, name_);
  std::string request;
  pb::pb_write_bytes(request, 1, header);
  pb::pb_write_bytes(request, 2, encode_any({any_type_url(type_name), value}));

  if (int rv = nng_send(impl_->sock, request.data(), request.size(), 0); rv != 0) {
    if (rv == NNG_ETIMEDOUT) {
      IpcFailure f = ipc_failure(FailureKind::Timeout);
      f.timeout = timeout_;
      return f;
    }
    return ipc_failure(FailureKind::SendFailed, nng_strerror(rv));
  }
  char* buf = nullptr;
  size_t size = 0;
  if (int rv = nng_recv(impl_->sock, &buf, &size, NNG_FLAG_ALLOC); rv != 0) {
    if (rv == NNG_ETIMEDOUT) {
      IpcFailure f = ipc_failure(FailureKind::Timeout);
      f.timeout = timeout_;
      return f;
    }
    return ipc_failure(FailureKind::ReceiveFailed, nng_strerror(rv));
  }
  std::string reply(buf, size);
  nng_free(buf, size);
  const bool too_late = std::chrono::steady_clock::now() - started > timeout_;

  auto fields = pb::pb_parse_fields(reply);
  if (!pb::pb_ok(fields)) return ipc_failure(FailureKind::Decode, pb::pb_error_text(fields));
  std::optional<std::uint64_t> status;
  std::string status_message;
  std::optional<AnyMessage> message;
  for (const pb::PbField& f : std::get<0>(fields)) {
    if (f.wire_type != 2) continue;
    if (f.number == 2) {
      auto st = pb::pb_parse_fields(f.value);
      if (!pb::pb_ok(st)) return ipc_failure(FailureKind::Decode, pb::pb_error_text(st));
      status = 0;
      for (const pb::PbField& s : std::get<0>(st)) {
        if (s.number == 1 && s.wire_type == 0) {
          auto v = pb::pb_varint_value(s.value);
          if (pb::pb_ok(v)) status = std::get<0>(v);
        } else if (s.number == 2 && s.wire_type == 2) {
          status_message = pb::pb_text_lossy(s.value);
        }
      }
    } else if (f.number == 3) {
      message = decode_any(f.value);
      if (!message) return ipc_failure(FailureKind::Decode, "the reply's message is not an Any");
    }
  }
  if (too_late) {
    if (status && *status == 1) late = message.value_or(AnyMessage{});
    IpcFailure f = ipc_failure(FailureKind::Timeout);
    f.timeout = timeout_;
    return f;
  }
  if (!status) return ipc_failure(FailureKind::Malformed, "the reply carries no status");
  if (*status != 1) {
    IpcFailure f = ipc_failure(FailureKind::Status);
    f.status_code = status_name(*status);
    f.status_message = status_message;
    return f;
  }
  if (expected_reply.empty()) return message.value_or(AnyMessage{});
  if (!message || message->type_url.empty()) return ipc_failure(FailureKind::PayloadMissing, std::string(expected_reply));
  if (message->type_name() != expected_reply) {
    IpcFailure f = ipc_failure(FailureKind::PayloadType, message->type_name());
    f.expected_type = std::string(expected_reply);
    return f;
  }
  return *message;
}

}  // namespace kcore::ipc
