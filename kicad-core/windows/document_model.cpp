#include "kicad-core/windows/document_model.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/files.h"
#include "kicad-platform/process.h"

namespace kcore::windows {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string docmodel_forward(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string docmodel_exe(const kplat::desktop::WindowInfo& w) {
  const std::size_t slash = w.image.find_last_of("/\\");
  return slash == std::string::npos ? w.image : w.image.substr(slash + 1);
}

bool docmodel_kicad_exe(const std::string& exe) {
  static const char* kNames[] = {"kicad.exe", "pcbnew.exe", "eeschema.exe", "kicad", "pcbnew", "eeschema"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return exe == n; });
}

std::string docmodel_extension(const std::string& kind) {
  if (kind == "board") return "kicad_pcb";
  if (kind == "schematic") return "kicad_sch";
  if (kind == "project") return "kicad_pro";
  return "";
}

// Quoted pieces when the line has a double quote, else its words.
std::vector<std::string> docmodel_candidates(const std::string& line) {
  std::vector<std::string> out;
  if (line.find('"') != std::string::npos) {
    std::size_t i = 0;
    int piece = 0;
    std::size_t start = 0;
    for (; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == '"') {
        if (piece % 2 == 1) out.push_back(line.substr(start, i - start));
        ++piece;
        start = i + 1;
      }
    }
    return out;
  }
  std::size_t start = 0;
  while (start < line.size()) {
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
    std::size_t end = start;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    if (end > start) out.push_back(line.substr(start, end - start));
    start = end;
  }
  return out;
}

bool docmodel_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

}  // namespace

DocumentModelInputs live_document_model_inputs() {
  DocumentModelInputs in;
  in.windows = window_list_or_empty();
  in.commandLine = [](std::uint32_t pid) -> std::optional<std::string> {
    if (zq_available()) {
      std::chrono::milliseconds limit = zq_command_limit("process_list");
      if (limit.count() == 0) limit = std::chrono::seconds(6);
      ZqResult<ZqReply> listed = zq_call("process_list", json::object(), limit);
      if (!listed) return std::nullopt;
      const json out = zq_reply_output(*listed->reply);
      const json* procs = out.contains("processes") ? &out["processes"] : (out.contains("data") ? &out["data"] : nullptr);
      if (!procs || !procs->is_array()) return std::nullopt;
      for (const json& p : *procs) {
        const auto id = p.find("pid");
        if (id == p.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() != pid) continue;
        const auto line = p.find("commandLine");
        if (line == p.end() || !line->is_string()) return std::nullopt;
        return line->get<std::string>();
      }
      return std::nullopt;
    }
    // Without a host, the process's own arguments, each quoted.
    for (const kplat::ProcessInfo& p : kplat::find_processes(kplat::kicad_process_names()).processes) {
      if (static_cast<std::uint32_t>(p.pid) != pid) continue;
      std::string line;
      for (const std::string& a : p.cmdline) line += (line.empty() ? "\"" : " \"") + a + "\"";
      return line;
    }
    return std::nullopt;
  };
  const KicadDetection detection = cached_kicad_install();
  if (!detection.installs.empty()) {
    const KicadInstall& first = detection.installs.front();
    in.settingsDir = kicad_config_dir(first.cliVersion.empty() ? first.version : first.cliVersion);
  }
  return in;
}

