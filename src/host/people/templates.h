#pragma once
// Biometric template rows as the host keeps them: the type names, the
// template cleaning, the multi-template types and the cache entry a changed
// template leaves for the host's other modules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/base/constants.h"
#include "host/store/models.h"

namespace host {

class Connection;
class Host;
class Settings;

// Display names of the biometric types. No name holds "_": result texts
// that carry one are split at "_" into upload-log event and content.
inline constexpr std::pair<int64_t, std::string_view> BIO_TYPE[] = {
    {1, "Fingerprint"}, {2, "Face"}, {7, "FingerVein"}, {8, "Palm"}, {9, "VisibleLightFace"}, {10, "VisibleLightPalm"},
};
// The name of a type, none for a type the map does not hold.
std::optional<std::string_view> bio_type_name(int64_t type);

// What a device sends for an empty face or finger-vein slot: a run of 1102
// capital letters A. Such a template never overwrites a stored one.
bool holds_blank_template(std::string_view tmp);

// A template as sent, cleaned for storing: every white-space character
// removed (Base64 holds none; the last item of a line ends in CR).
std::string trimTemp(std::string_view tmp);

// What one person may keep, from [users]: the longest template text in
// bytes (ten times the largest template a device sends; a multi-template row
// holds at most 32 of them and each change rewrites the row, so the bound
// keeps that rewrite short), and the template rows per biometric type (one
// per template number and algorithm version).
int64_t max_template_bytes(const Settings& settings);
int64_t max_template_rows(const Settings& settings);
// And the template text of all of one person's rows together, in characters
// as stored: a real person keeps some tens of kilobytes (ten fingers in two
// versions, a face of twelve templates); the row bounds alone would let one
// person hold hundreds of megabytes, which a download sends whole.
int64_t max_person_template_chars(const Settings& settings);

// The characters of a person's stored template text: of the rows `replaced`
// selects (those a write is about to replace) and of the person's other
// rows. Reads the text of every row of the person.
struct PersonTemplateText {
  int64_t replaced = 0;
  int64_t others = 0;
};
PersonTemplateText person_template_text(Connection& conn, int64_t employee_id, const Where& replaced);

// A person's template rows of one type in the order they were stored, as
// much of each as decides whether its text is read: its id and major
// version, without the text.
struct TemplateRowHead {
  int64_t id = 0;
  std::string major_ver;
};
std::vector<TemplateRowHead> template_row_heads(Connection& conn, int64_t employee_id, int64_t bio_type);
// The length in bytes of a row's template text, read without the text;
// none when the row is gone (or its text is no text).
std::optional<int64_t> template_text_bytes(Connection& conn, int64_t row_id);

// A template as it travels inside one command line: every CR and LF
// dropped, wherever it stands.
std::string template_in_one_line(std::string_view tmp);

// The cache key of one stored template: UNIT, "_TMP_", the row id, "_" and
// the template's index. Throws KeyError without UNIT.
std::string template_cache_key(const Settings& settings, int64_t row_id, std::string_view index);
// Puts a changed template into the default cache under that key, with
// carriage returns and line feeds removed, for the cache's default time,
// once the running request's writes are committed (until then the key is
// empty, and stays so if they never are).
void cache_template(Host& host, int64_t row_id, std::string_view index, std::string_view tmp);

// ------------------------------------------------------------ template rows
// Every new template row goes through this, so that devices sending the same
// person's templates at once never double a row.

// The key of a template row: a person has one row per type, template number
// and algorithm version (major and minor); the table's unique key.
struct TemplateKey {
  int64_t employee_id = 0;
  int64_t bio_type = 0;
  int64_t bio_no = 0;
  std::string major_ver;
  std::string minor_ver = "0";
};

// Stores a one-template row (a fingerprint) as an insert-or-update on the
// key: `key` and `row` (every other column of a new row, bio_tmp included)
// make a new row; when a row of that key exists already (another device
// stored it meanwhile), that row takes the new template, device, update time
// and status instead. One statement; a failure throws DatabaseError.
void upsert_template_row(Connection& conn, const TemplateKey& key, const ColumnDict& row);

}  // namespace host
