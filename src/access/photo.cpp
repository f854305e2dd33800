// The "userpic", "biophoto" and "ATTPHOTO" tables: user photos, biometric
// photos and access-event photos, handed to the host's photo store.
#include "access/detail.h"
#include "host/base/records.h"
#include "host/host.h"
#include "host/people/photos.h"

namespace access_control::detail {

using namespace host;

namespace {

// A photo record's items: TAB-separated, each split at its first "=" (the
// Base64 padding stays in the value); items without a key are ignored.
// Keys listed in `renames` take the photo store's names.
TextDict photo_fields(std::string_view text,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> renames) {
  TextDict flds;
  for (std::string_view item : split(text, '\t')) {
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = item.substr(0, eq);
    for (auto& [from, to] : renames)
      if (key == from) key = to;
    flds.set(key, std::string(item.substr(eq + 1)));
  }
  return flds;
}

}  // namespace

void userpic_table(TableUpload& u) {
  if (!may_change_people(u)) return;
  for_each_record(u, [&](std::string_view record) {
    const TextDict flds = photo_fields(
        after_blank(record), {{"pin", "PIN"}, {"content", "Content"}, {"size", "Size"}, {"filename", "FileName"}});
    allowed_pin(u, field(flds, "PIN"));
    savePhoto(u.m.host, u.device, flds);
  });
}

void biophoto_table(TableUpload& u) {
  if (!may_change_people(u)) return;
  for_each_record(u, [&](std::string_view record) {
    const TextDict flds = photo_fields(after_blank(record), {{"pin", "PIN"}, {"content", "Content"}, {"size", "Size"}});
    const auto emp = person_of(u, field(flds, "PIN"));
    saveAdPhoto(u.m.host, u.device, flds, emp ? &*emp : nullptr);
  });
}

void attphoto_table(TableUpload& u) {
  for_each_record(u, [&](std::string_view record) {
    // Read like the other photos: the items after the kind word.
    const size_t blank = record.find(' ');
    const std::string_view items = blank == std::string_view::npos ? record : record.substr(blank + 1);
    saveAccPhoto(u.m.host, u.device, photo_fields(items, {}));
  });
}

}  // namespace access_control::detail
