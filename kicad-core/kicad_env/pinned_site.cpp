#include "kicad-core/kicad_env/pinned_site.h"

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace {

using json = nlohmann::json;

const json* pinned_member(const json& doc, std::string_view key) { return key.empty() ? nullptr : arg_ptr(doc, key); }

void take_pinned_text(const json& doc, std::string_view key, bool trim, std::string& into) {
  const json* v = pinned_member(doc, key);
  if (!v || !v->is_string()) return;
  std::string text = trim ? trim_ws(v->get<std::string>()) : v->get<std::string>();
  if (!text.empty()) into = std::move(text);
}

void take_pinned_doc(const PinnedSiteReader& reader, const json& doc, bool from_file,
                     std::map<std::string, std::string>& pins) {
  for (const PinnedSiteText& t : reader.texts)
    take_pinned_text(doc, from_file ? t.fileKey : t.settingKey, reader.trimTexts, *t.into);
  if (const json* p = pinned_member(doc, from_file ? reader.filePinsKey : reader.settingPinsKey))
    read_digest_pins(*p, pins, reader.pinKeyOk);
}

}  // namespace

void read_digest_pins(const json& pins, std::map<std::string, std::string>& out, bool (*key_ok)(std::string_view)) {
  if (!pins.is_object()) return;
  out.clear();
  for (auto it = pins.begin(); it != pins.end(); ++it) {
    if (key_ok && !key_ok(it.key())) continue;
    if (it.value().is_string() && is_sha256_hex(it.value().get_ref<const std::string&>()))
      out[it.key()] = ascii_lower(it.value().get<std::string>());
  }
}

void read_pinned_site(const PinnedSiteReader& reader, const std::optional<std::filesystem::path>& pin_file,
                      const json& settings, std::map<std::string, std::string>& pins) {
  if (pin_file)
    if (const std::optional<std::string> text = kplat::read_file(*pin_file))
      take_pinned_doc(reader, kplat::outside_json_or_discarded(*text), true, pins);
  take_pinned_doc(reader, settings, false, pins);
}

}  // namespace kcore
