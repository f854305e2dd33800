#pragma once
// Key-value caches. The interface is what a networked back-end could offer
// too: values go in and come out by copy, nothing is shared by reference.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/value.h"
#include "host/device_cache.h"

namespace host {

class Settings;

class Cache {
 public:
  virtual ~Cache() = default;

  virtual std::optional<Value> get(std::string_view key) = 0;
  Value get(std::string_view key, Value fallback) {
    auto v = get(key);
    return v ? std::move(*v) : std::move(fallback);
  }
  // With the cache's default time-out.
  virtual void set(std::string_view key, Value v) = 0;
  // With a time-out in seconds; zero or less expires the entry at once.
  virtual void set(std::string_view key, Value v, double timeout_seconds) = 0;
  // Without expiry.
  virtual void set_forever(std::string_view key, Value v) = 0;
  // A missing key is no failure.
  virtual void erase(std::string_view key) = 0;
  virtual void delete_many(const std::vector<std::string>& keys) = 0;
};

// In-process cache: thread-safe, bounded in entries and in bytes (least
// recently used goes first; a large cache keeps that order per shard of
// its keys). Expired entries are freed by the next call of any kind, not
// only by a read of their key.
class MemoryCache : public Cache {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  static constexpr size_t kDefaultMaxBytes = 128u << 20;

  explicit MemoryCache(double default_timeout_seconds = 300, size_t max_entries = 100000,
                       Clock clock = {}, size_t max_bytes = kDefaultMaxBytes);
  ~MemoryCache() override;

  std::optional<Value> get(std::string_view key) override;
  using Cache::get;
  void set(std::string_view key, Value v) override;
  void set(std::string_view key, Value v, double timeout_seconds) override;
  void set_forever(std::string_view key, Value v) override;
  void erase(std::string_view key) override;
  void delete_many(const std::vector<std::string>& keys) override;

  size_t size() const;
  // The memory the entries take, as the byte bound counts it (keys, values
  // and the bookkeeping of each entry).
  size_t bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The default cache and the named ones the settings' CACHES table lists.
class Caches {
 public:
  // One MemoryCache per CACHES entry ("default" always exists), each with its
  // `timeout`, `max_entries` and `max_bytes`.
  explicit Caches(const Settings& settings, MemoryCache::Clock clock = {});

  Cache& default_cache() { return *default_; }
  // The device records, with the default cache's time-out and bounds.
  DeviceCache& devices() { return *devices_; }
  // The named cache, or nullptr when the settings do not list it.
  Cache* named(std::string_view name);

 private:
  std::unique_ptr<Cache> default_;
  std::unique_ptr<DeviceCache> devices_;
  std::vector<std::pair<std::string, std::unique_ptr<Cache>>> named_;
};

}  // namespace host
