#include "kicad-core/windows/editor_windows.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/windows/launch.h"
#include "kicad-platform/desktop/menu.h"
#include "kicad-platform/desktop/os_desktop.h"
#include "kicad-platform/desktop/tour_input.h"
#include "kicad-platform/desktop/uia.h"
#include "kicad-platform/files.h"
#include "kicad-platform/process.h"
#include "kicad-platform/process_names.h"

namespace kcore::windows {

namespace {

namespace fs = std::filesystem;
namespace kd = kplat::desktop;
using nlohmann::json;

constexpr auto kCloseWait = std::chrono::seconds(8);
constexpr auto kClosePoll = std::chrono::milliseconds(300);
constexpr auto kSaveWait = std::chrono::seconds(60);
constexpr auto kSavePoll = std::chrono::milliseconds(250);
constexpr std::size_t kAttemptTextMax = 120;
constexpr std::string_view kCloseReason = "Close KiCad as the calling AI asked";

std::string cut_text(std::string_view text, std::size_t max) {
  return std::string(text.substr(0, std::min(text.size(), max)));
}

std::string item_label(const kd::MenuItem& item) {
  return item.path.empty() ? std::string() : kd::strip_ampersands(item.path.back());
}

std::string item_label_cut(const kd::MenuItem& item) {
  std::string label = item_label(item);
  const std::size_t tab = label.find('\t');
  if (tab != std::string::npos) label.resize(tab);
  return trim_ws(label);
}

// A full menu label as the item holds it, with its accelerator after a tab.
std::string item_label_with_accelerator(const kd::MenuItem& item) {
  std::string label = item_label(item);
  if (item.accelerator && label.find('\t') == std::string::npos) label += "\t" + *item.accelerator;
  return label;
}

std::string lower_extension(std::string_view path) {
  const std::string p(path);
  return ascii_lower(fs::path(p).extension().string());
}

std::string path_stem(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return fs::path(p).stem().string();
}

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The design files named on a process's command line, last first.
std::vector<std::string> command_line_documents(std::uint32_t pid) {
  std::vector<std::string> words;
  bool found = false;
  std::chrono::milliseconds limit = zq_command_limit("process_list");
  if (limit.count() == 0) limit = std::chrono::seconds(6);
  if (ZqResult<ZqReply> listed = zq_call("process_list", json::object(), limit)) {
    const json out = zq_reply_output(*listed->reply);
    const json* procs = out.contains("processes") ? &out["processes"] : (out.contains("data") ? &out["data"] : nullptr);
    if (procs && procs->is_array()) {
      for (const json& p : *procs) {
        const auto id = p.find("pid");
        if (id == p.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() != pid) continue;
        const auto line = p.find("commandLine");
        if (line == p.end() || !line->is_string()) break;
        const std::string& text = line->get_ref<const std::string&>();
        std::size_t start = 0;
        if (text.find('"') != std::string::npos) {
          bool inside = false;
          std::string piece;
          for (char c : text) {
            if (c == '"') {
              if (inside) words.push_back(piece);
              piece.clear();
              inside = !inside;
            } else if (inside) {
              piece += c;
            }
          }
        } else {
          while (start < text.size()) {
            const std::size_t end = text.find_first_of(" \t", start);
            const std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!word.empty()) words.push_back(word);
            if (end == std::string::npos) break;
            start = end + 1;
          }
        }
        found = true;
        break;
      }
    }
  }
  if (!found) {
    // Off Windows the editor's own arguments are readable here.
    for (const kplat::ProcessInfo& p : kplat::find_processes(kplat::kicad_process_names()).processes) {
      if (static_cast<std::uint32_t>(p.pid) != pid) continue;
      words.assign(p.cmdline.begin(), p.cmdline.end());
      break;
    }
  }
  std::vector<std::string> out;
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    const std::string ext = lower_extension(*it);
    if (ext == ".kicad_pcb" || ext == ".kicad_sch" || ext == ".kicad_pro") out.push_back(forward_slashes(*it));
  }
  return out;
}

bool same_file_path(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return forward_slashes(a) == forward_slashes(b);
}

}  // namespace

// ---- menu commands ----

