#include "tests/support/fake_kicad.h"

#include <stdexcept>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>

#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/pb.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

namespace pb = kcore::pb;

std::string type_name_of(const std::string& url) {
  const auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace

FakeKicad::FakeKicad() {
  dir_ = make_temp_dir("zelk-fake-kicad-");
  socket_ = dir_ / "api.sock";
  nng_socket sock;
  if (int rv = nng_rep0_open(&sock); rv != 0) throw std::runtime_error(nng_strerror(rv));
  sock_id_ = nng_socket_id(sock);
  nng_socket_set_ms(sock, NNG_OPT_RECVTIMEO, 50);
  const std::string url = socket_address();
  if (int rv = nng_listen(sock, url.c_str(), nullptr, 0); rv != 0) {
    nng_close(sock);
    throw std::runtime_error(std::string("fake KiCad cannot listen: ") + nng_strerror(rv));
  }
  thread_ = std::thread([this] { loop(); });
}

FakeKicad::~FakeKicad() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  nng_socket sock;
  sock.id = sock_id_;
  nng_close(sock);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeKicad::on(const std::string& type_name, FakeHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[type_name] = std::move(handler);
}

void FakeKicad::on(const std::string& type_name, FakeReply reply) {
  on(type_name, [reply](const std::string&) { return reply; });
}

std::vector<FakeRequest> FakeKicad::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeKicad::count(const std::string& type_name) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.type_name == type_name;
  return n;
}

void FakeKicad::loop() {
  nng_socket sock;
  sock.id = sock_id_;
  while (!stop_) {
    char* buf = nullptr;
    size_t size = 0;
    if (nng_recv(sock, &buf, &size, NNG_FLAG_ALLOC) != 0) continue;
    const std::string request(buf, size);
    nng_free(buf, size);

    FakeRequest req;
    auto fields = pb::pb_parse_fields(request);
    if (pb::pb_ok(fields)) {
      for (const auto& f : std::get<0>(fields)) {
        if (f.number == 1 && f.wire_type == 2) {
          auto header = pb::pb_parse_fields(f.value);
          if (!pb::pb_ok(header)) continue;
          for (const auto& h : std::get<0>(header)) {
            if (h.number == 1) req.token = std::string(h.value);
            if (h.number == 2) req.client_name = std::string(h.value);
          }
        } else if (f.number == 2 && f.wire_type == 2) {
          if (auto any = kcore::ipc::decode_any(f.value)) {
            req.type_name = type_name_of(any->type_url);
            req.value = any->value;
          }
        }
      }
    }
    FakeHandler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      auto it = handlers_.find(req.type_name);
      if (it != handlers_.end()) handler = it->second;
    }
    FakeReply reply;
    if (handler) reply = handler(req.value);
    else {
      reply.status = 5;  // AS_UNHANDLED
      reply.error_message = "no handler available for request of type " + req.type_name;
    }
    if (reply.silent) continue;
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);

    std::string status;
    pb::pb_write_varint_field(status, 1, reply.status);
    if (!reply.error_message.empty()) pb::pb_write_bytes(status, 2, reply.error_message);
    std::string response;
    pb::pb_write_bytes(response, 1, "");
    pb::pb_write_bytes(response, 2, status);
    if (!reply.type_name.empty())
      pb::pb_write_bytes(response, 3,
                         kcore::ipc::encode_any({kcore::ipc::any_type_url(reply.type_name), reply.value}));
    nng_send(sock, response.data(), response.size(), 0);
  }
}

FakeReply fake_ok(std::string type_name, std::string value) {
  FakeReply r;
  r.type_name = std::move(type_name);
  r.value = std::move(value);
  return r;
}

std::string fake_nets_value(const std::vector<std::pair<int, std::string>>& nets) {
  std::string out;
  for (const auto& [code, name] : nets) {
    std::string net_code, net;
    kcore::pb::pb_write_varint_field(net_code, 1, static_cast<std::uint64_t>(code));
    kcore::pb::pb_write_bytes(net, 1, net_code);
    kcore::pb::pb_write_bytes(net, 2, name);
    kcore::pb::pb_write_bytes(out, 1, net);
  }
  return out;
}

FakeReply fake_status(std::uint64_t status, std::string message) {
  FakeReply r;
  r.status = status;
  r.error_message = std::move(message);
  return r;
}

std::string fake_version_value(std::uint32_t major, std::uint32_t minor, std::uint32_t patch, const std::string& full) {
  std::string v;
  pb::pb_write_varint_field(v, 1, major);
  pb::pb_write_varint_field(v, 2, minor);
  pb::pb_write_varint_field(v, 3, patch);
  pb::pb_write_bytes(v, 4, full);
  std::string out;
  pb::pb_write_bytes(out, 1, v);
  return out;
}

