// Library tables and footprint files over any bytes: a value or a message,
// never a crash; a table that reads writes back to a text that reads to the
// same rows, also after a row was removed and another added.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/machine.h"

namespace fs = std::filesystem;

namespace {

// As the server writes replies: texts from the file may be any bytes.
void dump(const nlohmann::json& value) { (void)kcore::json_text(value); }

const fs::path& folder() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("lib-tables-fuzz-" + std::to_string(kplat::process_id()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

kcore::Result<kcore::LibTable> read_table(const std::string& text) {
  const fs::path file = folder() / "fp-lib-table";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  return kcore::parse_lib_table(file);
}

bool same_rows(const kcore::LibTable& a, const kcore::LibTable& b) {
  if (a.rows.size() != b.rows.size() || a.version != b.version) return false;
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    const kcore::LibTableRow& x = a.rows[i];
    const kcore::LibTableRow& y = b.rows[i];
    if (x.name != y.name || x.type != y.type || x.uri != y.uri || x.options != y.options ||
        x.descr != y.descr || x.disabled != y.disabled || x.hidden != y.hidden)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto fp = kcore::read_footprint_file(text)) dump(*fp);
  (void)kcore::parse_footprint_item(text);

  kcore::Result<kcore::LibTable> table = read_table(text);
  if (!table) return 0;
  for (const kcore::LibTableRow& row : table->rows) {
    (void)kcore::lib_row_is_not_table(row.type);
    (void)kcore::expand_library_uri(row.uri, kcore::KicadPaths{});
    (void)kcore::normalize_library_path(row.uri);
  }
  // The kind is written as it was read; only a plain word survives that.
  if (table->kind.empty() || table->kind.find_first_of(" \t\r\n\f\"()\\") != std::string::npos) return 0;
  kcore::Result<kcore::LibTable> again = read_table(kcore::lib_table_text(*table));
  if (!again || again->kind != table->kind || !same_rows(*table, *again)) std::abort();

  kcore::LibTable edited = *table;
  if (!edited.rows.empty()) edited.rows.erase(edited.rows.begin());
  edited.rows.push_back(kcore::lib_table_row("Fuzz", "/fuzz.pretty", "added"));
  kcore::Result<kcore::LibTable> after = read_table(kcore::lib_table_text(edited));
  if (!after || !same_rows(edited, *after)) std::abort();
  return 0;
}
