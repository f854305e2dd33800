#pragma once
// What the access-control table branches share; not for other subsystems.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "gate/module.h"
#include "host/base/records.h"
#include "host/net/http.h"
#include "host/store/models.h"
#include "users/template_rows.h"

namespace access_control::detail {

// One table upload, as the branches receive it.
struct TableUpload {
  const gate::Module& m;
  const host::Request& request;
  host::Terminal& device;
  std::string table;
  std::string body;
  bool new_record = false;  // the lookup may create employees
  std::string answer;
};

// A record the server refuses for its content (missing field, unreadable
// value, refused PIN): skipped, the upload goes on.
class RecordRefused : public host::ValueError {
 public:
  using host::ValueError::ValueError;
};

// Runs `store` for each non-empty piece between line feeds, numbered from 1
// (the number passed on too when `store` takes it).
// A piece refused for its content (a host ValueError, KeyError,
// ObjectDoesNotExist, MultipleObjectsReturned, RecordRefused) is reported
// on the console and skipped, whole: what `store` wrote for it (the person
// it created among it) is undone (host::RecordUnit). A database or file
// failure ends the upload.
// Every few hundred records, or once 20 ms have passed since it last did,
// the upload gives the writer back (host::WriterPacing: what it wrote so far
// is committed), so no upload holds it while it reads or skips the rest of
// a large body, however long each record takes.
template <class F>
void for_each_record(TableUpload& u, F&& store);
void skipped(const TableUpload& u, size_t number, std::string_view reason);
// The connection the upload writes on (the host is only declared here).
host::Connection& conn_of(const TableUpload& u);

// Writes the multi-template members the upload's records queued, giving the
// writer back between rows as for_each_record does between records.
void store_members(const TableUpload& u, users::MemberBatch& batch,
                   const std::function<void(const users::TemplateRowKey&)>& stored_row_found = {});

// The text after the first blank of a record; RecordRefused without one.
std::string_view after_blank(std::string_view record);
// The record's items (host lineToDict of the text after the first blank),
// NUL bytes dropped from every value but the PIN.
host::TextDict read_record(std::string_view record);
// A required item; KeyError naming it when missing.
const std::string& field(const host::TextDict& flds, std::string_view key);
// An item bound for an integer column; ValueError naming it otherwise.
using host::integer_field;

// Whether the device may change people's credentials and names: a device in
// an ordinary area, and a registration device where enable_registration is on.
bool may_change_people(const TableUpload& u);
// The formatted PIN, or RecordRefused when DISABLED_PINS lists it. A PIN
// that cannot be formatted throws ValueError.
std::string allowed_pin(const TableUpload& u, std::string_view pin);

// The employee of a PIN: the device is handed to the lookup (which may
// create the employee) only when `may_create`; the device's company in the
// multi-company edition.
std::optional<host::Employee> upload_employee(const TableUpload& u, std::string_view pin, bool may_create);

// The person a record of people's credentials or names is for: the PIN
// checked by allowed_pin, then upload_employee with the upload's creation flag.
std::optional<host::Employee> person_of(const TableUpload& u, std::string_view pin);

// The branches, one per table family.
void user_table(TableUpload& u);
void extuser_table(TableUpload& u);
void transaction_table(TableUpload& u);
void templatev10_table(TableUpload& u);
void fvtemplate_table(TableUpload& u);
void facev7_table(TableUpload& u);
void userpic_table(TableUpload& u);
void biophoto_table(TableUpload& u);
void attphoto_table(TableUpload& u);
void errorlog_table(TableUpload& u);
void biodata_table(TableUpload& u);

// ---------------------------------------------------------------- template

template <class F>
void for_each_record(TableUpload& u, F&& store) {
  std::string_view body = u.body;
  size_t number = 0;
  host::WriterPacing pacing(conn_of(u));
  for (const std::string_view record : host::body_lines(body)) {
    if (record.empty()) continue;
    ++number;
    pacing.before_write();
    try {
      host::as_one_record(conn_of(u), [&] {
        if constexpr (std::is_invocable_v<F, std::string_view, size_t>)
          store(record, number);
        else
          store(record);
      });
    } catch (const host::DatabaseError&) {
      throw;
    } catch (const host::FileError&) {
      throw;
    } catch (const host::Error& e) {
      skipped(u, number, e.what());
    }
  }
}

}  // namespace access_control::detail
