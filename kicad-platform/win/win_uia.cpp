// UI Automation on Windows: COM in the multithreaded apartment for the
// session's life, one cached search per call, Invoke, SelectionItem, Toggle
// and Value on the elements found. The client interfaces are declared here
// by their slots, as far as they are called, so any toolchain's headers do.
#include "kicad-platform/win/win_desktop.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>

#include "kicad-platform/utf8.h"

namespace kplat::desktop {

namespace {

// CUIAutomation and the interfaces this file asks for.
const GUID kClsidCuiAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
const GUID kIidUiAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
const GUID kIidInvokePattern = {0xfb377fbe, 0x8ea6, 0x46d5, {0x9c, 0x73, 0x64, 0x99, 0x64, 0x2d, 0x30, 0x59}};
const GUID kIidSelectionItemPattern = {0xa8efa66a, 0x0fda, 0x421a, {0x91, 0x94, 0x38, 0x02, 0x1f, 0x35, 0x78, 0xea}};
const GUID kIidTogglePattern = {0x94cf8058, 0x9b8d, 0x4ab9, {0x8b, 0xfd, 0x4c, 0xd0, 0xa3, 0x3c, 0x8c, 0x70}};
const GUID kIidValuePattern = {0xa94cd8b1, 0x0844, 0x4cd6, {0x9d, 0x2d, 0x64, 0x05, 0x37, 0xab, 0x39, 0xe9}};

constexpr int kUiaNameProperty = 30005;
constexpr int kUiaControlTypeProperty = 30003;
constexpr int kUiaInvokeAvailableProperty = 30031;
constexpr int kUiaSelectionItemAvailableProperty = 30036;
constexpr int kUiaValueAvailableProperty = 30043;
constexpr int kUiaInvokePattern = 10000;
constexpr int kUiaValuePattern = 10002;
constexpr int kUiaSelectionItemPattern = 10010;
constexpr int kUiaTogglePattern = 10015;
constexpr int kTreeScopeDescendants = 4;
constexpr std::size_t kMostUiaElements = 4000;

struct UiaComCondition : IUnknown {};
struct UiaComElement;

struct UiaComCacheRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE AddProperty(int property_id) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddPattern(int pattern_id) = 0;
};

struct UiaComElementArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, UiaComElement** element) = 0;
};

