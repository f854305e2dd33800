// Per-area cache invalidation after employees changed.
#include "gate/gate.h"
#include "host/host.h"

namespace gate {

using namespace host;

namespace {

// The cached serial-number list of an area lives a day; the invalidation below never erases it,
// only refills it when it reads as empty.
constexpr double kAreaDevicesSeconds = 86400;

// Each piece goes between the UNIT setting's text and the area id, so area 7 gives the key
// <unit>_area_fp_count_7.
constexpr std::string_view kAreaCountPieces[] = {"_area_employee_count_", "_area_resign_count_",
                                                 "_area_fp_count_",       "_area_face_count_",
                                                 "_area_vlface_count_",   "_area_palm_count_"};

}  // namespace

void clear_area_device_cache(const Module& m, const Employee* emp, const std::vector<int64_t>* id_list,
                             bool /*is_adding*/) {
  if (!m.g_use_new_sync) return;
  // An employee wins over the id list; with neither, there is nothing to invalidate.
  if (!emp && (!id_list || id_list->empty())) return;
  auto& conn = m.host.conn();
  auto& cache = m.host.cache();
  std::string unit = text(m.host.settings.get("UNIT"));

  auto area_ids = emp ? employee_area_ids(conn, emp->id) : employees_area_ids(conn, *id_list);
  std::vector<std::string> device_keys;
  for (int64_t area : area_ids) {
    std::string id = std::to_string(area);
    cache.erase("area_caculation_interval_" + id);
    for (auto piece : kAreaCountPieces) cache.erase(unit + std::string(piece) + id);

    std::string list_key = "area_devices_" + id;
    Value sns = cache.get(list_key, Value(List{}));
    // A missing entry reads as the empty list default, so the area's serial numbers are read from
    // the database and cached before use.
    if (!truth(sns)) {
      List fresh;
      for (auto& sn : area_terminal_sns(conn, area)) fresh.emplace_back(sn);
      sns = Value(fresh);
      cache.set(list_key, sns, kAreaDevicesSeconds);
    }
    // Only a list value yields device keys, one "no_sync_data_<sn>" per serial number.
    if (sns.is_list())
      for (auto& sn : sns.as_list()) device_keys.push_back("no_sync_data_" + text(sn));
  }
  // One multi-key delete at the end, not a cache call per device.
  if (!device_keys.empty()) cache.delete_many(device_keys);
}

}  // namespace gate
