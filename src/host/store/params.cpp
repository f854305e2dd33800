#include "host/store/params.h"

#include "host/store/db.h"
#include "host/store/models.h"

namespace host {

std::string get_param_value(Connection& conn, std::string_view name, std::string_view fallback) {
  auto values = objects<SysParam>(conn).values_list({{"param_name", name}}, "param_value");
  if (values.empty()) return std::string(fallback);
  return values.front().as_text();
}

void set_param_value(Connection& conn, std::string_view name, std::string_view value) {
  // One upsert, so two writers of one name never collide on its unique key.
  conn.exec("INSERT INTO base_sysparam (param_name, param_value) VALUES (" + placeholder(1) + ", " + placeholder(2) +
                ") ON CONFLICT (param_name) DO UPDATE SET param_value = excluded.param_value",
            {name, value});
}

}  // namespace host