// IUIAutomationElement up to GetCurrentPatternAs; the slots not called are
// kept only for their places.
struct UiaComElement : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirst(int, UiaComCondition*, UiaComElement**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAll(int, UiaComCondition*, UiaComElementArray**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache(int, UiaComCondition*, UiaComCacheRequest*,
                                                        UiaComElement**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache(int scope, UiaComCondition* condition,
                                                      UiaComCacheRequest* cache, UiaComElementArray** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache(UiaComCacheRequest*, UiaComElement**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(int property_id, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(int, BOOL, VARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(int property_id, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx(int, BOOL, VARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(int pattern_id, REFIID riid, void** pattern) = 0;
};

// IUIAutomation up to CreatePropertyCondition.
struct UiaComAutomation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CompareElements() = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement() = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(HWND hwnd, UiaComElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPoint() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElementBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandleBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPointBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElementBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTreeWalker() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewWalker() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewWalker() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewWalker() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewCondition() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewCondition() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewCondition() = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCacheRequest(UiaComCacheRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTrueCondition(UiaComCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFalseCondition(UiaComCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyCondition(int property_id, VARIANT value,
                                                            UiaComCondition** condition) = 0;
};

struct UiaComInvokePattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke() = 0;
};
struct UiaComSelectionItemPattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Select() = 0;
};
struct UiaComTogglePattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Toggle() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentToggleState(int* state) = 0;
};
struct UiaComValuePattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetValue(BSTR value) = 0;
};

template <class T>
void uia_release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

std::string uia_hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  const std::string text = win32_error_text(static_cast<unsigned long>(hr));
  return text.starts_with("OS error ") ? std::string(code) : std::string(code) + " " + text;
}

std::string uia_bstr_text(BSTR text) {
  if (!text) return "";
  return wide_to_string(std::u16string(reinterpret_cast<const char16_t*>(text), SysStringLen(text)));
}

BSTR uia_bstr_of(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(units.data()), static_cast<UINT>(units.size()));
}

bool uia_cached_bool(UiaComElement* e, int property_id) {
  VARIANT v;
  VariantInit(&v);
  const bool yes = SUCCEEDED(e->GetCachedPropertyValue(property_id, &v)) && v.vt == VT_BOOL && v.boolVal != VARIANT_FALSE;
  VariantClear(&v);
  return yes;
}

class Win32UiaSession final : public UiaSession {
 public:
  Win32UiaSession(bool uninitialize, UiaComAutomation* uia, UiaComElement* window, UiaComCacheRequest* cache)
      : uninitialize_(uninitialize), uia_(uia), window_(window), cache_(cache) {}

  ~Win32UiaSession() override {
    for (UiaComElement*& e : found_) uia_release(e);
    uia_release(cache_);
    uia_release(window_);
    uia_release(uia_);
    if (uninitialize_) CoUninitialize();
  }

  std::string window_name() override {
    VARIANT v;
    VariantInit(&v);
    std::string name;
    if (SUCCEEDED(window_->GetCurrentPropertyValue(kUiaNameProperty, &v)) && v.vt == VT_BSTR)
      name = uia_bstr_text(v.bstrVal);
    VariantClear(&v);
    return name;
  }

  std::optional<std::vector<UiaElement>> find_named(std::string_view name) override {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = uia_bstr_of(name);
    UiaComCondition* condition = nullptr;
    const HRESULT hr = uia_->CreatePropertyCondition(kUiaNameProperty, v, &condition);
    VariantClear(&v);
    if (FAILED(hr) || !condition) return std::nullopt;
    UiaFound found = search(condition);
    if (found.failure) return std::nullopt;
    return std::move(found.elements);
  }

  UiaFound find_all() override {
    UiaComCondition* condition = nullptr;
    const HRESULT hr = uia_->CreateTrueCondition(&condition);
    if (FAILED(hr) || !condition) return {{}, std::make_pair(UiaStep::Condition, uia_hresult_text(hr))};
    return search(condition);
  }

  UiaFound find_of_type(std::int32_t control_type) override {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = control_type;
    UiaComCondition* condition = nullptr;
    const HRESULT hr = uia_->CreatePropertyCondition(kUiaControlTypeProperty, v, &condition);
    if (FAILED(hr) || !condition) return {{}, std::make_pair(UiaStep::Condition, uia_hresult_text(hr))};
    return search(condition);
  }

  PatternCall invoke(std::uint64_t ref) override {
    return with_pattern<UiaComInvokePattern>(ref, kUiaInvokePattern, kIidInvokePattern,
                                             [](UiaComInvokePattern* p) { return p->Invoke(); });
  }

  PatternCall select(std::uint64_t ref) override {
    return with_pattern<UiaComSelectionItemPattern>(ref, kUiaSelectionItemPattern, kIidSelectionItemPattern,
                                                    [](UiaComSelectionItemPattern* p) { return p->Select(); });
  }

  PatternCall toggle(std::uint64_t ref) override {
    return with_pattern<UiaComTogglePattern>(ref, kUiaTogglePattern, kIidTogglePattern,
                                             [](UiaComTogglePattern* p) { return p->Toggle(); });
  }

  std::pair<PatternCall, int> toggle_state(std::uint64_t ref) override {
    int state = 0;
    PatternCall call = with_pattern<UiaComTogglePattern>(
        ref, kUiaTogglePattern, kIidTogglePattern,
        [&state](UiaComTogglePattern* p) { return p->get_CurrentToggleState(&state); });
    return {call, state};
  }

  PatternCall set_value(std::uint64_t ref, std::string_view value) override {
    return with_pattern<UiaComValuePattern>(ref, kUiaValuePattern, kIidValuePattern, [value](UiaComValuePattern* p) {
      BSTR text = uia_bstr_of(value);
      const HRESULT hr = p->SetValue(text);
      SysFreeString(text);
      return hr;
    });
  }

 private:
  // One cached search over the descendants; the condition is released here.
  UiaFound search(UiaComCondition* condition) {
    UiaComElementArray* array = nullptr;
    const HRESULT hr = window_->FindAllBuildCache(kTreeScopeDescendants, condition, cache_, &array);
    condition->Release();
    if (FAILED(hr) || !array) return {{}, std::make_pair(UiaStep::FindAll, uia_hresult_text(hr))};
    int length = 0;
    array->get_Length(&length);
    UiaFound found;
    for (int i = 0; i < length && found.elements.size() < kMostUiaElements; ++i) {
      UiaComElement* e = nullptr;
      if (FAILED(array->GetElement(i, &e)) || !e) continue;
      found_.push_back(e);
      UiaElement element;
      element.ref = found_.size();  // 1-based index into found_
      VARIANT v;
      VariantInit(&v);
      if (SUCCEEDED(e->GetCachedPropertyValue(kUiaNameProperty, &v)) && v.vt == VT_BSTR)
        element.name = uia_bstr_text(v.bstrVal);
      VariantClear(&v);
      if (SUCCEEDED(e->GetCachedPropertyValue(kUiaControlTypeProperty, &v)) && v.vt == VT_I4)
        element.controlType = v.lVal;
      VariantClear(&v);
      element.invokable = uia_cached_bool(e, kUiaInvokeAvailableProperty);
      element.selectable = uia_cached_bool(e, kUiaSelectionItemAvailableProperty);
      element.hasValue = uia_cached_bool(e, kUiaValueAvailableProperty);
      found.elements.push_back(std::move(element));
    }
    array->Release();
    return found;
  }

  template <class Pattern, class Call>
  PatternCall with_pattern(std::uint64_t ref, int pattern_id, const GUID& iid, Call call) {
    if (ref > found_.size()) return {};
    UiaComElement* element = ref == 0 ? window_ : found_[ref - 1];
    Pattern* pattern = nullptr;
    if (FAILED(element->GetCurrentPatternAs(pattern_id, iid, reinterpret_cast<void**>(&pattern))) ||
        !pattern)
      return {};
    const HRESULT hr = call(pattern);
    pattern->Release();
    if (FAILED(hr)) return {PatternCall::Kind::Failed, uia_hresult_text(hr)};
    return {PatternCall::Kind::Done, ""};
  }

  bool uninitialize_;
  UiaComAutomation* uia_;
  UiaComElement* window_;
  UiaComCacheRequest* cache_;
  std::vector<UiaComElement*> found_;
};

}  // namespace

Outcome<std::unique_ptr<UiaSession>> open_win32_uia(Hwnd h) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A thread already in another apartment keeps it and is not left.
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(init));
    return fail(std::string("CoInitializeEx: ") + code);
  }
  const bool uninitialize = SUCCEEDED(init);
  auto leave = [&] {
    if (uninitialize) CoUninitialize();
  };
  UiaComAutomation* uia = nullptr;
  HRESULT hr = CoCreateInstance(kClsidCuiAutomation, nullptr, CLSCTX_INPROC_SERVER, kIidUiAutomation,
                                reinterpret_cast<void**>(&uia));
  if (FAILED(hr) || !uia) {
    leave();
    return fail("UIA init: " + uia_hresult_text(hr));
  }
  UiaComElement* window = nullptr;
  hr = uia->ElementFromHandle(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(h)), &window);
  if (FAILED(hr) || !window) {
    uia->Release();
    leave();
    return fail("UIA ElementFromHandle(" + std::to_string(h) + "): " + uia_hresult_text(hr));
  }
  UiaComCacheRequest* cache = nullptr;
  hr = uia->CreateCacheRequest(&cache);
  for (int property : {kUiaNameProperty, kUiaControlTypeProperty, kUiaInvokeAvailableProperty,
                       kUiaSelectionItemAvailableProperty, kUiaValueAvailableProperty}) {
    if (SUCCEEDED(hr)) hr = cache->AddProperty(property);
  }
  if (FAILED(hr) || !cache) {
    if (cache) cache->Release();
    window->Release();
    uia->Release();
    leave();
    return fail("UIA cache request: " + uia_hresult_text(hr));
  }
  for (int pattern : {kUiaInvokePattern, kUiaSelectionItemPattern, kUiaValuePattern})
    cache->AddPattern(pattern);  // a pattern that cannot be cached is read live instead
  return std::unique_ptr<UiaSession>(std::make_unique<Win32UiaSession>(uninitialize, uia, window, cache));
}

}  // namespace kplat::desktop
