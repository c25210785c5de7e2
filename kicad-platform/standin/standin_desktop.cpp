#include "kicad-platform/standin/standin_desktop.h"

#include <algorithm>
#include <array>

#include "kicad-platform/utf8.h"

namespace kplat::desktop {

namespace {

constexpr char kInvalidHandle[] = "Invalid window handle.";
constexpr char kAccessDenied[] = "Access is denied.";
// mci_send's answer where no sound device is scripted.
constexpr std::uint32_t kMciNotImplemented = 0x7FFF;
constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;
constexpr std::uint32_t kServerThread = 1;

// SetWindowPos's insert-after values and flags.
constexpr Hwnd kHwndTop = 0;
constexpr Hwnd kHwndBottom = 1;
constexpr Hwnd kHwndTopmost = ~Hwnd{0};
constexpr Hwnd kHwndNoTopmost = ~Hwnd{1};
constexpr std::uint32_t kSwpNoSize = 0x0001;
constexpr std::uint32_t kSwpNoMove = 0x0002;
constexpr std::uint32_t kSwpNoZOrder = 0x0004;
constexpr std::uint32_t kSwpShowWindow = 0x0040;

std::u16string capped(const std::u16string& units, std::size_t capacity) {
  if (capacity == 0) return {};
  return units.substr(0, capacity - 1);
}

std::uint32_t steady_ms(SteadyTime t) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::int32_t control_type_of_class(const std::string& cls) {
  if (cls == "Button") return kUiaButtonControlType;
  if (cls == "Edit") return kUiaEditControlType;
  if (cls == "Static") return kUiaTextControlType;
  if (cls == "ComboBox") return 50003;
  if (cls.starts_with("wxDataView")) return 50028;  // DataGrid
  return 50033;  // Pane
}

std::string rect_text(const OsRect& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

}  // namespace

struct StandinDesktop::Win {
  WindowSpec spec;
  std::u16string title;
  std::vector<Hwnd> children;  // in creation order
  bool hung = false;
  std::uint32_t busy_ms = 0;
  bool refuses = false;
  std::uint64_t menu = 0;
  std::map<std::uint32_t, MessageScript> message_scripts;
  std::map<std::uint32_t, StandinScript> command_scripts;
  StandinScript close_script;
  StandinScript press_script;
  std::vector<std::uint64_t> uia_nodes;
  std::vector<std::uint8_t> rgb;
  std::array<std::uint8_t, 3> fill{0x30, 0x60, 0x90};
  bool print_fails = false;
  OsRect normal;
  std::deque<StandinMessage> queued;  // posted while hung or busy
};

struct StandinDesktop::UiaNode {
  Hwnd window = 0;
  UiaNodeSpec spec;
  StandinScript action;
  bool toggled = false;
  std::string value;
};

struct StandinDesktop::Hook {
  EventHook fn;
  std::thread::id thread;
  HookArming armed;
  std::deque<DesktopEvent> queue;
};

struct StandinDesktop::MenuLevel {
  struct Item {
    std::u16string text;
    std::uint32_t id = 0;
    std::uint64_t sub = 0;
  };
  std::vector<Item> items;
};

// One UI Automation client on a stand-in window; the search and each
// pattern call look at the desktop as it is at that moment.
class StandinDesktop::Session final : public UiaSession {
 public:
  Session(StandinDesktop& desktop, Hwnd h) : d_(desktop), h_(h) {}
  ~Session() override { d_.record({"uia_close", h_, 0, 0, 0, ""}); }

  std::string window_name() override {
    std::lock_guard lock(d_.mutex_);
    const Win* w = d_.find(h_);
    return w ? wide_to_string(w->title) : "";
  }

  std::optional<std::vector<UiaElement>> find_named(std::string_view name) override {
    std::lock_guard lock(d_.mutex_);
    d_.record({"uia_find", h_, 0, 0, 0, "name=" + std::string(name)});
    if (d_.uia_find_error_) return std::nullopt;
    std::vector<UiaElement> out;
    for (UiaElement& e : d_.uia_elements(h_)) {
      if (e.name && *e.name == name) out.push_back(std::move(e));
    }
    return out;
  }

  UiaFound find_all() override {
    std::lock_guard lock(d_.mutex_);
    d_.record({"uia_find", h_, 0, 0, 0, "all"});
    if (d_.uia_find_error_) return {{}, d_.uia_find_error_};
    return {d_.uia_elements(h_), std::nullopt};
  }

  UiaFound find_of_type(std::int32_t control_type) override {
    std::lock_guard lock(d_.mutex_);
    d_.record({"uia_find", h_, 0, 0, 0, "type=" + std::to_string(control_type)});
    if (d_.uia_find_error_) return {{}, d_.uia_find_error_};
    UiaFound found;
    for (UiaElement& e : d_.uia_elements(h_)) {
      if (e.controlType == control_type) found.elements.push_back(std::move(e));
    }
    return found;
  }

  PatternCall invoke(std::uint64_t ref) override {
    std::lock_guard lock(d_.mutex_);
    if (UiaNode* n = node(ref)) {
      if (!n->spec.invokable) return {};
      d_.record({"uia_invoke", n->window, 0, ref, 0, n->spec.name});
      if (d_.uia_invoke_error_) return {PatternCall::Kind::Failed, *d_.uia_invoke_error_};
      if (StandinScript action = n->action) action(d_);
      return {PatternCall::Kind::Done, ""};
    }
    const Win* w = d_.find(ref);
    if (!w || w->spec.className != "Button") return {};
    d_.record({"uia_invoke", ref, 0, ref, 0, wide_to_string(w->title)});
    if (d_.uia_invoke_error_) return {PatternCall::Kind::Failed, *d_.uia_invoke_error_};
    d_.press(ref);
    return {PatternCall::Kind::Done, ""};
  }

  PatternCall select(std::uint64_t ref) override {
    std::lock_guard lock(d_.mutex_);
    UiaNode* n = node(ref);
    if (!n || !n->spec.selectable) return {};
    d_.record({"uia_select", n->window, 0, ref, 0, n->spec.name});
    if (StandinScript action = n->action) action(d_);
    return {PatternCall::Kind::Done, ""};
  }

