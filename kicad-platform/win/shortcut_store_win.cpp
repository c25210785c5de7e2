// The Windows side of shortcut_store.h: a shell link object with its
// property store, under a single-threaded COM apartment per calling thread.
#if defined(_WIN32)

#include "kicad-platform/win/win_text.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <propidl.h>
#include <propsys.h>

#include <cstring>

#include "kicad-platform/shortcut_store.h"

namespace kplat {

namespace shortcut_store_win {

// PKEY_AppUserModel_ID, spelled out here so that no property-key library is
// needed at link time.
const PROPERTYKEY kAumidKey = {{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

std::string hresult_text(HRESULT hr) { return win::error_text(static_cast<DWORD>(hr)); }

ShortcutFault fault(const char* step, HRESULT hr) { return {step, hresult_text(hr)}; }

// Releases a COM interface when it goes out of scope.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  void** out() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

class ShellShortcut : public OpenShortcut {
 public:
  // Members are released in reverse order: the property store, then the
  // persist-file interface, then the link itself.
  Com<IShellLinkW> link;
  Com<IPersistFile> file;
  Com<IPropertyStore> props;
  std::wstring path;

  AumidRead read_aumid() override {
    PROPVARIANT value;
    PropVariantInit(&value);
    const HRESULT hr = props->GetValue(kAumidKey, &value);
    if (FAILED(hr)) return {fault("GetValue", hr), ""};
    AumidRead read;
    // Only a wide string counts; anything else is as good as unset.
    if (value.vt == VT_LPWSTR && value.pwszVal) read.aumid = win::utf8_of_wide(value.pwszVal);
    PropVariantClear(&value);
    return read;
  }

  std::optional<ShortcutFault> write_aumid(const std::string& aumid) override {
    const std::wstring wide = win::wide_of_utf8(aumid);
    const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    auto* text = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
    if (!text) return fault("SetValue", E_OUTOFMEMORY);
    std::memcpy(text, wide.c_str(), bytes);
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_LPWSTR;
    value.pwszVal = text;
    HRESULT hr = props->SetValue(kAumidKey, value);
    PropVariantClear(&value);  // frees the text with the task allocator
    if (FAILED(hr)) return fault("SetValue", hr);
    hr = props->Commit();
    if (FAILED(hr)) return fault("Commit", hr);
    hr = file->Save(path.c_str(), TRUE);
    if (FAILED(hr)) return fault("Save", hr);
    ::SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSHNOWAIT, path.c_str(), nullptr);
    return std::nullopt;
  }
};

class ShellShortcutStore : public ShortcutStore {
 public:
  ShortcutSession begin_session() override {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // COM already set up otherwise on this thread: use it, and leave it be.
    if (hr == RPC_E_CHANGED_MODE) return {std::nullopt, false};
    if (FAILED(hr)) return {hresult_text(hr), false};
    return {std::nullopt, true};
  }

  void end_session(const ShortcutSession& session) override {
    if (session.initialised) ::CoUninitialize();
  }

  bool exists(const std::filesystem::path& link) override {
    const DWORD attributes = ::GetFileAttributesW(win::long_path(link).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  }

  OpenedShortcut open(const std::filesystem::path& link) override {
    auto s = std::make_unique<ShellShortcut>();
    s->path = link.native();
    HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, s->link.out());
    if (FAILED(hr)) return {nullptr, fault("CoCreateInstance(ShellLink)", hr)};
    hr = s->link->QueryInterface(IID_IPersistFile, s->file.out());
    if (FAILED(hr)) return {nullptr, fault("IPersistFile", hr)};
    hr = s->file->Load(s->path.c_str(), STGM_READWRITE);
    if (FAILED(hr)) return {nullptr, fault("Load", hr)};
    hr = s->link->QueryInterface(IID_IPropertyStore, s->props.out());
    if (FAILED(hr)) return {nullptr, fault("IPropertyStore", hr)};
    return {std::move(s), std::nullopt};
  }
};

}  // namespace shortcut_store_win

ShortcutStore& shortcut_store() {
  static shortcut_store_win::ShellShortcutStore store;
  return store;
}

StandInShortcutStore* stand_in_shortcut_store() { return nullptr; }

}  // namespace kplat

#endif  // _WIN32
