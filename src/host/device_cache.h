#pragma once
// The device cache: device records by serial number, kept typed and shared
// as immutable snapshots, in shards that each have their own lock (the
// default cache's bookkeeping: bounds, least recently used first, expiry). A reader
// takes a reference to a snapshot; a request's copy of the record goes back
// only as the fields it changed, merged into whatever is cached by then.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/models.h"

namespace host {

using DeviceSnapshot = std::shared_ptr<const Terminal>;

// What the cache holds for a serial number: a record, the gate's negative
// entry (a serial number refused for a while), or the gate's note of a new
// device it did not register for its own reasons (a failure of the server,
// the waiting bound), which is not refused as unknown meanwhile.
struct CachedDevice {
  DeviceSnapshot record;  // null for the negative entry and the note
  bool held_back = false;
  bool negative() const { return !record && !held_back; }
};

class DeviceCache {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  // Bounds and the default time-out as the default cache's settings give
  // them; without a clock, the monotonic one.
  DeviceCache(double default_timeout_seconds, size_t max_entries, size_t max_bytes, Clock clock);
  ~DeviceCache();

  // None when nothing is cached for the serial number.
  std::optional<CachedDevice> get(std::string_view sn);
  // A mutable copy of the cached record whose origin is that snapshot (see
  // merge); none when no record is cached (nothing, or the negative entry).
  std::optional<Terminal> copy(std::string_view sn);

  // Stores the whole record in place of anything cached, with the default
  // time-out: for a record read from the database or built whole.
  void set(const Terminal& device);
  // The negative entry, for `timeout_seconds`.
  void set_negative(std::string_view sn, double timeout_seconds);
  // The note of a device held back, for `timeout_seconds`.
  void set_held_back(std::string_view sn, double timeout_seconds);
  // Merges what `device` changed since `device.origin` into the cached
  // record, field by field, as one step, and refreshes its time-out: fields
  // the request did not change keep what other requests stored meanwhile.
  // Without an origin, or when no record is cached (expired, erased,
  // negative, held back), the whole record is stored as by set().
  void merge(const Terminal& device);
  // The same, taking the record over instead of copying it.
  void merge(Terminal&& device);
  void erase(std::string_view sn);

  size_t size() const;
  // The memory the entries take, as the byte bound counts it.
  size_t bytes() const;

 private:
  struct Entries;
  DeviceSnapshot stored_form(const Terminal& device) const;
  void store(DeviceSnapshot snapshot);

  double default_timeout_;
  std::unique_ptr<Entries> entries_;
};

// The fields `mine` changed against `origin`, written over `current`:
// every column, each option (added, changed or removed), the area's
// default flag and the check time.
void merge_changes(const Terminal& origin, const Terminal& mine, Terminal& current);

}  // namespace host
