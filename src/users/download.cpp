// The per-user download: a device asks for one person's user record and
// templates ("DATA USER", "DATA FP", "DATA UPDATE FACE" lines, GB18030).
#include <fmt/format.h>

#include <cmath>

#include "gate/gate.h"
#include "host/base/codec.h"
#include "host/base/constants.h"
#include "host/base/json.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/people/cards.h"
#include "host/people/personnel.h"

namespace users {

using namespace host;

namespace {

// Devices that never reported their fingerprint algorithm, or report no
// number, take version 10.
int64_t device_fp_major(const Terminal& device) {
  const auto v = parse_decimal(device.fp_alg_ver);
  const auto whole = v ? whole_part(*v) : std::nullopt;
  return whole.value_or(10);
}

// A group stored as the number 0 means no group.
std::string group_text(const std::string& group) {
  if (group.empty() || parse_int(group) == 0) return "1";
  return group;
}

std::optional<Employee> find_person(const gate::Module& m, const Request& request, const Terminal& device) {
  const std::string sent = request.get("PIN");
  if (sent.empty()) return std::nullopt;
  Where where{{"emp_code", formatPIN(sent)}};
  // Another company's employee is nobody to this device.
  if (m.host.settings.has("CLOUD_VERSION")) where.push_back({"company_id", Value(device.company_id)});
  try {
    return objects<Employee>(m.host.conn()).get(where);
  } catch (const ObjectDoesNotExist&) {
    return std::nullopt;
  }
}

void append_fingerprints(Connection& conn, const Terminal& device, const Employee& emp, std::string& out) {
  const int64_t device_major = device_fp_major(device);
  for (const BioData& row : objects<BioData>(conn).filter({{"employee_id", emp.id}, {"bio_type", bioFinger}}, "id")) {
    if (row.bio_tmp.empty()) continue;
    if (!device.fp_alg_ver.empty()) {
      auto row_major = parse_int(row.major_ver);
      if (!row_major) throw ValueError(fmt::format("template row {} has major version '{}'", row.id, row.major_ver));
      if (*row_major != device_major) continue;
    }
    out += fmt::format("DATA FP PIN={}\tFID={}\tTMP={}\n", emp.pin(), row.bio_no, row.temp());
  }
}

void append_faces(Connection& conn, const Employee& emp, std::string& out) {
  for (const BioData& row : objects<BioData>(conn).filter({{"employee_id", emp.id}, {"bio_type", bioFace}}, "id")) {
    if (row.bio_tmp.empty()) continue;
    try {
      const Value members = json_parse(row.bio_tmp);
      for (const auto& [index, tmp] : members.as_map()) {
        std::string clean;
        for (char c : tmp.as_text())
          if (c != '\r' && c != '\n') clean.push_back(c);
        out += fmt::format("DATA UPDATE FACE PIN={}\tFID={}\tSIZE={}\tValid=1\tTMP={}\n", emp.pin(), index,
                           char_count(clean), clean);
      }
    } catch (const std::exception& e) {
      // One unreadable face row must not cost the person the others.
      console_line(fmt::format("appendEmpToDevNew== {}", e.what()));
    }
  }
}

}  // namespace

std::optional<std::string> getBioDataForDevice(const gate::Module& m, const Request& request,
                                               const Terminal& device) {
  auto emp = find_person(m, request, device);
  if (!emp) return std::nullopt;
  auto& conn = m.host.conn();

  std::string out = fmt::format("DATA USER PIN={}\tName={}\tPasswd={}\tGrp={}\tCard={}\tTZ={}\tPri={}\n", emp->pin(),
                                emp->first_name, emp->device_password, group_text(emp->acc_group),
                                getNormalCard(emp->card_no), emp->acc_timezone, emp->dev_privilege);
  if (gate::DevIdentity(device, "fptemp")) append_fingerprints(conn, device, *emp, out);
  if (gate::DevIdentity(device, "face")) append_faces(conn, *emp, out);
  return encode_gb18030(out);
}

}  // namespace users
