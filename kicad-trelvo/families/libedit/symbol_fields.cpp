// Verbs of the libedit family: a library symbol's fields read and set.
#include "kicad-trelvo/families/libedit/handlers.h"
#include "kicad-trelvo/families/libedit/frame.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/schematic/symbol_fields.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace libedit_family {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kSymbolHint = "kicad_list_library names the symbols of a .kicad_sym.";


// The library's text, or the failure reply.
std::variant<std::string, json> libedit_read(const std::string& path) {
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(fs::path(path), text))
    return error_reply("file_not_found", "cannot read " + forward(path) + ": " + *why,
                       "Pass the .kicad_sym's absolute path.");
  return text;
}

json sym_info(const json& args) {
  const std::optional<std::string> library = first_string_arg(args, {"libraryPath", "filePath"});
  const std::optional<std::string> name = first_string_arg(args, {"name", "symbolName"});
  if (!library || !name)
    return error_reply("missing_arg", "libraryPath and name are required", "The .kicad_sym and the symbol in it.");
  std::variant<std::string, json> text = libedit_read(*library);
  if (auto* failure = std::get_if<json>(&text)) return std::move(*failure);
  kcore::Result<std::map<std::string, std::string>> fields = kcore::library_symbol_fields(std::get<std::string>(text), *name);
  if (!fields) return core_error_reply(fields.error(), kSymbolHint);
  return {{"success", true}, {"name", *name}, {"path", forward(*library)}, {"fields", *fields}};
}

json set_params(const json& args) {
  const std::optional<std::string> library = first_string_arg(args, {"libraryPath", "filePath"});
  const std::optional<std::string> name = first_string_arg(args, {"symbolName", "name"});
  if (!library || !name)
    return error_reply("missing_arg", "libraryPath and symbolName are required", "The .kicad_sym and the symbol in it.");
  std::vector<std::pair<std::string, std::string>> changes;
  if (const json* params = kcore::arg_ptr(args, "params"); params && params->is_object())
    for (const auto& [key, value] : params->items())
      changes.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
  if (std::optional<std::string> footprint = opt_string_arg(args, "footprint")) changes.emplace_back("Footprint", *footprint);
  if (std::optional<std::string> comment = opt_string_arg(args, "comment")) changes.emplace_back("Value", *comment);
  if (changes.empty())
    return error_reply("missing_arg", "nothing to set: pass footprint, comment or params",
                       "params is an object of field name to text.");
  std::variant<std::string, json> read = libedit_read(*library);
  if (auto* failure = std::get_if<json>(&read)) return std::move(*failure);
  const std::string& before = std::get<std::string>(read);
  kcore::Result<std::string> after = kcore::set_library_symbol_fields(before, *name, changes);
  if (!after) return core_error_reply(after.error(), kSymbolHint);
  json backup = nullptr;
  if (flag_arg_default_true(args, "backup")) {
    // The old text goes to "{library}.zelk-bak"; the library is replaced atomically.
    kcore::Result<std::string> written = kcore::write_checked_with_backup(fs::path(*library), *after, before);
    if (!written) return core_error_reply(written.error(), "Check that the library is writable.");
    backup = *written;
  } else if (std::optional<std::string> failed = kcore::write_file_atomic(fs::path(*library), *after)) {
    json refusal = error_reply("write_failed", *failed, "Check that the library is writable.");
    refusal["mutated"] = false;
    return refusal;
  }
  kcore::Result<std::map<std::string, std::string>> fields = kcore::library_symbol_fields(*after, *name);
  return {{"success", true},
          {"path", forward(*library)},
          {"backup", backup},
          {"fields", fields ? json(*fields) : json()},
          {"mutated", *after != before}};
}

}  // namespace libedit_family

}  // namespace trelvo
