#pragma once
// Persistent named parameters of the installation (table base_sysparam):
// small texts that must outlive the caches, such as "abc_sent_<sn>".
#include <string>
#include <string_view>

namespace host {

class Connection;

// The stored text, or the fallback when the name has none.
std::string get_param_value(Connection& conn, std::string_view name, std::string_view fallback = "");
// Stores the text under the name, replacing an earlier one. One statement.
void set_param_value(Connection& conn, std::string_view name, std::string_view value);

}  // namespace host
