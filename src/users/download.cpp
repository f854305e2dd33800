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
#include "host/people/templates.h"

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

// What one download sends of a person's templates: templates of at most
// [users] max_person_template_chars characters in all, less than the stored
// text of a person stored under that bound. A person stored before it (or
// before the operator lowered it) may hold far more (32 rows of megabytes
// each): from the first row or template that would pass it on, nothing
// more is read or sent, with a console line, so a download holds at most
// four times the bound of rows and the bound of answer.
class TemplateBudget {
 public:
  TemplateBudget(const Settings& settings, const Terminal& device, const Employee& emp)
      : max_(max_person_template_chars(settings)), left_(max_), device_(device), emp_(emp) {}

  // Whether the row `row_id`, whose text is `bytes` long, may be within
  // what is left and so is read: a character takes at most four bytes, so a
  // row of more bytes than four times what is left is over it unread.
  bool may_fit(int64_t bytes, int64_t row_id) {
    if (spent_) return false;
    if (bytes <= 4 * left_) return true;
    cut(row_id);
    return false;
  }
  // Whether the row `row_id`, read, is within what is left: false from the
  // first one longer on. No row of a person stored under the bound holds
  // more characters than what is left before it: such a person is never
  // cut here.
  bool fits(std::string_view text, int64_t row_id) {
    if (spent_) return false;
    if (static_cast<int64_t>(text.size()) <= left_ || static_cast<int64_t>(char_count(text)) <= left_) return true;
    cut(row_id);
    return false;
  }
  // Whether template `tmp` of row `row_id` is sent: false from the first
  // one past the bound on.
  bool take(std::string_view tmp, int64_t row_id) {
    if (spent_) return false;
    const auto chars = static_cast<int64_t>(char_count(tmp));
    if (chars <= left_) {
      left_ -= chars;
      return true;
    }
    cut(row_id);
    return false;
  }
  bool spent() const { return spent_; }

 private:
  void cut(int64_t row_id) {
    spent_ = true;
    console_line(fmt::format("[*]Templates of PIN {} for {} cut at template row {}: the templates from there on "
                             "pass [users] max_person_template_chars ({}) and are not sent",
                             emp_.pin(), device_.sn, row_id, max_));
  }

  const int64_t max_;
  int64_t left_;
  bool spent_ = false;
  const Terminal& device_;
  const Employee& emp_;
};

// The person's rows of one type in the order they were stored, read one at
// a time (first their ids and versions alone), until the budget is spent.
// An empty row, and one `passed_over` (by its version), is never read; a
// row longer than what is left of the budget ends it, unread when its
// length in bytes tells.
template <class PassedOver, class Each>
void each_row(Connection& conn, const Employee& emp, int64_t type, TemplateBudget& budget, PassedOver&& passed_over,
              Each&& each) {
  for (const TemplateRowHead& head : template_row_heads(conn, emp.id, type)) {
    if (budget.spent()) return;
    const auto bytes = template_text_bytes(conn, head.id);
    if (bytes == 0 || passed_over(head)) continue;
    if (bytes && !budget.may_fit(*bytes, head.id)) return;
    // A row deleted since is passed over.
    auto row = objects<BioData>(conn).first({{"id", head.id}});
    if (!row) continue;
    if (!budget.fits(row->bio_tmp, row->id)) return;
    each(*row);
  }
}

void append_fingerprints(Connection& conn, const Terminal& device, const Employee& emp, TemplateBudget& budget,
                         std::string& out) {
  const int64_t device_major = device_fp_major(device);
  const auto other_version = [&](const TemplateRowHead& head) {
    if (device.fp_alg_ver.empty()) return false;
    auto row_major = parse_int(head.major_ver);
    if (!row_major) throw ValueError(fmt::format("template row {} has major version '{}'", head.id, head.major_ver));
    return *row_major != device_major;
  };
  each_row(conn, emp, bioFinger, budget, other_version, [&](const BioData& row) {
    if (row.bio_tmp.empty()) return;
    const std::string& tmp = row.temp();
    if (!budget.take(tmp, row.id)) return;
    out += fmt::format("DATA FP PIN={}\tFID={}\tTMP={}\n", emp.pin(), row.bio_no, tmp);
  });
}

void append_faces(Connection& conn, const Employee& emp, TemplateBudget& budget, std::string& out) {
  each_row(conn, emp, bioFace, budget, [](const TemplateRowHead&) { return false; }, [&](const BioData& row) {
    if (row.bio_tmp.empty()) return;
    try {
      const Value members = json_parse(row.bio_tmp);
      for (const auto& [index, tmp] : members.as_map()) {
        const std::string clean = template_in_one_line(tmp.as_text());
        if (!budget.take(clean, row.id)) return;
        out += fmt::format("DATA UPDATE FACE PIN={}\tFID={}\tSIZE={}\tValid=1\tTMP={}\n", emp.pin(), index,
                           char_count(clean), clean);
      }
    } catch (const std::exception& e) {
      // One unreadable face row must not cost the person the others.
      console_line(fmt::format("appendEmpToDevNew== {}", e.what()));
    }
  });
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
  TemplateBudget budget(m.host.settings, device, *emp);
  if (gate::DevIdentity(device, "fptemp")) append_fingerprints(conn, device, *emp, budget, out);
  if (gate::DevIdentity(device, "face")) append_faces(conn, *emp, budget, out);
  return encode_gb18030(out);
}

}  // namespace users
