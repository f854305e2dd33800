#pragma once
// Template rows (BioData) as every upload path writes them: the operation-log
// lines and the access-control tables. A row is found by its key; a plain row
// holds one template, a multi-template row a JSON object from index to
// template. Both writers announce a changed template in the template cache.
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/datetime.h"
#include "host/base/errors.h"
#include "host/base/ordered_dict.h"
#include "host/base/value.h"
#include "users/users.h"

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

// The fields a record sends beside a template (the index or member name,
// the algorithm versions, the template number and the flags) take the
// declared width of the texts a template row keeps beside its template:
// `value` when no longer, TemplateRefused naming `name` otherwise (before
// anything reads or copies it).
std::string_view template_field(std::string_view value, std::string_view name);
// A field of a template row bound for an integer column: template_field,
// then read as an integer (ValueError naming it when it is none). The
// optional form gives 0 for a record without it.
int64_t template_integer(std::string_view value, std::string_view name);
int64_t optional_template_integer(const host::TextDict& flds, std::string_view name);

// Every writer below refuses, with TemplateRefused and before it reads the
// row, a template longer than [users] max_template_bytes, an index or
// version longer than template_field allows, and a new row for
// a person who has [users] max_template_rows rows of its type already
// (counted in the write transaction of the insert, so devices storing the
// same person's templates at once never pass the bound together). A write
// that would leave the person's rows more text than [users]
// max_person_template_chars, and more than before, is refused the same way
// (counted in the write's transaction).

// A plain row: all rows of the key are read; none gives one insert, rows of
// which any holds another template give one update of them all (one finger
// never gets a second row), and each updated row's template goes into the
// template cache under `cache_index`. `sn` is the delivering device.
TemplateWrite store_template(host::Host& host, const std::string& sn, const TemplateRowKey& key,
                             std::string_view tmp, const NewTemplateRow& new_row, std::string_view cache_index);

// What a stored multi-template text that is no JSON at all becomes.
enum class UnreadableTemplates { refuse, start_afresh };

// A member of a multi-template row: the row of the key gets `tmp` under
// `index` (appended when new) when it differs and `may_change_stored`, with
// the template cache entry; without a row, one is inserted holding only this
// member (`new_row` asked only then). Read and write happen in one write
// transaction, so members that devices add at once are all kept.
// StoredTemplatesUnreadable when the stored text is JSON but no object, or
// no JSON and `unreadable` is refuse; MultipleObjectsReturned when several
// rows have the key; TemplateRefused for a new member of a row that holds
// kMaxTemplateMembers.
TemplateWrite store_template_member(host::Host& host, const std::string& sn, const TemplateRowKey& key,
                                    const std::string& index, std::string_view tmp, bool may_change_stored,
                                    UnreadableTemplates unreadable, const std::function<NewTemplateRow()>& new_row);

// The most members a multi-template row holds. No device keeps more
// templates of one face, finger or hand than this; a record that would add
// a member to a full row is refused.
inline constexpr size_t kMaxTemplateMembers = 32;

// The members of multi-template rows that one upload delivers, merged into
// their rows when the upload has been read: each row is read once and
// written once, in one write transaction, however many records it gets.
// What each record gets is what storing the records one by one gives: the
// row is created by its first record (the row's columns from `new_row` of
// that record), a later record of the same index replaces the template, a
// template equal to the stored one writes nothing, and each member a stored
// row gets or changes goes into the template cache.
class MemberBatch {
 public:
  MemberBatch(host::Host& host, std::string sn, UnreadableTemplates unreadable);

  // Queues record `record`'s member. TemplateRefused when the template is
  // too long, or its row already has kMaxTemplateMembers other indexes queued.
  // For a person who had no template rows when the upload first queued one
  // (one its records create among them), the member is held here, in the
  // record's own unit, to [users] max_person_template_chars over what the
  // upload queued for them: refused, it takes with it the person its record
  // created, where a refusal at the merge would leave that person behind
  // without the template.
  void add(size_t record, const TemplateRowKey& key, const std::string& index, std::string_view tmp,
           const NewTemplateRow& new_row);

  // Writes every row, in the order their first records came, each in a write
  // transaction of its own, `row_written` called after each (where the caller
  // may give the writer back). A record whose member cannot be stored (its
  // row full, a new row past the person's rows of its type, its stored text
  // unreadable, its key matching several rows) goes to `skipped` with the
  // reason; database and file failures end the call. `stored_row_found`
  // hears of each row a record of the upload found stored.
  void flush(const std::function<void(size_t record, std::string_view reason)>& skipped,
             const std::function<void()>& row_written,
             const std::function<void(const TemplateRowKey& key)>& stored_row_found = {});

 private:
  struct Member {
    size_t record;
    std::string index;
    std::string tmp;
  };
  struct Row {
    TemplateRowKey key;
    NewTemplateRow new_row;
    std::vector<Member> members;  // one per index, in the order indexes came
  };

  // TemplateRefused when the member (of a row the upload has not queued
  // yet when `new_row`; `have` the template queued for its index) would
  // pass the bound of a person the upload gives their first templates.
  void hold_to_person_bound(const TemplateRowKey& key, bool new_row, const std::string* have,
                               const std::string& index, std::string_view tmp);
  void flush_row(Row& row, const std::function<void(size_t, std::string_view)>& skipped,
                 const std::function<void(const TemplateRowKey&)>& stored_row_found);

  host::Host& host_;
  std::string sn_;
  int64_t max_bytes_;
  int64_t max_person_chars_;
  UnreadableTemplates unreadable_;
  std::vector<Row> rows_;
  std::map<std::string, size_t> row_of_;  // the key's text -> rows_ position
  // By employee id, the characters the rows the upload queued for a person
  // without stored template rows will hold; none for a person with some.
  std::map<int64_t, std::optional<int64_t>> people_;
};

}  // namespace users
