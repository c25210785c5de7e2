#pragma once
// A fake of KiCad's IPC API server (an NNG rep socket speaking our codec) for
// what the real editor will not do on demand: silence, busy replies, failed
// drops, short counts, old versions. Each request type gets a scripted answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trelvo_test {

struct FakeReply {
  std::uint64_t status = 1;  // AS_OK
  std::string error_message;
  std::string type_name;  // the reply message's kiapi type; empty sends none
  std::string value;
  std::chrono::milliseconds delay{0};
  bool silent = false;  // never answer
};

// Answers one request's value bytes.
using FakeHandler = std::function<FakeReply(const std::string& value)>;

struct FakeRequest {
  std::string type_name;
  std::string value;
  std::string token;
  std::string client_name;
};

class FakeKicad {
 public:
  // Listens on api.sock in a fresh private folder. Unscripted types answer
  // AS_UNHANDLED as KiCad does for a command without a handler.
  FakeKicad();
  ~FakeKicad();
  FakeKicad(const FakeKicad&) = delete;
  FakeKicad& operator=(const FakeKicad&) = delete;

  std::string socket_address() const { return "ipc://" + socket_.string(); }
  const std::filesystem::path& dir() const { return dir_; }

  void on(const std::string& type_name, FakeHandler handler);
  void on(const std::string& type_name, FakeReply reply);
  std::vector<FakeRequest> requests() const;
  std::size_t count(const std::string& type_name) const;

  // A ready editor: version, the one open board, its text, commits, zones.
  void serve_board(const std::string& board_path, const std::string& board_text,
                   std::uint32_t major = 10, std::uint32_t minor = 0, std::uint32_t patch = 6);

 private:
  void loop();

  std::filesystem::path dir_, socket_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeHandler> handlers_;
  std::vector<FakeRequest> requests_;
  std::atomic<bool> stop_{false};
  std::uint32_t sock_id_ = 0;
  std::thread thread_;
};

// An AS_OK reply carrying a message; a bare status reply.
FakeReply fake_ok(std::string type_name, std::string value = {});
FakeReply fake_status(std::uint64_t status, std::string message);

// Message builders for scripted replies.
std::string fake_version_value(std::uint32_t major, std::uint32_t minor, std::uint32_t patch, const std::string& full);
std::string fake_open_documents_value(const std::vector<std::string>& board_paths);
std::string fake_saved_document_value(const std::string& text);
std::string fake_items_value(const std::vector<std::pair<std::string, std::string>>& any_items);
// A NetsResponse value: each net by code and name.
std::string fake_nets_value(const std::vector<std::pair<int, std::string>>& nets);
std::string fake_zone_value(const std::string& id, const std::string& name, const std::string& net, bool rule_area);
std::string fake_deleted_value(const std::vector<std::string>& ids);
// The encoded Any items a CreateItems or UpdateItems request carries.
std::vector<std::string> fake_request_items(const std::string& request);
// CreateItems answered with every item sent but the last `short_by`.
FakeReply fake_created_echo(const std::string& request, std::size_t short_by = 0);
// A GetItemsResponse value listing already encoded Any items.
std::string fake_listed_value(const std::vector<std::string>& anys);

// The path under which tests have a FakeKicad serve a board, and that board's
// text (fixtures/pcb/by_name_form.kicad_pcb).
inline const std::string kFakeBoardPath = "/work/boards/demo.kicad_pcb";
std::string fake_board_text();

}  // namespace trelvo_test