  PatternCall toggle(std::uint64_t ref) override {
    std::lock_guard lock(d_.mutex_);
    UiaNode* n = node(ref);
    if (!n || !n->spec.toggleable) return {};
    d_.record({"uia_toggle", n->window, 0, ref, 0, n->spec.name});
    n->toggled = !n->toggled;
    if (StandinScript action = n->action) action(d_);
    return {PatternCall::Kind::Done, ""};
  }

  std::pair<PatternCall, int> toggle_state(std::uint64_t ref) override {
    std::lock_guard lock(d_.mutex_);
    UiaNode* n = node(ref);
    if (!n || !n->spec.toggleable) return {{}, 0};
    return {{PatternCall::Kind::Done, ""}, n->toggled ? 1 : 0};
  }

  PatternCall set_value(std::uint64_t ref, std::string_view value) override {
    std::lock_guard lock(d_.mutex_);
    if (ref == 0) {
      // The session's own window: an edit control takes the text as its own.
      Win* w = d_.find(h_);
      if (!w || w->spec.className != "Edit" || w->spec.uiaHidden) return {};
      d_.record({"uia_set_value", h_, 0, 0, 0, std::string(value)});
      w->title = utf8_to_utf16(value);
      return {PatternCall::Kind::Done, ""};
    }
    UiaNode* n = node(ref);
    if (!n || !n->spec.hasValue) return {};
    d_.record({"uia_set_value", n->window, 0, ref, 0, std::string(value)});
    n->value = std::string(value);
    if (StandinScript action = n->action) action(d_);
    return {PatternCall::Kind::Done, ""};
  }

 private:
  UiaNode* node(std::uint64_t ref) {
    auto it = d_.uia_nodes_.find(ref);
    return it == d_.uia_nodes_.end() ? nullptr : it->second.get();
  }

