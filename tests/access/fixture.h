#pragma once
// The real server with one access panel in an ordinary area, and shortcuts
// to send it access-control tables through either caller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/access.h"
#include "host/base/constants.h"
#include "host/devices/devices.h"
#include "support/server_fixture.h"
#include "support/console_capture.h"

namespace access_test {

inline constexpr std::string_view kSettings = R"(
DISABLED_PINS = ["999"]
)";

// The two handlers that hand a table to saveAccTableData.
enum class Caller { cdata, querydata };

inline const char* caller_name(Caller c) { return c == Caller::cdata ? "cdata" : "querydata"; }

class AccessFixture : public support::ServerFixture {
 public:
  static constexpr std::string_view kSn = "ACP0000001";

  explicit AccessFixture(std::string_view toml = kSettings) : ServerFixture(toml) {
    add_device(std::string(kSn));
    set_panel("product_type", host::Value(host::CONTROL_PANEL_PUSH));
  }

  // One table upload; `count` empty sends none.
  support::HttpResponse upload(std::string_view table, const std::string& body, const std::string& count = "1",
                               Caller caller = Caller::cdata, std::string_view sn = kSn) {
    std::string query = "SN=" + std::string(sn) + "&tablename=" + std::string(table);
    if (!count.empty()) query += "&count=" + count;
    if (caller == Caller::cdata) return post("cdata", query + "&table=tabledata", body);
    return post("querydata", query + "&type=tabledata", body);
  }

  // Changes one column of the panel's row and forgets the cached record.
  void set_panel(std::string_view column, const host::Value& v, std::string_view sn = kSn) {
    host::objects<host::Terminal>(conn()).update({{"sn", host::Value(std::string(sn))}}, {{std::string(column), v}});
    host().devices().erase(sn);
  }
  // The panel as the next request sees it (after a request cached it).
  host::Terminal panel() {
    auto t = cached(std::string(kSn));
    if (!t) throw host::KeyError("the panel is not cached");
    return *t;
  }

  host::Employee add_employee(std::string code, std::string first_name = "", std::string last_name = "") {
    host::Employee e;
    e.emp_code = std::move(code);
    e.first_name = std::move(first_name);
    e.last_name = std::move(last_name);
    host::objects<host::Employee>(conn()).insert(e);
    host::add_employee_area(conn(), e.id, ordinary_area());
    return e;
  }
  std::optional<host::Employee> employee(const std::string& code) {
    return host::objects<host::Employee>(conn()).first({{"emp_code", host::Value(code)}});
  }
  int64_t employees() { return host::objects<host::Employee>(conn()).count(); }

  // Marks every template row as untouched, so a later write shows.
  void mark_templates_old() { conn().exec("UPDATE vantic_biodata SET sn = 'OLD'"); }

  std::optional<std::string> cached_template(int64_t row_id, const std::string& index) {
    auto v = host().cache().get("tg_TMP_" + std::to_string(row_id) + "_" + index);
    if (!v) return std::nullopt;
    return host::text(*v);
  }

  int64_t punches() { return host::objects<host::Transaction>(conn()).count(); }
  int64_t unregistered() { return host::objects<host::Unregister>(conn()).count(); }
};

// The console lines of `work`, which runs the server's threads too.
template <class F>
std::string console_of(F&& work) {
  return support::stdout_of(std::forward<F>(work));
}

}  // namespace access_test
