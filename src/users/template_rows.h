#pragma once
// Template rows (BioData) as every upload path writes them: the operation-log
// lines and the access-control tables. A row is found by its key; a plain row
// holds one template, a multi-template row a JSON object from index to
// template. Both writers announce a changed template in the template cache.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/datetime.h"
#include "host/errors.h"
#include "host/value.h"

namespace host {
class Host;
}

namespace users {

// The columns a template row is found by (and updated by).
struct TemplateRowKey {
  int64_t employee_id = 0;
  int64_t bio_type = 0;
  int64_t bio_no = 0;
  host::Value major_ver;
  // Part of the key when given.
  std::optional<std::string> minor_ver;
};

// The columns only a new row takes.
struct NewTemplateRow {
  host::Value bio_index{int64_t{0}};
  host::Value bio_format{int64_t{0}};
  host::Value minor_ver{std::string("0")};
  host::Value duress{int64_t{0}};
  host::Value valid{int64_t{1}};
  host::Value update_time{host::DateTime::now()};
};

enum class TemplateWrite { unchanged, inserted, updated };

// A stored multi-template row whose text is not the JSON object it must be.
class StoredTemplatesUnreadable : public host::ValueError {
 public:
  using host::ValueError::ValueError;
};

// A plain row: all rows of the key are read; none gives one insert, rows of
// which any holds another template give one update of them all (one finger
// never gets a second row), and each updated row's template goes into the
// template cache under `cache_index`. `sn` is the delivering device.
TemplateWrite store_template(host::Host& host, const std::string& sn, const TemplateRowKey& key,
                             const std::string& tmp, const NewTemplateRow& new_row, std::string_view cache_index);

// What a stored multi-template text that is no JSON at all becomes.
enum class UnreadableTemplates { refuse, start_afresh };

// A member of a multi-template row: the row of the key gets `tmp` under
// `index` (appended when new) when it differs and `may_change_stored`, with
// the template cache entry; without a row, one is inserted holding only this
// member (`new_row` asked only then). Read and write happen in one write
// transaction, so members that devices add at once are all kept.
// StoredTemplatesUnreadable when the stored text is JSON but no object, or
// no JSON and `unreadable` is refuse; MultipleObjectsReturned when several
// rows have the key.
TemplateWrite store_template_member(host::Host& host, const std::string& sn, const TemplateRowKey& key,
                                    const std::string& index, const std::string& tmp, bool may_change_stored,
                                    UnreadableTemplates unreadable, const std::function<NewTemplateRow()>& new_row);

}  // namespace users