  StandinDesktop& d_;
  Hwnd h_;
};

template <class T, class Read>
T StandinDesktop::fact(Hwnd h, T absent, Read read) const {
  std::lock_guard lock(mutex_);
  const Win* w = find(h);
  return w ? read(*w) : absent;
}

template <class Change>
void StandinDesktop::change(Hwnd h, Change fn) {
  std::lock_guard lock(mutex_);
  if (Win* w = find(h)) fn(*w);
}

void StandinDesktop::CallMutex::lock() {
  std::function<void()> observer;
  {
    std::lock_guard lock(observer_mutex_);
    observer = observer_;
  }
  if (observer) observer();
  mutex_.lock();
}

void StandinDesktop::CallMutex::set_observer(std::function<void()> observer) {
  std::lock_guard lock(observer_mutex_);
  observer_ = std::move(observer);
}

constexpr std::uint32_t kDefaultForegroundLockTimeoutMs = 200000;

StandinDesktop::StandinDesktop()
    : foreground_lock_timeout_(kDefaultForegroundLockTimeoutMs), last_input_(desktop_clock().steady_now()) {}
StandinDesktop::~StandinDesktop() = default;

StandinDesktop& standin_desktop() {
  static StandinDesktop* desktop = new StandinDesktop();
  return *desktop;
}

// ---- scripting ----

void StandinDesktop::reset() {
  std::lock_guard lock(mutex_);
  windows_.clear();
  z_order_.clear();
  foreground_ = 0;
  foreground_locked_ = false;
  menus_.clear();
  uia_nodes_.clear();
  uia_open_error_.reset();
  uia_find_error_.reset();
  uia_invoke_error_.reset();
  monitors_.clear();
  processes_scripted_ = false;
  processes_.clear();
  snapshot_fails_ = false;
  cursor_.reset();
  keys_down_.clear();
  keys_pressed_.clear();
  foreground_lock_timeout_ = kDefaultForegroundLockTimeoutMs;
  foreground_hook_fails_ = false;
  show_hook_fails_ = false;
  last_input_ = desktop_clock().steady_now();
  last_input_fails_ = false;
  input_budget_.reset();
  injected_.clear();
  mci_scripts_.clear();
  for (auto& [id, hook] : hooks_) hook->queue.clear();
  calls_.clear();
  spawn_script_ = nullptr;
  spawn_error_.reset();
  spawns_.clear();
}

void StandinDesktop::on_spawn(SpawnScript script) {
  std::lock_guard lock(mutex_);
  spawn_script_ = std::move(script);
}

void StandinDesktop::fail_spawn(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  spawn_error_ = std::move(error);
}

std::vector<DetachedStart> StandinDesktop::spawns() const {
  std::lock_guard lock(mutex_);
  return spawns_;
}

bool StandinDesktop::terminate_process(std::uint32_t pid) {
  std::vector<Hwnd> doomed;
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    if (processes_scripted_) {
      const auto it = std::find_if(processes_.begin(), processes_.end(),
                                   [&](const ProcessSpec& p) { return p.pid == pid; });
      if (it != processes_.end()) {
        processes_.erase(it);
        ended = true;
      }
    }
    if (!ended) ended = kill_system_process(pid);
    if (ended) {
      for (const auto& [h, w] : windows_) {
        if (w->spec.pid == pid && w->spec.parent == 0) doomed.push_back(h);
      }
    }
  }
  for (Hwnd h : doomed) destroy_window(h);
  return ended;
}

Outcome<std::uint32_t> StandinDesktop::start_detached(const DetachedStart& start) {
  SpawnScript script;
  {
    std::lock_guard lock(mutex_);
    spawns_.push_back(start);
    if (spawn_error_) return fail(*spawn_error_);
    script = spawn_script_;
  }
  Outcome<std::uint32_t> pid = start_system_process(start);
  if (pid && script) script(*this, *pid, start);
  return pid;
}

Hwnd StandinDesktop::add_window(WindowSpec spec) {
  std::lock_guard lock(mutex_);
  Hwnd h = spec.handle;
  if (h == 0 || find(h)) {
    h = next_hwnd_;
    next_hwnd_ += 0x10;
  }
  spec.handle = h;
  auto w = std::make_unique<Win>();
  w->title = utf8_to_utf16(spec.title);
  w->normal = spec.rect;
  if (spec.thread == 0) spec.thread = 0x1000 + spec.pid;
  const bool top_level = spec.parent == 0;
  const bool visible = spec.visible;
  if (!top_level) {
    if (Win* parent = find(spec.parent)) parent->children.push_back(h);
  }
  w->spec = std::move(spec);
  windows_.emplace(h, std::move(w));
  if (top_level) {
    z_order_.insert(z_order_.begin(), h);
    if (visible) emit_event({kEventObjectShow, h, 0, 0});
  }
  return h;
}

Hwnd StandinDesktop::add_control(Hwnd parent, std::string className, std::string text, OsRect rect,
                                 std::uint32_t control_id) {
  std::lock_guard lock(mutex_);
  WindowSpec spec;
  spec.title = std::move(text);
  spec.className = std::move(className);
  spec.parent = parent;
  spec.rect = rect;
  spec.controlId = control_id;
  if (const Win* p = find(parent)) {
    spec.pid = p->spec.pid;
    spec.thread = p->spec.thread;
  }
  return add_window(std::move(spec));
}

void StandinDesktop::destroy_window(Hwnd h) {
  std::lock_guard lock(mutex_);
  Win* w = find(h);
  if (!w) return;
  std::vector<Hwnd> doomed = w->children;
  for (const auto& [other, win] : windows_) {
    if (win->spec.owner == h) doomed.push_back(other);
  }
  for (Hwnd d : doomed) destroy_window(d);
  w = find(h);
  if (!w) return;
  if (Win* parent = find(w->spec.parent)) std::erase(parent->children, h);
  std::erase(z_order_, h);
  for (std::uint64_t ref : w->uia_nodes) uia_nodes_.erase(ref);
  const Hwnd owner = w->spec.owner;
  windows_.erase(h);
  if (foreground_ == h) foreground_ = find(owner) ? owner : 0;
}

void StandinDesktop::set_title(Hwnd h, std::string title) { set_title_units(h, utf8_to_utf16(title)); }

void StandinDesktop::set_title_units(Hwnd h, std::u16string units) {
  change(h, [&](Win& w) { w.title = std::move(units); });
}

void StandinDesktop::set_hung(Hwnd h, bool hung) {
  std::lock_guard lock(mutex_);
  if (Win* w = find(h)) w->hung = hung;
  flush_queued(h);
}

void StandinDesktop::set_busy(Hwnd h, std::uint32_t busy_ms) {
  std::lock_guard lock(mutex_);
  if (Win* w = find(h)) w->busy_ms = busy_ms;
  flush_queued(h);
}

void StandinDesktop::set_refuses_messages(Hwnd h, bool refuses) {
  change(h, [&](Win& w) { w.refuses = refuses; });
}

void StandinDesktop::set_visible(Hwnd h, bool visible) {
  change(h, [&](Win& w) { w.spec.visible = visible; });
}

void StandinDesktop::set_minimized(Hwnd h, bool minimized) {
  std::lock_guard lock(mutex_);
  Win* w = find(h);
  if (!w) return;
  if (minimized) w->spec.restoreToMaximized = w->spec.maximized;
  w->spec.minimized = minimized;
}

void StandinDesktop::set_rect(Hwnd h, OsRect rect) {
  std::lock_guard lock(mutex_);
  if (Win* w = find(h)) {
    w->spec.rect = rect;
    if (!w->spec.maximized && !w->spec.minimized) w->normal = rect;
  }
}

void StandinDesktop::add_menu_level(const std::vector<StandinMenuItem>& items, std::uint64_t id) {
  auto level = std::make_unique<MenuLevel>();
  for (const StandinMenuItem& item : items) {
    MenuLevel::Item entry{utf8_to_utf16(item.text), item.id, 0};
    if (item.popup || !item.submenu.empty()) {
      entry.sub = next_menu_++;
      add_menu_level(item.submenu, entry.sub);
    }
    level->items.push_back(std::move(entry));
  }
  menus_[id] = std::move(level);
}

void StandinDesktop::set_menu(Hwnd h, std::vector<StandinMenuItem> bar) {
  std::lock_guard lock(mutex_);
  Win* w = find(h);
  if (!w) return;
  w->menu = next_menu_++;
  add_menu_level(bar, w->menu);
}

void StandinDesktop::inject_foreground(Hwnd h) {
  std::lock_guard lock(mutex_);
  change_foreground(h);
}

void StandinDesktop::set_foreground_locked(bool locked) {
  std::lock_guard lock(mutex_);
  foreground_locked_ = locked;
}

void StandinDesktop::on_message(Hwnd h, std::uint32_t message, MessageScript script) {
  change(h, [&](Win& w) { w.message_scripts[message] = std::move(script); });
}

void StandinDesktop::on_command(Hwnd h, std::uint32_t id, StandinScript script) {
  change(h, [&](Win& w) { w.command_scripts[id] = std::move(script); });
}

void StandinDesktop::on_close(Hwnd h, StandinScript script) {
  change(h, [&](Win& w) { w.close_script = std::move(script); });
}

void StandinDesktop::on_press(Hwnd button, StandinScript script) {
  change(button, [&](Win& w) { w.press_script = std::move(script); });
}

void StandinDesktop::raise_save_prompt_on_close(Hwnd h, std::string prompt_title, std::string body) {
  on_close(h, [h, prompt_title, body](StandinDesktop& d) {
    const std::optional<WindowSpec> editor = d.window(h);
    if (!editor) return;
    for (Hwnd w : d.top_level_windows()) {
      const std::optional<WindowSpec> spec = d.window(w);
      if (spec && spec->owner == h && spec->className == "#32770") return;  // already asking
    }
    WindowSpec prompt;
    prompt.title = prompt_title;
    prompt.className = "#32770";
    prompt.pid = editor->pid;
    prompt.thread = editor->thread;
    prompt.owner = h;
    prompt.rect = {editor->rect.left + 100, editor->rect.top + 100, editor->rect.left + 520,
                   editor->rect.top + 260};
    const Hwnd dialog = d.add_window(prompt);
    d.add_control(dialog, "Static", body, {prompt.rect.left + 10, prompt.rect.top + 10, prompt.rect.right - 10,
                                           prompt.rect.top + 60});
    const Hwnd save = d.add_control(dialog, "Button", "&Save", {}, 6);
    const Hwnd discard = d.add_control(dialog, "Button", "&Discard Changes", {}, 7);
    const Hwnd cancel = d.add_control(dialog, "Button", "Cancel", {}, 2);
    d.on_press(save, [h](StandinDesktop& s) { s.destroy_window(h); });
    d.on_press(discard, [h](StandinDesktop& s) { s.destroy_window(h); });
    d.on_press(cancel, [dialog](StandinDesktop& s) { s.destroy_window(dialog); });
  });
}

std::uint64_t StandinDesktop::add_uia_node(Hwnd h, UiaNodeSpec spec, StandinScript on_action) {
  std::lock_guard lock(mutex_);
  Win* w = find(h);
  if (!w) return 0;
  const std::uint64_t ref = next_uia_ref_++;
  auto node = std::make_unique<UiaNode>();
  node->window = h;
  node->spec = std::move(spec);
  node->action = std::move(on_action);
  uia_nodes_.emplace(ref, std::move(node));
  w->uia_nodes.push_back(ref);
  return ref;
}

void StandinDesktop::fail_uia_open(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  uia_open_error_ = std::move(error);
}

void StandinDesktop::fail_uia_find(std::optional<std::pair<UiaStep, std::string>> failure) {
  std::lock_guard lock(mutex_);
  uia_find_error_ = std::move(failure);
}

void StandinDesktop::fail_uia_invoke(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  uia_invoke_error_ = std::move(error);
}

void StandinDesktop::set_pixels(Hwnd h, std::vector<std::uint8_t> rgb) {
  change(h, [&](Win& w) { w.rgb = std::move(rgb); });
}

void StandinDesktop::set_fill(Hwnd h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  change(h, [&](Win& w) { w.fill = {r, g, b}; });
}

void StandinDesktop::set_print_fails(Hwnd h, bool fails) {
  change(h, [&](Win& w) { w.print_fails = fails; });
}

std::uint64_t StandinDesktop::add_monitor(OsRect monitor, OsRect work, bool primary) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_monitor_++;
  MonitorInfo info{monitor, work, primary, "\\\\.\\DISPLAY" + std::to_string(monitors_.size() + 1)};
  monitors_.emplace_back(id, std::move(info));
  return id;
}