MenuFire fire_menu_item(Hwnd hwnd, std::string_view label) {
  kd::Outcome<std::vector<kd::MenuItem>> tree = kd::menu_tree(hwnd);
  if (!tree) return tree.error();
  const std::string wanted = ascii_lower(label);
  auto usable = [](const kd::MenuItem& item) { return item.id != 0 && !item.path.empty(); };
  for (const kd::MenuItem& item : *tree) {
    if (!usable(item) || menu_label_text(item_label(item)) != wanted) continue;
    if (kd::Done posted = kd::post_menu_command(hwnd, item.id); !posted) return posted.error();
    invalidate_window_cache();
    return FiredMenuItem{item.id, item_label_with_accelerator(item)};
  }
  std::vector<const kd::MenuItem*> collected;
  for (const kd::MenuItem& item : *tree) {
    if (!usable(item) || menu_label_text(item_label(item)).find(wanted) == std::string::npos) continue;
    if (std::any_of(collected.begin(), collected.end(), [&](const kd::MenuItem* c) { return c->id == item.id; }))
      continue;
    collected.push_back(&item);
  }
  if (collected.empty()) return std::monostate{};
  if (collected.size() > 1) {
    std::string list;
    for (const kd::MenuItem* c : collected) list += (list.empty() ? "\"" : ", \"") + item_label_cut(*c) + "\"";
    return "ambiguous menu label '" + std::string(label) + "': it matches " + list +
           ". Pass the exact label of the one you mean.";
  }
  if (kd::Done posted = kd::post_menu_command(hwnd, collected.front()->id); !posted) return posted.error();
  invalidate_window_cache();
  return FiredMenuItem{collected.front()->id, item_label_cut(*collected.front())};
}

std::optional<Hwnd> default_kicad_window() {
  const Hwnd front = kd::os_desktop().foreground_window();
  if (front != 0 && is_kicad_window(front)) return front;
  const std::vector<WindowInfo> list = window_list_or_empty();
  if (list.empty()) return std::nullopt;
  return list.front().hwnd;
}

void tap_key(Hwnd hwnd, std::uint16_t vk) { (void)kd::post_key(hwnd, vk, std::nullopt); }

// ---- titles and documents ----

std::optional<TitleParts> parse_window_title(std::string_view title) {
  static constexpr std::string_view kEmDash = " \xE2\x80\x94 ";
  std::size_t at = title.find(kEmDash);
  std::size_t width = kEmDash.size();
  if (at == std::string_view::npos) {
    at = title.find(" - ");
    width = 3;
  }
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view document = title.substr(0, at);
  const std::string editor = trim_ws(title.substr(at + width));
  TitleParts parts;
  if (editor == "PCB Editor") parts.kind = "board";
  else if (editor == "Schematic Editor") parts.kind = "schematic";
  else if (editor == "Symbol Editor" || editor == "Footprint Editor") parts.kind = "library";
  else if (editor.starts_with("KiCad")) parts.kind = "project";
  else if (editor.find("3D Viewer") != std::string::npos) parts.kind = "model";
  else return std::nullopt;
  parts.modified = document.starts_with("*");
  std::string_view name = document;
  while (name.starts_with("*")) name.remove_prefix(1);
  parts.name = trim_ws(name);
  if (const std::size_t bracket = parts.name.find(" ["); bracket != std::string::npos) {
    std::string text = parts.name.substr(bracket + 2);
    while (!text.empty() && text.back() == ']') text.pop_back();
    parts.name.resize(bracket);
    if (text != "Unsaved") parts.bracket = text;
  }
  return parts;
}

std::string window_document_name(std::string_view title) {
  if (std::optional<TitleParts> parts = parse_window_title(title)) return parts->name;
  return std::string(title);
}

bool is_unsaved_title(std::string_view title) { return title.starts_with("*"); }

bool is_scratch_document(std::string_view title) {
  if (title.find("[Unsaved]") != std::string_view::npos) return true;
  const std::string name = ascii_lower(window_document_name(title));
  return name.empty() || name == "untitled" || name == "noname";
}

