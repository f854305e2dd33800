// "FP" lines: one fingerprint template per finger and algorithm version,
// kept as a plain template row.
#include <algorithm>
#include <cmath>

#include "host/constants.h"
#include "host/host.h"
#include "host/sql.h"
#include "host/templates.h"
#include "users/detail.h"

namespace users::detail {

using namespace host;

namespace {

// The device's fingerprint algorithm version as a whole number; devices
// that never reported one use version 10.
int64_t fp_major_version(const Terminal& device) {
  const std::string_view ver = device.fp_alg_ver.empty() ? std::string_view("10") : device.fp_alg_ver;
  const auto number = parse_decimal(ver);
  const auto whole = number ? whole_part(*number) : std::nullopt;
  if (!whole) throw ValueError("fingerprint algorithm version '" + std::string(ver) + "' is not a number");
  return *whole;
}

}  // namespace

LineResult fingerprint_line(const gate::Module& m, Terminal& device, const TextDict& flds, const Employee& emp) {
  auto& conn = m.host.conn();
  device.fp_func_on = 1;
  const std::string tmp = trimTemp(field(flds, "TMP"));
  const int64_t version = fp_major_version(device);

  std::optional<Employee> changed;
  if (!tmp.empty()) {
    const int64_t finger = integer_field(field(flds, "FID"), "FID");
    const Where row{{"employee_id", emp.id}, {"bio_no", finger}, {"major_ver", version}, {"bio_type", bioFinger}};
    // One row per finger: a finger already stored is updated (every copy of
    // it, should there be several), never inserted again.
    const auto rows = objects<BioData>(conn).filter(row, "id");
    if (rows.empty()) {
      ColumnDict d;
      d.set("employee_id", emp.id);
      d.set("bio_no", finger);
      d.set("bio_index", 0);
      d.set("bio_format", 0);
      d.set("minor_ver", "0");
      d.set("duress", 0);
      d.set("major_ver", version);
      d.set("bio_tmp", tmp);
      d.set("bio_type", bioFinger);
      d.set("sn", device.sn);
      d.set("valid", 1);
      d.set("update_time", DateTime::now());
      d.set("status", 0);
      auto [sql, params] = getSQL_insert_new(BioData::meta().db_table, d);
      customSql(conn, sql, params);
      changed = emp;
    } else if (std::any_of(rows.begin(), rows.end(), [&](const BioData& r) { return r.bio_tmp != tmp; })) {
      ColumnDict d;
      d.set("whereemployee_id", emp.id);
      d.set("wherebio_no", finger);
      d.set("wheremajor_ver", version);
      d.set("wherebio_type", bioFinger);
      d.set("bio_tmp", tmp);
      d.set("sn", device.sn);
      d.set("update_time", DateTime::now());
      d.set("status", 0);
      auto [sql, params] = getSQL_update_new(BioData::meta().db_table, d);
      customSql(conn, sql, params);
      // Only a template that really reached the table is announced.
      for (const auto& r : rows) cache_template(m.host, r.id, std::to_string(finger), tmp);
      changed = emp;
    }
  }
  device.upload_time = DateTime::now();
  return {result_text("Fingerprint_", emp), changed};
}

}  // namespace users::detail