void StandinDesktop::add_process(ProcessSpec process) {
  std::lock_guard lock(mutex_);
  processes_scripted_ = true;
  processes_.push_back(std::move(process));
}

void StandinDesktop::set_snapshot_fails(bool fails) {
  std::lock_guard lock(mutex_);
  processes_scripted_ = true;
  snapshot_fails_ = fails;
}

void StandinDesktop::set_cursor(std::optional<OsPoint> at) {
  std::lock_guard lock(mutex_);
  cursor_ = at;
}

void StandinDesktop::set_key_down(std::uint16_t vk, bool down) {
  std::lock_guard lock(mutex_);
  keys_down_[vk] = down;
  if (down) keys_pressed_[vk] = true;
}

void StandinDesktop::set_foreground_lock_timeout(std::optional<std::uint32_t> ms) {
  std::lock_guard lock(mutex_);
  foreground_lock_timeout_ = ms;
}

void StandinDesktop::set_hooks_fail(bool foreground, bool show) {
  std::lock_guard lock(mutex_);
  foreground_hook_fails_ = foreground;
  show_hook_fails_ = show;
}

void StandinDesktop::set_call_observer(std::function<void()> observer) { mutex_.set_observer(std::move(observer)); }

void StandinDesktop::set_user_idle(std::chrono::milliseconds idle) {
  std::lock_guard lock(mutex_);
  last_input_ = desktop_clock().steady_now() - idle;
}

void StandinDesktop::set_last_input_fails(bool fails) {
  std::lock_guard lock(mutex_);
  last_input_fails_ = fails;
}

void StandinDesktop::set_input_budget(std::optional<std::uint32_t> events) {
  std::lock_guard lock(mutex_);
  input_budget_ = events;
}

void StandinDesktop::script_mci(std::string prefix, MciReply reply, std::optional<std::string> error_text) {
  std::lock_guard lock(mutex_);
  mci_scripts_.push_back({std::move(prefix), std::move(reply), std::move(error_text)});
}

void StandinDesktop::emit_event(DesktopEvent event) {
  std::lock_guard lock(mutex_);
  for (auto& [id, hook] : hooks_) {
    const bool heard = event.event == kEventSystemForeground ? hook->armed.foreground
                       : event.event == kEventObjectShow     ? hook->armed.show
                                                             : true;
    if (heard) hook->queue.push_back(event);
  }
  events_ready_.notify_all();
}

// ---- inspection ----

std::vector<StandinCall> StandinDesktop::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<StandinCall> StandinDesktop::calls_of(std::string_view op) const {
  std::lock_guard lock(mutex_);
  std::vector<StandinCall> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [&](const StandinCall& c) { return c.op == op; });
  return out;
}

void StandinDesktop::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<InputEvent> StandinDesktop::injected_input() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

bool StandinDesktop::exists(Hwnd h) const {
  std::lock_guard lock(mutex_);
  return find(h) != nullptr;
}

bool StandinDesktop::hung(Hwnd h) const {
  std::lock_guard lock(mutex_);
  const Win* w = find(h);
  return w && w->hung;
}

std::optional<WindowSpec> StandinDesktop::window(Hwnd h) const {
  std::lock_guard lock(mutex_);
  const Win* w = find(h);
  if (!w) return std::nullopt;
  WindowSpec spec = w->spec;
  spec.title = wide_to_string(w->title);
  return spec;
}

std::optional<bool> StandinDesktop::toggled(std::uint64_t uia_ref) const {
  std::lock_guard lock(mutex_);
  auto it = uia_nodes_.find(uia_ref);
  if (it == uia_nodes_.end()) return std::nullopt;
  return it->second->toggled;
}

std::optional<std::string> StandinDesktop::uia_value(std::uint64_t uia_ref) const {
  std::lock_guard lock(mutex_);
  auto it = uia_nodes_.find(uia_ref);
  if (it == uia_nodes_.end()) return std::nullopt;
  return it->second->value;
}

std::vector<MonitorInfo> StandinDesktop::monitor_list() const {
  std::lock_guard lock(mutex_);
  std::vector<MonitorInfo> out;
  for (const auto& [id, info] : monitors_) out.push_back(info);
  return out;
}

// ---- internals ----

StandinDesktop::Win* StandinDesktop::find(Hwnd h) {
  auto it = windows_.find(h);
  return it == windows_.end() ? nullptr : it->second.get();
}