std::vector<std::string> documents_of_windows(const std::vector<WindowInfo>& windows) {
  std::vector<std::string> out;
  for (const WindowInfo& w : windows) {
    if (w.owner != 0) continue;
    const WindowKind kind = classify_kicad_window(w);
    if (kind != WindowKind::SchematicEditor && kind != WindowKind::PcbEditor) continue;
    const std::optional<TitleParts> parts = parse_window_title(w.title);
    if (parts && !parts->name.empty()) out.push_back(parts->name);
  }
  return out;
}

namespace {
void record_for_current_caller(const std::vector<std::string>& documents) {
  const std::string thread = thread_doc_user().first;
  if (thread.empty() || is_anonymous_caller(thread) || documents.empty()) return;
  std::vector<std::string> keys;
  for (const std::string& d : documents) {
    if (std::optional<std::string> key = document_from_path(d);
        key && std::find(keys.begin(), keys.end(), *key) == keys.end())
      keys.push_back(*key);
  }
  doc_users_registry().record_use(keys, thread, unix_now());
}
}  // namespace

std::vector<json> documents_in_use_by_others(const std::vector<WindowInfo>& windows) {
  const std::vector<std::string> documents = documents_of_windows(windows);
  record_for_current_caller(documents);
  const std::string me = thread_doc_user().first;
  const std::int64_t now = unix_now();
  std::vector<json> out;
  for (const std::string& name : documents) {
    const std::optional<std::string> key = document_from_path(name);
    if (!key) continue;
    std::vector<std::string> others = doc_users_registry().other_users(*key, me, now);
    if (others.empty()) continue;
    std::sort(others.begin(), others.end());
    if (std::any_of(out.begin(), out.end(), [&](const json& e) { return e["name"] == name; })) continue;
    out.push_back({{"name", name}, {"openedBy", others}});
  }
  return out;
}

void refresh_document_users() {
  invalidate_window_cache();
  Result<WindowList> list = list_windows_cached(false, true);
  if (!list) return;
  record_for_current_caller(documents_of_windows(list->windows));
}

std::optional<WindowInfo> find_editor_for_path(std::string_view path) {
  const std::string ext = lower_extension(path);
  WindowKind kind;
  if (ext == ".kicad_pcb") kind = WindowKind::PcbEditor;
  else if (ext == ".kicad_sch") kind = WindowKind::SchematicEditor;
  else return std::nullopt;
  const std::string stem = ascii_lower(path_stem(path));
  if (stem.empty()) return std::nullopt;
  for (WindowInfo& w : window_list_or_empty()) {
    if (classify_kicad_window(w) != kind) continue;
    const std::optional<TitleParts> parts = parse_window_title(w.title);
    if (parts && ascii_lower(parts->name) == stem) return std::move(w);
  }
  return std::nullopt;
}

std::optional<bool> editor_holds_path(const WindowInfo& editor, std::string_view path) {
  const std::string wanted(path);
  if (classify_kicad_window(editor) == WindowKind::PcbEditor) {
    const auto open = ipc::live_open_paths(std::chrono::milliseconds(3000));
    if (const auto* paths = std::get_if<std::vector<std::string>>(&open)) {
      for (const std::string& p : *paths) {
        if (ipc::same_board_path(p, wanted)) return true;
      }
      if (!paths->empty()) {
        // The API names every board KiCad has open: a namesake elsewhere is not ours.
        const std::string stem = ascii_lower(path_stem(wanted));
        for (const std::string& p : *paths) {
          if (ascii_lower(path_stem(p)) == stem) return false;
        }
      }
    }
  }
  const std::vector<std::string> named = command_line_documents(editor.pid);
  if (named.empty()) return std::nullopt;
  const std::string& a = named.front();
  if (same_file_path(a, wanted)) return true;
  // A project on the command line: its documents sit in its folder.
  if (lower_extension(a) == ".kicad_pro" || path_stem(a) != path_stem(wanted)) {
    const fs::path beside = fs::path(a).parent_path() / fs::path(forward_slashes(wanted)).filename();
    return same_file_path(beside.string(), wanted);
  }
  return false;
}

// ---- closing ----