std::string fake_open_documents_value(const std::vector<std::string>& board_paths) {
  std::string out;
  for (const auto& path : board_paths) {
    const std::filesystem::path p(path);
    std::string project;
    pb::pb_write_bytes(project, 1, p.stem().string());
    pb::pb_write_bytes(project, 2, p.parent_path().string());
    std::string doc;
    pb::pb_write_varint_field(doc, 1, 3);
    pb::pb_write_bytes(doc, 4, p.filename().string());
    pb::pb_write_bytes(doc, 5, project);
    pb::pb_write_bytes(out, 1, doc);
  }
  return out;
}

std::string fake_saved_document_value(const std::string& text) {
  std::string out;
  pb::pb_write_bytes(out, 2, text);
  return out;
}

std::string fake_items_value(const std::vector<std::pair<std::string, std::string>>& any_items) {
  std::string out;
  pb::pb_write_varint_field(out, 2, 1);  // IRS_OK
  for (const auto& [type, value] : any_items)
    pb::pb_write_bytes(out, 3, kcore::ipc::encode_any({kcore::ipc::any_type_url(type), value}));
  return out;
}

std::string fake_zone_value(const std::string& id, const std::string& name, const std::string& net, bool rule_area) {
  std::string z;
  pb::pb_write_bytes(z, 1, kcore::ipc::kiid_bytes(id));
  pb::pb_write_varint_field(z, 2, rule_area ? 3 : 1);
  pb::pb_write_varint_field(z, 3, 3);
  if (!name.empty()) pb::pb_write_bytes(z, 5, name);
  if (!net.empty()) {
    std::string net_msg, settings;
    pb::pb_write_bytes(net_msg, 2, net);
    pb::pb_write_bytes(settings, 8, net_msg);
    pb::pb_write_bytes(z, 6, settings);
  }
  return z;
}

std::string fake_deleted_value(const std::vector<std::string>& ids) {
  std::string out;
  pb::pb_write_varint_field(out, 2, 1);
  for (const auto& id : ids) {
    std::string r;
    pb::pb_write_bytes(r, 1, kcore::ipc::kiid_bytes(id));
    pb::pb_write_varint_field(r, 2, 1);
    pb::pb_write_bytes(out, 3, r);
  }
  return out;
}

std::vector<std::string> fake_request_items(const std::string& request) {
  std::vector<std::string> anys;
  auto fields = pb::pb_parse_fields(request);
  if (pb::pb_ok(fields))
    for (const pb::PbField& f : std::get<0>(fields))
      if (f.number == 2) anys.emplace_back(f.value);
  return anys;
}

FakeReply fake_created_echo(const std::string& request, std::size_t short_by) {
  const std::vector<std::string> anys = fake_request_items(request);
  std::string out;
  pb::pb_write_varint_field(out, 2, 1);
  for (std::size_t i = 0; i + short_by < anys.size(); ++i) {
    std::string status, entry;
    pb::pb_write_varint_field(status, 1, 1);
    pb::pb_write_bytes(entry, 1, status);
    pb::pb_write_bytes(entry, 2, anys[i]);
    pb::pb_write_bytes(out, 3, entry);
  }
  return fake_ok("kiapi.common.commands.CreateItemsResponse", out);
}

std::string fake_listed_value(const std::vector<std::string>& anys) {
  std::string out;
  pb::pb_write_varint_field(out, 2, 1);  // IRS_OK
  for (const std::string& any : anys) pb::pb_write_bytes(out, 3, any);
  return out;
}

void FakeKicad::serve_board(const std::string& board_path, const std::string& board_text, std::uint32_t major,
                            std::uint32_t minor, std::uint32_t patch) {
  const std::string full = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  on("kiapi.common.commands.GetVersion",
     fake_ok("kiapi.common.commands.GetVersionResponse", fake_version_value(major, minor, patch, full)));
  on("kiapi.common.commands.GetOpenDocuments",
     fake_ok("kiapi.common.commands.GetOpenDocumentsResponse", fake_open_documents_value({board_path})));
  on("kiapi.common.commands.SaveDocumentToString",
     fake_ok("kiapi.common.commands.SavedDocumentResponse", fake_saved_document_value(board_text)));
  std::string commit;
  pb::pb_write_bytes(commit, 1, kcore::ipc::kiid_bytes("commit-1"));
  on("kiapi.common.commands.BeginCommit", fake_ok("kiapi.common.commands.BeginCommitResponse", commit));
  on("kiapi.common.commands.EndCommit", fake_ok("kiapi.common.commands.EndCommitResponse", ""));
  on("kiapi.common.commands.SaveDocument", fake_ok("google.protobuf.Empty", ""));
}

std::string fake_board_text() { return read_file(fixtures_dir() / "pcb" / "by_name_form.kicad_pcb"); }

}  // namespace trelvo_test