const StandinDesktop::Win* StandinDesktop::find(Hwnd h) const {
  auto it = windows_.find(h);
  return it == windows_.end() ? nullptr : it->second.get();
}

void StandinDesktop::record(StandinCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void StandinDesktop::deliver(Hwnd h, const StandinMessage& m) {
  Win* w = find(h);
  if (!w) return;
  auto it = w->message_scripts.find(m.message);
  if (it != w->message_scripts.end()) {
    const MessageScript script = it->second;  // the script may destroy the window
    script(*this, m);
    return;
  }
  default_procedure(h, m);
}

void StandinDesktop::default_procedure(Hwnd h, const StandinMessage& m) {
  Win* w = find(h);
  if (!w) return;
  switch (m.message) {
    case kWmClose: {
      if (const StandinScript script = w->close_script) {
        script(*this);
        return;
      }
      destroy_window(h);
      return;
    }
    case kWmCommand: {
      auto it = w->command_scripts.find(static_cast<std::uint32_t>(m.wparam & 0xFFFF));
      if (it != w->command_scripts.end()) {
        const StandinScript script = it->second;
        script(*this);
      }
      return;
    }
    case kBmClick:
      press(h);
      return;
    case kWmSysCommand:
      if ((m.wparam & 0xFFF0) == kScMaximize) {
        w->spec.maximized = true;
        w->spec.minimized = false;
      }
      return;
    default:
      return;
  }
}

void StandinDesktop::press(Hwnd button) {
  Win* w = find(button);
  if (!w) return;
  if (const StandinScript script = w->press_script) {
    script(*this);
    return;
  }
  const Hwnd parent = w->spec.parent;
  deliver(parent, {parent, kWmCommand, w->spec.controlId, static_cast<std::int64_t>(button), false});
}

void StandinDesktop::flush_queued(Hwnd h) {
  for (;;) {
    Win* w = find(h);
    if (!w || w->hung || w->busy_ms > 0 || w->queued.empty()) return;
    const StandinMessage m = w->queued.front();
    w->queued.pop_front();
    deliver(h, m);
  }
}

void StandinDesktop::change_foreground(Hwnd h) {
  if (foreground_ == h) return;
  foreground_ = h;
  if (std::find(z_order_.begin(), z_order_.end(), h) != z_order_.end()) {
    std::erase(z_order_, h);
    z_order_.insert(z_order_.begin(), h);
  }
  emit_event({kEventSystemForeground, h, 0, 0});
}

std::vector<UiaElement> StandinDesktop::uia_elements(Hwnd root) {
  std::vector<UiaElement> out;
  auto add_nodes = [&](const Win& w) {
    for (std::uint64_t ref : w.uia_nodes) {
      const UiaNode& n = *uia_nodes_.at(ref);
      UiaElement e;
      e.ref = ref;
      if (!n.spec.nameUnreadable) e.name = n.spec.name;
      e.controlType = n.spec.controlType;
      e.invokable = n.spec.invokable;
      e.selectable = n.spec.selectable;
      e.hasValue = n.spec.hasValue;
      out.push_back(std::move(e));
    }
  };
  std::function<void(Hwnd)> walk = [&](Hwnd parent) {
    const Win* p = find(parent);
    if (!p) return;
    for (Hwnd child : p->children) {
      const Win* c = find(child);
      if (!c) continue;
      if (!c->spec.uiaHidden) {
        UiaElement e;
        e.ref = child;
        e.name = c->spec.uiaName ? *c->spec.uiaName : wide_to_string(c->title);
        e.controlType = c->spec.uiaControlType ? c->spec.uiaControlType : control_type_of_class(c->spec.className);
        e.invokable = c->spec.className == "Button";
        e.hasValue = c->spec.className == "Edit";
        out.push_back(std::move(e));
      }
      walk(child);
      add_nodes(*c);
    }
  };
  // A window's own elements come after its child windows.
  walk(root);
  if (const Win* r = find(root)) add_nodes(*r);
  return out;
}

// ---- OsDesktop ----

bool StandinDesktop::is_window(Hwnd h) {
  std::lock_guard lock(mutex_);
  return find(h) != nullptr;
}

std::u16string StandinDesktop::window_text(Hwnd h, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  const Win* w = find(h);
  return w ? capped(w->title, capacity) : std::u16string();
}

std::u16string StandinDesktop::class_name(Hwnd h, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  const Win* w = find(h);
  return w ? capped(utf8_to_utf16(w->spec.className), capacity) : std::u16string();
}

std::uint32_t StandinDesktop::window_pid(Hwnd h) {
  return fact(h, std::uint32_t{0}, [](const Win& w) { return w.spec.pid; });
}

std::uint32_t StandinDesktop::window_thread(Hwnd h) {
  return fact(h, std::uint32_t{0}, [](const Win& w) { return w.spec.thread; });
}

bool StandinDesktop::is_visible(Hwnd h) {
  return fact(h, false, [](const Win& w) { return w.spec.visible; });
}

bool StandinDesktop::is_minimized(Hwnd h) {
  return fact(h, false, [](const Win& w) { return w.spec.minimized; });
}

bool StandinDesktop::is_maximized(Hwnd h) {
  return fact(h, false, [](const Win& w) { return w.spec.maximized; });
}

Hwnd StandinDesktop::owner_of(Hwnd h) {
  return fact(h, Hwnd{0}, [](const Win& w) { return w.spec.owner; });
}

Hwnd StandinDesktop::parent_of(Hwnd h) {
  return fact(h, Hwnd{0}, [](const Win& w) { return w.spec.parent; });
}

std::optional<OsRect> StandinDesktop::window_rect(Hwnd h) {
  std::lock_guard lock(mutex_);
  const Win* w = find(h);
  if (!w) return std::nullopt;
  return w->spec.rect;
}

std::uint64_t StandinDesktop::window_style(Hwnd h) {
  return fact(h, std::uint64_t{0}, [](const Win& w) { return w.spec.style; });
}

std::uint64_t StandinDesktop::window_exstyle(Hwnd h) {
  return fact(h, std::uint64_t{0}, [](const Win& w) { return w.spec.exstyle; });
}

std::optional<std::string> StandinDesktop::set_window_exstyle(Hwnd h, std::uint64_t exstyle) {
  std::lock_guard lock(mutex_);
  record({"set_exstyle", h, 0, exstyle, 0, ""});
  Win* w = find(h);
  if (!w) return kInvalidHandle;
  w->spec.exstyle = exstyle;
  return std::nullopt;
}

std::vector<Hwnd> StandinDesktop::top_level_windows() {
  std::lock_guard lock(mutex_);
  return z_order_;
}

std::vector<Hwnd> StandinDesktop::child_windows(Hwnd h) {
  std::lock_guard lock(mutex_);
  std::vector<Hwnd> out;
  std::function<void(Hwnd)> walk = [&](Hwnd parent) {
    const Win* p = find(parent);
    if (!p) return;
    for (Hwnd child : p->children) {
      out.push_back(child);
      walk(child);
    }
  };
  walk(h);
  return out;
}

SendOutcome StandinDesktop::send_message_timeout(Hwnd h, std::uint32_t message, std::uint64_t wparam,
                                                 std::int64_t lparam, std::uint32_t timeout_ms) {
  std::lock_guard lock(mutex_);
  record({"send", h, message, wparam, lparam, ""});
  Win* w = find(h);
  if (!w || w->refuses) return {SendStatus::Failed, 0};
  if (w->hung) return {SendStatus::TimedOut, 0};  // SMTO_ABORTIFHUNG gives up at once
  if (w->busy_ms > timeout_ms) {
    // The sender gives up, but the message stays queued: the window handles
    // it once it is free, and its result is lost.
    w->queued.push_back({h, message, wparam, lparam, false});
    desktop_clock().sleep_for(std::chrono::milliseconds(timeout_ms));
    return {SendStatus::TimedOut, 0};
  }
  if (w->busy_ms > 0) desktop_clock().sleep_for(std::chrono::milliseconds(w->busy_ms));
  // WM_SETTEXT's text lives only for the call: the control keeps a copy.
  if (message == kWmSetText && lparam != 0)
    w->title = std::u16string(reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(lparam)));
  deliver(h, {h, message, wparam, lparam, false});
  return {SendStatus::Delivered, 0};
}