CloseOutcome close_window_and_wait(Hwnd hwnd, std::string_view reason, std::chrono::milliseconds wait) {
  CloseOutcome out;
  if (zq_close_window(hwnd, reason)) {
    out.method = "zk:desktop_close_window";
  } else if (kd::post_close(hwnd)) {
    out.method = "local:WM_CLOSE";
  } else {
    out.method = "none";
    return out;
  }
  invalidate_window_cache();
  kd::Clock& clock = kd::desktop_clock();
  // Ended earlier by the window verb's own deadline.
  const SteadyTime deadline = window_wait_end(wait);
  for (;;) {
    if (clock.steady_now() >= deadline) return out;
    clock.sleep_for(std::min<SteadyTime::duration>(kClosePoll, deadline - clock.steady_now()));
    invalidate_window_cache();
    if (!window_still_visible(hwnd)) {
      out.closed = true;
      return out;
    }
  }
}

namespace {
// The save prompt of this window first, else any KiCad save prompt.
std::optional<KicadDialog> save_prompt_of(Hwnd window) {
  std::optional<KicadDialog> any;
  for (KicadDialog& d : find_kicad_dialogs()) {
    if (!is_save_prompt(d.title, d.body)) continue;
    if (d.owner == window) return std::move(d);
    if (!any) any = std::move(d);
  }
  return any;
}
}  // namespace

int close_editor_window(CloseContext& context, const WindowInfo& window) {
  const CloseOutcome first = close_window_and_wait(window.hwnd, kCloseReason, kCloseWait);
  if (first.closed) return 1;
  const std::optional<KicadDialog> prompt = save_prompt_of(window.hwnd);
  if (!prompt) {
    context.stillOpen.push_back(window.title);
    return 0;
  }
  const json prompt_record = {{"window", window.title}, {"dialog", prompt->title}, {"body", prompt->body}};
  if (!context.discard) {
    context.unsavedChanges.push_back(prompt_record);
    context.stillOpen.push_back(window.title);
    return 0;
  }
  json attempts = json::array();
  bool pressed = false;
  kd::Outcome<std::string> button =
      kd::click_button(prompt->hwnd, {"discard changes", "discard", "don't save", "do not save", "no"});
  if (button) {
    attempts.push_back({{"win32Button", true}, {"method", *button}});
    pressed = true;
  } else {
    attempts.push_back({{"win32Button", false}, {"error", cut_text(button.error(), kAttemptTextMax)}});
    for (const char* name : {"Discard Changes", "Discard", "Don't Save"}) {
      kd::Outcome<std::string> invoked = kd::uia_invoke(prompt->hwnd, name);
      attempts.push_back(
          {{"label", name}, {"uia", cut_text(invoked ? *invoked : invoked.error(), kAttemptTextMax)}});
      if (invoked) {
        pressed = true;
        break;
      }
    }
  }
  context.attempts.push_back({{"window", window.title}, {"dialog", prompt->title}, {"attempts", attempts}});
  if (pressed) {
    invalidate_window_cache();
    kd::Clock& clock = kd::desktop_clock();
    const SteadyTime deadline = clock.steady_now() + kCloseWait;
    for (;;) {
      if (!window_still_visible(window.hwnd)) {
        context.closed.push_back(window.title + " (changes discarded)");
        return 2;
      }
      if (clock.steady_now() >= deadline) break;
      clock.sleep_for(kClosePoll);
      invalidate_window_cache();
    }
  }
  context.unsavedChanges.push_back(prompt_record);
  context.stillOpen.push_back(window.title);
  return 0;
}

Result<EditorCloseResult> close_editors_of_kind(WindowKind kind, std::string_view label) {
  invalidate_window_cache();
  Result<WindowList> list = list_windows_cached(false, true);
  if (!list) return list.error();
  EditorCloseResult out;
  const std::string reason = "Close the KiCad " + std::string(label) + " the calling AI asked to close";
  for (const WindowInfo& w : list->windows) {
    if (classify_kicad_window(w) != kind) continue;
    const CloseOutcome closed = close_window_and_wait(w.hwnd, reason, std::chrono::seconds(5));
    out.closeVia.push_back(closed.method);
    (closed.closed ? out.closedTitles : out.failedTitles).push_back(w.title);
  }
  if (!out.failedTitles.empty()) out.savePrompt = find_save_prompt();
  return out;
}