Result<json> open_document_model(const std::optional<std::string>& kind, const DocumentModelInputs& inputs) {
  std::vector<const kplat::desktop::WindowInfo*> kept;
  json windows = json::array();
  for (const kplat::desktop::WindowInfo& w : inputs.windows) {
    if (w.owner != 0 || !docmodel_kicad_exe(docmodel_exe(w))) continue;
    kept.push_back(&w);
    windows.push_back({{"title", w.title}, {"exe", docmodel_exe(w)}});
  }
  const kplat::desktop::WindowInfo* chosen = nullptr;
  std::optional<TitleParts> doc;
  const kplat::desktop::WindowInfo* first_any = nullptr;
  std::optional<TitleParts> first_any_doc;
  for (const kplat::desktop::WindowInfo* w : kept) {
    std::optional<TitleParts> parts = parse_window_title(w->title);
    if (!parts) continue;
    if (kind) {
      if (parts->kind == *kind) {
        chosen = w;
        doc = std::move(parts);
        break;
      }
      continue;
    }
    if (!first_any) {
      first_any = w;
      first_any_doc = parts;
    }
    if (parts->kind != "project") {
      chosen = w;
      doc = std::move(parts);
      break;
    }
  }
  if (!chosen && !kind && first_any) {
    chosen = first_any;
    doc = std::move(first_any_doc);
  }
  if (!chosen)
    return core_error("no_document", "no KiCad " + kind.value_or("document") + " is open");
  json path = nullptr;
  std::string path_from = "none";
  const std::string ext = docmodel_extension(doc->kind);
  if (!ext.empty() && doc->name != "untitled") {
    if (inputs.commandLine)
      if (std::optional<std::string> line = inputs.commandLine(chosen->pid)) {
        const std::vector<std::string> words = docmodel_candidates(*line);
        for (auto it = words.rbegin(); it != words.rend(); ++it) {
          const std::string lower = ascii_lower(*it);
          if (!lower.ends_with(".kicad_pcb") && !lower.ends_with(".kicad_sch") && !lower.ends_with(".kicad_pro")) continue;
          const std::string a = docmodel_forward(*it);
          const fs::path ap(a);
          const std::string a_ext = ap.extension().string().empty() ? "" : ap.extension().string().substr(1);
          if (a_ext == ext && ap.stem().string() == doc->name) {
            path = a;
            path_from = "commandLine";
          } else {
            const std::string b = docmodel_forward((ap.parent_path() / (doc->name + "." + ext)).string());
            if (docmodel_exists(b) || a_ext == "kicad_pro") {
              path = b;
              path_from = "projectFolder";
            }
          }
          break;
        }
      }
    if (path.is_null() && inputs.settingsDir) {
      const char* file = doc->kind == "board" ? "pcbnew.json" : doc->kind == "schematic" ? "eeschema.json" : "kicad.json";
      if (std::optional<std::string> text = kplat::read_file(*inputs.settingsDir / file)) {
        const json settings = kplat::outside_json_or_discarded(*text);
        const json::json_pointer ptr("/system/file_history");
        if (!settings.is_discarded() && settings.contains(ptr) && settings.at(ptr).is_array())
          for (const json& entry : settings.at(ptr)) {
            if (!entry.is_string()) continue;
            const std::string p = docmodel_forward(entry.get<std::string>());
            if (fs::path(p).stem().string() != doc->name) continue;
            path = p;
            path_from = "recentFiles";
            break;
          }
      }
    }
  }
  bool saved = false;
  json project = nullptr;
  if (path.is_string()) {
    const std::string p = path.get<std::string>();
    saved = docmodel_exists(p);
    fs::path pro = fs::path(p);
    pro.replace_extension(".kicad_pro");
    if (docmodel_exists(pro.string())) {
      project = docmodel_forward(pro.string());
    } else {
      std::error_code ec;
      for (fs::directory_iterator it(fs::path(p).parent_path(), ec); !ec && it != fs::directory_iterator();
           it.increment(ec))
        if (lowercase_extension(it->path()) == "kicad_pro") {
          project = docmodel_forward(it->path().string());
          break;
        }
    }
  }
  return json{{"name", doc->name},
              {"kind", doc->kind},
              {"modified", doc->modified},
              {"path", path},
              {"pathFrom", path_from},
              {"saved", saved},
              {"version", nullptr},
              {"project", project},
              {"subSheet", doc->bracket ? json(*doc->bracket) : json()},
              {"window", {{"title", chosen->title}, {"exe", docmodel_exe(*chosen)}, {"pid", chosen->pid}}},
              {"windows", std::move(windows)}};
}

}  // namespace kcore::windows