TextOutcome StandinDesktop::get_text_timeout(Hwnd h, std::size_t capacity, std::uint32_t timeout_ms) {
  std::lock_guard lock(mutex_);
  record({"get_text", h, kWmGetText, capacity, 0, ""});
  const Win* w = find(h);
  if (!w || w->refuses) return {SendStatus::Failed, {}};
  if (w->hung || w->busy_ms > timeout_ms) {
    if (!w->hung) desktop_clock().sleep_for(std::chrono::milliseconds(timeout_ms));
    return {SendStatus::TimedOut, {}};
  }
  return {SendStatus::Delivered, capped(w->title, capacity)};
}

std::optional<std::string> StandinDesktop::post_message(Hwnd h, std::uint32_t message, std::uint64_t wparam,
                                                        std::int64_t lparam) {
  std::lock_guard lock(mutex_);
  record({"post", h, message, wparam, lparam, ""});
  Win* w = find(h);
  if (!w) return kInvalidHandle;
  if (w->refuses) return kAccessDenied;
  const StandinMessage m{h, message, wparam, lparam, true};
  if (w->hung || w->busy_ms > 0) {
    w->queued.push_back(m);
    return std::nullopt;
  }
  deliver(h, m);
  return std::nullopt;
}

Hwnd StandinDesktop::foreground_window() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

std::optional<std::uint32_t> StandinDesktop::foreground_lock_timeout() {
  std::lock_guard lock(mutex_);
  return foreground_lock_timeout_;
}

bool StandinDesktop::flash_window(Hwnd h, std::uint32_t flags, std::uint32_t count, std::uint32_t) {
  std::lock_guard lock(mutex_);
  record({"flash", h, 0, flags, count, ""});
  return find(h) != nullptr;
}

bool StandinDesktop::set_foreground_window(Hwnd h) {
  std::lock_guard lock(mutex_);
  record({"set_foreground", h, 0, 0, 0, ""});
  if (foreground_locked_ || !find(h)) return false;
  change_foreground(h);
  return true;
}

bool StandinDesktop::bring_window_to_top(Hwnd h) {
  std::lock_guard lock(mutex_);
  record({"bring_to_top", h, 0, 0, 0, ""});
  if (!find(h)) return false;
  if (std::find(z_order_.begin(), z_order_.end(), h) != z_order_.end()) {
    std::erase(z_order_, h);
    z_order_.insert(z_order_.begin(), h);
  }
  return true;
}

bool StandinDesktop::show_window(Hwnd h, int command) {
  std::lock_guard lock(mutex_);
  record({"show_window", h, 0, static_cast<std::uint64_t>(command), 0, ""});
  Win* w = find(h);
  if (!w) return false;
  const bool was_visible = w->spec.visible;
  WindowSpec& s = w->spec;
  switch (command) {
    case 0:  // SW_HIDE
      s.visible = false;
      break;
    case 1:  // SW_SHOWNORMAL
    case kSwShowNoActivate:
    case kSwRestore:
      s.visible = true;
      s.maximized = s.minimized && s.restoreToMaximized && command == kSwRestore;
      s.minimized = false;
      if (!s.maximized) s.rect = w->normal;
      break;
    case kSwShowMaximized:
      s.visible = true;
      s.minimized = false;
      s.maximized = true;
      break;
    case kSwShowMinimized:
    case 6:  // SW_MINIMIZE
    case 7:  // SW_SHOWMINNOACTIVE
      s.restoreToMaximized = s.maximized;
      s.minimized = true;
      break;
    default:
      s.visible = true;
  }
  if (!was_visible && s.visible && s.parent == 0) emit_event({kEventObjectShow, h, 0, 0});
  return was_visible;
}

