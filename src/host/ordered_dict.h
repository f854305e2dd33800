#pragma once
// A small map that keeps insertion order: column dictionaries, record items,
// JSON objects. Look-up is linear; these maps hold tens of entries.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/errors.h"

namespace host {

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
    items_.emplace_back(std::string(key), std::move(value));
    return items_.back().second;
  }
  V& operator[](std::string_view key) {
    if (auto* v = find(key)) return *v;
    items_.emplace_back(std::string(key), V{});
    return items_.back().second;
  }
  V* find(std::string_view key) {
    for (auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  const V* find(std::string_view key) const {
    for (auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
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
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == key) {
        items_.erase(it);
        return true;
      }
    return false;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (auto& it : items_) out.push_back(it.first);
    return out;
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  // Not defaulted: clang would then check the comparison at class
  // instantiation, when Value (OrderedDict<Value>) is still incomplete.
  bool operator==(const OrderedDict& other) const { return items_ == other.items_; }

 private:
  std::vector<value_type> items_;
};

using TextDict = OrderedDict<std::string>;

}  // namespace host
