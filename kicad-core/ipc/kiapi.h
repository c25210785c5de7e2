#pragma once
// The kiapi commands the live road sends, encoded and decoded with our own
// wire codec. Field numbers follow KiCad's published message definitions.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kicad-core/ipc/client.h"

namespace kcore::ipc {

// KiCad object type codes sent with GetItems.
inline constexpr std::int32_t kKotPcbFootprint = 1;
inline constexpr std::int32_t kKotPcbPad = 2;
inline constexpr std::int32_t kKotPcbTrace = 11;
inline constexpr std::int32_t kKotPcbVia = 12;
inline constexpr std::int32_t kKotPcbArc = 13;
inline constexpr std::int32_t kKotPcbZone = 16;

struct KicadVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
  std::string full;
};

struct OpenDocument {
  std::int32_t type = 0;
  std::string board_filename;
  std::string project_name;
  std::string project_path;
  std::string raw;  // the DocumentSpecifier as KiCad sent it, for later requests
};

enum class CommitAction : std::uint8_t { Commit = 1, Drop = 2 };

// A KIID message {1: id}.
std::string kiid_bytes(const std::string& id);
// The KIID text of a KIID message (empty when absent).
std::string kiid_text(std::string_view bytes);
// The KIID text of a board item: its first field (empty when absent).
std::string item_kiid(const AnyMessage& item);

IpcResult<KicadVersion> get_version(IpcClient& client);
IpcResult<std::vector<OpenDocument>> get_open_pcb_documents(IpcClient& client);
IpcResult<std::string> save_document_to_string(IpcClient& client, const std::string& document);
IpcResult<std::monostate> save_document(IpcClient& client, const std::string& document);
// On a timeout, a reply that still comes within `grace` gives `late_id`:
// the commit KiCad opened after all.
IpcResult<std::string> begin_commit(IpcClient& client, const std::string& document,
                                    std::chrono::milliseconds grace = std::chrono::milliseconds(0),
                                    std::optional<std::string>* late_id = nullptr);
IpcResult<std::monostate> end_commit(IpcClient& client, const std::string& document, const std::string& id,
                                     CommitAction action, const std::string& message);
IpcResult<std::vector<AnyMessage>> get_items(IpcClient& client, const std::string& document,
                                             const std::vector<std::int32_t>& types);
IpcResult<std::vector<AnyMessage>> get_items_by_id(IpcClient& client, const std::string& document,
                                                   const std::vector<std::string>& ids);
IpcResult<std::vector<AnyMessage>> get_connected_items(IpcClient& client, const std::string& document,
                                                       const std::vector<std::string>& ids,
                                                       const std::vector<std::int32_t>& types);
struct DeleteOutcome {
  std::vector<std::string> deleted;  // the ids KiCad reports deleted, in its order
  // Whether the reply held per-item results at all: KiCad 9 and 10 build
  // them but send none, so an empty list then says nothing.
  bool per_item = false;
};
IpcResult<DeleteOutcome> delete_items(IpcClient& client, const std::string& document,
                                      const std::vector<std::string>& ids);
IpcResult<std::vector<AnyMessage>> get_selection(IpcClient& client, const std::string& document);
IpcResult<std::vector<AnyMessage>> clear_selection(IpcClient& client, const std::string& document);
IpcResult<std::vector<AnyMessage>> add_to_selection(IpcClient& client, const std::string& document,
                                                    const std::vector<std::string>& ids);
IpcResult<std::vector<AnyMessage>> remove_from_selection(IpcClient& client, const std::string& document,
                                                         const std::vector<std::string>& ids);

// RefillZones: the listed zones, or every zone when the list is empty. KiCad
// answers at once and fills in the background (busy until done).
IpcResult<std::monostate> refill_zones(IpcClient& client, const std::string& document,
                                       const std::vector<std::string>& zone_ids);

// RunAction: KiCad's RunActionStatus value (1 submitted).
IpcResult<std::int32_t> run_action(IpcClient& client, const std::string& action);

}  // namespace kcore::ipc