std::optional<std::string> StandinDesktop::set_window_pos(Hwnd h, Hwnd insert_after, std::int32_t x, std::int32_t y,
                                                          std::int32_t width, std::int32_t height,
                                                          std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  record({"set_window_pos", h, 0, insert_after, flags, rect_text({x, y, x + width, y + height})});
  Win* w = find(h);
  if (!w) return kInvalidHandle;
  const bool top_level = std::find(z_order_.begin(), z_order_.end(), h) != z_order_.end();
  if (!(flags & kSwpNoZOrder) && top_level && insert_after != kHwndNoTopmost) {
    std::erase(z_order_, h);
    if (insert_after == kHwndBottom) {
      z_order_.push_back(h);
    } else if (insert_after == kHwndTop || insert_after == kHwndTopmost) {
      z_order_.insert(z_order_.begin(), h);
    } else {
      auto at = std::find(z_order_.begin(), z_order_.end(), insert_after);
      z_order_.insert(at == z_order_.end() ? at : at + 1, h);
    }
  }
  OsRect& r = w->spec.rect;
  if (!(flags & kSwpNoMove)) {
    r = {x, y, x + (r.right - r.left), y + (r.bottom - r.top)};
  }
  if (!(flags & kSwpNoSize)) {
    r.right = r.left + width;
    r.bottom = r.top + height;
  }
  if (flags & kSwpShowWindow) w->spec.visible = true;
  return std::nullopt;
}

std::uint32_t StandinDesktop::current_thread_id() { return kServerThread; }

bool StandinDesktop::attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach) {
  record({attach ? "attach_input" : "detach_input", 0, 0, from, to, ""});
  return true;
}

Outcome<OsPlacement> StandinDesktop::get_placement(Hwnd h) {
  std::lock_guard lock(mutex_);
  const Win* w = find(h);
  if (!w) return fail(kInvalidHandle);
  OsPlacement p;
  p.flags = w->spec.minimized && w->spec.restoreToMaximized ? kWpfRestoreToMaximized : 0;
  p.show_cmd = w->spec.minimized ? kSwShowMinimized : w->spec.maximized ? kSwShowMaximized : 1;
  p.min_position = {-1, -1};
  p.max_position = {-1, -1};
  p.normal = w->normal;
  return p;
}

std::optional<std::string> StandinDesktop::set_placement(Hwnd h, const OsPlacement& placement) {
  std::lock_guard lock(mutex_);
  record({"set_placement", h, 0, placement.show_cmd, placement.flags, rect_text(placement.normal)});
  Win* w = find(h);
  if (!w) return kInvalidHandle;
  w->normal = placement.normal;
  WindowSpec& s = w->spec;
  switch (placement.show_cmd) {
    case kSwShowMaximized:
      s.maximized = true;
      s.minimized = false;
      break;
    case kSwShowMinimized:
      s.restoreToMaximized = (placement.flags & kWpfRestoreToMaximized) != 0;
      s.minimized = true;
      break;
    default:
      s.visible = true;
      s.minimized = false;
      s.maximized = false;
      s.rect = placement.normal;
  }
  return std::nullopt;
}

std::uint64_t StandinDesktop::monitor_from_rect(const OsRect& rect) {
  std::lock_guard lock(mutex_);
  std::uint64_t best = 0;
  std::int64_t best_area = 0;
  for (const auto& [id, info] : monitors_) {
    const OsRect& m = info.monitor;
    const std::int64_t w = std::int64_t{std::min(rect.right, m.right)} - std::max(rect.left, m.left);
    const std::int64_t h = std::int64_t{std::min(rect.bottom, m.bottom)} - std::max(rect.top, m.top);
    if (w > 0 && h > 0 && w * h > best_area) {
      best = id;
      best_area = w * h;
    }
  }
  return best;
}

std::optional<MonitorInfo> StandinDesktop::monitor_info(std::uint64_t monitor) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, info] : monitors_) {
    if (id == monitor) return info;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> StandinDesktop::monitors() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (const auto& [id, info] : monitors_) out.push_back(id);
  return out;
}

OsRect StandinDesktop::virtual_screen() {
  std::lock_guard lock(mutex_);
  if (monitors_.empty()) return {};
  OsRect u = monitors_.front().second.monitor;
  for (const auto& [id, info] : monitors_) {
    u.left = std::min(u.left, info.monitor.left);
    u.top = std::min(u.top, info.monitor.top);
    u.right = std::max(u.right, info.monitor.right);
    u.bottom = std::max(u.bottom, info.monitor.bottom);
  }
  return u;
}

std::uint32_t StandinDesktop::send_input(const std::vector<InputEvent>& events) {
  std::lock_guard lock(mutex_);
  std::uint32_t taken = static_cast<std::uint32_t>(events.size());
  if (input_budget_) {
    taken = std::min(taken, *input_budget_);
    *input_budget_ -= taken;
  }
  record({"send_input", foreground_, 0, events.size(), taken, ""});
  injected_.insert(injected_.end(), events.begin(), events.begin() + taken);
  return taken;
}

std::optional<std::uint32_t> StandinDesktop::last_input_tick() {
  std::lock_guard lock(mutex_);
  if (last_input_fails_) return std::nullopt;
  return steady_ms(last_input_);
}

std::uint32_t StandinDesktop::tick_count() { return steady_ms(desktop_clock().steady_now()); }

std::optional<OsPoint> StandinDesktop::cursor_pos() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

Hwnd StandinDesktop::window_from_point(OsPoint at) {
  std::lock_guard lock(mutex_);
  for (Hwnd h : z_order_) {
    const Win* w = find(h);
    const OsRect& r = w->spec.rect;
    if (w->spec.visible && at.x >= r.left && at.x < r.right && at.y >= r.top && at.y < r.bottom) return h;
  }
  return 0;
}

Hwnd StandinDesktop::root_window(Hwnd h) {
  std::lock_guard lock(mutex_);
  const Win* w = find(h);
  while (w && w->spec.parent != 0) {
    h = w->spec.parent;
    w = find(h);
  }
  return w ? h : 0;
}

std::uint16_t StandinDesktop::async_key_state(std::uint16_t vk) {
  std::lock_guard lock(mutex_);
  std::uint16_t state = 0;
  if (auto it = keys_down_.find(vk); it != keys_down_.end() && it->second) state |= 0x8000;
  if (auto it = keys_pressed_.find(vk); it != keys_pressed_.end() && it->second) state |= 0x0001;
  keys_pressed_[vk] = false;
  return state;
}

bool StandinDesktop::key_down(std::uint16_t vk) {
  std::lock_guard lock(mutex_);
  auto it = keys_down_.find(vk);
  return it != keys_down_.end() && it->second;
}

std::uint64_t StandinDesktop::menu_bar(Hwnd h) {
  return fact(h, std::uint64_t{0}, [](const Win& w) { return w.menu; });
}

