#pragma once
// The kiapi commands that create, update and flip board items, and
// KiCad's per-item answers to them.

#include <cstdint>
#include <string>
#include <vector>

#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/kiapi.h"

namespace kcore::ipc {

// One item's answer in a CreateItemsResponse or UpdateItemsResponse.
struct ItemResult {
  std::uint64_t code = 0;  // ItemStatusCode, 1 ok
  std::string message;
  std::optional<AnyMessage> item;
};
struct ItemResults {
  std::optional<std::uint64_t> requestStatus;  // ItemRequestStatus, 1 ok
  std::vector<ItemResult> items;
};

// The reply of CreateItems, UpdateItems or ParseAndCreateItemsFromString.
IpcResult<ItemResults> decode_item_results(std::string_view bytes);

IpcResult<ItemResults> create_items(IpcClient& client, const std::string& document,
                                    const std::vector<AnyMessage>& items);
IpcResult<ItemResults> update_items(IpcClient& client, const std::string& document,
                                    const std::vector<AnyMessage>& items);
// KiCad's text parser; an empty reply means this KiCad does not create from text.
IpcResult<ItemResults> parse_and_create_items(IpcClient& client, const std::string& document,
                                              const std::string& board_text);

// "item status 3: message" of a failed result.
std::string item_status_text(const ItemResult& r);

// The FlipItems request: footprints by id, left-right (1) or top-bottom (2).
std::string flip_items_message(const OpenDocument& document, const std::vector<std::string>& ids,
                               bool left_right);
// The DocumentSpecifier of an open board, as FlipItems sends it.
std::string document_specifier(const OpenDocument& document);

}  // namespace kcore::ipc
