#pragma once
// A host with the module loaded, and shortcuts to build device requests and
// the rows they need.
#include <memory>
#include <string>
#include <vector>

#include "gate/gate.h"
#include "host/base/constants.h"
#include "host/host.h"
#include "host/store/models.h"
#include "support/test_host.h"

namespace support {

class GateFixture {
 public:
  explicit GateFixture(std::string_view toml = "")
      : t_(toml), module_(std::make_unique<gate::Module>(gate::load_module(t_.host()))) {}

  host::Host& host() { return t_.host(); }
  const gate::Module& m() { return *module_; }
  TestHost& test_host() { return t_; }
  host::Connection& conn() { return t_.host().conn(); }

  // A request with the query "k=v&..." as a device sends it.
  static host::Request request(std::string_view query, std::string_view method = "GET",
                               std::string_view peer = "192.0.2.10") {
    host::Request r;
    r.method = std::string(method);
    r.parse_query(query);
    r.meta.set("REMOTE_ADDR", std::string(peer));
    return r;
  }

  int64_t add_area(std::string code, bool is_default = false, std::optional<int64_t> company = {}) {
    host::Area a;
    a.area_code = std::move(code);
    a.area_name = "Area " + a.area_code;
    a.is_default = is_default;
    a.company_id = company;
    host::objects<host::Area>(conn()).insert(a);
    return a.id;
  }
  int64_t default_area_id() { return host::get_default_area(conn())->id; }

  // A company of the multi-company edition; `host_name` is the server name
  // its devices use.
  int64_t add_company(std::string code, std::string host_name = "") {
    host::Company c;
    c.company_code = std::move(code);
    c.host = std::move(host_name);
    host::objects<host::Company>(conn()).insert(c);
    return c.id;
  }

  // A registered device in an ordinary area (made on first use).
  host::Terminal add_device(std::string sn, std::optional<int64_t> area = {}) {
    host::Terminal d;
    d.sn = std::move(sn);
    d.alias = "dev " + d.sn;
    d.area_id = area ? area : std::optional<int64_t>(ordinary_area());
    d.product_type = host::ATTENDANCE_TERMINAL;
    host::objects<host::Terminal>(conn()).insert(d);
    return d;
  }
  // A stored template row, marked as written by a device "OLD".
  host::BioData add_template(const host::Employee& e, int64_t type, int64_t no, std::string major, std::string tmp,
                             std::string minor = "0") {
    host::BioData b;
    b.employee_id = e.id;
    b.bio_type = type;
    b.bio_no = no;
    b.major_ver = std::move(major);
    b.minor_ver = std::move(minor);
    b.bio_tmp = std::move(tmp);
    b.sn = "OLD";
    host::objects<host::BioData>(conn()).insert(b);
    return b;
  }
  std::vector<host::BioData> templates(const host::Employee& e) {
    return host::objects<host::BioData>(conn()).filter({{"employee_id", e.id}}, "id");
  }
  int64_t ordinary_area() {
    if (!ordinary_area_) ordinary_area_ = add_area("office");
    return *ordinary_area_;
  }

 private:
  TestHost t_;
  std::unique_ptr<gate::Module> module_;
  std::optional<int64_t> ordinary_area_;
};

}  // namespace support
