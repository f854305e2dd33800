#pragma once
// The data that stored commands carry as placeholders and that is filled in
// only when the command is sent: templates and photos of a person.
#include <optional>
#include <string>
#include <string_view>

namespace host {

class Host;

// A stored template for a command placeholder. `row_key` is the template
// row's id, `index_key` the template's index: a fingerprint row's number
// (bio_no), or the member of a multi-template row; both may carry leading
// zeros. The cache entry of a changed template comes first, then the row.
// Line breaks are dropped. None when the keys are not numbers or nothing is
// stored.
std::optional<std::string> getCacheBioData(Host& host, std::string_view row_key, std::string_view index_key);

// The command that sends a person's newest stored photo, whichever device
// uploaded it, or none when the photo store holds none for that PIN (or the
// PIN cannot be one):
//   DATA UPDATE BIOPHOTO PIN={pin}\tType=9\tSize={n}\tContent={base64}\tFormat=0
//   DATA UPDATE USERPIC PIN={pin}\tSize={n}\tContent={base64}
// Size counts the Base64 characters.
std::optional<std::string> getBiophoto(Host& host, std::string_view pin);
std::optional<std::string> get_personnel_photo(Host& host, std::string_view pin);

}  // namespace host
