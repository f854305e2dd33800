#pragma once
// The schema's steps, for their runner (schema.cpp): the statements of each
// version and the list of steps (schema_steps.cpp), and the work of the
// steps that fold rows stored twice (schema_line_ends.cpp).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class Connection;

namespace schema {

// Step n brings a file from version n-1 to version n: its own work first
// (when it has any; it answers the rows it removed), then its statements.
// `what` names it on the console when it runs on an existing file.
struct Step {
  std::string_view what;
  const std::vector<std::string>* statements;
  int64_t (*work)(Connection&) = nullptr;
};
// Step n is steps()[n - 1].
const std::vector<Step>& steps();

// A statement of a step as this database's dialect writes it.
std::string with_dialect(std::string sql);

// The newest row of each doubled key keeps the template last written (the
// latest update time, then the highest id); a multi-template row also takes
// the members only older rows hold, the newer row's template winning for an
// index both hold. The older rows go; the number of them.
int64_t merge_duplicate_templates(Connection& conn);

// Version 13's work: every value without the CR of a CR LF line end, rows
// then stored twice folded into the newer one; the rows removed.
int64_t trim_all_line_ends(Connection& conn);

}  // namespace schema

}  // namespace host
