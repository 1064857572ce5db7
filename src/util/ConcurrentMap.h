#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"

namespace raziviz::util {

// ConcurrentMap is a map keyed by text whose single operations are atomic
// with respect to each other, from any thread. No sequence of operations is
// atomic as a whole. Range visits each key present when it starts at most
// once, in no particular order; the visitor may remove the visited key (or
// any other) and other threads may store and remove meanwhile: a key removed
// before the walk reaches it is skipped. The visitor runs without the lock
// held, so it may call back into the map.
template <class V>
class ConcurrentMap {
 public:
  // Store puts value under key, replacing any value there.
  void Store(const std::string& key, V value) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    map_.insert_or_assign(key, std::move(value));
  }

  // Swap stores value under key and returns the value it replaced, if any.
  std::optional<V> Swap(const std::string& key, V value) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      map_.emplace(key, std::move(value));
      return std::nullopt;
    }
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  std::optional<V> Load(const std::string& key) const EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  bool Contains(const std::string& key) const EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return map_.count(key) != 0;
  }

  void Delete(const std::string& key) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    map_.erase(key);
  }

  // CompareAndDelete removes key only while it still holds value; returns
  // whether it did.
  bool CompareAndDelete(const std::string& key, const V& value) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end() || !(it->second == value)) return false;
    map_.erase(it);
    return true;
  }

  // Range calls fn(key, value) for each entry until fn returns false.
  void Range(const std::function<bool(const std::string&, const V&)>& fn) const EXCLUDES(mutex_) {
    std::vector<std::string> keys;
    {
      platform::MutexLock lock(mutex_);
      keys.reserve(map_.size());
      for (const auto& [k, v] : map_) keys.push_back(k);
    }
    for (const auto& k : keys) {
      std::optional<V> v = Load(k);
      if (!v) continue;
      if (!fn(k, *v)) return;
    }
  }

  // Clear removes every entry.
  void Clear() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    map_.clear();
  }

  std::size_t Size() const EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return map_.size();
  }

 private:
  mutable platform::Mutex mutex_;
  std::unordered_map<std::string, V> map_ GUARDED_BY(mutex_);
};

}  // namespace raziviz::util
