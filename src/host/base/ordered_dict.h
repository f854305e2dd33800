#pragma once
// A map that keeps insertion order: column dictionaries, record items, JSON
// objects, device-information text. Devices can send hundreds of thousands
// of items, so past a few entries an index of positions sits beside the
// ordered entries and every look-up stays O(1).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/base/errors.h"

namespace host {

namespace detail {
// A hash keyed with a per-process secret: the keys come from devices, and a
// guessable hash would let a crafted body collide every key.
uint64_t keyed_hash(std::string_view key);
}  // namespace detail

template <class V>
class OrderedDict {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedDict() = default;
  OrderedDict(std::initializer_list<value_type> items) {
    for (auto& it : items) set(it.first, it.second);
  }

  // Replaces the value of an existing key in place, else appends.
  V& set(std::string_view key, V value) {
    if (auto* v = find(key)) return *v = std::move(value);
    return append(key, std::move(value));
  }
  V& operator[](std::string_view key) {
    if (auto* v = find(key)) return *v;
    return append(key, V{});
  }
  V* find(std::string_view key) {
    size_t i = position(key);
    return i == kMissing ? nullptr : &items_[i].second;
  }
  const V* find(std::string_view key) const {
    size_t i = position(key);
    return i == kMissing ? nullptr : &items_[i].second;
  }
  bool contains(std::string_view key) const { return position(key) != kMissing; }
  // Throws KeyError when the key is missing.
  const V& at(std::string_view key) const {
    if (auto* v = find(key)) return *v;
    throw KeyError(std::string(key));
  }
  V get(std::string_view key, V fallback) const {
    if (auto* v = find(key)) return *v;
    return fallback;
  }
  bool erase(std::string_view key) {
    size_t i = position(key);
    if (i == kMissing) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    reindex();
    return true;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (auto& it : items_) out.push_back(it.first);
    return out;
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() {
    items_.clear();
    slots_.clear();
  }
  // Iterators reach the values; a key must not be changed through them.
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  // Written out rather than defaulted: V may still be incomplete where the
  // class is instantiated (Value holds maps of Values).
  bool operator==(const OrderedDict& other) const { return items_ == other.items_; }

 private:
  static constexpr size_t kMissing = static_cast<size_t>(-1);
  // Up to this many entries a scan beats hashing, and no index is kept.
  static constexpr size_t kScanLimit = 8;

  size_t position(std::string_view key) const {
    if (slots_.empty()) {
      for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].first == key) return i;
      return kMissing;
    }
    const uint64_t h = detail::keyed_hash(key);
    const size_t mask = slots_.size() - 1;
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      const uint64_t slot = slots_[s];
      if (slot == 0) return kMissing;
      // The tag spares a visit to an entry whose key cannot match.
      if ((slot >> 32) == (h >> 32) && items_[(slot & 0xffffffffu) - 1].first == key) return (slot & 0xffffffffu) - 1;
    }
  }

  V& append(std::string_view key, V value) {
    items_.emplace_back(std::string(key), std::move(value));
    if (items_.size() > kScanLimit) {
      // At most half the slots in use keeps the probe sequences short.
      if (items_.size() * 2 > slots_.size())
        reindex();
      else
        index(items_.size() - 1);
    }
    return items_.back().second;
  }

  void reindex() {
    slots_.clear();
    if (items_.size() <= kScanLimit) return;
    size_t n = 32;
    while (n < items_.size() * 4) n *= 2;
    slots_.assign(n, 0);
    for (size_t i = 0; i < items_.size(); ++i) index(i);
  }

  void index(size_t i) {
    const uint64_t h = detail::keyed_hash(items_[i].first);
    const size_t mask = slots_.size() - 1;
    size_t s = h & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = (h >> 32 << 32) | static_cast<uint32_t>(i + 1);
  }

  std::vector<value_type> items_;
  // Open addressing: 0 is a free slot, else the high half of the key's hash
  // over the entry's position + 1. Empty while the map is small.
  std::vector<uint64_t> slots_;
};

using TextDict = OrderedDict<std::string>;

}  // namespace host
