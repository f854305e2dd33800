#pragma once
// A host with the module loaded, one device in an ordinary area and
// shortcuts for employees, template rows and user-table lines.
#include <fstream>
#include <iterator>
#include <string>

#include "host/base/constants.h"
#include "host/devices/devices.h"
#include "host/host.h"
#include "host/store/models.h"
#include "support/gate_fixture.h"
#include "users/users.h"

namespace users_test {

inline constexpr std::string_view kSettings = R"(
DISABLED_PINS = ["999"]
)";

class UsersFixture : public support::GateFixture {
 public:
  explicit UsersFixture(std::string_view toml = kSettings) : GateFixture(toml) {
    add_device("U0001");
    dev = host::load_device(conn(), "U0001");
  }

  host::Employee add_employee(std::string code, std::string first_name = "", std::optional<int64_t> company = {}) {
    host::Employee e;
    e.emp_code = std::move(code);
    e.first_name = std::move(first_name);
    e.company_id = company;
    host::objects<host::Employee>(conn()).insert(e);
    return e;
  }
  host::Employee employee(int64_t id) { return host::objects<host::Employee>(conn()).get({{"id", id}}); }
  std::optional<host::Employee> employee_by_code(const std::string& code) {
    return host::objects<host::Employee>(conn()).first({{"emp_code", code}});
  }

  users::LineResult line(std::string_view text, bool new_record = false, bool upload_card = true,
                         bool upload_name = true) {
    return users::lineToUser(m(), dev, text, new_record, upload_card, upload_name);
  }

  std::optional<host::Value> cached(const std::string& key) { return host().cache().get(key); }

  // Content of a diagnostic file, "" when it does not exist.
  std::string log_file(const std::string& name) {
    std::ifstream in(host().files.path_of(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  host::Terminal dev;
};

// Database statements, and writes among them, that a piece of work cost.
struct Counted {
  uint64_t statements, writes;
};
template <class F>
Counted count_statements(host::Connection& conn, F&& work) {
  const uint64_t s = conn.statements(), w = conn.writes();
  work();
  return {conn.statements() - s, conn.writes() - w};
}

}  // namespace users_test
