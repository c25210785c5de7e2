#pragma once
// Recent results of kicad-cli runs by the digest of every input the run
// read (InputsDigest): the same digest, the same result. ERC, netlists,
// SPICE exports and DRC keep theirs here.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kcore {

template <class T, std::size_t Kept>
class InputsMemo {
 public:
  std::optional<T> find(const std::string& key) {
    std::lock_guard hold(mutex_);
    for (const auto& [k, value] : entries_)
      if (k == key) return value;
    return std::nullopt;
  }
  void keep(const std::string& key, const T& value) {
    std::lock_guard hold(mutex_);
    // The same key may come back with a value found stale by a check the
    // key does not cover: the newer value stands.
    for (auto& entry : entries_)
      if (entry.first == key) {
        entry.second = value;
        return;
      }
    entries_.emplace_back(key, value);
    if (entries_.size() > Kept) entries_.pop_front();
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, T>> entries_;
};

}  // namespace kcore