int StandinDesktop::menu_item_count(std::uint64_t menu) {
  std::lock_guard lock(mutex_);
  auto it = menus_.find(menu);
  return it == menus_.end() ? -1 : static_cast<int>(it->second->items.size());
}

std::u16string StandinDesktop::menu_string(std::uint64_t menu, int position, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  auto it = menus_.find(menu);
  if (it == menus_.end() || position < 0 || position >= static_cast<int>(it->second->items.size())) return {};
  return capped(it->second->items[static_cast<std::size_t>(position)].text, capacity);
}

std::uint64_t StandinDesktop::sub_menu(std::uint64_t menu, int position) {
  std::lock_guard lock(mutex_);
  auto it = menus_.find(menu);
  if (it == menus_.end() || position < 0 || position >= static_cast<int>(it->second->items.size())) return 0;
  return it->second->items[static_cast<std::size_t>(position)].sub;
}

std::uint32_t StandinDesktop::menu_item_id(std::uint64_t menu, int position) {
  std::lock_guard lock(mutex_);
  auto it = menus_.find(menu);
  if (it == menus_.end() || position < 0 || position >= static_cast<int>(it->second->items.size()))
    return 0xFFFFFFFFu;
  const MenuLevel::Item& item = it->second->items[static_cast<std::size_t>(position)];
  return item.sub ? 0xFFFFFFFFu : item.id;
}

Outcome<std::unique_ptr<UiaSession>> StandinDesktop::open_uia(Hwnd h) {
  std::lock_guard lock(mutex_);
  record({"uia_open", h, 0, 0, 0, ""});
  if (uia_open_error_) return fail(*uia_open_error_);
  if (!find(h)) return fail("UIA ElementFromHandle(" + std::to_string(h) + "): " + kInvalidHandle);
  return std::unique_ptr<UiaSession>(std::make_unique<Session>(*this, h));
}

Outcome<RawCapture> StandinDesktop::print_window(Hwnd h, std::int32_t width, std::int32_t height) {
  std::lock_guard lock(mutex_);
  record({"print_window", h, 0, static_cast<std::uint64_t>(width), height, ""});
  const Win* w = find(h);
  if (!w) return fail("GetDC failed");
  RawCapture raw;
  if (w->print_fails) return raw;
  raw.printed = true;
  raw.lines = height;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const bool own = w->rgb.size() == pixels * 3;
  raw.bgra.resize(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* rgb = own ? &w->rgb[i * 3] : w->fill.data();
    raw.bgra[i * 4] = rgb[2];
    raw.bgra[i * 4 + 1] = rgb[1];
    raw.bgra[i * 4 + 2] = rgb[0];
    raw.bgra[i * 4 + 3] = 0xFF;
  }
  return raw;
}

std::optional<std::vector<ProcessEntry>> StandinDesktop::process_snapshot() {
  std::lock_guard lock(mutex_);
  if (!processes_scripted_) {
    std::vector<ProcessEntry> out;
    for (const ProcessInfo& p : system_processes({})) out.push_back({p.pid, 0, p.exe});
    return out;
  }
  if (snapshot_fails_) return std::nullopt;
  std::vector<ProcessEntry> out;
  for (const ProcessSpec& p : processes_) out.push_back({p.pid, p.parentPid, p.exe});
  return out;
}

std::string StandinDesktop::process_image_path(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  if (!processes_scripted_) return system_image_path(pid);
  for (const ProcessSpec& p : processes_) {
    if (p.pid == pid) return p.path;
  }
  return "";
}

std::optional<std::uint64_t> StandinDesktop::process_creation_time(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  if (!processes_scripted_) return system_creation_time(pid);
  for (const ProcessSpec& p : processes_) {
    if (p.pid == pid && p.startUnix) return *p.startUnix * 10'000'000ULL + kFiletimeUnixEpoch;
  }
  return std::nullopt;
}

std::vector<ProcessInfo> StandinDesktop::list_processes(const std::vector<std::string>& names) {
  {
    std::lock_guard lock(mutex_);
    if (!processes_scripted_) return system_processes(names);
  }
  return OsDesktop::list_processes(names);
}

MciReply StandinDesktop::mci_send(std::string_view command) {
  std::lock_guard lock(mutex_);
  record({"mci", 0, 0, 0, 0, std::string(command)});
  for (const MciScript& s : mci_scripts_) {
    if (command.starts_with(s.prefix)) return s.reply;
  }
  return {kMciNotImplemented, ""};
}

std::optional<std::string> StandinDesktop::mci_error_text(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  if (code == kMciNotImplemented) return "not implemented on " + std::string(platform_name());
  for (const MciScript& s : mci_scripts_) {
    if (s.reply.code == code && s.error_text) return s.error_text;
  }
  return std::nullopt;
}

HookArming StandinDesktop::add_event_hook(EventHook hook) {
  std::lock_guard lock(mutex_);
  HookArming armed{0, !foreground_hook_fails_, !show_hook_fails_};
  if (!armed.foreground && !armed.show) return armed;
  armed.id = next_hook_++;
  hooks_.emplace(armed.id, std::make_unique<Hook>(Hook{std::move(hook), std::this_thread::get_id(), armed, {}}));
  return armed;
}

void StandinDesktop::remove_event_hook(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  hooks_.erase(id);
}

std::size_t StandinDesktop::pump_events(std::chrono::milliseconds max_wait) {
  std::unique_lock lock(mutex_);
  const std::thread::id me = std::this_thread::get_id();
  auto waiting = [&] {
    return std::any_of(hooks_.begin(), hooks_.end(),
                       [&](const auto& h) { return h.second->thread == me && !h.second->queue.empty(); });
  };
  // The wait is in real time: events come from other threads, not the clock.
  if (!waiting() && max_wait.count() > 0) events_ready_.wait_for(lock, max_wait, waiting);
  std::vector<std::pair<EventHook, DesktopEvent>> due;
  for (auto& [id, hook] : hooks_) {
    if (hook->thread != me) continue;
    for (const DesktopEvent& e : hook->queue) due.emplace_back(hook->fn, e);
    hook->queue.clear();
  }
  lock.unlock();
  for (auto& [fn, event] : due) fn(event);
  return due.size();
}

}  // namespace kplat::desktop