bool editor_holds_sheet(const std::filesystem::path& sheet, const std::optional<std::filesystem::path>& root) {
  std::vector<std::filesystem::path> files{sheet};
  if (root && !same_sheet_path(*root, sheet)) files.push_back(*root);
  for (const std::filesystem::path& f : files)
    if (find_editor_for_path(path_to_utf8(f))) return true;
  std::optional<kplat::KicadProcesses> running;  // looked at only for a lock of this machine's
  for (const std::filesystem::path& f : files) {
    const std::optional<std::filesystem::path> lock = kicad_lock_file(f);
    if (!lock) continue;
    if (!lock_is_ours_or_broken(*lock)) return true;
    if (!running) running = kplat::running_kicad_pids();
    if (running->running != kplat::KicadRunning::no) return true;
  }
  return false;
}

UnlistedBoardFind find_unlisted_board(const std::string& path) {
  if (!ascii_lower(path).ends_with(".kicad_pcb")) return {};
  const ipc::BoardEditorFind found = ipc::find_board_editor(path, std::chrono::milliseconds(3000));
  if (found.probe == ipc::BoardProbe::Served) return {UnlistedBoard::Served, found.socket};
  if (!kicad_lock_file(path)) return {};
  return {found.probe == ipc::BoardProbe::NotReady ? UnlistedBoard::HeldNotReady : UnlistedBoard::HeldUnreached,
          std::nullopt};
}

// ---- saving ----

Status save_open_board(const std::optional<std::string>& path, const std::optional<std::string>& socket) {
  std::optional<std::string> board = path;
  if (!board) {
    const auto open = ipc::live_open_paths(std::chrono::milliseconds(5000));
    if (const std::string* error = std::get_if<std::string>(&open)) return core_error("ipc_unavailable", *error);
    const auto& paths = std::get<std::vector<std::string>>(open);
    if (paths.empty()) return core_error("no_board_open", "No board is open in the PCB editor");
    if (paths.size() > 1) return core_error("board_mismatch", "More than one board is open: name one with filePath");
    board = paths.front();
  }
  LiveTarget target;
  target.filePathGiven = true;
  target.filePath = *board;
  target.socketPath = socket;
  Result<ipc::IpcSession> session = ipc::open_live_board(target, ipc::current_live_kicad_dirs());
  if (!session) return session.error();
  auto saved = ipc::save_document(*session->client, session->document);
  if (!ipc::ipc_ok(saved))
    return core_error("save_failed", "KiCad refused SaveDocument: " + std::get<1>(saved).description());
  auto held = ipc::save_document_to_string(*session->client, session->document);
  if (!ipc::ipc_ok(held)) return core_error("save_unverified", std::get<1>(held).description());
  // KiCad's file and its in-memory text differ in layout, not in content:
  // the board's revision compares what the board holds.
  const std::optional<std::string> written = kplat::read_file(*board);
  const Result<std::string> on_disk = written ? standard_revision_of_text(*written)
                                              : Result<std::string>(core_error("save_unverified", "unreadable"));
  const Result<std::string> in_editor = standard_revision_of_text(std::get<0>(held));
  if (!on_disk || !in_editor || *on_disk != *in_editor)
    return core_error("save_unverified", "the file on disk does not read back as the editor's board: " + *board);
  return ok_status();
}

SaveOutcome save_editor_window(const WindowInfo& window, const std::optional<std::string>& path) {
  if (classify_kicad_window(window) == WindowKind::PcbEditor) {
    if (save_open_board(path)) return {true, "IPC SaveDocument"};
  }
  MenuFire fired = fire_menu_item(window.hwnd, "Save");
  if (const std::string* error = std::get_if<std::string>(&fired)) return {false, *error};
  if (std::holds_alternative<std::monostate>(fired)) return {false, "the editor has no File > Save"};
  kd::Clock& clock = kd::desktop_clock();
  const SteadyTime deadline = clock.steady_now() + kSaveWait;
  while (clock.steady_now() < deadline) {
    clock.sleep_for(kSavePoll);
    invalidate_window_cache();
    const std::optional<kd::WindowRecord> probe = kd::probe_window_record(window.hwnd);
    const std::string title = probe ? probe->title : std::string();
    if (title.find('*') == std::string::npos) return {true, "File > Save"};
    if (!find_kicad_dialogs().empty()) break;
  }
  return {false, "KiCad did not finish saving"};
}

}  // namespace kcore::windows
